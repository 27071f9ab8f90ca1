// The ancillary data of a datagram: the local address a client asked, read among other kinds of
// control data, and the control data that makes a send leave from an address.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <vector>

#include "driver/VexDatagramInfo.h"
#include "driver/VexUdpSocket.h"
#include "tests/VexNoError.h"

namespace {

// Control data built header by header, as the system lays it out.
class TControl {
public:
    void Add(int level, int type, const void* data, size_t size, size_t claimed = 0) {
        const size_t at = FBuffer.size();
        FBuffer.resize(at + CMSG_SPACE(size));
        cmsghdr header{};
        header.cmsg_level = level;
        header.cmsg_type = type;
        header.cmsg_len = claimed ? claimed : CMSG_LEN(size);
        std::memcpy(FBuffer.data() + at, &header, sizeof header);
        std::memcpy(FBuffer.data() + at + CMSG_LEN(0), data, size);
    }
    msghdr Message() {
        msghdr message{};
        message.msg_control = FBuffer.empty() ? nullptr : FBuffer.data();
        message.msg_controllen = FBuffer.size();
        return message;
    }

private:
    std::vector<unsigned char> FBuffer;
};

in_pktinfo Packet(const char* local, const char* header) {
    in_pktinfo p{};
    p.ipi_ifindex = 2;
    ::inet_pton(AF_INET, local, &p.ipi_spec_dst);
    ::inet_pton(AF_INET, header, &p.ipi_addr);
    return p;
}

uint32_t Address(const char* text) {
    in_addr a{};
    ::inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

TEST(DatagramInfo, TakesTheLocalAddressAmongOtherControlData) {
    const timespec stamp{12, 34};
    const int ttl = 64;
    const in_pktinfo multicast = Packet("192.0.2.2", "230.10.10.10");
    const in_pktinfo unicast = Packet("192.0.2.3", "192.0.2.3");
    struct TCase {
        const char* Name;
        std::function<void(TControl&)> Build;
        uint32_t Local;
    };
    const TCase cases[] = {
        {"none", [](TControl&) {}, 0},
        {"unicast", [&](TControl& c) { c.Add(IPPROTO_IP, IP_PKTINFO, &unicast, sizeof unicast); },
         Address("192.0.2.3")},
        // For a datagram to a group the interface's own address, never the group's.
        {"multicast", [&](TControl& c) { c.Add(IPPROTO_IP, IP_PKTINFO, &multicast, sizeof multicast); },
         Address("192.0.2.2")},
        {"behind a time stamp and a TTL",
         [&](TControl& c) {
             c.Add(SOL_SOCKET, SO_TIMESTAMPNS, &stamp, sizeof stamp);
             c.Add(IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
             c.Add(IPPROTO_IP, IP_PKTINFO, &unicast, sizeof unicast);
         },
         Address("192.0.2.3")},
        {"another kind only", [&](TControl& c) { c.Add(SOL_SOCKET, SO_TIMESTAMPNS, &stamp, sizeof stamp); },
         0},
        {"too short to hold one",
         [&](TControl& c) { c.Add(IPPROTO_IP, IP_PKTINFO, &unicast, sizeof unicast, CMSG_LEN(4)); }, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TControl control;
        c.Build(control);
        const msghdr message = control.Message();
        EXPECT_EQ(TVexDatagramInfo::Parse(message).LocalAddress, c.Local);
    }
}

// What a send carries reads back as the same address, and no address means no control data at all.
TEST(DatagramInfo, SourceControlCarriesTheAddress) {
    const TVexSourceControl none(0);
    EXPECT_EQ(none.Size(), 0u);
    TVexSourceControl source(Address("127.0.0.2"));
    ASSERT_GT(source.Size(), 0u);
    msghdr message{};
    message.msg_control = source.Data();
    message.msg_controllen = source.Size();
    EXPECT_EQ(TVexDatagramInfo::Parse(message).LocalAddress, Address("127.0.0.2"));
}

// Through the socket: the receiver learns the address asked, and its replies leave from it, on every
// path of sending (one datagram, a batch).
TEST(DatagramInfo, RepliesOfASocketOnAllAddressesLeaveFromTheAddressAsked) {
    TVexUdpSocket server;
    ASSERT_EQ(server.Bind("0.0.0.0", ""), NoError);
    ASSERT_EQ(server.ReplyFromAddressAsked(), NoError);
    const std::string port = std::to_string(server.LocalPort());
    for (const char* asked : {"127.0.0.2", "127.0.0.5"}) {
        SCOPED_TRACE(asked);
        TVexUdpSocket client;
        ASSERT_EQ(client.Bind("127.0.0.1", ""), NoError);
        ASSERT_EQ(client.SetDestination(asked, port), NoError);
        ASSERT_EQ(client.SendString("x"), NoError);
        ASSERT_EQ(server.RecvPacket(2000).Value(), "x");
        ASSERT_EQ(server.SendString("one"), NoError);
        const char head[4] = {0, 0, 1, 0};
        const TVexUdpSocket::TDatagram batch[2] = {{head, 4, "a", 1}, {head, 4, "b", 1}};
        ASSERT_EQ(server.SendBatch(batch, 2), NoError);
        const std::string expected[] = {"one", std::string(head, 4) + "a", std::string(head, 4) + "b"};
        for (const std::string& want : expected) {
            EXPECT_EQ(client.RecvPacket(2000).Value(), want);
            EXPECT_EQ(client.PeerAddressText(), asked);
        }
    }
}

} // namespace
