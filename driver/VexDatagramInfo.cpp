#include "driver/VexDatagramInfo.h"

#include <array>
#include <cstring>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

TVexDatagramInfo TVexDatagramInfo::Parse(const msghdr& message) {
    TVexDatagramInfo info;
    // CMSG_NXTHDR takes a non-const header; it only reads it.
    auto& walked = const_cast<msghdr&>(message);
    // An IPv4 datagram on an IPv6 socket may come with both; the IPv4 one names the address to answer from.
    bool v4Local = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&walked); c; c = CMSG_NXTHDR(&walked, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
            in_pktinfo packet;
            std::memcpy(&packet, CMSG_DATA(c), sizeof packet);
            info.LocalAddress = TVexAddress::V4(ntohl(packet.ipi_spec_dst.s_addr));
            v4Local = true;
        }
        if (!v4Local && c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
            in6_pktinfo packet;
            std::memcpy(&packet, CMSG_DATA(c), sizeof packet);
            std::array<uint8_t, 16> bytes;
            std::memcpy(bytes.data(), &packet.ipi6_addr, 16);
            // A link-local address is only meaningful with its interface.
            const bool linkLocal = bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
            info.LocalAddress = TVexAddress::V6(bytes, linkLocal ? packet.ipi6_ifindex : 0);
        }
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec)))
            std::memcpy(&info.Arrived, CMSG_DATA(c), sizeof info.Arrived);
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL && c->cmsg_len >= CMSG_LEN(sizeof(uint32_t)))
            std::memcpy(&info.DroppedBefore, CMSG_DATA(c), sizeof info.DroppedBefore);
    }
    return info;
}

TVexSourceControl::TVexSourceControl(const TVexAddress& local, bool v6Socket) {
    static_assert(sizeof FBuffer >= CMSG_SPACE(sizeof(in_pktinfo)));
    static_assert(sizeof FBuffer >= CMSG_SPACE(sizeof(in6_pktinfo)));
    if (local.Empty() || local.IsAny()) return;
    msghdr message{};
    message.msg_control = FBuffer;
    if (!v6Socket && local.IsV4()) {
        message.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        // Interface 0: the routing picks it; only the source address is fixed.
        in_pktinfo packet{};
        std::memcpy(&packet.ipi_spec_dst, local.Bytes().data(), 4);
        std::memcpy(CMSG_DATA(c), &packet, sizeof packet);
        FSize = CMSG_SPACE(sizeof(in_pktinfo));
        return;
    }
    if (!v6Socket) return; // an IPv6 source on an IPv4 socket: nothing the system could use
    message.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    in6_pktinfo packet{};
    std::memcpy(&packet.ipi6_addr, local.V6Bytes().data(), 16);
    packet.ipi6_ifindex = local.Scope();
    std::memcpy(CMSG_DATA(c), &packet, sizeof packet);
    FSize = CMSG_SPACE(sizeof(in6_pktinfo));
}
