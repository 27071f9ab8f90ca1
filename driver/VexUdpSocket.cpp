#include "driver/VexUdpSocket.h"

#include "base/VexText.h"
#include "base/VexThread.h"
#include "driver/VexArrivalTime.h"
#include "driver/VexDatagramInfo.h"
#include "driver/VexSys.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {
// Larger than the largest UDP payload (65507 over IPv4, 65527 over IPv6), so no datagram is ever cut.
constexpr size_t ReceiveBufferSize = 65536;

bool ParseAddress(const std::string& text, in_addr& addr) {
    return ::inet_pton(AF_INET, text.c_str(), &addr) == 1;
}
} // namespace

bool VexParsePort(const std::string& text, uint16_t& port) {
    // A whole decimal number from 0 to 65535; leading zeros are allowed ("017000" is port 17000).
    uint32_t value = 0;
    if (!VexParseDecimal(text, 65535, value)) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

TVexUdpSocket::~TVexUdpSocket() {
    Close();
}

TVexUdpSocket::TVexUdpSocket(TVexUdpSocket&& other) noexcept
    : FOwned(std::move(other.FOwned)), FBorrowed(std::exchange(other.FBorrowed, -1)),
      FFamily(std::exchange(other.FFamily, TVexAddress::EFamily::None)), FDestination(other.Destination()) {
    other.FDestination.Store({});
}

TVexUdpSocket& TVexUdpSocket::operator=(TVexUdpSocket&& other) noexcept {
    if (this != &other) {
        Close();
        FOwned = std::move(other.FOwned);
        FBorrowed = std::exchange(other.FBorrowed, -1);
        FFamily = std::exchange(other.FFamily, TVexAddress::EFamily::None);
        FDestination.Store(other.Destination());
        other.FDestination.Store({});
    }
    return *this;
}

std::error_code TVexUdpSocket::CreateSocket(TVexAddress::EFamily family) {
    if (HasSocket()) return {};
    const int domain = family == TVexAddress::EFamily::V6 ? AF_INET6 : AF_INET;
    int fd = VexSys().Socket(domain, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return VexLastSystemError();
    FOwned.Reset(fd);
    FFamily = domain == AF_INET6 ? TVexAddress::EFamily::V6 : TVexAddress::EFamily::V4;
    return {};
}

std::error_code TVexUdpSocket::Bind(const std::string& address, const std::string& port) {
    uint16_t number = 0;
    if (!port.empty() && !VexParsePort(port, number)) return VexSystemError(EINVAL);
    const auto parsed = TVexAddress::Parse(address.empty() ? "0.0.0.0" : address);
    if (!parsed) return VexSystemError(EINVAL);
    return Bind(TVexEndpoint(*parsed, number));
}

std::error_code TVexUdpSocket::Bind(const TVexEndpoint& local) {
    if (local.Empty()) return VexSystemError(EINVAL);
    if (const std::error_code error = CreateSocket(local.Address().Family())) return error;
    if (FFamily == TVexAddress::EFamily::V6) {
        // "::" serves both families on one socket; a single IPv6 address serves IPv6 alone (an IPv4
        // address given as mapped was read as IPv4 and gets a socket of its own family).
        const int only = local.Address().IsAny() ? 0 : 1;
        if (::setsockopt(Handle(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0)
            return VexLastSystemError();
    } else if (!local.Address().IsV4()) {
        return VexSystemError(EAFNOSUPPORT);
    }
    sockaddr_storage addr;
    const socklen_t size = local.ToSystem(addr);
    if (::bind(Handle(), reinterpret_cast<const sockaddr*>(&addr), size) != 0) return VexLastSystemError();
    return {};
}

std::error_code TVexUdpSocket::SetDestination(const std::string& address, const std::string& port) {
    uint16_t number = 0;
    if (!VexParsePort(port, number)) return VexSystemError(EINVAL);
    const auto parsed = TVexAddress::Parse(address);
    if (!parsed) return VexSystemError(EINVAL);
    return SetDestination(TVexEndpoint(*parsed, number));
}

std::error_code TVexUdpSocket::SetDestination(const TVexEndpoint& destination) {
    if (destination.Empty()) return VexSystemError(EINVAL);
    if (const std::error_code error = CreateSocket(destination.Address().Family())) return error;
    if (FFamily == TVexAddress::EFamily::V4 && !destination.Address().IsV4()) return VexSystemError(EAFNOSUPPORT);
    FDestination.Store(destination);
    return {};
}

std::error_code TVexUdpSocket::SetMulticastTTL(int ttl) {
    if (const std::error_code error = CreateSocket()) return error;
    const unsigned char value = static_cast<unsigned char>(ttl < 0 ? 0 : ttl > 255 ? 255 : ttl);
    if (::setsockopt(Handle(), IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof value) != 0)
        return VexLastSystemError();
    return {};
}

namespace {
bool Join(int fd, const std::string& group, const in_addr& local, int interfaceIndex,
          int option = IP_ADD_MEMBERSHIP) {
    ip_mreqn request{};
    request.imr_address = local;
    request.imr_ifindex = interfaceIndex;
    if (!ParseAddress(group, request.imr_multiaddr)) {
        errno = EINVAL;
        return false;
    }
    return ::setsockopt(fd, IPPROTO_IP, option, &request, sizeof request) == 0;
}
} // namespace

std::error_code TVexUdpSocket::JoinGroup(const std::string& group, int interfaceIndex) {
    if (const std::error_code error = CreateSocket()) return error;
    if (!Join(Handle(), group, in_addr{htonl(INADDR_ANY)}, interfaceIndex)) return VexLastSystemError();
    return {};
}

std::error_code TVexUdpSocket::LeaveGroup(const std::string& group, int interfaceIndex) {
    if (!HasSocket()) return VexSystemError(EBADF);
    if (!Join(Handle(), group, in_addr{htonl(INADDR_ANY)}, interfaceIndex, IP_DROP_MEMBERSHIP))
        return VexLastSystemError();
    return {};
}

std::error_code TVexUdpSocket::JoinGroupAt(const std::string& group, const std::string& localAddress) {
    in_addr local{};
    if (!ParseAddress(localAddress, local)) return VexSystemError(EINVAL);
    if (const std::error_code error = CreateSocket()) return error;
    if (!Join(Handle(), group, local, 0)) return VexLastSystemError();
    return {};
}

std::error_code TVexUdpSocket::OnlyOwnGroups() {
    if (const std::error_code error = CreateSocket()) return error;
    const int off = 0;
    if (::setsockopt(Handle(), IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) != 0)
        return VexLastSystemError();
    return {};
}

void TVexUdpSocket::Attach(const TVexUdpSocket& other) {
    if (&other == this) return;
    Close();
    FBorrowed = other.Handle();
    FFamily = other.FFamily;
}

void TVexUdpSocket::Close() {
    // Through the fault seam, so a test sees the close; the owner is left empty, with nothing to close.
    if (FOwned.Valid()) VexSys().Close(FOwned.Release());
    FBorrowed = -1;
    FFamily = TVexAddress::EFamily::None;
}

TVexResult<TVexBytes> TVexUdpSocket::RecvPacket(int32_t timeoutMs, TVexReceived* about) {
    const int fd = Handle();
    if (fd < 0) return VexSystemError(EBADF);
    pollfd waiter{fd, POLLIN, 0};
    int ready = VexSys().Poll(&waiter, 1, timeoutMs < 0 ? 0 : timeoutMs);
    if (ready <= 0) return VexSystemError(ready == 0 ? ETIMEDOUT : errno);
    // One buffer per receiving thread: each object is received on by one thread at a time, but two
    // objects attached to the same system socket may be used by different threads.
    thread_local std::vector<char> buffer(ReceiveBufferSize);
    const ssize_t n = ReceiveOne(fd, buffer.data(), buffer.size(), about);
    if (n < 0) return VexLastSystemError();
    return TVexBytes(buffer.data(), static_cast<size_t>(n));
}

TVexResult<int32_t> TVexUdpSocket::ReceiveNow(char* buffer, size_t size, TVexReceived* about) {
    const int fd = Handle();
    if (fd < 0) return VexSystemError(EBADF);
    for (;;) {
        const ssize_t n = ReceiveOne(fd, buffer, size, about);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return VexLastSystemError();
        return static_cast<int32_t>(std::min(static_cast<size_t>(n), size));
    }
}

TVexResult<int32_t> TVexUdpSocket::ReceiveInto(char* buffer, size_t size, const TVexWake& wake,
                                               int32_t timeoutMs, TVexReceived* about) {
    const int fd = Handle();
    if (fd < 0) return VexSystemError(EBADF);
    // After a datagram the next is often there already (a burst); after a wait it rarely is, and a
    // receive that finds nothing would only cost a call before the poll.
    bool tryFirst = FBurst;
    for (;;) {
        bool reported = false; // poll saw an error report queued
        if (!tryFirst) {
            const TVexResult<short> polled = VexPollWith(fd, POLLIN, wake, timeoutMs);
            const short ready = polled.Value();
            if (!polled.Ok() || ready == 0 || (ready & POLLNVAL)) {
                FBurst = false;
                // A wake gives ECANCELED already.
                if (!polled.Ok()) return polled.Error();
                return VexSystemError(ready == 0 ? ETIMEDOUT : EBADF);
            }
            reported = (ready & POLLERR) != 0;
        }
        tryFirst = false;
        const ssize_t n = ReceiveOne(fd, buffer, size, about);
        if (n >= 0) {
            FBurst = true;
            return static_cast<int32_t>(std::min(static_cast<size_t>(n), size));
        }
        FBurst = false;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!reported) continue;
            // The refusal itself was taken by an earlier receive; its report is still queued.
            errno = ECONNREFUSED;
        }
        const int error = errno;
        if (error == ECONNREFUSED) DrainErrors();
        return VexSystemError(error);
    }
}

ssize_t TVexUdpSocket::ReceiveOne(int fd, void* buffer, size_t size, TVexReceived* about) {
    iovec io{buffer, size};
    alignas(cmsghdr) char control[TVexDatagramInfo::ControlRoom];
    sockaddr_storage from{};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = VexSys().RecvMsg(fd, &message, MSG_DONTWAIT);
    if (n >= 0 && about) {
        *about = {};
        if (const auto sender = TVexEndpoint::FromSystem(reinterpret_cast<const sockaddr*>(&from), message.msg_namelen))
            about->From = *sender;
        if (message.msg_controllen > 0) {
            const TVexDatagramInfo info = TVexDatagramInfo::Parse(message);
            about->To = info.LocalAddress;
            about->Arrived = info.Arrived;
            about->DroppedBefore = info.DroppedBefore;
        }
    }
    return n;
}

std::error_code TVexUdpSocket::AskLocalAddress() {
    const int fd = Handle();
    const int on = 1;
    if (fd < 0) return VexSystemError(EBADF);
    if (FFamily == TVexAddress::EFamily::V6) {
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0) return VexLastSystemError();
        // For an IPv4 datagram the IPv6 option tells only its destination, which for a request to the
        // multicast group is the group; the IPv4 option beside it tells the receiving interface's address.
        // A socket for IPv6 alone has no use for it, and may refuse it.
        ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        return {};
    }
    if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) return VexLastSystemError();
    return {};
}

