#include "server/VexServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "base/VexConsole.h"
#include "base/VexText.h"
#include "discovery/VexLinkSpec.h"
#include "driver/VexError.h"
#include "driver/VexLink.h"
#include "driver/VexSerialLatency.h"
#include "server/VexConMan.h"

namespace VexServer {

namespace {
constexpr uint16_t VerboseTraceMask = tmError;
constexpr uint16_t DebugTraceMask = 0x02FF;

std::string UpperHex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
    return text;
}

// "FIRST,MAX" in milliseconds, both above 0 and FIRST not above MAX; false for anything else.
bool ParseBackoff(const char* text, uint32_t& first, uint32_t& last) {
    if (!text) return false;
    unsigned long a = 0, b = 0;
    char tail = 0;
    if (std::sscanf(text, "%lu,%lu%c", &a, &b, &tail) != 2 || a == 0 || a > b || b > 3600000) return false;
    first = static_cast<uint32_t>(a);
    last = static_cast<uint32_t>(b);
    return true;
}
} // namespace

TVexServe::TVexServe() {
    // Tests of the search for a device need not wait out real seconds.
    ParseBackoff(std::getenv("VEXMON_TEST_BACKOFF_MS"), RetryFirstMs, RetryLastMs);
}

TVexServe::~TVexServe() {
    // The threads use the socket and the link, so they go first.
    StopThreads();
    Downstream.reset();
    Upstream.reset();
    Endpoints.reset();
    if (Socket) {
        Socket->Close();
        Socket.reset();
    }
    ConMan.reset();
}

TVexLink& TVexServe::Link() const {
    return *ConMan->GetLink(0);
}

void TVexServe::StopThreads() {
    // No TCP holder writes any more; the endpoints themselves stay for the sink until it is removed.
    if (Endpoints) {
        Endpoints->Terminate();
        Endpoints->WaitFor();
    }
    // A reply in progress (a long block) ends at its next datagram, and a recovery in progress at once;
    // then no thread but the downstream one touches the link.
    if (Upstream) {
        Upstream->Terminate();
        Upstream->WaitFor();
    }
    if (TVexLink* link = ActiveLink()) {
        link->SetSink(nullptr);
        // A command on its way to a device that stopped reading lets go of the downstream thread.
        link->Cancel();
    }
    for (TVexThread* thread :
         {static_cast<TVexThread*>(Downstream.get()), static_cast<TVexThread*>(Upstream.get())}) {
        if (thread) {
            thread->Terminate();
            thread->WaitFor();
        }
    }
}

void TVexServe::ReportNoDevice() const {
    static constexpr std::string_view Fixed[] = {
        "Server: NO DEVICE AVAILABLE",
        "  1. Check an instance of the server is not already running.",
        "  2. Delete any stale lock file for the device (in /var/lock)",
        "  3. Check your USB Vexmon is connected, working and powered on.",
        "  4. Confirm the device descriptor exists (e.g. COM4, /dev/ttyUSB0 etc)",
    };
    for (std::string_view line : Fixed)
        VexConsoleLine(line);
    if (!ConMan->ProbePath.empty()) {
        VexConsoleLine("  5. Check your probe file exists: " + ConMan->ProbePath);
    } else {
        VexConsoleLine("  5. Connection is normally automatic (if the descriptor exists). However, you");
        VexConsoleLine("     may need to create a server probe file if the descriptor does exist but the");
        VexConsoleLine("     server still fails to connect. This appears to be what has happened here so");
        VexConsoleLine("     create a probe file called \"vexserve.prb\" and put it anywhere in the path");
        VexConsoleLine("     \"" + ConMan->SearchPath + "\".");
    }
    VexConsoleLine("  6. Ensure the server process has permission to access the server probe file.");
    VexConsoleLine("  7. Ensure the probe file lists your device (e.g. USB:COM4, USB:/dev/ttyUSB0 etc)");
    VexConsoleLine(std::string("  8. For more troubleshooting information see ") + TroubleshootingAddress);
}

