/*
 * Converts between socket control messages and plain values: one half walks what a receive
 * delivered and picks out address and arrival time, the other builds a single IP_PKTINFO record
 * that fixes the source of a send.
 */
#include "driver/VexDatagramInfo.h"

#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

TVexDatagramInfo TVexDatagramInfo::Parse(const msghdr& message) {
    TVexDatagramInfo info;
    // CMSG_NXTHDR takes a non-const header; it only reads it.
    auto& walked = const_cast<msghdr&>(message);
    for (cmsghdr* c = CMSG_FIRSTHDR(&walked); c; c = CMSG_NXTHDR(&walked, c)) {
        // The length check keeps a short record from being read past its end.
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
            in_pktinfo packet;
            std::memcpy(&packet, CMSG_DATA(c), sizeof packet);
            info.LocalAddress = packet.ipi_spec_dst.s_addr;
        }
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec)))
            std::memcpy(&info.Arrived, CMSG_DATA(c), sizeof info.Arrived);
    }
    return info;
}

TVexSourceControl::TVexSourceControl(uint32_t local) {
    static_assert(sizeof FBuffer >= CMSG_SPACE(sizeof(in_pktinfo)));
    // FSize stays 0, so Data returns null and the send carries no control data.
    if (local == 0) return;
    // This temporary header only lets the CMSG macros find their places inside FBuffer.
    msghdr message{};
    message.msg_control = FBuffer;
    message.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    // Interface 0: the routing picks it; only the source address is fixed.
    in_pktinfo packet{};
    packet.ipi_spec_dst.s_addr = local;
    std::memcpy(CMSG_DATA(c), &packet, sizeof packet);
    FSize = CMSG_SPACE(sizeof(in_pktinfo));
}
