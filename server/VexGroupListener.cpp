#include "server/VexGroupListener.h"

#include <algorithm>
#include <cerrno>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <system_error>

#include "discovery/VexLinkSpec.h"

namespace VexServer {

namespace {

// A route socket that hears of links (made, gone, up, down) and of IPv4 addresses.
TVexFd OpenWatch() {
    TVexFd watch(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (!watch.Valid()) return {};
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
    if (::bind(watch.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return {};
    return watch;
}

} // namespace

std::vector<TVexInterface> VexMulticastInterfaces(const TVexAddress* holding) {
    std::vector<TVexInterface> found;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return found;
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_MULTICAST) == 0) continue;
        if (holding) {
            const auto address = TVexEndpoint::FromSystem(a->ifa_addr, sizeof(sockaddr_in));
            if (!address || address->Address() != *holding) continue;
        }
        const int index = static_cast<int>(::if_nametoindex(a->ifa_name));
        // An interface with several addresses is listed once.
        if (index <= 0 ||
            std::any_of(found.begin(), found.end(), [&](const auto& i) { return i.Index == index; }))
            continue;
        found.push_back({index, a->ifa_name});
    }
    ::freeifaddrs(list);
    return found;
}

bool TVexGroupListener::Join(TVexUdpSocket& server, const TVexAddress& bound, int receiveBytes) {
    Joined.clear();
    Failure.clear();
    // The group is an IPv4 one: an IPv6 address of its own has no interface to join it on.
    if (bound.IsV6() && !bound.IsAny()) {
        Failure = "the group is IPv4, and the server listens on IPv6 address " + bound.Text() + " only";
        return false;
    }
    FBound = bound;
    // Before the interfaces are looked at: a change from then on is heard.
    FWatch = OpenWatch();
    if (bound.IsAny()) {
        FMember = &server;
    } else {
        auto group = std::make_unique<TVexUdpSocket>();
        std::error_code error = group->CreateSocket();
        if (!error) error = group->OnlyOwnGroups();
        if (!error) error = group->Bind(VexMulticastGroup, std::to_string(server.LocalPort()));
        if (!error) error = group->AskArrivalTimes();
        if (error) {
            Failure = error.message();
            FWatch.Reset();
            return false;
        }
        group->SetReceiveBuffer(receiveBytes);
        group->AskDropCounts();
        FSocket = std::move(group);
        FMember = FSocket.get();
    }
    Rejoin();
    return !Joined.empty();
}

bool TVexGroupListener::Follow() {
    if (!FWatch.Valid()) return false;
    // Only that something changed matters, not what: the interfaces are listed afresh. A full socket
    // (ENOBUFS: news were lost) says the same.
    char buffer[8192];
    for (int taken = 0; taken < 64; ++taken) {
        const ssize_t n = ::recv(FWatch.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == ENOBUFS)) continue;
        if (n <= 0) break;
    }
    return Rejoin();
}

bool TVexGroupListener::Rejoin() {
    if (!FMember) return false;
    const std::vector<TVexInterface> wanted = VexMulticastInterfaces(FBound.IsAny() ? nullptr : &FBound);
    bool changed = false;
    // Gone, down or made again under another index: a membership on an interface that is gone would
    // still count against the socket's limit.
    for (auto it = FJoined.begin(); it != FJoined.end();) {
        if (std::find(wanted.begin(), wanted.end(), *it) != wanted.end()) {
            ++it;
            continue;
        }
        FMember->LeaveGroup(VexMulticastGroup, it->Index);
        it = FJoined.erase(it);
        changed = true;
    }
    std::error_code error = VexSystemError(ENODEV); // no interface that takes multicast
    if (!FBound.IsAny() && wanted.empty())
        error = VexSystemError(ENETDOWN); // the address's interface is down or gone
    for (const TVexInterface& i : wanted) {
        if (std::find(FJoined.begin(), FJoined.end(), i) != FJoined.end()) continue;
        const std::error_code refused = FMember->JoinGroup(VexMulticastGroup, i.Index);
        // An interface that went down and up again kept its membership.
        if (refused && refused != std::errc::address_in_use) {
            error = refused;
            continue;
        }
        FJoined.push_back(i);
        changed = true;
    }
    Joined.clear();
    if (!FBound.IsAny() && !FJoined.empty()) Joined.push_back(FBound.Text());
    if (FBound.IsAny())
        for (const TVexInterface& i : FJoined)
            Joined.push_back(i.Name);
    Failure = Joined.empty() ? error.message() : std::string();
    return changed;
}

} // namespace VexServer