void TVexServe::ReportCandidates() const {
    for (const std::string& note : ConMan->SearchNotes)
        VexConsoleLine("Server: " + note);
    // Which file was read: a leftover one earlier in the search would otherwise win unseen.
    if (!ConMan->BuiltIn)
        VexConsoleLine("Server: probe file " + ConMan->ProbePath);
    else if (!ConMan->ProbePath.empty())
        VexConsoleLine("Server: probe file " + ConMan->ProbePath + " is empty: trying the built-in list");
    else
        VexConsoleLine("Server: no probe file in " + ConMan->SearchPath + ": trying the built-in list");
    for (const std::string& note : ConMan->LoadNotes)
        VexConsoleLine("Server: " + note);
    for (const TVexConAttempt& attempt : ConMan->Failures()) {
        if (attempt.IsSpec)
            VexConsoleLine("Server: could not open " + VexEscapedText(attempt.Name) + ": " +
                           VexEscapedText(attempt.Failure.Reason));
        else
            VexConsoleLine("Server: skipped \"" + VexEscapedText(attempt.Name) + "\": " +
                           VexEscapedText(attempt.Failure.Reason));
    }
    const int32_t unreported = ConMan->Unparsed() - TVexConMan::MaxUnparsedReported;
    if (unreported > 0)
        VexConsoleLine("Server: skipped " + std::to_string(unreported) +
                       " more lines that are not link specifications");
}

std::string TVexServe::NoDeviceFailure() const {
    std::string source = ConMan->BuiltIn ? "the built-in list" : ConMan->ProbePath;
    if (ConMan->BuiltIn && !ConMan->ProbePath.empty()) source += " (" + ConMan->ProbePath + " is empty)";
    const int32_t tried = ConMan->Tried();
    if (tried == 0) return "no device opened: no link specification in " + source + " (-v shows a checklist)";
    return "no device opened: " + std::to_string(tried) + (tried == 1 ? " candidate" : " candidates") +
           " tried from " + source + " (-v shows why, and a checklist)";
}

TVexDeviceWatch& TVexServe::DeviceWatch() {
    if (!FWatch) FWatch = std::make_unique<TVexDeviceWatch>();
    return *FWatch;
}

std::string TVexServe::WaitingLine() const {
    const std::string source = ConMan->ProbePath.empty() ? "the built-in list" : ConMan->ProbePath;
    const int32_t tried = ConMan->Tried();
    return "Server: no device yet (" + std::to_string(tried) + (tried == 1 ? " candidate" : " candidates") +
           " tried from " + source + "), waiting for one to appear";
}

