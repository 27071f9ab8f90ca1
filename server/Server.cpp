#include "server/Server.h"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <poll.h>
#include <string_view>

#include "base/VexConsole.h"
#include "base/VexText.h"
#include "base/VexThread.h"
#include "driver/VexSerialLatency.h"
#include "driver/VexUdpSocket.h"
#include "server/VexConMan.h"
#include "server/VexDnsSd.h"
#include "server/VexHttp.h"
#include "server/VexUsage.h"

namespace {
const char* const ShortOptions = "hvpbamxw";
const std::vector<std::string> LongOptions = {
    "help", "verbose", "port",         "bind",   "allow", "exclusive", "version", "trace",   "multicast",
    "pace", "wait",    "keep-latency", "dns-sd", "http",  "tcp",       "rfc2217", "observe", "observers"};

std::string BadValue(size_t position, const std::string& wanted, const std::string& value) {
    return "Option at position " + std::to_string(position) + " needs " + wanted + ": \"" + value + "\"";
}

// A whole number of seconds 1..MaxSeconds, digits only.
bool ParseSeconds(const std::string& text, uint32_t& seconds) {
    uint32_t value = 0;
    if (text.size() > 5 || !VexParseDecimal(text, VexServer::TVexExclusive::MaxSeconds, value)) return false;
    if (value < 1) return false;
    seconds = value;
    return true;
}

// The arguments after which the next one is a value, or (for the long forms of -v and -p, which take
// none) is let pass as it always was: "--port 17000" keeps binding a port of the system's choice.
const std::vector<std::string> ValueForms = {
    "-v",     "-p",        "-b",       "--bind", "-a",    "--allow",   "-x",        "--exclusive", "--trace",
    "--port", "--verbose", "--dns-sd", "--http", "--tcp", "--rfc2217", "--observe", "--observers"};

// --dns-sd [NAME]: whether to publish, and under which name (empty: the default one). The last counts.
std::optional<std::string> DnsSdOption(const TVexOptions& options) {
    std::optional<std::string> name;
    for (const auto& [position, value, given] : options.GetOptionValues('\0', "dns-sd")) {
        if (given && !VexServer::TVexDnsSd::ValidName(value))
            throw EVexOption(BadValue(position, "a DNS-SD name of 1 to 63 bytes of UTF-8", value));
        name = value;
    }
    return name;
}

// The values, checked before anything is created: a stray argument, a port that is not one, an
// address that is not an address or network is an option error like an undeclared letter. The last
// -b counts.
struct TListenOptions {
    std::string BindAddress = "0.0.0.0";
    std::vector<VexServer::TVexNetwork> Allowed;
    std::string TracePath;
    uint32_t ExclusiveSeconds = 0; // off
    std::optional<std::string> DnsSdName;
    std::optional<TVexEndpoint> Http;
    // The TCP, RFC 2217 and observe ports, empty for off; the last of each counts.
    std::string TcpPort, Rfc2217Port, ObservePort;
    uint32_t Observers = VexServer::TVexServeSettings{}.Observers;

