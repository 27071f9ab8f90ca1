#include "driver/VexSockUDP.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <vector>

#include "base/VexConsole.h"
#include "driver/VexError.h"

namespace {

constexpr const char* MulticastHost = "MULTICAST";

// A link's specification names a demo server by its host name (the form it is written back in); its
// address comes from the demo table, as the parser had it, without asking a name server.
std::string Resolve(const std::string& host) {
    for (const TVexDemoSpec& demo : VexDemoServers)
        if (host == demo.HostName) return demo.Address;
    return TVexUdpSocket::ResolveName(host);
}

} // namespace

// -------------------------------------------------------------------------------------------------------

TVexSockUDP::TVexSockUDP(TVexSockContext& context)
    : TVexSockStream(context), Socket(std::make_unique<TVexUdpSocket>()) {}

TVexSockUDP::~TVexSockUDP() {
    // The reader receives on this socket: it stops before the socket goes.
    Close();
}

bool TVexSockUDP::Open() {
    const TVexLinkSpec& spec = Context.Spec();
    // Every step runs, and any of them failing fails the whole.
    bool ok = !Socket->CreateSocket();
    // A block arrives as a burst of hundreds of datagrams; the default buffer drops most of it.
    if (ok) Socket->SetReceiveBuffer(ReceiveBufferBytes);
    // A server that went away refuses the next request: that breaks the link at once.
    if (ok) Socket->ReportRefusals();
    const bool multicast = spec.HostName == MulticastHost;
    if (multicast) {
        // A port of the system's choosing, and requests to the group stay on the local network.
        ok = !Socket->Bind("0.0.0.0", "0") && ok;
        ok = !Socket->SetMulticastTTL(1) && ok;
    }
    // A host name is looked up at the first open and its address kept here; the specification keeps the
    // name as it was written.
    if (!spec.Address.empty())
        FAddress = spec.Address;
    else if (FAddress.empty() && !spec.HostName.empty())
        FAddress = Resolve(spec.HostName);
    PortText = std::to_string(spec.Number);
    ok = !Socket->SetDestination(FAddress, PortText) && ok;
    if (!multicast && ok && Socket->Destination().Address().IsV4())
        FServer.Set(htonl(Socket->Destination().Address().V4Address()), Socket->Destination().Port());
    else
        FServer.Clear();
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

void TVexSockUDP::Write(const TVexBytes& bytes) {
    Send(bytes);
}

TVexStream& TVexSockUDP::UseReader() {
    return UseStream([this] {
        return std::make_unique<TVexStreamUDP>(Context, *Socket, Context.Spec().ReplyId, FServer);
    });
}

int32_t TVexSockUDP::Available() {
    if (!CurrentStream() && Socket->HasSocket()) UseReader();
    return TVexSockStream::Available();
}

bool TVexSockUDP::WaitAvailable(uint32_t timeoutMs) {
    if (!CurrentStream() && Socket->HasSocket()) UseReader();
    return TVexSockStream::WaitAvailable(timeoutMs);
}

void TVexSockUDP::Read(TVexBytes& s, int32_t count, int32_t timeoutMs) {
    // The link has added its latency already.
    UseReader().Queue->Read(s, count, static_cast<uint32_t>(std::max(timeoutMs, 0)));
}

void TVexSockUDP::Close() {
    StopStream();
    // The reader only borrowed the system socket; this is its one close.
    Socket->Close();
}

std::string TVexSockUDP::Destination() const {
    const TVexEndpoint to = Socket->Destination();
    return to.Address().Text() + ":" + std::to_string(to.Port());
}

// -------------------------------------------------------------------------------------------------------

void TVexSockMCAST::Write(const TVexBytes& bytes) {
    if (FServer.Known())
        Socket->SetDestination(FServer.AddressText(), std::to_string(FServer.Port()));
    else
        Socket->SetDestination(VexMulticastGroup, PortText);
    Send(bytes);
}

// -------------------------------------------------------------------------------------------------------

TVexStreamUDP::TVexStreamUDP(TVexSockContext& context, const TVexUdpSocket& socket, uint32_t replyId,
                             TVexUdpServer& server)
    : TVexStream(context), Socket(std::make_unique<TVexUdpSocket>()),
      Filter(replyId, server,
             [&context](const std::string& line) {
                 if ((context.TraceMask() & tmError) != 0) VexConsoleLine(line);
             }),
      Server(server) {
    Socket->Attach(socket);
    Start();
}

TVexStreamUDP::~TVexStreamUDP() {
    // Execute uses Socket, which goes before the base part would stop the thread.
    Terminate();
    WaitFor();
}

bool TVexStreamUDP::Take(const TVexBytes& datagram, const TVexEndpoint& from) {
    const std::optional<TVexBytes> data =
        Filter.Take(datagram, htonl(from.Address().V4Address()), from.Port());
    if (!data) return false;
    Context.Deliver(data->data(), data->size(),
                    [this](const char* bytes, size_t size) { Store(bytes, size); });
    return true;
}

void TVexStreamUDP::Execute() {
    // Always back in the receive call at once: the socket's buffer is all that holds a burst meanwhile.
    TVexWake wake;
    const std::stop_callback stop(StopToken(), [&wake] { wake.Signal(); });
    std::vector<char> buffer(MaxDatagram);
    while (!Terminated()) {
        TVexReceived about;
        const TVexResult<int32_t> n = Socket->ReceiveInto(buffer.data(), buffer.size(), wake, -1, &about);
        if (!n.Ok()) {
            if (Terminated()) return;
            // The transport closed the socket under the reader: it is closing.
            if (n.Error() == std::errc::bad_file_descriptor) return;
            if (n.Error() == std::errc::connection_refused) {
                if (Server.Known())
                    return Fail("no server answers at " + Server.AddressText() + " port " +
                                std::to_string(Server.Port()) + " (port unreachable)");
                continue; // a multicast request that one host refused; others may answer
            }
            continue;
        }
        Take(TVexBytes(buffer.data(), static_cast<size_t>(n.Value())), about.From);
    }
}
