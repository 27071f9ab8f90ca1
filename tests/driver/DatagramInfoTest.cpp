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

in6_pktinfo Packet6(const char* local) {
    in6_pktinfo p{};
    p.ipi6_ifindex = 2;
    ::inet_pton(AF_INET6, local, &p.ipi6_addr);
    return p;
}

TVexAddress Address(const char* text) {
    return TVexAddress::Parse(text).value_or(TVexAddress{});
}

TEST(DatagramInfo, TakesTheLocalAddressAmongOtherControlData) {
    const timespec stamp{12, 34};
    const int ttl = 64;
    const in_pktinfo multicast = Packet("192.0.2.2", "230.10.10.10");
    const in_pktinfo unicast = Packet("192.0.2.3", "192.0.2.3");
    const in6_pktinfo six = Packet6("2001:db8::5");
    const in6_pktinfo mapped = Packet6("::ffff:192.0.2.3");
    struct TCase {
        const char* Name;
        std::function<void(TControl&)> Build;
        TVexAddress Local;
    };
    const TCase cases[] = {
        {"none", [](TControl&) {}, {}},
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
         {}},
        {"too short to hold one",
         [&](TControl& c) { c.Add(IPPROTO_IP, IP_PKTINFO, &unicast, sizeof unicast, CMSG_LEN(4)); }, {}},
        {"IPv6", [&](TControl& c) { c.Add(IPPROTO_IPV6, IPV6_PKTINFO, &six, sizeof six); }, Address("2001:db8::5")},
        // An IPv4 datagram on a socket that serves both families.
        {"IPv4 told as mapped IPv6", [&](TControl& c) { c.Add(IPPROTO_IPV6, IPV6_PKTINFO, &mapped, sizeof mapped); },
         Address("192.0.2.3")},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TControl control;
        c.Build(control);
        const msghdr message = control.Message();
        EXPECT_EQ(TVexDatagramInfo::Parse(message).LocalAddress, c.Local);
    }
}

// What a send carries reads back as the same address, for either kind of socket, and no address means
// no control data at all.
TEST(DatagramInfo, SourceControlCarriesTheAddress) {
    EXPECT_EQ(TVexSourceControl({}).Size(), 0u);
    EXPECT_EQ(TVexSourceControl(Address("0.0.0.0")).Size(), 0u);
    EXPECT_EQ(TVexSourceControl(Address("::"), true).Size(), 0u);
    struct TCase {
        const char* Local;
        bool V6Socket;
    };
    for (const TCase& c : {TCase{"127.0.0.2", false}, TCase{"127.0.0.2", true}, TCase{"2001:db8::7", true}}) {
        SCOPED_TRACE(c.Local);
        TVexSourceControl source(Address(c.Local), c.V6Socket);
        ASSERT_GT(source.Size(), 0u);
        msghdr message{};
        message.msg_control = source.Data();
        message.msg_controllen = source.Size();
        EXPECT_EQ(TVexDatagramInfo::Parse(message).LocalAddress, Address(c.Local));
    }
}

// Through the socket: the receiver learns the address asked, and replies sent along that route leave
// from it, on every path of sending (one datagram, a batch). The socket keeps no sender of its own: a
// route names both ends.
TEST(DatagramInfo, RepliesOfASocketOnAllAddressesLeaveFromTheAddressAsked) {
    struct TCase {
        const char* Bind;
        const char* Client;
        std::vector<const char*> Asked;
    };
    const TCase cases[] = {
        {"0.0.0.0", "127.0.0.1", {"127.0.0.2", "127.0.0.5"}},
        // One socket for both families: an IPv4 client asks in IPv4 and hears IPv4, an IPv6 one IPv6.
        {"::", "127.0.0.1", {"127.0.0.2", "127.0.0.5"}},
        {"::", "::1", {"::1"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Bind) + " from " + c.Client);
        TVexUdpSocket server;
        ASSERT_EQ(server.Bind(c.Bind, ""), NoError);
        ASSERT_EQ(server.AskLocalAddress(), NoError);
        const std::string port = std::to_string(server.LocalPort());
        for (const char* asked : c.Asked) {
            SCOPED_TRACE(asked);
            TVexUdpSocket client;
            ASSERT_EQ(client.Bind(c.Client, ""), NoError);
            ASSERT_EQ(client.SetDestination(asked, port), NoError);
            ASSERT_EQ(client.SendString("x"), NoError);
            TVexReceived about;
            ASSERT_EQ(server.RecvPacket(2000, &about).Value(), "x");
            EXPECT_EQ(about.From, client.LocalEndpoint());
            EXPECT_EQ(about.To.Text(), asked);
            EXPECT_FALSE(server.HasDestination());
            const TVexRoute route{about.From, about.To};
            ASSERT_EQ(server.SendTo(route, "one", 3), NoError);
            const char head[4] = {0, 0, 1, 0};
            const TVexUdpSocket::TDatagram batch[2] = {{head, 4, "a", 1}, {head, 4, "b", 1}};
            ASSERT_EQ(server.SendBatchTo(route, batch, 2), NoError);
            const std::string expected[] = {"one", std::string(head, 4) + "a", std::string(head, 4) + "b"};
            for (const std::string& want : expected) {
                TVexReceived reply;
                EXPECT_EQ(client.RecvPacket(2000, &reply).Value(), want);
                EXPECT_EQ(reply.From.Address().Text(), asked);
                EXPECT_EQ(reply.From.Port(), server.LocalPort());
            }
        }
    }
}

} // namespace
