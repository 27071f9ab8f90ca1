#pragma once
#include <cstdint>
#include <memory>
#include <stop_token>
#include <thread>
#include <unistd.h>

#include "base/VexThread.h"

#include "server/VexApplication.h"
#include "server/VexConsoleInput.h"
#include "server/VexDnsSd.h"
#include "server/VexHttp.h"
#include "server/VexNotify.h"
#include "server/VexServer.h"

// The server program: checks the options, opens the server component and waits at the console until
// the operator confirms termination, or until SIGINT, SIGTERM or SIGHUP. SIGUSR1 writes the statistics
// line at any moment.
class TServer : public TVexApplication {
public:
    TServer(int argc, const char* const* argv, int inputFd = STDIN_FILENO);
    ~TServer() override;

protected:
    void DoRun() override;

private:
    static void WriteUsage();
    void WaitAtConsole();
    // --http: listens and starts the HTTP thread; false (said on standard error) when it cannot.
    bool StartHttp(const TVexEndpoint& where);
    // The signal watch: a shutdown signal requests FStop, a SIGUSR1 writes the statistics line.
    void WatchSignals(std::stop_token stop);

    const int FInputFd;
    // Installed before anything slow happens, so a signal during start-up is not lost.
    VexServer::TVexSignalPipe FSignals;
    // Requested when a shutdown signal comes, by FSignalWatch: the probe of the devices ends at once.
    std::stop_source FStop;
    TVexWake FWatchWake;
    std::jthread FSignalWatch;
    // Made with the program and kept to its end: the signal watch reads its statistics at any time.
    std::unique_ptr<VexServer::TVexServe> FServe;
    // Observes FServe's statistics, so it is destroyed only once the relay threads have stopped.
    std::unique_ptr<VexServer::TVexNotify> FNotify;
    // With --dns-sd; observes like the notifier, so it goes at the same moment, before it.
    std::unique_ptr<VexServer::TVexDnsSd> FDnsSd;
    // Reads FServe's statistics from its own thread: declared after it, so it stops first.
    std::unique_ptr<VexServer::TVexHttp> FHttp;
};