bool TVexServe::Open(std::stop_token stop) {
    Failure.clear();
    // Before the probe, which may take long: a trace that cannot be written fails the start at once. The file
    // itself is opened only once the port is bound, so that a server that fails to start leaves it alone.
    if (!TracePath.empty()) {
        std::string reason;
        if (!TVexTrace::Check(TracePath, reason)) {
            Failure = "cannot open the trace file \"" + TracePath + "\": " + reason;
            return false;
        }
    }
    // Changes made to a serial adapter are said where the other start-up lines go.
    if (Verbose) TVexSerialLatency::SetReport([](const std::string& text) { VexConsoleLine("Server: " + text); });
    ConMan = std::make_unique<TVexConManFile>();
    ConMan->SetProbeFile(ProbeFile);
    if (Wait) {
        // Watched before the first probe, so that a device plugged in while it runs is not missed.
        ConMan->LoadLines("", false);
        DeviceWatch().Watch(VexSerialCandidatePaths(ConMan->Lines));
    }
    ConMan->Open(Count, stop);
    if (stop.stop_requested()) return false;
    if (Verbose) ReportCandidates();
    TVexLink* const found = ConMan->GetLink(0);
    if (!found && !Wait) {
        Failure = NoDeviceFailure();
        if (Verbose) ReportNoDevice();
        return false;
    }
    if (found && FWatch) FWatch->Clear();
    if (found && Verbose) VexConsoleLine("Server: opened device " + VexEscapedText(found->Name()));
    if (found) Statistics.SetDevice(found->Name(), found->DeviceID, found->KnownIdent(), IdentityOf(*found));
    if (found) NoteFound(*found);

    Socket = std::make_unique<TVexUdpSocket>();
    if (const std::error_code error = Socket->Bind(BindAddress, Port)) {
        uint16_t number = 0;
        const std::string reason =
            !Port.empty() && !VexParsePort(Port, number) ? std::string("not a port number") : error.message();
        Failure = "cannot bind UDP port \"" + Port + "\": " + reason;
        if (Verbose) {
            VexConsoleLine("Server: FUBAB. Failed to open port " + Port);
            VexConsoleLine("  Is the server (or another process) already running using this port?");
            VexConsoleLine("  You can check from the command line using \"netstat -ln | grep " + Port + "\"");
            if (BindAddress != "0.0.0.0") {
                const auto bind = TVexAddress::Parse(BindAddress);
                VexConsoleLine("  Is " + BindAddress + " an address of this machine? See \"ip " +
                               (bind && bind->IsV6() ? "-6" : "-4") + " addr\"");
            }
        }
        return false;
    }
    if (!TracePath.empty()) {
        std::string reason;
        Trace = TVexTrace::Create(TracePath, std::string("vexmon-server ") + ProductVersion + " " + ProductBuild,
                                  reason);
        if (!Trace) {
            Failure = "cannot open the trace file \"" + TracePath + "\": " + reason;
            return false;
        }
    }
    Bound = Socket->LocalEndpoint();
    // Bound to all addresses, the routing would pick the source of each reply; a client that asked
    // another of our addresses would drop it.
    if (Bound.Address().IsAny()) Socket->AskLocalAddress();
    Access.Verbose = Verbose != 0;
    Exclusive.Verbose = Verbose != 0;
    // Stale first: a request that waited too long neither counts as refused nor keeps a hold alive.
    Admission.Clear();
    Admission.Add(StaleRequests, "dropped_stale");
    Admission.Add(Access, "dropped_refused");
    // While a TCP connection holds, before -x: a refused request keeps no hold alive.
    Admission.Add(StreamHold, "dropped_exclusive");
    Admission.Add(Exclusive, "dropped_exclusive");
    if (Multicast) JoinGroup();
    // Without receive timestamps nothing is judged stale; the server still serves.
    if (const std::error_code error = Socket->AskArrivalTimes(); error && Verbose)
        VexConsoleLine("Server: no receive timestamps (" + error.message() +
                       "): requests are not dropped when they waited too long");
    if (Verbose) {
        // An empty port text (or port 0) lets the system choose; the operator needs to learn which one it
        // chose.
        uint16_t asked = 0;
        const bool systemChosen = Port.empty() || (VexParsePort(Port, asked) && asked == 0);
        const std::string port = systemChosen ? std::to_string(Socket->LocalPort()) : Port;
        const std::string host = Bound.Address().IsAny() ? TVexUdpSocket::LocalName() : BindAddress;
        VexConsoleLine("Server: opened UDP socket on \"" + host + "\" port " + port);
        if (!Access.Empty()) VexConsoleLine("Server: serving only clients from " + Access.Text());
        if (Exclusive.Enabled())
            VexConsoleLine("Server: serving one client at a time (exclusive use: it holds the instrument "
                           "while it sends every " +
                           std::to_string(Exclusive.WindowSeconds()) + " s)");
        VexConsoleLine("Server: starting server process " + std::to_string(::getpid()));
    }
    Socket->SetReceiveBuffer(ReceiveBufferBytes);
    // What the system drops at the full buffer is counted (where it can say so).
    Socket->AskDropCounts();
    if (!OpenEndpoints(found)) return false;
    if (Trace && Verbose) VexConsoleLine("Server: tracing to " + TracePath);
    if (found) {
        Prepare(*found);
        FActive = found; // before the relay threads start: they use this link
    } else {
        // The port is ours: clients are dropped, as while a lost device is looked for, until one opens.
        VexConsoleLine(WaitingLine());
    }
    // The upstream thread first, and its start line before the downstream one's; it watches the link
    // (or looks for one) only once the relay is complete, so that a recovery always finds the downstream
    // thread.
    Upstream = std::make_unique<TVexReply>(*this);
    WaitStart([this] { return FUpstreamStarted; }, {});
    Downstream = std::make_unique<TVexCommand>(*this);
    if (found) found->SetSink(Upstream.get());
    Downstream->Wake(); // the link may now leave its reading to it
    Statistics.SetLink(found ? EVexLinkState::Serving : EVexLinkState::Looking);
    {
        std::lock_guard guard(FStartLock);
        FRelaying = true;
    }
    FStartChanged.notify_all();
    if (Endpoints) {
        Endpoints->DeviceState(found != nullptr);
        Endpoints->Begin();
    }
    if (Verbose) VexConsoleLine("Server: server idle/start latency " + std::to_string(Latency) + " ms");
    return true;
}

void TVexServe::JoinGroup() {
    if (!Group.Join(*Socket, Bound.Address(), ReceiveBufferBytes)) {
        // Unicast still works: the server serves on, and says why its group stays silent.
        VexConsoleLine("Server: could not join multicast group " + GroupText() + ": " + Group.Failure);
        return;
    }
    if (Verbose) SayGroup();
}

std::string TVexServe::GroupText() const {
    return std::string(VexMulticastGroup) + " port " + std::to_string(Socket->LocalPort());
}

