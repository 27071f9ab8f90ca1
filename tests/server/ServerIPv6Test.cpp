// The server over IPv6: "-b ::" serves both families on one socket (IPv4 clients shown in IPv4 text),
// "-b ::1" or another IPv6 address serves IPv6 alone, -a takes IPv6 networks, and the replies leave from
// the address the client asked. Loopback (::1) needs nothing; addresses of the documentation range
// (2001:db8::/32) live in network namespaces the test makes itself.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "tests/VexNoError.h"
#include "tests/server/NetnsPair.h"
#include "tests/server/ServerHarness.h"

namespace {
using namespace vextest;

// A verbose server on NIL: with a port of the system's choosing and the test's options, started in the
// calling thread's namespace and stopped in order.
class TServer {
public:
    explicit TServer(std::vector<std::string> args) {
        Config.WriteProbe("NIL:\n");
        args.insert(args.end(), {"-v", "-p"});
        Process = std::make_unique<TServerProcess>(args, Config);
        if (Process->WaitForOutput("listening for connections")) Port = Process->BoundPort();
    }
    ~TServer() {
        Process->Signal(SIGTERM);
        EXPECT_EQ(Process->WaitExit(5000), 0) << Process->ErrorOutput();
    }
    TTempConfig Config;
    std::unique_ptr<TServerProcess> Process;
    std::string Port;
};

// One request "?" from a socket bound to local, to address; the answer's data and where it came from.
struct TAnswer {
    std::string Data, From;
};
std::optional<TAnswer> Ask(const std::string& local, const std::string& address, const std::string& port,
                           int timeoutMs = 2000) {
    TVexUdpSocket socket;
    EXPECT_EQ(socket.Bind(local, ""), NoError);
    EXPECT_EQ(socket.SetDestination(address, port), NoError);
    socket.SendString(std::string("\x01?", 2));
    TVexReceived about;
    const std::string reply = socket.RecvPacket(timeoutMs, &about).Value();
    if (reply.size() < 5) return std::nullopt;
    return TAnswer{reply.substr(4), about.From.Address().Text()};
}

// The statistics line the next SIGUSR1 brings.
std::string StatisticsLine(TServerProcess& server, int n) {
    server.Signal(SIGUSR1);
    const std::string prefix = "Server: statistics ";
    const auto end = Clock::now() + Ms(3000);
    while (Clock::now() < end) {
        server.WaitForOutput(prefix, 100);
        const std::string out = server.Output();
        size_t at = 0;
        int seen = 0;
        while ((at = out.find(prefix, at)) != std::string::npos) {
            const size_t eol = out.find('\n', at);
            if (eol == std::string::npos) break;
            if (++seen == n) return out.substr(at, eol - at);
            at = eol;
        }
    }
    return {};
}

// Which clients each listen address serves, on loopback.
TEST(ServerIPv6, ListenAddressDecidesWhichFamiliesAreServed) {
    VEX_NEED_IPV6_LOOPBACK();
    struct TCase {
        std::vector<std::string> Args;
        bool V4, V6;
    };
    const TCase cases[] = {
        {{}, true, false}, // 0.0.0.0, as without IPv6
        {{"-b", "::"}, true, true},
        {{"-b", "::1"}, false, true},
        {{"-b", "127.0.0.1"}, true, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Args.empty() ? "no -b" : c.Args.back());
        TServer server(c.Args);
        ASSERT_FALSE(server.Port.empty()) << server.Process->Output();
        const auto four = Ask("127.0.0.1", "127.0.0.1", server.Port, c.V4 ? 2000 : 300);
        const auto six = Ask("::1", "::1", server.Port, c.V6 ? 2000 : 300);
        EXPECT_EQ(four.has_value(), c.V4);
        EXPECT_EQ(six.has_value(), c.V6);
        if (four) {
            EXPECT_EQ(four->Data, "?\rQM309203\r");
            EXPECT_EQ(four->From, "127.0.0.1");
        }
        if (six) {
            EXPECT_EQ(six->Data, "?\rQM309203\r");
            EXPECT_EQ(six->From, "::1");
        }
    }
}

// On one socket for both families an IPv4 client is an IPv4 client: its new-connection line, the
// statistics' client and -a's IPv4 networks all see IPv4, and an IPv6 client is named in IPv6.
TEST(ServerIPv6, AnIPv4ClientOfADualStackSocketReadsAsIPv4) {
    VEX_NEED_IPV6_LOOPBACK();
    TServer server({"-b", "::", "-a", "127.0.0.1", "-a", "::1"});
    ASSERT_FALSE(server.Port.empty()) << server.Process->Output();
    TClient four(server.Port, "127.0.0.1", "127.0.0.1");
    ASSERT_TRUE(WaitUntilServing(four)) << server.Process->Output();
    EXPECT_TRUE(server.Process->WaitForOutput("Client: new connection 127.0.0.1\n")) << server.Process->Output();
    const std::string line = StatisticsLine(*server.Process, 1);
    EXPECT_NE(line.find(" client=127.0.0.1:"), std::string::npos) << line;

    TClient six(server.Port, "::1", "::1");
    ASSERT_TRUE(WaitUntilServing(six)) << server.Process->Output();
    EXPECT_TRUE(server.Process->WaitForOutput("Client: new connection ::1\n")) << server.Process->Output();
    const std::string again = StatisticsLine(*server.Process, 2);
    EXPECT_NE(again.find(" client=[::1]:"), std::string::npos) << again;
    // Refused: an IPv4 loopback address that -a does not list.
    EXPECT_FALSE(Ask("127.0.0.2", "127.0.0.1", server.Port, 300));
    EXPECT_TRUE(server.Process->WaitForOutput("Client: refused 127.0.0.2 (not in an allowed network)"))
        << server.Process->Output();
}

// Inside namespaces with addresses of the documentation range: a server on all addresses answers each
// IPv6 address from that address, one bound to one IPv6 address answers there alone, and -a with an
// IPv6 network serves only clients in it.
TEST(ServerIPv6, DocumentationAddressesInANamespace) {
    TNetnsPair net;
    VEX_NEED_NETNS(net);
    struct TCase {
        std::vector<std::string> Args;
        std::vector<std::string> Answered, Silent;
    };
    const TCase cases[] = {
        {{"-b", "::"}, {TNetnsPair::ServerAddress6, TNetnsPair::SecondAddress6, TNetnsPair::ServerAddress}, {}},
        {{"-b", TNetnsPair::SecondAddress6}, {TNetnsPair::SecondAddress6}, {TNetnsPair::ServerAddress6}},
        {{"-b", "::", "-a", "2001:db8::/32"}, {TNetnsPair::ServerAddress6}, {TNetnsPair::ServerAddress}},
        {{"-b", "::", "-a", "2001:db9::/32"}, {}, {TNetnsPair::ServerAddress6}},
    };
    for (const TCase& c : cases) {
        std::string name;
        for (const std::string& a : c.Args) name += a + " ";
        SCOPED_TRACE(name);
        std::unique_ptr<TServer> server;
        {
            const TInNetns in(net.Server);
            ASSERT_TRUE(in.Entered);
            server = std::make_unique<TServer>(c.Args);
        }
        ASSERT_FALSE(server->Port.empty()) << server->Process->Output();
        const TInNetns in(net.Client);
        ASSERT_TRUE(in.Entered);
        for (const std::string& address : c.Answered) {
            SCOPED_TRACE(address);
            const bool v6 = address.find(':') != std::string::npos;
            const auto answer =
                Ask(v6 ? TNetnsPair::ClientAddress6 : TNetnsPair::ClientAddress, address, server->Port);
            ASSERT_TRUE(answer) << server->Process->Output();
            EXPECT_EQ(answer->Data, "?\rQM309203\r");
            EXPECT_EQ(answer->From, address);
        }
        for (const std::string& address : c.Silent) {
            SCOPED_TRACE(address);
            const bool v6 = address.find(':') != std::string::npos;
            EXPECT_FALSE(Ask(v6 ? TNetnsPair::ClientAddress6 : TNetnsPair::ClientAddress, address, server->Port, 300));
        }
    }
}

} // namespace