    explicit TListenOptions(const TVexOptions& options) {
        if (const size_t stray = options.FindStray(ValueForms))
            throw EVexOption("Argument at position " + std::to_string(stray) + " belongs to no option: \"" +
                             options.Arguments()[stray - 1] + "\"");
        // A lone -p lets the system choose; an empty or misspelt number would put the server where no
        // client looks.
        for (const auto& [position, value, given] : options.GetOptionValues('p', "port")) {
            uint16_t port = 0;
            if (given && !VexParsePort(value, port))
                throw EVexOption(BadValue(position, "a port number from 0 to 65535", value));
        }
        for (const auto& [position, value, given] : options.GetOptionValues('b', "bind")) {
            if (!TVexAddress::Parse(value))
                throw EVexOption(BadValue(position, "an IPv4 or IPv6 address", value));
            BindAddress = value;
        }
        for (const auto& [position, value, given] : options.GetOptionValues('a', "allow")) {
            VexServer::TVexNetwork network;
            if (!VexServer::VexParseNetwork(value, network))
                throw EVexOption(BadValue(position, "an IPv4 or IPv6 address or network", value));
            Allowed.push_back(network);
        }
        // A long name only: no letter ('\0' never matches an argument). The last --trace counts.
        for (const auto& [position, value, given] : options.GetOptionValues('\0', "trace")) {
            if (value.empty()) throw EVexOption(BadValue(position, "a file name", value));
            TracePath = value;
        }
        // The last --http counts.
        for (const auto& [position, value, given] : options.GetOptionValues('\0', "http")) {
            Http = VexServer::VexParseHttpAddress(value);
            if (!Http)
                throw EVexOption(
                    BadValue(position, "an address and a port, ADDR:PORT or [ADDR]:PORT", value));
        }
        // 0 lets the system choose, said with -v.
        for (auto [name, port] : {std::pair{"tcp", &TcpPort}, std::pair{"rfc2217", &Rfc2217Port},
                                  std::pair{"observe", &ObservePort}})
            for (const auto& [position, value, given] : options.GetOptionValues('\0', name)) {
                uint16_t number = 0;
                if (!VexParsePort(value, number))
                    throw EVexOption(BadValue(position, "a port number from 0 to 65535", value));
                *port = value;
            }
        for (const auto& [position, value, given] : options.GetOptionValues('\0', "observers"))
            if (value.size() > 2 || !VexParseDecimal(value, 64, Observers) || Observers == 0)
                throw EVexOption(BadValue(position, "a number of observers from 1 to 64", value));
        for (const auto& [position, value, given] : options.GetOptionValues('x', "exclusive"))
            if (!ParseSeconds(value, ExclusiveSeconds))
                throw EVexOption(BadValue(position,
                                          "a number of seconds from 1 to " +
                                              std::to_string(VexServer::TVexExclusive::MaxSeconds),
                                          value));
        DnsSdName = DnsSdOption(options);
    }
};

// A failed start is told on standard error also without -v, where scripts and the journal see it.
void ErrorLine(const std::string& text) {
    std::fprintf(stderr, "vexmon-server: %s\n", text.c_str());
    std::fflush(stderr);
}

// The report on standard output stays as it is; standard error gets the same in one line.
// "--port 17000" binds a port of the system's choice, as it always has; a user who meant -p hears it.
void WarnLongFormValues(const std::vector<std::string>& args) {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        const std::string& next = args[i + 1];
        if ((args[i] == "--port" || args[i] == "--verbose") && (next.empty() || next[0] != '-'))
            ErrorLine(args[i] + " takes no value: \"" + next + "\" is ignored (" +
                      (args[i] == "--port" ? "-p " : "-v ") + next + " gives it)");
    }
}

TListenOptions CheckedOptions(const TVexOptions& options) {
    try {
        const std::string error = options.Check();
        if (!error.empty()) throw EVexOption(error);
        TListenOptions listen(options);
        WarnLongFormValues(options.Arguments());
        return listen;
    } catch (const EVexOption& error) {
        ErrorLine(std::string("command line: ") + error.what());
        throw;
    }
}
} // namespace

TServer::TServer(int argc, const char* const* argv, int inputFd)
    : TVexApplication(argc, argv), FInputFd(inputFd), FServe(std::make_unique<VexServer::TVexServe>()) {
    StopOnException = true;
    // The console wait sees the signal pipe itself; this thread carries a signal to the waits of
    // start-up, which know nothing of the console.
    FSignalWatch = std::jthread([this](std::stop_token stop) { WatchSignals(stop); });
}

TServer::~TServer() {
    FServe->Statistics.SetLink(VexServer::EVexLinkState::Stopping);
    if (FNotify) {
        FNotify->Stopping();
        // No relay thread may tell the notifier of a change once it is gone.
        FServe->StopThreads();
        FServe->Statistics.RemoveObserver(*FNotify);
        if (FDnsSd) FServe->Statistics.RemoveObserver(*FDnsSd);
        FServe->Relay.Exclusive.SetObserver(nullptr);
        FDnsSd.reset();
        FNotify.reset();
    }
    FSignalWatch.request_stop();
    FSignalWatch.join();
}

void TServer::WatchSignals(std::stop_token stop) {
    const std::stop_callback wake(stop, [this] { FWatchWake.Signal(); });
    // The shutdown pipe stays readable once a signal came, so from then on only SIGUSR1 is waited for.
    bool shutdown = false;
    for (;;) {
        pollfd ready[3] = {{FWatchWake.Descriptor(), POLLIN, 0},
                           {FSignals.StatisticsReadEnd(), POLLIN, 0},
                           {FSignals.ReadEnd(), POLLIN, 0}};
        if (::poll(ready, shutdown ? 2 : 3, -1) < 0) {
            if (errno == EINTR) continue; // a signal came to this thread
            return;
        }
        if (ready[0].revents) return;
        if (!shutdown && (ready[2].revents & POLLIN)) {
            shutdown = true;
            FStop.request_stop();
        }
        if (ready[1].revents & POLLIN)
            for (size_t n = FSignals.TakeStatisticsRequests(); n > 0; --n)
                VexConsoleLine(FServe->StatisticsLine());
    }
}