void TVexServe::SayGroup() const {
    if (Group.Joined.empty()) {
        VexConsoleLine("Server: multicast group " + GroupText() + " not answered for now: " + Group.Failure);
        return;
    }
    std::string where;
    for (const std::string& name : Group.Joined)
        where += (where.empty() ? "" : ", ") + name;
    VexConsoleLine("Server: answering multicast group " + GroupText() + " on " + where);
}

void TVexServe::FollowInterfaces() {
    if (Group.Follow() && Verbose) SayGroup();
}

void TVexServe::UpstreamStarted() {
    {
        std::lock_guard guard(FStartLock);
        FUpstreamStarted = true;
    }
    FStartChanged.notify_all();
}

bool TVexServe::WaitRelaying(std::stop_token stop) {
    return WaitStart([this] { return FRelaying; }, stop);
}

template <class TPredicate> bool TVexServe::WaitStart(TPredicate done, std::stop_token stop) {
    std::unique_lock guard(FStartLock);
    return FStartChanged.wait(guard, stop, done);
}

void TVexServe::NoteFound(TVexLink& link) {
    const TVexDeviceIdentity& found = link.Found();
    if (found.Empty()) return;
    const TVexEndpoint at = link.Remote();
    VexConsoleLine("Server: device " + VexEscapedText(link.Name()) + " (" + found.Text() + ") answers at " +
                   at.Address().Text() + " port " + std::to_string(at.Port()));
    for (auto& [name, identity] : FFound)
        if (name == link.Name()) {
            identity = found;
            return;
        }
    FFound.emplace_back(link.Name(), found);
}

void TVexServe::Prepare(TVexLink& link) {
    if (Verbose == 1) link.TraceMask = VerboseTraceMask;
    if (Verbose >= 2) link.TraceMask = DebugTraceMask;
    // Pass-through from here on: the client sees the echo, and the link no longer checks it.
    link.NoEcho = true;
    link.SetObserver(Trace.get());
    link.PaceOutput = Pace;
}

void TVexServe::Attach(TVexLink& link) {
    Prepare(link);
    link.SetSink(Upstream.get());
    FActive = &link;
}

void TVexServe::AwaitLinkUnused() {
    // Ends on its data: the thread leaves at once, as the link it uses has been cancelled.
    for (int inside = FInside.load(); inside != 0; inside = FInside.load())
        FInside.wait(inside);
}

bool TVexServe::Recover(std::stop_token stop) {
    bool refused = false;
    if (TVexLink* broken = ActiveLink()) {
        refused = broken->Refused();
        // A writer stalled on the old device lets go, then nobody uses the link while it goes.
        broken->Cancel();
        FActive = nullptr;
        AwaitLinkUnused();
        broken->SetSink(nullptr);
        ConMan->CloseAll();
        // It may be polling the old device's descriptor.
        if (Downstream) Downstream->Wake();
    }
    return Search(stop, true, refused);
}

namespace {
// Whether a round failed only on remotes that refused, apart from devices that are missing.
bool OnlyRefused(const std::vector<TVexConAttempt>& failures) {
    bool any = false;
    for (const TVexConAttempt& attempt : failures) {
        if (attempt.Failure.Refused)
            any = true;
        else if (attempt.IsSpec && !attempt.Failure.Missing)
            return false;
    }
    return any;
}
} // namespace

