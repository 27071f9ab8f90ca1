#include <csignal>

#include "server/Server.h"

int main(int argc, char** argv) {
    // A console or log pipe that goes away must not end the server.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        TServer application(argc, argv);
        application.Title = "Vexmon Server";
        application.Run();
        return application.ExitCode;
    } catch (const std::exception& error) {
        TVexApplication::ShowException(error);
    }
    return 1;
}
