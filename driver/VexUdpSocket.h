#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <ctime>
#include <sys/types.h>

#include "base/VexEndpoint.h"
#include "base/VexFd.h"
#include "base/VexResult.h"
#include "discovery/VexTypes.h"

class TVexWake;
class TVexSourceControl;
struct sockaddr_storage;

// What a receive tells beside the bytes: who sent the datagram, the local address it was sent to (once
// AskLocalAddress is on; empty otherwise) and when the system received it (once AskArrivalTimes is on,
// real-time clock; {0, 0} otherwise).
struct TVexReceived {
    TVexEndpoint From;
    TVexAddress To;
    timespec Arrived{};
    // Datagrams the system had dropped on the socket for want of room when this one was queued, counted
    // from the socket's creation (once AskDropCounts is on; 0 otherwise).
    uint32_t DroppedBefore = 0;
};

// What a socket's receives say the system dropped at its full buffer (TVexReceived::DroppedBefore),
// as a running difference: each receive noted, what is new taken once, when a burst is over.
class TVexDropCount {
public:
    void Note(const TVexReceived& about) {
        // The system's count only grows (and wraps at 32 bits): the difference is what is new.
        FNew += static_cast<uint32_t>(about.DroppedBefore - FSeen);
        FSeen = about.DroppedBefore;
    }
    uint64_t Take() { return std::exchange(FNew, 0); }
    bool Pending() const { return FNew != 0; }
    // A new socket counts from 0.
    void Reset() { FSeen = 0, FNew = 0; }

private:
    uint32_t FSeen = 0;
    uint64_t FNew = 0;
};

// A blocking UDP socket for IPv4 or IPv6. The object owns its system socket (closed by Close or the
// destructor) unless it was attached to another object's, which it then only borrows. Move-only.
//
// A receive says who sent each datagram (TVexReceived) and keeps nothing of it: a reply goes where its
// caller names (SendTo, a TVexRoute with the local address it leaves from). A client socket may set one
// destination of its own (SetDestination) for SendBuffer and SendBatch; the receives never change it.
// One object may be used by two threads at once when one only receives and the other only sends; the
// destination is replaced without a lock (TVexAtomicEndpoint), by one thread at a time. Every operation
// gives its own error (the system's errno, or the one named below).
class TVexUdpSocket {
public:
    TVexUdpSocket() = default;
    ~TVexUdpSocket();
    TVexUdpSocket(TVexUdpSocket&& other) noexcept;
    TVexUdpSocket& operator=(TVexUdpSocket&& other) noexcept;
    TVexUdpSocket(const TVexUdpSocket&) = delete;
    TVexUdpSocket& operator=(const TVexUdpSocket&) = delete;

    // Makes the system socket of the family (IPv4 unless told) when there is none; the system's error when
    // it refuses.
    std::error_code CreateSocket(TVexAddress::EFamily family = TVexAddress::EFamily::V4);
    // V4 or V6 (an IPv6 socket may serve IPv4 too); None without a system socket.
    TVexAddress::EFamily Family() const { return FFamily; }
    // Binds to an address text ("0.0.0.0" for all IPv4 addresses, "::" for all addresses of both
    // families on one socket, "::1" or "2001:db8::1" for that IPv6 address alone; empty is "0.0.0.0") and
    // a decimal port text; an empty port text lets the system choose. A text that is no address, or a
    // port text that is not a whole number 0..65535, fails with EINVAL.
    std::error_code Bind(const std::string& address, const std::string& port);
    std::error_code Bind(const TVexEndpoint& local);
    // Sets where SendBuffer and SendBatch go, without any exchange with the peer. The address is an
    // address text: a text that is no address fails with EINVAL (a host name is the caller's to look up,
    // with VexLookUpHost, which a stop can end).
    std::error_code SetDestination(const std::string& address, const std::string& port);
    std::error_code SetDestination(const TVexEndpoint& destination);
    // The destination set; empty when none.
    TVexEndpoint Destination() const { return FDestination.Load(); }
    bool HasDestination() const { return !Destination().Empty(); }
    std::error_code SetMulticastTTL(int ttl);
    // Joins the IPv4 multicast group (a dotted address) on the interface of that index, or on the
    // interface that holds localAddress.
    std::error_code JoinGroup(const std::string& group, int interfaceIndex);
    std::error_code JoinGroupAt(const std::string& group, const std::string& localAddress);
    // Leaves the group on the interface of that index; also for an interface that is gone, whose
    // membership the socket would otherwise keep counting.
    std::error_code LeaveGroup(const std::string& group, int interfaceIndex);
    // Takes only datagrams of the groups this socket joined: Linux otherwise hands a socket the datagrams
    // of any group that some socket of the machine joined, where address and port match.
    std::error_code OnlyOwnGroups();
    // Uses the system socket of other without owning it; other must outlive this use and does the
    // closing. Any socket this object owned before is closed.
    void Attach(const TVexUdpSocket& other);
    // Closes an owned system socket, or forgets a borrowed one. Harmless when there is none.
    void Close();