bool TVexServe::Search(std::stop_token stop, bool again, bool refused) {
    TVexDeviceWatch& watch = DeviceWatch();
    // The candidates of the last probe, watched before the first wait: a device plugged in from now on
    // ends it.
    if (ConMan) watch.Watch(VexSerialCandidatePaths(ConMan->Lines));
    std::string unreadable; // the probe file's last failure, said once
    // Refusals shorten the wait, not the back-off: it grows as ever, for the rounds with silent remotes.
    const uint32_t refusedMs = std::min(RefusedRetryMs, RetryFirstMs);
    for (uint32_t waitMs = RetryFirstMs;;) {
        const TVexDeviceWatch::TWaitResult waited = watch.Wait(refused ? std::min(waitMs, refusedMs) : waitMs, stop);
        if (waited == TVexDeviceWatch::wrStopped) return false;
        // A change cut the wait short: the back-off is not used up, and stays.
        if (waited == TVexDeviceWatch::wrTimeOut) waitMs = std::min(2 * waitMs, RetryLastMs);
        // Read afresh: the operator may have mended the probe file meanwhile.
        auto conMan = std::make_unique<TVexConManFile>();
        conMan->SetProbeFile(ProbeFile);
        conMan->Wanted = FFound;
        try {
            conMan->LoadLines("", false);
        } catch (const std::exception& error) {
            // Perhaps being rewritten: tried again at the next round, with nothing to watch meanwhile.
            if (unreadable != error.what()) VexConsoleLine(std::string("Server: ") + error.what());
            unreadable = error.what();
            watch.Watch({});
            continue;
        }
        watch.Watch(VexSerialCandidatePaths(conMan->Lines));
        conMan->Open(Count, stop);
        if (stop.stop_requested()) return false;
        if (conMan->Count() == 0) {
            refused = OnlyRefused(conMan->Failures());
            continue;
        }
        watch.Clear();
        // No other thread uses ConMan, and the downstream thread finds the link only once Attach has
        // made it active, ready.
        ConMan = std::move(conMan);
        std::vector<std::string> identity = IdentityOf(Link());
        Attach(Link());
        if (Downstream) Downstream->Wake(); // to poll the new device
        NoteFound(Link());
        // The identifier is the device's own text: escaped, it stays one line that moves no terminal.
        VexConsoleLine("Server: serving device " + VexEscapedText(Link().Name()) + " (" +
                       VexEscapedText(Link().DeviceID) + ")" +
                       (again ? " again" : ""));
        if (again) Statistics.Add("recoveries");
        if (Endpoints) Endpoints->DeviceState(true);
        Statistics.SetDevice(Link().Name(), Link().DeviceID, Link().KnownIdent(), std::move(identity));
        Statistics.SetLink(EVexLinkState::Serving);
        return true;
    }
}

bool TVexServe::Admits(const TVexAddress& address) {
    return Access.Allows(address);
}

void TVexServe::StreamCommand(const char* data, size_t size) {
    const TLinkUse use(*this);
    TVexLink* link = use.Link();
    if (!link) {
        Statistics.Add("dropped_no_device");
        return;
    }
    try {
        link->Write(TVexBytes(data, size), 0);
    } catch (const EVexLink& e) {
        Statistics.Add("dropped_command");
        if (Verbose)
            VexConsoleLine("Server: dropped a command of " + std::to_string(size) + " bytes (" +
                           VexErrnoName(e.Errno) + ")");
    }
}

bool TVexServe::OpenEndpoints(const TVexLink* found) {
    if (TcpPort.empty() && Rfc2217Port.empty() && ObservePort.empty()) return true;
    TVexEndpointSettings settings;
    settings.Bind = BindAddress;
    const std::pair<const std::string*, std::optional<uint16_t>*> ports[] = {
        {&TcpPort, &settings.TcpPort}, {&Rfc2217Port, &settings.Rfc2217Port}, {&ObservePort, &settings.ObservePort}};
    for (const auto& [text, port] : ports) {
        if (text->empty()) continue;
        uint16_t number = 0;
        if (!VexParsePort(*text, number)) {
            Failure = "not a port number: \"" + *text + "\"";
            return false;
        }
        *port = number;
    }
    settings.Observers = Observers;
    settings.Verbose = Verbose != 0;
    // The line as the link specification sets it: its rate (the serial default when it names none), 8N1,
    // no flow control.
    if (found && found->Spec && found->Spec->Rate != 0) settings.Line.BaudRate = found->Spec->Rate;
    settings.Signature = std::string("vexmon-server ") + ProductVersion;
    TVexEndpointHooks hooks;
    hooks.Command = [this](const char* data, size_t size) { StreamCommand(data, size); };
    hooks.Admits = [this](const TVexAddress& address) { return Admits(address); };
    hooks.HeldElsewhere = [this] {
        return Exclusive.Enabled() && Exclusive.Holder(TVexExclusive::TClock::now()).has_value();
    };
    hooks.Said = [](const std::string& line) { VexConsoleLine(line); };
    Endpoints = std::make_unique<TVexEndpoints>(std::move(settings), std::move(hooks), Statistics, StreamHold);
    if (std::string failure = Endpoints->Bind(); !failure.empty()) {
        Failure = std::move(failure);
        Endpoints.reset();
        return false;
    }
    // A port of the system's choice becomes the one bound, for whoever announces or names it later.
    for (auto [text, bound] : {std::pair{&TcpPort, Endpoints->TcpPort()}, std::pair{&Rfc2217Port, Endpoints->Rfc2217Port()},
                               std::pair{&ObservePort, Endpoints->ObservePort()}})
        if (!text->empty()) *text = std::to_string(bound);
    if (Verbose) {
        // A port of the system's choice is learnt here.
        if (!TcpPort.empty()) VexConsoleLine("Server: TCP endpoint on port " + std::to_string(Endpoints->TcpPort()));
        if (!Rfc2217Port.empty())
            VexConsoleLine("Server: RFC 2217 endpoint on port " + std::to_string(Endpoints->Rfc2217Port()));
        if (const uint16_t port = Endpoints->ObservePort(); !ObservePort.empty())
            VexConsoleLine("Server: observe port " + std::to_string(port) + " (at most " + std::to_string(Observers) +
                           " observers)");
    }
    return true;
}