std::error_code TVexUdpSocket::AskArrivalTimes() {
    const int fd = Handle();
    const int on = 1;
    if (fd < 0) return VexSystemError(EBADF);
    if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) return VexLastSystemError();
    return {};
}

std::error_code TVexUdpSocket::AskDropCounts() {
    const int fd = Handle();
    const int on = 1;
    if (fd < 0) return VexSystemError(EBADF);
    if (::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) != 0) return VexLastSystemError();
    return {};
}

std::error_code TVexUdpSocket::ReportRefusals() {
    const int fd = Handle();
    const int on = 1;
    if (fd < 0) return VexSystemError(EBADF);
    const bool v6 = FFamily == TVexAddress::EFamily::V6;
    if (::setsockopt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_RECVERR : IP_RECVERR, &on, sizeof on) != 0)
        return VexLastSystemError();
    return {};
}

void TVexUdpSocket::DrainErrors() {
    // The queued reports keep poll saying POLLERR until they are read.
    char data[64];
    char control[512];
    for (int i = 0; i < 64; ++i) {
        iovec io{data, sizeof data};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (VexSys().RecvMsg(Handle(), &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return;
    }
}

int TVexUdpSocket::SetReceiveBuffer(int bytes) {
    const int fd = Handle();
    if (fd < 0) return 0;
    // Privileged processes may pass the system's limit; others get at most net.core.rmem_max.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    int granted = 0;
    socklen_t length = sizeof granted;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0) return 0;
    return granted;
}

socklen_t TVexUdpSocket::SystemAddress(const TVexEndpoint& to, sockaddr_storage& out) const {
    if (to.Empty()) return 0;
    if (FFamily == TVexAddress::EFamily::V4 && !to.Address().IsV4()) return 0;
    return to.ToSystem(out, FFamily == TVexAddress::EFamily::V6);
}

std::error_code TVexUdpSocket::SendBuffer(const void* data, size_t size) {
    const TDatagram datagram{data, size, nullptr, 0};
    return SendBatch(&datagram, 1);
}

std::error_code TVexUdpSocket::SendBatch(const TDatagram* datagrams, size_t count) {
    return SendBatchTo({Destination(), {}}, datagrams, count);
}

std::error_code TVexUdpSocket::SendTo(const TVexRoute& route, const void* data, size_t size) {
    const TDatagram datagram{data, size, nullptr, 0};
    return SendBatchTo(route, &datagram, 1);
}

bool TVexUdpSocket::SourceGone(TVexSourceControl& source, std::error_code error) {
    // The address the client asked was taken from this machine meanwhile: the routing's choice is
    // better than no reply at all.
    if (!source.Size() || (error != std::errc::invalid_argument && error != std::errc::address_not_available))
        return false;
    source = TVexSourceControl({});
    return true;
}

namespace {
// Whether the system cuts one send into datagrams of one size (UDP_SEGMENT); asked once. A system
// that does not know the option would send the whole buffer as one datagram instead.
bool SegmentsKnown(int fd) {
    static std::atomic<int> known{-1};
    int state = known.load(std::memory_order_relaxed);
    if (state < 0) {
        int size = 0;
        socklen_t length = sizeof size;
        state = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &size, &length) == 0 ? 1 : 0;
        known.store(state, std::memory_order_relaxed);
    }
    return state == 1;
}
} // namespace

