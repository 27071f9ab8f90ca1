#include "driver/VexSockUDP.h"

#include <algorithm>
#include <vector>

#include "base/VexConsole.h"
#include "driver/VexError.h"
#include "driver/VexResolver.h"

namespace {

constexpr const char* MulticastHost = "MULTICAST";

// A link's specification names a demo server by its host name (the form it is written back in); its
// address comes from the demo table, as the parser had it, without asking a name server.
const char* DemoAddress(const std::string& host) {
    for (const TVexDemoSpec& demo : VexDemoServers)
        if (host == demo.HostName) return demo.Address;
    return nullptr;
}

std::unique_ptr<TVexUdpReplyFilter> MakeFilter(TVexSockContext& context, TVexUdpServer& server) {
    return std::make_unique<TVexUdpReplyFilter>(context.Spec().ReplyId, server,
                                                [&context](const std::string& line) {
                                                    if ((context.TraceMask() & tmError) != 0) VexConsoleLine(line);
                                                });
}

} // namespace

TVexSockUDP::TVexSockUDP(TVexSockContext& context)
    : TVexSockStream(context), Socket(std::make_unique<TVexUdpSocket>()), FFilter(MakeFilter(context, FServer)) {}

TVexSockUDP::~TVexSockUDP() {
    // The reader receives on this socket: it stops before the socket goes.
    Close();
}

void TVexSockUDP::Prepare(std::stop_token stop) {
    const TVexLinkSpec& spec = Context.Spec();
    if (!spec.Address.empty() || !FLookedUp.empty() || spec.HostName.empty() || spec.HostName == MulticastHost)
        return;
    if (const char* demo = DemoAddress(spec.HostName)) {
        FLookedUp = demo;
        return;
    }
    const TVexAddress address = VexPreferredAddress(VexLookUpHost(spec.HostName, stop).Addresses);
    if (!address.Empty()) FLookedUp = address.Text();
}

bool TVexSockUDP::Open() {
    const TVexLinkSpec& spec = Context.Spec();
    // A host name was looked up before (Prepare) and its address kept there; the specification keeps the
    // name as it was written. One that did not resolve leaves the destination unspecified.
    FAddress = !spec.Address.empty() ? spec.Address : !FLookedUp.empty() ? FLookedUp : "0.0.0.0";
    const auto address = TVexAddress::Parse(FAddress);
    const TVexEndpoint server(address.value_or(TVexAddress::Any(TVexAddress::EFamily::V4)),
                              static_cast<uint16_t>(spec.Number));
    PortText = std::to_string(spec.Number);
    // Every step runs, and any of them failing fails the whole. The socket is of the server's family.
    bool ok = address.has_value() && !Socket->CreateSocket(server.Address().Family());
    // A block arrives as a burst of hundreds of datagrams; the default buffer drops most of it.
    if (ok) Socket->SetReceiveBuffer(ReceiveBufferBytes);
    // A server that went away refuses the next request: that breaks the link at once.
    if (ok) Socket->ReportRefusals();
    // What a burst too large for the buffer loses is counted (where the system can say it).
    if (ok) Socket->AskDropCounts();
    FDrops.Reset();
    const bool multicast = spec.HostName == MulticastHost;
    if (multicast) {
        // A port of the system's choosing, and requests to the group stay on the local network.
        ok = !Socket->Bind("0.0.0.0", "0") && ok;
        ok = !Socket->SetMulticastTTL(1) && ok;
    }
    ok = ok && !Socket->SetDestination(server);
    if (!multicast && ok)
        FServer.Set(server);
    else
        FServer.Clear();
    FServer.Collect(multicast);
    FFilter = MakeFilter(Context, FServer);
    FRefused = false;
    return ok;
}

void TVexSockUDP::Send(const TVexBytes& bytes) {
    // A host that did not resolve leaves the destination at 0.0.0.0, which the system would deliver to
    // this machine: such requests count as lost instead of reaching a local server unasked.
    const bool nowhere = Socket->Destination().Address().IsAny();
    for (size_t at = 0; at < bytes.size(); at += MaxCommandBytes) {
        TVexBytes datagram(1, static_cast<char>(Tag.fetch_add(1)));
        datagram.append(bytes, at, MaxCommandBytes);
        if (!nowhere) Socket->SendString(datagram); // lost requests are not repeated
    }
}

void TVexSockUDP::SwitchServer(const TVexEndpoint& server) {
    StopStream();
    FServer.Set(server);
    FFilter = MakeFilter(Context, FServer);
}

void TVexSockUDP::Write(const TVexBytes& bytes) {
    Send(bytes);
}

TVexStream& TVexSockUDP::UseReader() {
    return UseStream([this] { return std::make_unique<TVexStreamUDP>(*this); });
}

int32_t TVexSockUDP::Available() {
    if (!FServed && !CurrentStream() && Socket->HasSocket()) UseReader();
    return TVexSockStream::Available();
}

bool TVexSockUDP::WaitAvailable(uint32_t timeoutMs) {
    if (!FServed && !CurrentStream() && Socket->HasSocket()) UseReader();
    return TVexSockStream::WaitAvailable(timeoutMs);
}

void TVexSockUDP::Read(TVexBytes& s, int32_t count, int32_t timeoutMs) {
    // A reader now would take replies from under the serving loop.
    if (FServed) throw EVexLink(leAbort);
    // The link has added its latency already.
    UseReader().Queue->Read(s, count, static_cast<uint32_t>(std::max(timeoutMs, 0)));
}

