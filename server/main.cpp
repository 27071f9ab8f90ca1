#include <csignal>

#include "base/VexConsole.h"
#include "driver/VexStdDescriptors.h"
#include "server/Server.h"

int main(int argc, char** argv) {
    // Before anything makes a descriptor: the signal pipe must not become standard output.
    if (!VexOpenStandardDescriptors()) return 1;
    // A console or log pipe that goes away must not end the server.
    std::signal(SIGPIPE, SIG_IGN);
    int status = 1;
    try {
        TServer application(argc, argv);
        application.Title = "Vexmon Server";
        application.Run();
        status = application.ExitCode;
    } catch (const std::exception& error) {
        TVexApplication::ShowException(error);
    }
    VexConsoleFlush(); // held console lines, bounded so that a stalled output cannot hold the exit
    return status;
}