bool TVexUdpSocket::SendSegments(int fd, sockaddr_storage& to, socklen_t toSize, TVexSourceControl& source,
                                 const TDatagram* datagrams, size_t count) {
    // Datagrams of one size, the last perhaps shorter: a block's replies. One call and one pass
    // through the stack for all of them, and the receiver finds them queued together rather than
    // being woken for each.
    if (count < 2 || count > MaxBatch) return false;
    const size_t size = datagrams[0].HeadSize + datagrams[0].DataSize;
    if (size == 0 || size * count > 65000) return false;
    for (size_t i = 1; i < count; ++i) {
        const size_t n = datagrams[i].HeadSize + datagrams[i].DataSize;
        if (n > size || (n < size && i + 1 < count) || n == 0) return false;
    }
    constexpr size_t SourceRoom = 64; // TVexSourceControl's control data fits in it
    if (source.Size() > SourceRoom || !SegmentsKnown(fd)) return false;
    iovec parts[2 * MaxBatch];
    size_t used = 0;
    for (size_t i = 0; i < count; ++i) {
        if (datagrams[i].HeadSize)
            parts[used++] = {const_cast<void*>(datagrams[i].Head), datagrams[i].HeadSize};
        if (datagrams[i].DataSize)
            parts[used++] = {const_cast<void*>(datagrams[i].Data), datagrams[i].DataSize};
    }
    for (;;) {
        alignas(cmsghdr) unsigned char control[SourceRoom + CMSG_SPACE(sizeof(uint16_t))] = {};
        if (source.Size()) std::memcpy(control, source.Data(), source.Size());
        auto* segment = reinterpret_cast<cmsghdr*>(control + source.Size());
        segment->cmsg_level = SOL_UDP;
        segment->cmsg_type = UDP_SEGMENT;
        segment->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const auto segmentSize = static_cast<uint16_t>(size);
        std::memcpy(CMSG_DATA(segment), &segmentSize, sizeof segmentSize);
        msghdr message{};
        message.msg_name = &to;
        message.msg_namelen = toSize;
        message.msg_iov = parts;
        message.msg_iovlen = used;
        message.msg_control = control;
        message.msg_controllen = source.Size() + CMSG_SPACE(sizeof(uint16_t));
        if (VexSys().SendMsg(fd, &message, MSG_NOSIGNAL) >= 0) return true;
        if (errno == EINTR) continue;
        if (!SourceGone(source, VexLastSystemError())) return false; // the batch call tries again, and reports
    }
}

