#include "server/VexRelay.h"

#include <cstdio>
#include <poll.h>
#include <string_view>
#include <system_error>
#include <unistd.h>

#include "base/VexConsole.h"
#include "base/VexText.h"
#include "discovery/VexLinkSpec.h"
#include "driver/VexError.h"
#include "server/VexProduct.h"

namespace VexServer {

namespace {
constexpr uint16_t VerboseTraceMask = tmError;
constexpr uint16_t DebugTraceMask = 0x02FF;

std::string UpperHex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
    return text;
}
} // namespace

TVexRelay::TVexRelay(TVexServeSettings& settings, TVexStatistics& statistics)
    : FSettings(settings), FStatistics(statistics) {}

TVexRelay::~TVexRelay() {
    StopThreads();
    Close();
}

bool TVexRelay::CheckTrace(std::string& failure) const {
    // The file itself is created only once the port is bound, so that a server that fails to start
    // leaves it alone.
    std::string reason;
    if (FSettings.TracePath.empty() || TVexTrace::Check(FSettings.TracePath, reason)) return true;
    failure = "cannot open the trace file \"" + FSettings.TracePath + "\": " + reason;
    return false;
}

bool TVexRelay::Bind(std::string& failure) {
    const TVexServeSettings& settings = FSettings;
    const std::string& port = settings.Port;
    Socket = std::make_unique<TVexUdpSocket>();
    if (const std::error_code error = Socket->Bind(settings.BindAddress, port)) {
        uint16_t number = 0;
        const std::string reason =
            !port.empty() && !VexParsePort(port, number) ? std::string("not a port number") : error.message();
        failure = "cannot bind UDP port \"" + port + "\": " + reason;
        if (settings.Verbose) {
            VexConsoleLine("Server: FUBAB. Failed to open port " + port);
            VexConsoleLine("  Is the server (or another process) already running using this port?");
            VexConsoleLine("  You can check from the command line using \"netstat -ln | grep " + port + "\"");
            if (const auto bind = TVexAddress::Parse(settings.BindAddress); bind && !bind->IsAny()) {
                VexConsoleLine("  Is " + settings.BindAddress + " an address of this machine? See \"ip " +
                               (bind->IsV6() ? "-6" : "-4") + " addr\"");
            }
        }
        return false;
    }
    if (!settings.TracePath.empty()) {
        std::string reason;
        FTrace = TVexTrace::Create(
            settings.TracePath, std::string("vexmon-server ") + ProductVersion + " " + ProductBuild, reason);
        if (!FTrace) {
            failure = "cannot open the trace file \"" + settings.TracePath + "\": " + reason;
            return false;
        }
    }
    FBound = Socket->LocalEndpoint();
    // Bound to all addresses, the routing would pick the source of each reply; a client that asked
    // another of our addresses would drop it.
    if (FBound.Address().IsAny()) Socket->AskLocalAddress();
    Access.Verbose = settings.Verbose != 0;
    Exclusive.Verbose = settings.Verbose != 0;
    // Stale first: a request that waited too long neither counts as refused nor keeps a hold alive.
    FAdmission.Clear();
    FAdmission.Add(FStaleRequests, "dropped_stale");
    FAdmission.Add(Access, "dropped_refused");
    // While a TCP connection holds, before -x: a refused request keeps no hold alive.
    FAdmission.Add(FStreamHold, "dropped_exclusive");
    FAdmission.Add(Exclusive, "dropped_exclusive");
    if (settings.Multicast) JoinGroup();
    // Without receive timestamps nothing is judged stale; the server still serves.
    if (const std::error_code error = Socket->AskArrivalTimes(); error && settings.Verbose)
        VexConsoleLine("Server: no receive timestamps (" + error.message() +
                       "): requests are not dropped when they waited too long");
    if (settings.Verbose) {
        // An empty port text (or port 0) lets the system choose; the operator needs to learn which one it
        // chose.
        uint16_t asked = 0;
        const bool systemChosen = port.empty() || (VexParsePort(port, asked) && asked == 0);
        const std::string shown = systemChosen ? std::to_string(Socket->LocalPort()) : port;
        const std::string host = FBound.Address().IsAny() ? TVexUdpSocket::LocalName() : settings.BindAddress;
        VexConsoleLine("Server: opened UDP socket on \"" + host + "\" port " + shown);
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
    return true;
}

bool TVexRelay::OpenEndpoints(const TVexLink* found, std::string& failure) {
    TVexServeSettings& settings = FSettings;
    if (settings.TcpPort.empty() && settings.Rfc2217Port.empty() && settings.ObservePort.empty()) return true;
    TVexEndpointSettings endpoint;
    endpoint.Bind = settings.BindAddress;
    const std::pair<std::string*, std::optional<uint16_t>*> ports[] = {
        {&settings.TcpPort, &endpoint.TcpPort},
        {&settings.Rfc2217Port, &endpoint.Rfc2217Port},
        {&settings.ObservePort, &endpoint.ObservePort}};
    for (const auto& [text, port] : ports) {
        if (text->empty()) continue;
        uint16_t number = 0;
        if (!VexParsePort(*text, number)) {
            failure = "not a port number: \"" + *text + "\"";
            return false;
        }
        *port = number;
    }
    endpoint.Observers = settings.Observers;
    endpoint.Verbose = settings.Verbose != 0;
    // The line as the link specification sets it: its rate (the serial default when it names none), 8N1,
    // no flow control.
    if (found && found->Spec && found->Spec->Rate != 0) endpoint.Line.BaudRate = found->Spec->Rate;
    endpoint.Signature = std::string("vexmon-server ") + ProductVersion;
    TVexEndpointHooks hooks;
    hooks.Command = [this](const char* data, size_t size) { StreamCommand(data, size); };
    hooks.Admits = [this](const TVexAddress& address) { return Access.Allows(address); };
    hooks.HeldElsewhere = [this] {
        return Exclusive.Enabled() && Exclusive.Holder(TVexExclusive::TClock::now()).has_value();
    };
    hooks.Said = [](const std::string& line) { VexConsoleLine(line); };
    FEndpoints =
        std::make_unique<TVexEndpoints>(std::move(endpoint), std::move(hooks), FStatistics, FStreamHold);
    if (std::string why = FEndpoints->Bind(); !why.empty()) {
        failure = std::move(why);
        FEndpoints.reset();
        return false;
    }
    // A port of the system's choice becomes the one bound, for whoever announces or names it later.
    for (auto [text, bound] : {std::pair{&settings.TcpPort, FEndpoints->TcpPort()},
                               std::pair{&settings.Rfc2217Port, FEndpoints->Rfc2217Port()},
                               std::pair{&settings.ObservePort, FEndpoints->ObservePort()}})
        if (!text->empty()) *text = std::to_string(bound);
    if (settings.Verbose) {
        if (!settings.TcpPort.empty()) VexConsoleLine("Server: TCP endpoint on port " + settings.TcpPort);
        if (!settings.Rfc2217Port.empty())
            VexConsoleLine("Server: RFC 2217 endpoint on port " + settings.Rfc2217Port);
        if (!settings.ObservePort.empty())
            VexConsoleLine("Server: observe port " + settings.ObservePort + " (at most " +
                           std::to_string(settings.Observers) + " observers)");
    }
    return true;
}

void TVexRelay::Start(TVexLink* found, IVexDeviceFinder& finder) {
    FFinder = &finder;
    if (found) {
        Prepare(*found);
        FActive = found; // before the relay threads start: they use this link
    }
    // The upstream thread first, and its start line before the downstream one's; it watches the link
    // (or looks for one) only once the relay is complete, so that a recovery always finds the downstream
    // thread.
    Upstream = std::make_unique<TVexReply>(*this);
    WaitStart([this] { return FUpstreamStarted; }, {});
    Downstream = std::make_unique<TVexCommand>(*this);
    if (found) found->SetSink(Upstream.get());
    Downstream->Wake(); // the link may now leave its reading to it
    FStatistics.SetLink(found ? EVexLinkState::Serving : EVexLinkState::Looking);
    {
        std::lock_guard guard(FStartLock);
        FRelaying = true;
    }
    FStartChanged.notify_all();
    if (FEndpoints) {
        FEndpoints->DeviceState(found != nullptr);
        FEndpoints->Begin();
    }
}

void TVexRelay::StopThreads() {
    // No TCP holder writes any more; the endpoints themselves stay for the sink until it is removed.
    if (FEndpoints) {
        FEndpoints->Terminate();
        FEndpoints->WaitFor();
    }
    // A reply in progress (a long block) ends at its next datagram, and a search in progress at once;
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

void TVexRelay::Close() {
    // The threads use the socket and the link, so they go first; the trace stays for the links.
    Downstream.reset();
    Upstream.reset();
    FEndpoints.reset();
    FActive = nullptr;
    if (Socket) {
        Socket->Close();
        Socket.reset();
    }
}

void TVexRelay::Prepare(TVexLink& link) {
    if (FSettings.Verbose == 1) link.TraceMask = VerboseTraceMask;
    if (FSettings.Verbose >= 2) link.TraceMask = DebugTraceMask;
    // Pass-through from here on: the client sees the echo, and the link no longer checks it.
    link.NoEcho = true;
    link.SetObserver(FTrace.get());
    link.PaceOutput = FSettings.Pace;
}

void TVexRelay::Serve(TVexLink& link) {
    Prepare(link);
    link.SetSink(Upstream.get());
    FActive = &link;
    WakeDownstream(); // to poll the new device
    if (FEndpoints) FEndpoints->DeviceState(true);
}

TVexLink* TVexRelay::Withdraw() {
    TVexLink* const broken = ActiveLink();
    if (!broken) return nullptr;
    // A writer stalled on the old device lets go, then nobody uses the link while it goes.
    broken->Cancel();
    FActive = nullptr;
    // Ends on its data: a thread inside leaves at once, as the link it uses has been cancelled.
    for (int inside = FInside.load(); inside != 0; inside = FInside.load())
        FInside.wait(inside);
    broken->SetSink(nullptr);
    return broken;
}

void TVexRelay::WakeDownstream() {
    if (Downstream) Downstream->Wake();
}

void TVexRelay::JoinGroup() {
    if (!FGroup.Join(*Socket, FBound.Address(), ReceiveBufferBytes)) {
        // Unicast still works: the server serves on, and says why its group stays silent.
        VexConsoleLine("Server: could not join multicast group " + GroupText() + ": " + FGroup.Failure);
        return;
    }
    if (FSettings.Verbose) SayGroup();
}

std::string TVexRelay::GroupText() const {
    return std::string(VexMulticastGroup) + " port " + std::to_string(Socket->LocalPort());
}

void TVexRelay::SayGroup() const {
    if (FGroup.Joined.empty()) {
        VexConsoleLine("Server: multicast group " + GroupText() + " not answered for now: " + FGroup.Failure);
        return;
    }
    std::string where;
    for (const std::string& name : FGroup.Joined)
        where += (where.empty() ? "" : ", ") + name;
    VexConsoleLine("Server: answering multicast group " + GroupText() + " on " + where);
}

void TVexRelay::FollowInterfaces() {
    if (FGroup.Follow() && FSettings.Verbose) SayGroup();
}

void TVexRelay::StreamCommand(const char* data, size_t size) {
    const TLinkUse use(*this);
    TVexLink* link = use.Link();
    if (!link) {
        FStatistics.Add("dropped_no_device");
        return;
    }
    WriteCommand(*link, data, size);
}

bool TVexRelay::WriteCommand(TVexLink& link, const char* data, size_t size) {
    try {
        link.Write(TVexBytes(data, size), 0);
        return true;
    } catch (const EVexLink& e) {
        // A command the link cannot take is lost like a lost datagram, and said so.
        FStatistics.Add("dropped_command");
        if (FSettings.Verbose)
            VexConsoleLine("Server: dropped a command of " + std::to_string(size) + " bytes (" +
                           VexErrnoName(e.Errno) + ")");
        return false;
    }
}

std::string TVexRelay::HolderText() const {
    // A TCP connection holds whether or not -x is on.
    if (std::string tcp = FStreamHold.HolderText(); !tcp.empty()) return tcp;
    if (!Exclusive.Enabled()) return "off";
    const auto held = Exclusive.Holder(TVexExclusive::TClock::now());
    return held ? held->Text() : "none";
}

void TVexRelay::UpstreamStarted() {
    {
        std::lock_guard guard(FStartLock);
        FUpstreamStarted = true;
    }
    FStartChanged.notify_all();
}

bool TVexRelay::WaitRelaying(std::stop_token stop) {
    return WaitStart([this] { return FRelaying; }, stop);
}

template <class TPredicate> bool TVexRelay::WaitStart(TPredicate done, std::stop_token stop) {
    std::unique_lock guard(FStartLock);
    return FStartChanged.wait(guard, stop, done);
}

TVexReply::TVexReply(TVexRelay& server) : TVexStream(server) {
    Start();
}

TVexReply::~TVexReply() {
    Terminate();
    WaitFor();
}

void TVexReply::Lost(uint64_t datagrams) {
    Server.FStatistics.Add("link_overflow", datagrams);
}

void TVexReply::Output(const char* data, size_t size) {
    TVexRelay& server = Server;
    const TVexTrace::TBurst burst(server.FTrace.get());
    server.FStatistics.DeviceOutput();
    server.FStatistics.Add("device_bytes", size);
    TVexEndpoints* const endpoints = server.FEndpoints.get();
    if (endpoints) endpoints->Output(data, size);
    // A TCP holder's answers are its own: the UDP client that sent last does not get them. The replies are
    // still made, so that observers see every byte under the one sequence.
    const bool toClient = !server.FStreamHold.Held();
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
        const std::optional<TVexRoute> client = toClient ? server.FReplies.Client() : std::nullopt;
        if (client) {
            if (TVexTrace* trace = server.FTrace.get()) TraceReplies(*trace, *client, count);
            // A lost reply is the protocol's business; only what the system took is counted as sent.
            if (!server.Socket->SendBatchTo(*client, FBatch.data(), count)) {
                server.FStatistics.Add("datagrams_out", count);
                server.FStatistics.Add("bytes_out", bytes);
            }
        }
        if (endpoints) endpoints->CopyReplies(FBatch.data(), count);
    }
}

void TVexReply::TraceReplies(TVexTrace& trace, const TVexRoute& route, size_t count) const {
    const TVexEndpoint from{route.From.Empty() ? Server.FBound.Address() : route.From, Server.FBound.Port()};
    const TVexEndpoint& to = route.To;
    for (size_t i = 0; i < count; ++i) {
        const TVexUdpSocket::TDatagram& d = FBatch[i];
        trace.Datagram(false, from, to, {static_cast<const char*>(d.Head), d.HeadSize},
                       {static_cast<const char*>(d.Data), d.DataSize});
    }
}

void TVexReply::Execute() {
    TVexRelay& server = Server;
    const TVexStatistics::TAlive alive(server.FStatistics);
    {
        // Open waits for this, also when the line cannot be written.
        struct TStarted {
            TVexRelay& Server;
            ~TStarted() { Server.UpstreamStarted(); }
        } started{server};
        if (server.FSettings.Verbose)
            VexConsoleLine("Server: upstream thread " + UpperHex(ThreadID()) + " running");
    }
    if (!server.WaitRelaying(StopToken())) return;
    // Started without a device (-w): it is looked for as a lost one would be.
    if (!server.ActiveLink() && !server.FFinder->Search(StopToken())) return;
    // Only this thread replaces the link, so it may use it here without marking a use (TLinkUse).
    while (TVexLink* link = server.ActiveLink()) {
        if (!link->WaitBroken(StopToken()) || Terminated()) return;
        // Before the line: whoever reads it and asks for the statistics finds the search going on.
        server.FStatistics.SetDevice({}, {});
        server.FStatistics.SetLink(EVexLinkState::Looking);
        if (server.FEndpoints) server.FEndpoints->DeviceState(false);
        VexConsoleLine("Server: device link broken (" + link->BrokenReason() +
                       "), looking for the device again");
        if (!server.FFinder->Recover(StopToken())) return;
    }
}

TVexCommand::TVexCommand(TVexRelay& server) : TVexStream(server) {
    Start();
}

TVexCommand::~TVexCommand() {
    Terminate();
    WaitFor();
}

void TVexCommand::ReportStale() {
    TVexRelay& server = Server;
    const uint64_t stale = server.FStaleRequests.TakeBurst();
    if (stale == 0) return;
    if (server.FSettings.Verbose)
        VexConsoleLine("Server: dropped " + std::to_string(stale) + (stale == 1 ? " request" : " requests") +
                       " that waited longer than " + std::to_string(server.FStaleRequests.BoundMs) +
                       " ms for the device");
}

void TVexCommand::ReportOverflow(TVexUdpSocket& from) {
    TVexRelay& server = Server;
    const uint64_t dropped = (&from == server.Socket.get() ? FServerDrops : FGroupDrops).Take();
    if (dropped == 0) return;
    server.FStatistics.Add("datagrams_in", dropped);
    server.FStatistics.Add("dropped_overflow", dropped);
    if (server.FSettings.Verbose)
        VexConsoleLine("Server: the system dropped " + std::to_string(dropped) +
                       (dropped == 1 ? " request" : " requests") + " at the socket's full buffer");
}

void TVexCommand::Drain(TVexUdpSocket& from) {
    TVexRelay& server = Server;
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
        if (!server.FAdmission.Admit(about, static_cast<size_t>(size.Value()))) continue;
        ReportStale();
        TracedRelay(about, FDatagram.data(), size.Value());
        return;
    }
}