std::string TVexServe::HolderText() const {
    // A TCP connection holds whether or not -x is on.
    if (std::string tcp = StreamHold.HolderText(); !tcp.empty()) return tcp;
    if (!Exclusive.Enabled()) return "off";
    const auto held = Exclusive.Holder(TVexExclusive::TClock::now());
    return held ? held->Text() : "none";
}

std::string TVexServe::StatisticsLine() const {
    return "Server: statistics " + Statistics.Fields(HolderText());
}

std::vector<std::string> TVexServe::IdentityOf(TVexLink& link) const {
    if (!StatusPages) return {};
    // Read at the identification, so these come from the link's cache; the padding goes.
    const auto trimmed = [](std::string value) {
        while (!value.empty() && (value.back() == '\0' || value.back() == '\xff' || value.back() == ' '))
            value.pop_back();
        return value;
    };
    std::string ident, alias, vendor, memo;
    link.GetIdent(ident);
    link.GetAlias(alias);
    link.GetVendor(vendor);
    link.GetMemo(memo);
    return {"ident=" + trimmed(ident), "alias=" + trimmed(alias), "vendor=" + trimmed(vendor),
            "memo=" + trimmed(memo)};
}

TVexReply::TVexReply(TVexServe& server) : TVexStream(server) {
    Start();
}

TVexReply::~TVexReply() {
    Terminate();
    WaitFor();
}

void TVexReply::Lost(uint64_t datagrams) {
    Server.Statistics.Add("link_overflow", datagrams);
}

void TVexReply::Output(const char* data, size_t size) {
    TVexServe& server = Server;
    const TVexTrace::TBurst burst(server.Trace.get());
    server.Statistics.DeviceOutput();
    server.Statistics.Add("device_bytes", size);
    TVexEndpoints* const endpoints = server.Endpoints.get();
    if (endpoints) endpoints->Output(data, size);
    // A TCP holder's answers are its own: the UDP client that sent last does not get them. The replies are
    // still made, so that observers see every byte under the one sequence.
    const bool toClient = !server.StreamHold.Held();
    // A block leaves in batches of replies, a call for each batch rather than for each reply.
    while (size > 0 && !Terminated()) {
        size_t count = 0;
        size_t bytes = 0;
        for (; size > 0 && count < FBatch.size(); ++count) {
            const size_t n = size < MaxData ? size : MaxData;
            std::array<char, 4>& head = FHeads[count];
            head[0] = static_cast<char>(server.HeaderId);
            head[1] = static_cast<char>(server.HeaderId);
            head[2] = static_cast<char>(server.Tag.load());
            head[3] = static_cast<char>(server.Sequence.fetch_add(1));
            FBatch[count] = {head.data(), head.size(), data, n};
            bytes += head.size() + n;
            data += n;
            size -= n;
        }
        // The same replies, sequence numbers and all, to each destination; ForEach names the client
        // first, when there is one.
        bool client = server.Replies.Client().has_value();
        server.Replies.ForEach([&](const TVexRoute& route) {
            const bool skip = client && !toClient;
            client = false;
            if (skip) return;
            if (TVexTrace* trace = server.Trace.get()) TraceReplies(*trace, route, count);
            // A lost reply is the protocol's business; only what the system took is counted as sent.
            if (!server.Socket->SendBatchTo(route, FBatch.data(), count)) {
                server.Statistics.Add("datagrams_out", count);
                server.Statistics.Add("bytes_out", bytes);
            }
        });
        if (endpoints) endpoints->CopyReplies(FBatch.data(), count);
    }
}