std::error_code TVexUdpSocket::SendBatchTo(const TVexRoute& route, const TDatagram* datagrams, size_t count) {
    if (route.Empty()) return VexSystemError(EDESTADDRREQ);
    const int fd = Handle();
    if (fd < 0) return VexSystemError(EBADF);
    sockaddr_storage to;
    const socklen_t toSize = SystemAddress(route.To, to);
    if (toSize == 0) return VexSystemError(EAFNOSUPPORT);
    TVexSourceControl source(route.From, FFamily == TVexAddress::EFamily::V6);
    if (count == 1) {
        // The common answer of one reply: the plain call is the cheaper one.
        iovec parts[2] = {{const_cast<void*>(datagrams->Head), datagrams->HeadSize},
                          {const_cast<void*>(datagrams->Data), datagrams->DataSize}};
        msghdr message{};
        message.msg_name = &to;
        message.msg_namelen = toSize;
        message.msg_iov = parts;
        message.msg_iovlen = datagrams->DataSize ? 2 : 1;
        for (;;) {
            message.msg_control = source.Data();
            message.msg_controllen = source.Size();
            if (VexSys().SendMsg(fd, &message, MSG_NOSIGNAL) >= 0) return {};
            if (errno == EINTR) continue;
            const std::error_code error = VexLastSystemError();
            if (!SourceGone(source, error)) return error;
        }
    }
    if (SendSegments(fd, to, toSize, source, datagrams, count)) return {};
    while (count > 0) {
        const size_t n = std::min(count, MaxBatch);
        iovec parts[2 * MaxBatch];
        mmsghdr messages[MaxBatch] = {};
        for (size_t i = 0; i < n; ++i) {
            parts[2 * i] = {const_cast<void*>(datagrams[i].Head), datagrams[i].HeadSize};
            parts[2 * i + 1] = {const_cast<void*>(datagrams[i].Data), datagrams[i].DataSize};
            msghdr& header = messages[i].msg_hdr;
            header.msg_name = &to;
            header.msg_namelen = toSize;
            header.msg_iov = &parts[2 * i];
            header.msg_iovlen = 2;
            // Read only by the system: one copy serves every datagram of the batch.
            header.msg_control = source.Data();
            header.msg_controllen = source.Size();
        }
        const int sent = VexSys().SendMmsg(fd, messages, static_cast<unsigned>(n), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && SourceGone(source, VexLastSystemError())) continue;
        if (sent <= 0) return VexSystemError(sent < 0 ? errno : EIO);
        datagrams += sent;
        count -= static_cast<size_t>(sent);
    }
    return {};
}

TVexEndpoint TVexUdpSocket::LocalEndpoint() const {
    const int fd = Handle();
    if (fd < 0) return {};
    sockaddr_storage addr{};
    socklen_t size = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) return {};
    return TVexEndpoint::FromSystem(reinterpret_cast<const sockaddr*>(&addr), size).value_or(TVexEndpoint{});
}

uint16_t TVexUdpSocket::LocalPort() const {
    return LocalEndpoint().Port();
}

std::string TVexUdpSocket::LocalName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "127.0.0.1";
    return name;
}
