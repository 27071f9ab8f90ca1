#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

#include "base/VexFd.h"
#include "base/VexResult.h"
#include "discovery/VexTypes.h"

class TVexWake;
class TVexSourceControl;
struct TVexDatagramInfo;
struct sockaddr_in;
struct timespec;
// Decides by its sender whether a received datagram is taken at all.
class IVexPeerFilter {
public:
    // The sender's IPv4 address in network byte order, its port in host order, and the datagram's size.
    virtual bool Allows(uint32_t address, uint16_t port, size_t size) = 0;

protected:
    ~IVexPeerFilter() = default;
};

// Decides by the time it arrived (the system's receive time, real-time clock) whether a received
// datagram is taken at all.
class IVexArrivalFilter {
public:
    virtual bool Takes(const timespec& arrived) = 0;

protected:
    ~IVexArrivalFilter() = default;
};

// A blocking IPv4 UDP socket. The object owns its system socket (closed by Close or the destructor)
// unless it was attached to another object's, which it then only borrows. Move-only.
//
// One object may be used by two threads at once when one only receives and the other only sends (the
// server's relay threads do that): the peer address is atomic. Every operation gives its own error
// (the system's errno, or the one named below).
class TVexUdpSocket {
public:
    TVexUdpSocket() = default;
    ~TVexUdpSocket();
    TVexUdpSocket(TVexUdpSocket&& other) noexcept;
    TVexUdpSocket& operator=(TVexUdpSocket&& other) noexcept;
    TVexUdpSocket(const TVexUdpSocket&) = delete;
    TVexUdpSocket& operator=(const TVexUdpSocket&) = delete;

    // Makes the system socket when there is none; the system's error when it refuses.
    std::error_code CreateSocket();
    // Binds to a dotted IPv4 address ("0.0.0.0" for all) and a decimal port text; an empty port text
    // lets the system choose. A port text that is not a whole number 0..65535 fails with EINVAL.
    std::error_code Bind(const std::string& address, const std::string& port);
    // Sets where SendBuffer goes, without any exchange with the peer. The address may be a host name.
    std::error_code SetDestination(const std::string& address, const std::string& port);
    std::error_code SetMulticastTTL(int ttl);
    // Joins the multicast group (a dotted address) on the interface of that index, or on the interface
    // that holds localAddress.
    std::error_code JoinGroup(const std::string& group, int interfaceIndex);
    std::error_code JoinGroupAt(const std::string& group, const std::string& localAddress);
    // Takes only datagrams of the groups this socket joined: Linux otherwise hands a socket the datagrams
    // of any group that some socket of the machine joined, where address and port match.
    std::error_code OnlyOwnGroups();
    // Uses the system socket of other without owning it; other must outlive this use and does the
    // closing. Any socket this object owned before is closed.
    void Attach(const TVexUdpSocket& other);
    // Closes an owned system socket, or forgets a borrowed one. Harmless when there is none.
    void Close();