void TVexReply::TraceReplies(TVexTrace& trace, const TVexRoute& route, size_t count) const {
    const TVexEndpoint from{route.From.Empty() ? Server.Bound.Address() : route.From, Server.Bound.Port()};
    const TVexEndpoint& to = route.To;
    for (size_t i = 0; i < count; ++i) {
        const TVexUdpSocket::TDatagram& d = FBatch[i];
        trace.Datagram(false, from, to, {static_cast<const char*>(d.Head), d.HeadSize},
                       {static_cast<const char*>(d.Data), d.DataSize});
    }
}

void TVexReply::Execute() {
    TVexServe& server = Server;
    const TVexStatistics::TAlive alive(server.Statistics);
    {
        // Open waits for this, also when the line cannot be written.
        struct TStarted {
            TVexServe& Server;
            ~TStarted() { Server.UpstreamStarted(); }
        } started{server};
        if (server.Verbose) VexConsoleLine("Server: upstream thread " + UpperHex(ThreadID()) + " running");
    }
    if (!server.WaitRelaying(StopToken())) return;
    // Started without a device (-w): it is looked for as a lost one would be.
    if (!server.ActiveLink() && !server.Search(StopToken(), false)) return;
    // Only this thread replaces the link, so it may use it here without marking a use (TLinkUse).
    while (TVexLink* link = server.ActiveLink()) {
        if (!link->WaitBroken(StopToken()) || Terminated()) return;
        // Before the line: whoever reads it and asks for the statistics finds the search going on.
        server.Statistics.SetDevice({}, {});
        server.Statistics.SetLink(EVexLinkState::Looking);
        if (server.Endpoints) server.Endpoints->DeviceState(false);
        VexConsoleLine("Server: device link broken (" + link->BrokenReason() +
                       "), looking for the device again");
        if (!server.Recover(StopToken())) return;
    }
}

TVexCommand::TVexCommand(TVexServe& server) : TVexStream(server) {
    Start();
}

TVexCommand::~TVexCommand() {
    Terminate();
    WaitFor();
}

void TVexCommand::ReportStale() {
    TVexServe& server = Server;
    const uint64_t stale = server.StaleRequests.TakeBurst();
    if (stale == 0) return;
    if (server.Verbose)
        VexConsoleLine("Server: dropped " + std::to_string(stale) + (stale == 1 ? " request" : " requests") +
                       " that waited longer than " + std::to_string(server.StaleRequests.BoundMs) +
                       " ms for the device");
}

void TVexCommand::ReportOverflow(TVexUdpSocket& from) {
    TVexServe& server = Server;
    const uint64_t dropped = (&from == server.Socket.get() ? FServerDrops : FGroupDrops).Take();
    if (dropped == 0) return;
    server.Statistics.Add("datagrams_in", dropped);
    server.Statistics.Add("dropped_overflow", dropped);
    if (server.Verbose)
        VexConsoleLine("Server: the system dropped " + std::to_string(dropped) +
                       (dropped == 1 ? " request" : " requests") + " at the socket's full buffer");
}

void TVexCommand::Drain(TVexUdpSocket& from) {
    TVexServe& server = Server;
    for (int taken = 0; taken < MaxDatagramsPerWake; ++taken) {
        TVexReceived about;
        const TVexResult<int32_t> size = from.ReceiveNow(FDatagram.data(), FDatagram.size(), &about);
        if (!size.Ok()) {
            // None left: a burst of stale requests, or of drops, is over. It is said once, not in each
            // wake that the bound cuts it into.
            ReportStale();
            ReportOverflow(from);
            return;
        }
        (&from == server.Socket.get() ? FServerDrops : FGroupDrops).Note(about);
        if (!server.Admission.Admit(about, static_cast<size_t>(size.Value()))) continue;
        ReportStale();
        TracedRelay(about, FDatagram.data(), size.Value());
        return;
    }
}

void TVexCommand::TracedRelay(const TVexReceived& about, const char* datagram, int32_t size) {
    TVexServe& server = Server;
    // The local address the request came to is where its replies leave from; a group's request, and
    // one to a socket bound to a single address, leave from the server socket's own address.
    const TVexRoute route{about.From, about.To};
    if (TVexTrace* trace = server.Trace.get()) {
        const TVexEndpoint to{about.To.Empty() ? server.Bound.Address() : about.To, server.Bound.Port()};
        trace->Datagram(true, about.From, to, {}, {datagram, static_cast<size_t>(size)});
    }
    Relay(route, datagram, size);
}

