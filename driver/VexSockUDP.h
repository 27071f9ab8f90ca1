#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/VexStream.h"
#include "driver/VexUdpReply.h"
#include "driver/VexUdpSocket.h"

// The client side of the server's datagram protocol: requests of a tag and up to 64 command bytes,
// replies of a four-byte header and device output. While the link opens and identifies its device a
// TVexStreamUDP reads the replies; while it serves, the server's loop polls the socket and pumps them.
class TVexSockUDP : public TVexSockStream {
public:
    static constexpr size_t MaxCommandBytes = 64;
    static constexpr int ReceiveBufferBytes = 4 << 20;
    static constexpr size_t MaxDatagram = 65536;
    // Datagrams one PumpInput takes at most before the serving loop looks at its clients again.
    static constexpr int PumpBatch = 64;

    explicit TVexSockUDP(TVexSockContext& context);
    ~TVexSockUDP() override;
    // The entry of the link's table of transports.
    static std::unique_ptr<IVexSock> Create(TVexSockContext& context) {
        return std::make_unique<TVexSockUDP>(context);
    }

    // Looks the server's host name up, once: the address is kept across Close and Open.
    void Prepare(std::stop_token stop) override;
    bool Open() override;
    void Write(const TVexBytes& bytes) override;
    // Starts the reader when the socket is open, so that a link opened without identification (which
    // reads nothing) still gets its replies counted; while serving, nothing is queued.
    int32_t Available() override;
    bool WaitAvailable(uint32_t timeoutMs) override; // starts the reader as Available does
    // While serving the replies go to the sink, and a read gets none: leAbort at once.
    void Read(TVexBytes& s, int32_t count, int32_t timeoutMs) override;
    void Close() override;
    // Serving: the reader stops (handing on what it holds) and the caller's loop receives from then on.
    void ServeInput(bool on) override;
    int InputDescriptor() const override;
    // Takes the replies waiting now (at most PumpBatch); false once the server refused (the link broke).
    // Replies the system dropped at the full socket buffer are said once the socket is empty.
    bool PumpInput() override;
    bool Refused() const override { return FRefused.load(); }
    TVexEndpoint Remote() const override { return FServer.Get(); }

    uint8_t NextTag() const { return Tag; }
    uint16_t LocalPort() const { return Socket->LocalPort(); }
    // Where the next datagram goes, as "address:port".
    std::string Destination() const;
    // The server's address as Open uses it (a host name looked up by the first Prepare), as text.
    const std::string& Address() const { return FAddress; }
    const TVexUdpServer& Server() const { return FServer; }

protected:
    // Sends the bytes as datagrams to the socket's current destination.
    void Send(const TVexBytes& bytes);
    // Talks to server from now on: the reader goes with what it queued of the one before, and a new
    // filter takes the server's numbering from its first reply. Beside no other operation.
    void SwitchServer(const TVexEndpoint& server);

    const std::unique_ptr<TVexUdpSocket> Socket;
    std::string PortText;
    std::string FLookedUp;       // the host name's address, set by Prepare on the opening thread
    std::string FAddress;        // set by Open, on the opening thread: IPv4 dotted or IPv6 text
    std::atomic<uint8_t> Tag{0}; // kept across Close and Open
    // Set by Open for an addressed server, by the first reply for a multicast link.
    TVexUdpServer FServer;

private:
    friend class TVexStreamUDP;
    TVexStream& UseReader();
    // Why the link breaks when the server refused; none for a multicast link that knows no server yet,
    // where another host may still answer.
    std::optional<std::string> RefusedReason();

    // Made by Open, so that a reopened link takes any first reply. Fed by one thread at a time: the reader
    // until it has stopped, then the serving loop.
    std::unique_ptr<TVexUdpReplyFilter> FFilter;
    // Made for serving, never signalled: PumpInput only takes what is there.
    std::unique_ptr<TVexWake> FNoWake;
    std::vector<char> FPumpBuffer;
    std::atomic<bool> FServed{false};
    std::atomic<bool> FRefused{false}; // set by whichever receives, cleared by Open

    // Replies the system dropped at the socket's full buffer: noted from each receive, said (with the
    // trace flag for errors) and handed to the sink once a burst is over, so a burst is one line. Of
    // whichever receives, as the filter.
    void SayDrops();
    TVexDropCount FDrops; // from 0 at each Open
};

// "UDP:MULTICAST": requests go to the multicast group until a server has answered; from then on the link
// talks to that server alone, so that several servers answering the group are never mixed. The others
// that answered are noted, and the link may move on to them one by one (NextServer).
class TVexSockMCAST : public TVexSockUDP {
public:
    using TVexSockUDP::TVexSockUDP;
    static std::unique_ptr<IVexSock> Create(TVexSockContext& context) {
        return std::make_unique<TVexSockMCAST>(context);
    }

    void Write(const TVexBytes& bytes) override;
    bool NextServer() override;
};

// The reply reader while the link opens: waits in the receive call and hands on the device output of the
// replies that the transport's filter takes on.
class TVexStreamUDP : public TVexStream {
public:
    // Receives on its own object attached to the transport's system socket.
    explicit TVexStreamUDP(TVexSockUDP& sock);
    ~TVexStreamUDP() override;

    const std::unique_ptr<TVexUdpSocket> Socket;

protected:
    void Execute() override;

private:
    TVexSockUDP& Sock;
};