void TServer::WriteUsage() {
    for (const std::string& line : VexServer::VexUsageLines())
        VexConsoleLine(line);
}

void TServer::DoRun() {
    // Every path ends the run: the step runs once.
    Terminate();
    TVexOptions options(Arguments, ShortOptions, LongOptions);
    const TListenOptions listen = CheckedOptions(options);
    if (options.HasOption('h', "help")) {
        WriteUsage();
        return;
    }
    if (options.HasLongOption("version")) {
        VexConsoleLine(std::string("vexmon-server ") + VexServer::ProductVersion + " " +
                       VexServer::ProductBuild);
        return;
    }
    if (options.HasOption('v', "verbose")) {
        FServe->Verbose = 1;
        if (options.GetOptionValue('v') == "2") FServe->Verbose = 2;
    }
    if (options.HasOption('p', "port")) FServe->Port = options.GetOptionValue('p');
    FServe->BindAddress = listen.BindAddress;
    FServe->Multicast = options.HasOption('m', "multicast");
    FServe->Pace = options.HasLongOption("pace");
    FServe->Wait = options.HasOption('w', "wait");
    TVexSerialLatency::Enabled = !options.HasLongOption("keep-latency");
    FServe->Relay.Access.SetNetworks(listen.Allowed);
    FServe->TracePath = listen.TracePath;
    FServe->Relay.Exclusive.SetWindow(listen.ExclusiveSeconds);
    FServe->TcpPort = listen.TcpPort;
    FServe->Rfc2217Port = listen.Rfc2217Port;
    FServe->ObservePort = listen.ObservePort;
    FServe->Observers = listen.Observers;
    if (FServe->Verbose)
        VexConsoleLine(std::string("Server: ") + VexServer::ProductName + " " + VexServer::ProductVersion +
                       " " + VexServer::ProductBuild + " starting...");
    FNotify = std::make_unique<VexServer::TVexNotify>(FServe->Statistics);
    FServe->Statistics.AddObserver(*FNotify);
    if (listen.DnsSdName) {
        // The holder is in its records too, so it hears when a sender takes the instrument.
        FDnsSd = std::make_unique<VexServer::TVexDnsSd>(FServe->Statistics, FServe->Relay.Exclusive);
        FServe->Relay.Exclusive.SetObserver(FDnsSd.get());
        FServe->Statistics.AddObserver(*FDnsSd);
    }
    if (listen.Http && !StartHttp(*listen.Http)) return;
    bool opened = false;
    try {
        opened = FServe->Open(FStop.get_token());
    } catch (const EVexFileOpen& error) {
        // The report on standard output names the file; this line says why it could not be read.
        ErrorLine(std::string("start failed: ") + error.what() +
                  (error.Reason.empty() ? "" : ": " + error.Reason));
        throw;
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
    if (FDnsSd)
        FDnsSd->Start({*listen.DnsSdName, FServe->BindAddress, FServe->Relay.Socket->LocalPort(),
                       FServe->Rfc2217Port, FServe->Verbose != 0});
    VexSleepFor(100, FStop.get_token());
    if (FServe->Verbose) VexConsoleLine("Server: listening for connections (press <ENTER> to terminate).");
    FNotify->Ready();
    WaitAtConsole();
}

bool TServer::StartHttp(const TVexEndpoint& where) {
    // Before the probe, which may take long: a port that cannot be had fails the start at once, and the
    // pages show the search.
    FServe->StatusPages = true;
    FServe->Statistics.KeepHistory();
    const VexServer::TVexServe& serve = *FServe;
    FHttp = std::make_unique<VexServer::TVexHttp>(
        [&serve](bool history) {
            auto view = VexServer::TVexStatusView::Take(serve.Statistics, serve.HolderText(), history);
            view.Version = VexServer::ProductVersion;
            view.Build = VexServer::ProductBuild;
            return view;
        },
        FServe->Relay.Access);
    if (const std::string failure = FHttp->Start(where); !failure.empty()) {
        ExitCode = 1;
        ErrorLine(failure);
        if (FServe->Verbose) VexConsoleLine("Server: " + failure);
        return false;
    }
    if (FServe->Verbose)
        VexConsoleLine("Server: HTTP status page on http://" +
                       TVexEndpoint(where.Address(), FHttp->Port()).Text() + "/ (metrics at /metrics)");
    return true;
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
