#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "driver/VexStream.h"
#include "driver/VexUdpReply.h"
#include "driver/VexUdpSocket.h"

// The client side of the server's datagram protocol: requests of a tag and up to 64 command bytes,
// replies of a four-byte header and device output, unpacked by a TVexStreamUDP.
class TVexSockUDP : public TVexSockStream {
public:
    static constexpr size_t MaxCommandBytes = 64;
    static constexpr int ReceiveBufferBytes = 4 << 20;

    explicit TVexSockUDP(TVexSockContext& context);
    ~TVexSockUDP() override;
    // The entry of the link's table of transports.
    static std::unique_ptr<IVexSock> Create(TVexSockContext& context) {
        return std::make_unique<TVexSockUDP>(context);
    }

    bool Open() override;
    void Write(const TVexBytes& bytes) override;
    // Starts the reader when the socket is open, so that a link opened without identification (which
    // reads nothing) still gets its replies counted.
    int32_t Available() override;
    bool WaitAvailable(uint32_t timeoutMs) override; // starts the reader as Available does
    void Read(TVexBytes& s, int32_t count, int32_t timeoutMs) override;
    void Close() override;

    uint8_t NextTag() const { return Tag; }
    uint16_t LocalPort() const { return Socket->LocalPort(); }
    // Where the next datagram goes, as "address:port".
    std::string Destination() const;
    // The server's address as Open uses it (a host name resolved at the first Open), in dotted form.
    const std::string& Address() const { return FAddress; }
    const TVexUdpServer& Server() const { return FServer; }

protected:
    // Sends the bytes as datagrams to the socket's current destination.
    void Send(const TVexBytes& bytes);

    const std::unique_ptr<TVexUdpSocket> Socket;
    std::string PortText;
    std::string FAddress;        // set by Open, on the opening thread
    std::atomic<uint8_t> Tag{0}; // kept across Close and Open
    // Set by Open for an addressed server, by the first reply for a multicast link.
    TVexUdpServer FServer;

private:
    TVexStream& UseReader();
};

// "UDP:MULTICAST": requests go to the multicast group until a server has answered; from then on the link
// talks to that server alone, so that several servers answering the group are never mixed.
class TVexSockMCAST : public TVexSockUDP {
public:
    using TVexSockUDP::TVexSockUDP;
    static std::unique_ptr<IVexSock> Create(TVexSockContext& context) {
        return std::make_unique<TVexSockMCAST>(context);
    }

    void Write(const TVexBytes& bytes) override;
};

// The reply reader: waits in the receive call and hands the device output of the replies that its
// filter takes on.
class TVexStreamUDP : public TVexStream {
public:
    static constexpr size_t MaxDatagram = 65536;

    // Receives on its own object attached to socket's system socket; server is the transport's.
    TVexStreamUDP(TVexSockContext& context, const TVexUdpSocket& socket, uint32_t replyId,
                  TVexUdpServer& server);
    ~TVexStreamUDP() override;

    const std::unique_ptr<TVexUdpSocket> Socket;
    TVexUdpReplyFilter Filter; // the reader's own

protected:
    void Execute() override;

private:
    // Whether the datagram's data was handed on.
    bool Take(const TVexBytes& datagram, const TVexEndpoint& from);

    const TVexUdpServer& Server;
};