void TVexCommand::TracedRelay(const TVexReceived& about, const char* datagram, int32_t size) {
    TVexRelay& server = Server;
    // The local address the request came to is where its replies leave from; a group's request, and
    // one to a socket bound to a single address, leave from the server socket's own address.
    const TVexRoute route{about.From, about.To};
    if (TVexTrace* trace = server.FTrace.get()) {
        const TVexEndpoint to{about.To.Empty() ? server.FBound.Address() : about.To, server.FBound.Port()};
        trace->Datagram(true, about.From, to, {}, {datagram, static_cast<size_t>(size)});
    }
    Relay(route, datagram, size);
}

void TVexCommand::Relay(const TVexRoute& route, const char* datagram, int32_t size) {
    TVexRelay& server = Server;
    // Admitted: this sender is where replies go now, a short datagram's too.
    server.FReplies.SetClient(route);
    if (route.To != FClient) {
        FClient = route.To;
        server.FStatistics.SetClient(route.To);
    }
    if (size < 2) {
        server.FStatistics.Add("dropped_short");
        return;
    }
    if (server.FSettings.Verbose && route.To.Address() != server.ClientAddress) {
        server.ClientAddress = route.To.Address();
        VexConsoleLine("Client: new connection " + server.ClientAddress.Text());
    }
    const auto tag = static_cast<uint8_t>(datagram[0]);
    if (server.FSettings.Verbose >= 2 && tag == 0x21) VexConsoleLine("Client: protocol reset, packet loss?");
    server.Tag = tag;
    const TVexRelay::TLinkUse use(server);
    TVexLink* link = use.Link();
    if (!link) {
        // No device at the moment: the request is lost, as on a dead line.
        server.FStatistics.Add("dropped_no_device");
        return;
    }
    // A broken or cancelled link drops what it is given (and says so with -v): known here, not after.
    const bool dropping = link->Broken() || link->Cancelled();
    server.FStatistics.CommandWritten();
    if (server.WriteCommand(*link, datagram + 1, static_cast<size_t>(size - 1)))
        server.FStatistics.Add(dropping ? TVexStatistics::TCounter("dropped_command")
                                        : TVexStatistics::TCounter("relayed"));
}

void TVexCommand::Execute() {
    TVexRelay& server = Server;
    const TVexStatistics::TAlive alive(server.FStatistics);
    if (server.FSettings.Verbose)
        VexConsoleLine("Server: downstream thread " + UpperHex(ThreadID()) + " running");
    TVexUdpSocket& socket = *server.Socket;
    TVexUdpSocket* group = server.FGroup.Socket();
    const std::stop_callback stop(StopToken(), [this] { FWake.Signal(); });
    while (!Terminated()) {
        // One poll over the clients and, where the transport leaves reading to this thread, the device:
        // a serial request and its answer then cross no thread at all.
        TVexLink* link = nullptr;
        int device = -1;
        bool takes = true;
        {
            const TVexRelay::TLinkUse use(server);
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
                           {server.FGroup.WatchDescriptor(), POLLIN, 0}};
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
        const TVexTrace::TBurst burst(server.FTrace.get());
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
    const TVexRelay::TLinkUse use(Server);
    // A broken or cancelled link gives no descriptor next time round.
    if (use.Link() == link) link->PumpInput();
}

} // namespace VexServer
