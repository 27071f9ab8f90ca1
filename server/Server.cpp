#include "server/Server.h"

#include <cstdio>
#include <poll.h>
#include <string_view>

#include "driver/VexConsole.h"
#include "driver/VexSerialLatency.h"
#include "driver/VexThread.h"

namespace {
const char* const ShortOptions = "hvpbaw";
const std::vector<std::string> LongOptions = {"help",    "verbose", "port", "bind", "allow",
                                              "version", "wait",    "keep-latency"};

std::string BadValue(size_t position, const char* wanted, const std::string& value) {
    return "Option at position " + std::to_string(position) + " needs " + wanted + ": \"" + value + "\"";
}

// The -b and -a values, checked before anything is created: a value that is not an address or a
// network is an option error like an undeclared letter. The last -b counts.
struct TListenOptions {
    std::string BindAddress = "0.0.0.0";
    std::vector<VexServer::TVexNetwork> Allowed;

    explicit TListenOptions(const TVexOptions& options) {
        for (const auto& [position, value] : options.GetOptionValues('b', "bind")) {
            uint32_t address = 0;
            if (!VexServer::VexParseAddress(value, address))
                throw EVexOption(BadValue(position, "an IPv4 address", value));
            BindAddress = value;
        }
        for (const auto& [position, value] : options.GetOptionValues('a', "allow")) {
            VexServer::TVexNetwork network;
            if (!VexServer::VexParseNetwork(value, network))
                throw EVexOption(BadValue(position, "an IPv4 address or network", value));
            Allowed.push_back(network);
        }
    }
};

// A failed start is told on standard error also without -v, where scripts and the journal see it.
void ErrorLine(const std::string& text) {
    std::fprintf(stderr, "vexmon-server: %s\n", text.c_str());
    std::fflush(stderr);
}
} // namespace

TServer::TServer(int argc, const char* const* argv, int inputFd)
    : TVexApplication(argc, argv), FInputFd(inputFd) {
    StopOnException = true;
    // The console wait sees the signal pipe itself; this thread carries a signal to the waits of
    // start-up, which know nothing of the console.
    FSignalWatch = std::jthread([this](std::stop_token stop) {
        const std::stop_callback wake(stop, [this] { FWatchWake.Signal(); });
        if (VexPollWith(FSignals.ReadEnd(), POLLIN, FWatchWake, -1) > 0) FStop.request_stop();
    });
}

TServer::~TServer() {
    FSignalWatch.request_stop();
    FSignalWatch.join();
}

void TServer::WriteUsage() {
    static constexpr std::string_view Lines[] = {
        "",
        "Usage: vexmon-server <options>",
        "",
        "       -h,-?,--help   | print this help",
        "       --version      | print the program's name and version",
        "       -v,--verbose   | verbose output, for debugging",
        "       -c,--count N   | open up to N devices (default:1)",
        "       -p,--port P    | open starting at port P (default:16385)",
        "       -b,--bind A    | listen on local IPv4 address A only (default: all)",
        "       -a,--allow N   | serve only clients in address or network N (repeatable)",
        "       -w,--wait      | with no device at start, wait for one instead of failing",
        "       --keep-latency | leave the serial adapter's low-latency mode and timer as they are",
        "       -l,--latency L | assign server latency L in ms (default:8)",
        "       -d,--daemon    | start in daemon mode (from command line)",
        "       -i,--install   | register the daemon. This has no effect under unix.",
        "       -u,--uninstall | unregister the daemon. This has no effect under unix.",
        "       -r,--run       | start the daemon. Windows does this. Do not do it manually.",
        "",
        "Assign a larger latency for lower CPU load if necessary. Use verbose from command",
        "line only. Note that only -h and -v are implemented in this beta release.",
        "",
        "Exit status: 0 after an orderly stop (y, SIGINT, SIGTERM, SIGHUP) and after -h or",
        "--version; 1 when the start fails (no device without -w, port not bound, probe",
        "file unreadable); 2 for a command-line error.",
        "",
    };
    for (std::string_view line : Lines)
        VexConsoleLine(line);
}

void TServer::DoRun() {
    // Every path ends the run: the step runs once.
    Terminate();
    TVexOptions options(Arguments, ShortOptions, LongOptions);
    const std::string error = options.Check();
    if (!error.empty()) throw EVexOption(error);
    const TListenOptions listen(options);
    if (options.HasOption('h', "help")) {
        WriteUsage();
        return;
    }
    if (options.HasLongOption("version")) {
        VexConsoleLine(std::string("vexmon-server ") + VexServer::ProductVersion + " " +
                       VexServer::ProductBuild);
        return;
    }
    FServe = std::make_unique<VexServer::TVexServe>();
    if (options.HasOption('v', "verbose")) {
        FServe->Verbose = 1;
        if (options.GetOptionValue('v') == "2") FServe->Verbose = 2;
    }
    if (options.HasOption('p', "port")) FServe->Port = options.GetOptionValue('p');
    FServe->BindAddress = listen.BindAddress;
    FServe->Wait = options.HasOption('w', "wait");
    TVexSerialLatency::Enabled = !options.HasLongOption("keep-latency");
    FServe->Access.SetNetworks(listen.Allowed);
    if (FServe->Verbose)
        VexConsoleLine(std::string("Server: ") + VexServer::ProductName + " " + VexServer::ProductVersion +
                       " " + VexServer::ProductBuild + " starting...");
    bool opened = false;
    try {
        opened = FServe->Open(FStop.get_token());
    } catch (const std::exception& error) {
        // Reported on standard output by the run loop as well; here it reaches scripts and the journal.
        ErrorLine(std::string("start failed: ") + error.what());
        throw;
    }
    // A shutdown signal during the probe is an orderly stop.
    if (FStop.stop_requested()) return;
    if (!opened) {
        ExitCode = 1;
        ErrorLine(FServe->Failure);
        return;
    }
    VexSleepFor(100, FStop.get_token());
    if (FServe->Verbose) VexConsoleLine("Server: listening for connections (press <ENTER> to terminate).");
    WaitAtConsole();
}

void TServer::WaitAtConsole() {
    VexServer::TVexConsoleInput console(FInputFd, FSignals);
    std::string line;
    for (;;) {
        auto result = console.ReadLine(line); // any line: the operator pressed ENTER
        if (result == VexServer::TVexConsoleInput::crLine) {
            VexConsoleLine("Terminate the server? [y/n] ");
            result = console.ReadLine(line);
            if (result == VexServer::TVexConsoleInput::crLine) {
                if (line == "y") return;
                continue;
            }
        }
        if (result == VexServer::TVexConsoleInput::crSignal) return;
        // End of input: nobody can answer any more, so keep serving until told to stop by a signal.
        console.WaitForSignal();
        return;
    }
}