void TVexCommand::Relay(const TVexRoute& route, const char* datagram, int32_t size) {
    TVexServe& server = Server;
    // Admitted: this sender is where replies go now, a short datagram's too.
    server.Replies.SetClient(route);
    if (route.To != FClient) {
        FClient = route.To;
        server.Statistics.SetClient(route.To);
    }
    if (size < 2) {
        server.Statistics.Add("dropped_short");
        return;
    }
    if (server.Verbose && route.To.Address() != server.ClientAddress) {
        server.ClientAddress = route.To.Address();
        VexConsoleLine("Client: new connection " + server.ClientAddress.Text());
    }
    const auto tag = static_cast<uint8_t>(datagram[0]);
    if (server.Verbose >= 2 && tag == 0x21) VexConsoleLine("Client: protocol reset, packet loss?");
    server.Tag = tag;
    const TVexServe::TLinkUse use(server);
    TVexLink* link = use.Link();
    if (!link) {
        // No device at the moment: the request is lost, as on a dead line.
        server.Statistics.Add("dropped_no_device");
        return;
    }
    // A broken or cancelled link drops what it is given (and says so with -v): known here, not after.
    const bool dropping = link->Broken() || link->Cancelled();
    try {
        server.Statistics.CommandWritten();
        link->Write(TVexBytes(datagram + 1, static_cast<size_t>(size - 1)), 0);
        server.Statistics.Add(dropping ? TVexStatistics::TCounter("dropped_command")
                                       : TVexStatistics::TCounter("relayed"));
    } catch (const EVexLink& e) {
        // A command the link cannot take is lost like a lost datagram, and said so.
        server.Statistics.Add("dropped_command");
        if (server.Verbose)
            VexConsoleLine("Server: dropped a command of " + std::to_string(size - 1) + " bytes (" +
                           VexErrnoName(e.Errno) + ")");
    }
}

void TVexCommand::Execute() {
    TVexServe& server = Server;
    const TVexStatistics::TAlive alive(server.Statistics);
    if (server.Verbose) VexConsoleLine("Server: downstream thread " + UpperHex(ThreadID()) + " running");
    TVexUdpSocket& socket = *server.Socket;
    TVexUdpSocket* group = server.Group.Socket();
    const std::stop_callback stop(StopToken(), [this] { FWake.Signal(); });
    while (!Terminated()) {
        // One poll over the clients and, where the transport leaves reading to this thread, the device:
        // a serial request and its answer then cross no thread at all.
        TVexLink* link = nullptr;
        int device = -1;
        bool takes = true;
        {
            const TVexServe::TLinkUse use(server);
            link = use.Link();
            if (link) {
                device = link->InputDescriptor();
                takes = link->TakesCommands();
            }
        }
        // A descriptor of -1 is skipped by poll: the group socket, the news of the interfaces (with -m)
        // and the device are there when they are. A device whose input is full leaves the requests in the
        // sockets (where the stale filter sees them) until it has run what it holds; its own descriptor
        // then ends the wait.
        pollfd ready[5] = {{takes ? socket.PollDescriptor() : -1, POLLIN, 0},
                           {FWake.Descriptor(), POLLIN, 0},
                           {group && takes ? group->PollDescriptor() : -1, POLLIN, 0},
                           {device, POLLIN, 0},
                           {server.Group.WatchDescriptor(), POLLIN, 0}};
        // Requests the system dropped at a full buffer are said once the sockets are empty: then a poll
        // that does not wait finds nothing.
        const bool dropsNoted = FServerDrops.Pending() || FGroupDrops.Pending();
        const int polled = ::poll(ready, 5, dropsNoted ? 0 : -1);
        if (polled < 0) continue; // EINTR; nothing else can fail here
        if (polled == 0) {
            ReportOverflow(socket);
            if (group) ReportOverflow(*group);
            continue;
        }
        const TVexTrace::TBurst burst(server.Trace.get());
        if (ready[1].revents) {
            // A stop (the loop ends) or a new link to poll.
            FWake.Reset();
            continue;
        }
        if (device >= 0 && ready[3].revents) Pump(link);
        // One relayed datagram a round, and a bounded number refused: the next poll finds the next one at
        // once, and looks at the stop wake and the device first. A group's request is answered from the
        // server socket, from the server's own address.
        if (ready[0].revents) Drain(socket);
        if (ready[2].revents) Drain(*group);
        // An interface came up, went down or was made again: the group is joined where it is not yet.
        if (ready[4].revents) server.FollowInterfaces();
    }
}

void TVexCommand::Pump(TVexLink* link) {
    const TVexServe::TLinkUse use(Server);
    // A broken or cancelled link gives no descriptor next time round.
    if (use.Link() == link) link->PumpInput();
}

} // namespace VexServer
