// The server on networks with more than one address: replies leave from the address the client asked,
// and with -m the multicast group is answered. Whatever needs addresses beyond loopback, or multicast,
// runs in network namespaces the test makes itself, and is skipped where it cannot make them.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <thread>
#include <csignal>

#include "tests/VexNoError.h"
#include "tests/VexToolRun.h"
#include "tests/server/NetnsPair.h"
#include "tests/server/ServerHarness.h"

namespace {
using namespace vextest;

const std::string Block = "A" + std::string(65536, '\0'); // the echo, then the block
const std::string Identified = "?\nQM309203\n";           // vexmon-query's text of the answer to "?"

// A server on NIL: with a port of the system's choosing, started in the calling thread's namespace.
class TNilServer {
public:
    explicit TNilServer(std::vector<std::string> args) {
        Config.WriteProbe("NIL:\n");
        args.insert(args.end(), {"-v", "-p"});
        Process = std::make_unique<TServerProcess>(args, Config);
        if (Process->WaitForOutput("listening for connections")) Port = Process->BoundPort();
    }
    ~TNilServer() {
        // An orderly stop, also for the sanitizers, which fail the exit when they found something.
        Process->Signal(SIGTERM);
        EXPECT_EQ(Process->WaitExit(5000), 0) << Process->ErrorOutput();
    }
    // The port as a link specification writes it: four hexadecimal digits.
    std::string PortField() const {
        char text[8];
        std::snprintf(text, sizeof text, "%04X",
                      static_cast<unsigned>(std::stoul(Port.empty() ? "0" : Port)));
        return text;
    }

    TTempConfig Config;
    std::unique_ptr<TServerProcess> Process;
    std::string Port;
};

// One request from a socket of its own; the reply's data and the address it came from, or nothing.
struct TAnswer {
    std::string Data, From;
};
std::optional<TAnswer> Ask(const std::string& to, const std::string& port,
                           const std::string& local = "0.0.0.0", int timeoutMs = 2000) {
    TVexUdpSocket socket;
    EXPECT_EQ(socket.Bind(local, ""), NoError);
    socket.SetDestination(to, port);
    socket.SendString(std::string("\x01?", 2));
    TVexReceived about;
    const std::string reply = socket.RecvPacket(timeoutMs, &about).Value();
    if (reply.size() < 5) return std::nullopt;
    return TAnswer{reply.substr(4), about.From.Address().Text()};
}

// Loopback needs no namespace: every 127.x address is this machine's, and the routing would answer a
// request to 127.0.0.2 from 127.0.0.1.
TEST(ServerNetwork, RepliesLeaveFromTheLoopbackAddressAsked) {
    TNilServer server({});
    ASSERT_FALSE(server.Port.empty()) << server.Process->Output();
    for (const char* asked : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
        SCOPED_TRACE(asked);
        const auto answer = Ask(asked, server.Port, "127.0.0.1");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->Data, "?\rQM309203\r");
        EXPECT_EQ(answer->From, asked);
    }
}

// A UDP link checks where replies come from: to either address of the server's interface it answers
// "?" and carries a whole block.
TEST(ServerNetwork, ALinkToEitherAddressOfTheServerIsAnswered) {
    TNetnsPair net;
    VEX_NEED_NETNS(net);
    std::unique_ptr<TNilServer> server;
    {
        const TInNetns in(net.Server);
        ASSERT_TRUE(in.Entered);
        server = std::make_unique<TNilServer>(std::vector<std::string>{});
    }
    ASSERT_FALSE(server->Port.empty()) << server->Process->Output();
    const TInNetns in(net.Client);
    ASSERT_TRUE(in.Entered);
    for (const char* address : {TNetnsPair::ServerAddress, TNetnsPair::SecondAddress}) {
        SCOPED_TRACE(address);
        const std::string spec = std::string("UDP:") + address + ":" + server->PortField();
        const TToolResult asked = RunTool("vexmon-query", {spec, "?"});
        EXPECT_EQ(asked.Status, 0) << asked.Err;
        EXPECT_EQ(asked.Out, Identified);
        const TToolResult block = RunTool("vexmon-query", {"-r", spec, "A"});
        EXPECT_EQ(block.Status, 0) << block.Err;
        EXPECT_EQ(block.Out.size(), Block.size());
        EXPECT_TRUE(block.Out == Block) << "the block came back changed";
    }
}

