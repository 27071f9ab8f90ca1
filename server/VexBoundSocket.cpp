#include "server/VexBoundSocket.h"

#include <cerrno>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>

#include "base/VexEndpoint.h"

namespace VexServer {

namespace {
std::error_code LastError() {
    return {errno, std::system_category()};
}
} // namespace

std::error_code VexOpenBound(int type, const std::string& bind, uint16_t port, TVexFd& fd, bool& v6) {
    const bool all = bind.empty() || bind == "0.0.0.0" || bind == "::";
    std::optional<TVexAddress> address;
    if (!all) {
        address = TVexAddress::Parse(bind);
        if (!address) return std::make_error_code(std::errc::invalid_argument);
    }
    // All addresses: IPv6 first, which carries IPv4 too; a system without IPv6 gets an IPv4 socket.
    for (const bool tryV6 : {true, false}) {
        if (address && tryV6 != address->IsV6()) continue;
        TVexFd made(::socket(tryV6 ? AF_INET6 : AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!made.Valid()) {
            if (all && tryV6 && errno == EAFNOSUPPORT) continue;
            return LastError();
        }
        const int on = 1, off = 0;
        if (type == SOCK_STREAM) ::setsockopt(made.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (tryV6) ::setsockopt(made.Get(), IPPROTO_IPV6, IPV6_V6ONLY, all ? &off : &on, sizeof off);
        const ::TVexEndpoint at(address ? *address : TVexAddress::Any(tryV6 ? TVexAddress::EFamily::V6
                                                                           : TVexAddress::EFamily::V4),
                              port);
        sockaddr_storage system{};
        const socklen_t size = at.ToSystem(system);
        if (::bind(made.Get(), reinterpret_cast<const sockaddr*>(&system), size) != 0) {
            // An IPv6 stack that is switched off refuses the address rather than the socket.
            if (all && tryV6 && errno == EADDRNOTAVAIL) continue;
            return LastError();
        }
        if (type == SOCK_STREAM && ::listen(made.Get(), 64) != 0) return LastError();
        fd = std::move(made);
        v6 = tryV6;
        return {};
    }
    return std::make_error_code(std::errc::address_family_not_supported);
}

uint16_t VexBoundPort(int fd) {
    sockaddr_storage system{};
    socklen_t size = sizeof system;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&system), &size) != 0) return 0;
    const auto endpoint = ::TVexEndpoint::FromSystem(reinterpret_cast<const sockaddr*>(&system), size);
    return endpoint ? endpoint->Port() : 0;
}

} // namespace VexServer
