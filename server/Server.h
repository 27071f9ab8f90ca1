#pragma once
#include <memory>
#include <unistd.h>

#include "server/VexApplication.h"
#include "server/VexConsoleInput.h"
#include "server/VexServer.h"

// The server program: checks the options, opens the server component and waits at the console until
// the operator confirms termination, or until SIGINT, SIGTERM or SIGHUP.
class TServer : public TVexApplication {
public:
    TServer(int argc, const char* const* argv, int inputFd = STDIN_FILENO);
    ~TServer() override;

protected:
    void DoRun() override;

private:
    static void WriteUsage();
    void WaitAtConsole();

    const int FInputFd;
    // Installed before anything slow happens, so a signal during start-up is not lost.
    VexServer::TVexSignalPipe FSignals;
    std::unique_ptr<VexServer::TVexServe> FServe;
};