void TVexSockUDP::Close() {
    StopStream();
    FNoWake.reset();
    FServed = false;
    // The reader only borrowed the system socket; this is its one close.
    Socket->Close();
}

void TVexSockUDP::ServeInput(bool on) {
    if (on) {
        // The reader goes first, handing on what it has: while both read, a later reply could reach the
        // sink before an earlier one. What arrives meanwhile waits in the socket's buffer.
        StopStream();
        // The link has chosen its server: the others that answer from now on are nobody's business.
        FServer.Collect(false);
        if (!FNoWake) FNoWake = std::make_unique<TVexWake>();
        if (FPumpBuffer.empty()) FPumpBuffer.resize(MaxDatagram);
    }
    FServed = on;
}

int TVexSockUDP::InputDescriptor() const {
    return FServed ? Socket->PollDescriptor() : -1;
}

std::optional<std::string> TVexSockUDP::RefusedReason() {
    const TVexEndpoint server = FServer.Get();
    if (server.Empty()) return std::nullopt;
    FRefused = true;
    return "no server answers at " + server.Address().Text() + " port " + std::to_string(server.Port()) +
           " (port unreachable)";
}

bool TVexSockUDP::PumpInput() {
    if (!FServed || !FNoWake) return true;
    for (int taken = 0; taken < PumpBatch; ++taken) {
        TVexReceived about;
        const TVexResult<int32_t> n =
            Socket->ReceiveInto(FPumpBuffer.data(), FPumpBuffer.size(), *FNoWake, 0, &about);
        if (!n.Ok()) {
            if (n.Error() == std::errc::connection_refused) {
                if (const auto reason = RefusedReason()) {
                    Context.SetBroken(*reason);
                    return false;
                }
                continue; // a multicast request that one host refused; others may answer
            }
            // Nothing more waiting (ETIMEDOUT): the burst is over. Or the socket closed under a stop.
            SayDrops();
            return n.Error() != std::errc::bad_file_descriptor;
        }
        FDrops.Note(about);
        const std::optional<TVexBytes> data =
            FFilter->Take(TVexBytes(FPumpBuffer.data(), static_cast<size_t>(n.Value())), about.From);
        // Serving without a sink happens only while the server stops: the bytes have nobody to go to.
        if (data) Context.Deliver(data->data(), data->size(), [](const char*, size_t) {});
    }
    return true;
}

void TVexSockUDP::SayDrops() {
    const uint64_t lost = FDrops.Take();
    if (lost == 0) return;
    if ((Context.TraceMask() & tmError) != 0)
        VexConsoleLine("Overflow: " + std::to_string(lost) + " replies lost at a full socket buffer");
    Context.Lost(lost);
}

std::string TVexSockUDP::Destination() const {
    return Socket->Destination().Text();
}

// -------------------------------------------------------------------------------------------------------

void TVexSockMCAST::Write(const TVexBytes& bytes) {
    if (const TVexEndpoint server = FServer.Get(); !server.Empty())
        Socket->SetDestination(server);
    else
        Socket->SetDestination(VexMulticastGroup, PortText);
    Send(bytes);
}

bool TVexSockMCAST::NextServer() {
    const std::vector<TVexEndpoint> answered = FServer.AnsweredSoFar();
    const auto current = std::find(answered.begin(), answered.end(), FServer.Get());
    if (current == answered.end() || current + 1 == answered.end()) return false;
    SwitchServer(*(current + 1));
    return true;
}

// -------------------------------------------------------------------------------------------------------

TVexStreamUDP::TVexStreamUDP(TVexSockUDP& sock)
    : TVexStream(sock.Context), Socket(std::make_unique<TVexUdpSocket>()), Sock(sock) {
    Socket->Attach(*sock.Socket);
    Start();
}

TVexStreamUDP::~TVexStreamUDP() {
    // Execute uses Socket, which goes before the base part would stop the thread.
    Terminate();
    WaitFor();
}

void TVexStreamUDP::Execute() {
    // Always back in the receive call at once: the socket's buffer is all that holds a burst meanwhile.
    TVexWake wake;
    const std::stop_callback stop(StopToken(), [&wake] { wake.Signal(); });
    std::vector<char> buffer(TVexSockUDP::MaxDatagram);
    while (!Terminated()) {
        // A reply the full queue could not take waits here, and the next stay in the socket's buffer.
        if (Holding() && !Resume()) continue;
        TVexReceived about;
        // What is there already, then (the burst over, and said) a wait for the next.
        TVexResult<int32_t> n = Socket->ReceiveInto(buffer.data(), buffer.size(), wake, 0, &about);
        if (n.Error() == std::errc::timed_out) {
            Sock.SayDrops();
            n = Socket->ReceiveInto(buffer.data(), buffer.size(), wake, -1, &about);
        }
        if (!n.Ok()) {
            if (Terminated()) break;
            // The transport closed the socket under the reader: it is closing.
            if (n.Error() == std::errc::bad_file_descriptor) break;
            if (n.Error() == std::errc::connection_refused) {
                if (const auto reason = Sock.RefusedReason()) {
                    Fail(*reason);
                    break;
                }
            }
            continue; // a multicast request that one host refused; others may answer
        }
        Sock.FDrops.Note(about);
        const std::optional<TVexBytes> data =
            Sock.FFilter->Take(TVexBytes(buffer.data(), static_cast<size_t>(n.Value())), about.From);
        if (data) Offer(data->data(), data->size());
    }
    HandOnHeld();
}