// With -m a request to the group is answered like any other, to the sender alone and from one of the
// server's own addresses (a client cannot talk to the group's address); with -b from that address.
TEST(ServerMulticast, TheGroupIsAnsweredFromTheServersOwnAddress) {
    struct TCase {
        std::vector<std::string> Args;
        std::set<std::string> From;
        std::string Joined; // in the -v line
    };
    TNetnsPair net;
    VEX_NEED_NETNS(net);
    const TCase cases[] = {
        {{"-m"}, {TNetnsPair::ServerAddress, TNetnsPair::SecondAddress}, net.ServerLink},
        {{"--multicast", "-b", TNetnsPair::SecondAddress},
         {TNetnsPair::SecondAddress},
         TNetnsPair::SecondAddress},
        // One socket for both families joins the IPv4 group on every interface as 0.0.0.0 does.
        {{"-m", "-b", "::"}, {TNetnsPair::ServerAddress, TNetnsPair::SecondAddress}, net.ServerLink},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Args.back());
        std::unique_ptr<TNilServer> server;
        {
            const TInNetns in(net.Server);
            ASSERT_TRUE(in.Entered);
            server = std::make_unique<TNilServer>(c.Args);
        }
        ASSERT_FALSE(server->Port.empty()) << server->Process->Output();
        EXPECT_NE(server->Process->Output().find("Server: answering multicast group 230.10.10.10 port " +
                                                 server->Port + " on " + c.Joined + "\n"),
                  std::string::npos)
            << server->Process->Output();
        const TInNetns in(net.Client);
        ASSERT_TRUE(in.Entered);
        const auto answer = Ask("230.10.10.10", server->Port);
        ASSERT_TRUE(answer) << server->Process->Output();
        EXPECT_EQ(answer->Data, "?\rQM309203\r");
        EXPECT_EQ(c.From.count(answer->From), 1u) << "answered from " << answer->From;
        // The group did not make the server forget its unicast clients.
        const auto direct = Ask(*c.From.rbegin(), server->Port);
        ASSERT_TRUE(direct);
        EXPECT_EQ(direct->From, *c.From.rbegin());
    }
}

// "UDP:MULTICAST" finds a server started with -m, and carries a block through it; without -m the group
// stays silent.
TEST(ServerMulticast, MulticastLinksFindOnlyAServerThatJoined) {
    TNetnsPair net;
    VEX_NEED_NETNS(net);
    for (const bool joined : {true, false}) {
        SCOPED_TRACE(joined ? "with -m" : "without -m");
        std::unique_ptr<TNilServer> server;
        {
            const TInNetns in(net.Server);
            ASSERT_TRUE(in.Entered);
            server = std::make_unique<TNilServer>(joined ? std::vector<std::string>{"-m"}
                                                         : std::vector<std::string>{});
        }
        ASSERT_FALSE(server->Port.empty()) << server->Process->Output();
        const TInNetns in(net.Client);
        ASSERT_TRUE(in.Entered);
        const std::string spec = "UDP:MULTICAST:" + server->PortField();
        const TToolResult asked = RunTool("vexmon-query", {"-w", "1000", spec, "?"});
        if (!joined) {
            EXPECT_EQ(asked.Status, 1) << asked.Out << asked.Err;
            EXPECT_TRUE(asked.Out.empty()) << asked.Out;
            EXPECT_FALSE(Ask("230.10.10.10", server->Port, "0.0.0.0", 500));
            continue;
        }
        EXPECT_EQ(asked.Status, 0) << asked.Err;
        EXPECT_EQ(asked.Out, Identified);
        const TToolResult block = RunTool("vexmon-query", {"-r", spec, "A"});
        EXPECT_EQ(block.Status, 0) << block.Err;
        EXPECT_EQ(block.Out.size(), Block.size());
        EXPECT_TRUE(block.Out == Block) << "the block came back changed";
    }
}

// With -m -b the group has a socket of its own: requests to the group that waited longer than the bound
// (here: while the server was stopped) are dropped as stale there too, said in one report, and a fresh
// one is answered.
TEST(ServerMulticast, StaleGroupRequestsAreDropped) {
    TNetnsPair net;
    VEX_NEED_NETNS(net);
    std::unique_ptr<TNilServer> server;
    {
        const TInNetns in(net.Server);
        ASSERT_TRUE(in.Entered);
        server = std::make_unique<TNilServer>(std::vector<std::string>{"-m", "-b", TNetnsPair::SecondAddress});
    }
    ASSERT_FALSE(server->Port.empty()) << server->Process->Output();
    const TInNetns in(net.Client);
    ASSERT_TRUE(in.Entered);
    ASSERT_TRUE(Ask("230.10.10.10", server->Port)) << server->Process->Output();
    TVexUdpSocket old;
    ASSERT_EQ(old.Bind("0.0.0.0", ""), NoError);
    ASSERT_EQ(old.SetDestination("230.10.10.10", server->Port), NoError);
    ASSERT_EQ(::kill(server->Process->Pid, SIGSTOP), 0);
    ASSERT_TRUE(WaitStopped(server->Process->Pid));
    constexpr int Waiting = 5;
    for (int i = 0; i < Waiting; ++i)
        ASSERT_EQ(old.SendString(std::string("\x02?", 2)), NoError);
    std::this_thread::sleep_for(Ms(1300));
    ASSERT_EQ(::kill(server->Process->Pid, SIGCONT), 0);
    const auto fresh = Ask("230.10.10.10", server->Port);
    ASSERT_TRUE(fresh) << server->Process->Output();
    EXPECT_EQ(fresh->Data, "?\rQM309203\r");
    EXPECT_FALSE(old.RecvPacket(300).Ok()) << "a stale group request was answered";
    EXPECT_TRUE(server->Process->WaitForOutput("Server: dropped " + std::to_string(Waiting) +
                                               " requests that waited longer than 1000 ms for the device\n"))
        << server->Process->Output();
}

} // namespace