    // Waits at most timeoutMs for one datagram and gives it whole (ETIMEDOUT when none came).
    TVexResult<TVexBytes> RecvPacket(int32_t timeoutMs, TVexReceived* about = nullptr);
    // One datagram into buffer (cut at size), its length; waits until one comes, wake is signalled
    // (ECANCELED) or timeoutMs (< 0: no limit) has passed (ETIMEDOUT).
    TVexResult<int32_t> ReceiveInto(char* buffer, size_t size, const TVexWake& wake, int32_t timeoutMs = -1,
                                    TVexReceived* about = nullptr);
    // One datagram that is already there, as ReceiveInto, or EAGAIN at once when there is none.
    TVexResult<int32_t> ReceiveNow(char* buffer, size_t size, TVexReceived* about = nullptr);
    // For a caller's own poll(); -1 without a socket.
    int PollDescriptor() const { return Handle(); }
    // Asks for a receive buffer of bytes (as large as the system allows, up to that), so that a burst
    // of small datagrams is not dropped while the receiver is busy; the size the system granted.
    int SetReceiveBuffer(int bytes);
    // Makes a refusal by the destination (ICMP port unreachable: no server there any more) end the next
    // ReceiveInto with ECONNREFUSED.
    std::error_code ReportRefusals();
    // Receives say the local address each datagram was sent to (IP_PKTINFO, IPV6_PKTINFO; for one sent
    // to a multicast group, the receiving interface's): for a socket bound to all addresses, whose replies
    // must leave from the address the client asked. Set before the socket is shared.
    std::error_code AskLocalAddress();
    // Receives say when the system received each datagram (SO_TIMESTAMPNS). Set before the socket is
    // shared.
    std::error_code AskArrivalTimes();
    // Receives say how many datagrams the system dropped at a full receive buffer (SO_RXQ_OVFL).
    std::error_code AskDropCounts();

    // One datagram of a batch: a head and data, sent as one.
    struct TDatagram {
        const void* Head;
        size_t HeadSize;
        const void* Data;
        size_t DataSize;
    };
    static constexpr size_t MaxBatch = 64;
    // Sends count datagrams along route (to its endpoint, from its local address when it names one) with
    // as few calls as the system allows (one for up to MaxBatch): a block's replies, all of one size
    // but the last, go as one sendmsg that the system cuts up (UDP_SEGMENT), other batches as sendmmsg.
    // EDESTADDRREQ for an empty route, or the system's refusal; the caller may ignore it.
    std::error_code SendBatchTo(const TVexRoute& route, const TDatagram* datagrams, size_t count);
    std::error_code SendTo(const TVexRoute& route, const void* data, size_t size);
    // To the destination set, from the system's choice of address.
    std::error_code SendBuffer(const void* data, size_t size);
    std::error_code SendString(const TVexBytes& data) { return SendBuffer(data.data(), data.size()); }
    std::error_code SendBatch(const TDatagram* datagrams, size_t count);

    bool HasSocket() const { return Handle() >= 0; }
    // The endpoint the system socket is bound to (an IPv4 one for an IPv6 socket's mapped address); empty
    // when unbound.
    TVexEndpoint LocalEndpoint() const;
    // The port the system socket is bound to (host order); 0 when unbound.
    uint16_t LocalPort() const;

    // The system's host name, or "127.0.0.1" when it has none.
    static std::string LocalName();

private:
    void DrainErrors();
    // One datagram that is there now, with what the system told about it.
    ssize_t ReceiveOne(int fd, void* buffer, size_t size, TVexReceived* about);
    // The system's form of a destination for this socket (mapped for an IPv4 one on an IPv6 socket); 0
    // when the socket's family cannot reach it.
    socklen_t SystemAddress(const TVexEndpoint& to, sockaddr_storage& out) const;
    // A batch of datagrams of one size (the last perhaps shorter) in one send that the system cuts up;
    // false when the batch is not of that kind or the system refused it.
    bool SendSegments(int fd, sockaddr_storage& to, socklen_t toSize, TVexSourceControl& source,
                      const TDatagram* datagrams, size_t count);
    // After a send failed with error: whether to send again without the source address.
    static bool SourceGone(TVexSourceControl& source, std::error_code error);
    int Handle() const { return FOwned.Valid() ? FOwned.Get() : FBorrowed; }

    TVexFd FOwned;      // closed by this object (by Close, through the fault seam)
    int FBorrowed = -1; // another object's, never closed here
    TVexAddress::EFamily FFamily = TVexAddress::EFamily::None;
    TVexAtomicEndpoint FDestination; // set by one thread at a time, read by the sender
    bool FBurst = false; // of the receiving thread: the last ReceiveInto found a datagram
};

// Parses a decimal port text 0..65535 (digits only); false otherwise.
bool VexParsePort(const std::string& text, uint16_t& port);