    // Waits at most timeoutMs for one datagram and gives it whole (ETIMEDOUT when none came). The
    // sender of every datagram received, an empty one included, becomes the peer, unless the peer
    // filter refuses it: that datagram is dropped (EACCES) and the peer stays.
    TVexResult<TVexBytes> RecvPacket(int32_t timeoutMs);
    // One datagram into buffer (cut at size), its length; waits until one comes, wake is signalled
    // (ECANCELED) or timeoutMs (< 0: no limit) has passed (ETIMEDOUT). The sender becomes the peer, as
    // with RecvPacket; a datagram the peer filter refuses is dropped, and the wait goes on.
    TVexResult<int32_t> ReceiveInto(char* buffer, size_t size, const TVexWake& wake, int32_t timeoutMs = -1);
    // One datagram that is already there, as ReceiveInto, or EAGAIN at once when there is none.
    TVexResult<int32_t> ReceiveNow(char* buffer, size_t size);
    // The local address (network order) that the last datagram received was sent to, once
    // ReplyFromAddressAsked is on; else 0.
    uint32_t AskedAddress() const { return FLocal.load(std::memory_order_relaxed); }
    // For a caller's own poll(); -1 without a socket.
    int PollDescriptor() const { return Handle(); }
    // Asks for a receive buffer of bytes (as large as the system allows, up to that), so that a burst
    // of small datagrams is not dropped while the receiver is busy; the size the system granted.
    int SetReceiveBuffer(int bytes);
    // Makes a refusal by the destination (ICMP port unreachable: no server there any more) end the next
    // ReceiveInto with ECONNREFUSED.
    std::error_code ReportRefusals();
    // For a socket bound to all addresses: each send leaves from the local address that the peer's last
    // datagram was sent to (for one sent to a multicast group, the receiving interface's), so that a
    // client that checks where its answers come from hears them. Set before the socket is shared.
    std::error_code ReplyFromAddressAsked();
    // Takes the peer (and the address it asked) of another socket, which received its last datagram:
    // replies to a request that came in there leave from this one.
    void AdoptPeer(const TVexUdpSocket& other);
    // Borrowed, and asked by the receiving thread: set it before that thread starts and keep it alive
    // while the socket receives. Null (the default) takes every datagram.
    void SetPeerFilter(IVexPeerFilter* filter) { FFilter = filter; }
    // The same for the time of arrival, asked by ReceiveNow after the peer filter; a datagram it refuses
    // is dropped before its sender becomes the peer. Turns the system's receive timestamps on; an error
    // (and no filter) when the system refuses them.
    std::error_code SetArrivalFilter(IVexArrivalFilter* filter);
    // Sends to the peer (the last sender or the set destination). EDESTADDRREQ when there is no peer, or
    // the system's refusal; the caller may ignore it.
    std::error_code SendBuffer(const void* data, size_t size);
    std::error_code SendString(const TVexBytes& data) { return SendBuffer(data.data(), data.size()); }
    // One datagram of a batch: a head and data, sent as one.
    struct TDatagram {
        const void* Head;
        size_t HeadSize;
        const void* Data;
        size_t DataSize;
    };
    // Sends count datagrams to the peer with as few calls as the system allows (one for up to
    // MaxBatch); an error when there is no peer or the system refuses one.
    static constexpr size_t MaxBatch = 64;
    std::error_code SendBatch(const TDatagram* datagrams, size_t count);

    bool HasSocket() const { return Handle() >= 0; }
    bool HasPeer() const;
    // The peer's IPv4 address in network byte order and its port in host order; 0 when there is none.
    uint32_t PeerAddress() const;
    uint16_t PeerPort() const;
    std::string PeerAddressText() const;
    // The port the system socket is bound to (host order); 0 when unbound.
    uint16_t LocalPort() const;

    // The system's host name, or "127.0.0.1" when it has none.
    static std::string LocalName();
    // The first IPv4 address of a host name in dotted form, or "0.0.0.0" when it does not resolve.
    static std::string ResolveName(const std::string& host);

private:
    void DrainErrors();
    // Whether the filter turns the datagram from this sender away.
    bool Refused(const sockaddr_in& from, size_t size) const;
    // The peer as a system address and the descriptor to send on; an error without them.
    std::error_code Destination(sockaddr_in& to, int& fd, uint32_t& local);
    // One datagram that is there now, with its sender and what the system told about it.
    ssize_t ReceiveOne(int fd, void* buffer, size_t size, sockaddr_in& from, TVexDatagramInfo& info);
    void TakePeer(const sockaddr_in& from, const TVexDatagramInfo& info);
    // A batch of datagrams of one size (the last perhaps shorter) in one send that the system cuts up;
    // false when the batch is not of that kind or the system refused it.
    bool SendSegments(int fd, sockaddr_in& to, TVexSourceControl& source, const TDatagram* datagrams,
                      size_t count);
    // After a send failed with error: whether to send again without the source address.
    static bool SourceGone(TVexSourceControl& source, std::error_code error);
    int Handle() const { return FOwned.Valid() ? FOwned.Get() : FBorrowed; }

    TVexFd FOwned;      // closed by this object (by Close, through the fault seam)
    int FBorrowed = -1; // another object's, never closed here
    // Address (high 32 bits, network order) and port (host order) of the peer, bit 16 marking it valid:
    // one word so the receiving thread can replace it while the sending thread reads it.
    std::atomic<uint64_t> FPeer{0};
    // The local address the peer's last datagram was sent to (network order), 0 when unknown; written
    // before FPeer, so a reply to a new peer leaves at worst from the old peer's address.
    std::atomic<uint32_t> FLocal{0};
    bool FFromAsked = false; // set before the socket is shared
    bool FBurst = false; // of the receiving thread: the last ReceiveInto found a datagram
    IVexPeerFilter* FFilter = nullptr;
    IVexArrivalFilter* FArrival = nullptr;
};

// Parses a decimal port text 0..65535 (digits only); false otherwise.
bool VexParsePort(const std::string& text, uint16_t& port);
