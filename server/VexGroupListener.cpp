#include "server/VexGroupListener.h"

#include <algorithm>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <system_error>

#include "discovery/VexLinkSpec.h"

namespace VexServer {

std::vector<TVexInterface> VexMulticastInterfaces() {
    std::vector<TVexInterface> found;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return found;
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_MULTICAST) == 0) continue;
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
    if (bound.IsAny()) {
        std::error_code error = VexSystemError(ENODEV); // no interface that takes multicast
        for (const TVexInterface& i : VexMulticastInterfaces()) {
            if (const std::error_code refused = server.JoinGroup(VexMulticastGroup, i.Index))
                error = refused;
            else
                Joined.push_back(i.Name);
        }
        if (Joined.empty()) Failure = error.message();
        return !Joined.empty();
    }
    auto group = std::make_unique<TVexUdpSocket>();
    std::error_code error = group->CreateSocket();
    if (!error) error = group->OnlyOwnGroups();
    if (!error) error = group->Bind(VexMulticastGroup, std::to_string(server.LocalPort()));
    if (!error) error = group->JoinGroupAt(VexMulticastGroup, bound.Text());
    if (!error) error = group->AskArrivalTimes();
    if (error) {
        Failure = error.message();
        return false;
    }
    group->SetReceiveBuffer(receiveBytes);
    group->AskDropCounts();
    FSocket = std::move(group);
    Joined.push_back(bound.Text());
    return true;
}

} // namespace VexServer
