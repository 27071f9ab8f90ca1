// Finding an instrument through the multicast group: a filtered link asks each server that answered until
// one has the model, a link found once stays with that instrument wherever it answers next, and a -m
// server follows its interfaces as they come, go and are made again. Everything runs in network
// namespaces the test makes, and is skipped where it cannot make them.
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "tests/VexNoError.h"
#include "tests/VexToolRun.h"
#include "tests/server/NetnsPair.h"
#include "tests/server/ServerHarness.h"

namespace {
using namespace vextest;

// Inside the test's own namespaces the default port is free, and every server of the group uses it.
constexpr const char* GroupPort = "16385";

// A verbose server on NIL: (with these fields) in the namespace place, on the group's port.
class TPlacedServer {
public:
    TPlacedServer(const std::string& place, const std::string& nil, std::vector<std::string> args,
                  const std::vector<std::string>& env = {}, const std::string& port = GroupPort) {
        Config.WriteProbe(nil + "\n");
        // An empty port: one of the system's choice.
        args.insert(args.end(), {"-v", "-p"});
        if (!port.empty()) args.push_back(port);
        const TInNetns in(place);
        if (in.Entered) Process = std::make_unique<TServerProcess>(args, Config, std::nullopt, env);
    }
    ~TPlacedServer() { Stop(); }
    bool Listening() { return Process && Process->WaitForOutput("listening for connections"); }
    // An orderly stop, also for the sanitizers, which fail the exit when they found something.
    void Stop() {
        if (!Process) return;
        Process->Signal(SIGTERM);
        EXPECT_EQ(Process->WaitExit(5000), 0) << Process->ErrorOutput();
        Process.reset();
    }
    // Gone at once, its socket with it: the next request to it is refused.
    void Kill() {
        if (!Process) return;
        ::kill(Process->Pid, SIGKILL);
        Process->WaitExit(5000);
        Process.reset();
    }

    TTempConfig Config;
    std::unique_ptr<TServerProcess> Process;
};

// Whether a datagram waits in the receive queue of the socket that process pid has bound to port (any
// address), from the system's socket table as the process sees it.
bool DatagramWaits(pid_t pid, uint16_t port) {
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/udp");
    std::string line;
    std::getline(table, line); // the heading
    char local[16];
    std::snprintf(local, sizeof local, "00000000:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues;
        if (!(fields >> slot >> address >> remote >> state >> queues)) continue;
        // tx_queue:rx_queue, in hexadecimal.
        if (address == local && queues.size() == 17 && queues.substr(9) != "00000000") return true;
    }
    return false;
}

// One request from a socket of its own in the calling thread's namespace: whether "?" was answered.
bool GroupAnswers(int timeoutMs = 300) {
    TVexUdpSocket socket;
    if (socket.Bind("0.0.0.0", "") || socket.SetDestination("230.10.10.10", GroupPort)) return false;
    socket.SendString(std::string("\x01?", 2));
    return socket.RecvPacket(timeoutMs).Value().find("QM309203") != std::string::npos;
}

// Asks the group until it answers, at most timeoutMs; how long that took, or nothing.
std::optional<Ms> UntilTheGroupAnswers(int timeoutMs) {
    const auto start = Clock::now();
    while (Clock::now() - start < Ms(timeoutMs))
        if (GroupAnswers(100)) return std::chrono::duration_cast<Ms>(Clock::now() - start);
    return std::nullopt;
}

// Three servers answer the group; only the third has a model the filter takes, and it answers last (it
// is held stopped until the link's reset waits in its socket, and the others have answered). The link
// asks each in turn and opens on the third; a filter none of them matches fails and says how many it
// asked.
TEST(MulticastDiscovery, AFilteredLinkAsksEveryServerThatAnswered) {
    TNetnsStar star(3);
    VEX_NEED_NETNS(star);
    const std::array<std::string, 3> models = {"NIL:QM309203", "NIL:QM118400", "NIL:QM563200"};
    std::array<std::unique_ptr<TPlacedServer>, 3> servers;
    for (size_t i = 0; i < servers.size(); ++i) {
        servers[i] =
            std::make_unique<TPlacedServer>(star.Places[i], models[i], std::vector<std::string>{"-m"});
        ASSERT_TRUE(servers[i]->Listening()) << servers[i]->Process->Output();
    }
    struct TCase {
        std::string Filter;
        int Status;
        std::string Out, Err;
    };
    const TCase cases[] = {
        {"QM56", 0, "?\nQM563200\n", ""},
        {"QM99", 1, "", "none of the 3 servers that answered has it"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Filter);
        const pid_t last = servers[2]->Process->Pid;
        ASSERT_EQ(::kill(last, SIGSTOP), 0);
        ASSERT_TRUE(WaitStopped(last));
        const std::string hub = star.Hub;
        auto asked = std::async(std::launch::async, [hub, spec = "UDP:MULTICAST:4001:0000:" + c.Filter] {
            const TInNetns in(hub);
            return in.Entered ? RunTool("vexmon-query", {"-w", "500", spec, "?"}) : TToolResult{};
        });
        const bool reached = VexWaitUntil([&] { return DatagramWaits(last, 16385); }, Ms(5000));
        // The other two answer within milliseconds; the third then well inside the link's reset.
        std::this_thread::sleep_for(Ms(50));
        ASSERT_EQ(::kill(last, SIGCONT), 0);
        ASSERT_TRUE(reached) << "the link's reset never reached the third server";
        const TToolResult result = asked.get();
        EXPECT_EQ(result.Status, c.Status) << result.Err;
        EXPECT_EQ(result.Out, c.Out);
        EXPECT_NE(result.Err.find(c.Err), std::string::npos) << result.Err;
    }
}

// A front server finds its instrument through the group. When that server is killed another instrument
// of the same model answers the group: the front does not take it, and serves nobody meanwhile. When the
// instrument it found answers again, from another place, the front takes it and says where, as it did
// the first time.
TEST(MulticastDiscovery, ALinkFoundByMulticastStaysWithItsInstrument) {
    TNetnsStar star(3);
    VEX_NEED_NETNS(star);
    const std::string mine = "NIL:QM309203:FIRSTONE", other = "NIL:QM309203:SECONDIN";
    auto back = std::make_unique<TPlacedServer>(star.Places[0], mine, std::vector<std::string>{"-m"});
    ASSERT_TRUE(back->Listening()) << back->Process->Output();
    TPlacedServer front(star.Hub, "UDP:MULTICAST", {}, {"VEXMON_TEST_BACKOFF_MS=100,300"}, "");
    ASSERT_TRUE(front.Listening()) << front.Process->Output();
    const std::string port = front.Process->BoundPort();
    const std::string found =
        "Server: device UDP:MULTICAST (QM309203, identity FIRSTONE, vendor ZEPHALON) answers at ";
    EXPECT_TRUE(front.Process->WaitForOutput(found + star.Addresses[0] + " port 16385\n"))
        << front.Process->Output();

    TPlacedServer stranger(star.Places[1], other, {"-m"});
    ASSERT_TRUE(stranger.Listening()) << stranger.Process->Output();
    back->Kill();
    const TInNetns in(star.Hub);
    ASSERT_TRUE(in.Entered);
    TClient client(port);
    // The next request is refused by the killed server's place: the link breaks.
    const bool broken = VexWaitUntil(
        [&] {
            client.Send(std::string("\x01?", 2));
            client.DrainQuiet(50, 500);
            return front.Process->Output().find("Server: device link broken") != std::string::npos;
        },
        Ms(10000));
    ASSERT_TRUE(broken) << front.Process->Output();
    // Several rounds of the search find only the stranger.
    for (int i = 0; i < 6; ++i) {
        client.Send(std::string("\x02?", 2));
        EXPECT_TRUE(Joined(client.DrainQuiet(250, 1000)).empty()) << "the front served another instrument";
    }
    EXPECT_EQ(front.Process->Output().find(star.Addresses[1]), std::string::npos) << front.Process->Output();

    back = std::make_unique<TPlacedServer>(star.Places[2], mine, std::vector<std::string>{"-m"});
    ASSERT_TRUE(back->Listening()) << back->Process->Output();
    EXPECT_TRUE(front.Process->WaitForOutput(found + star.Addresses[2] + " port 16385\n"))
        << front.Process->Output();
    EXPECT_TRUE(front.Process->WaitForOutput("Server: serving device UDP:MULTICAST (QM309203) again\n"))
        << front.Process->Output();
    EXPECT_TRUE(WaitUntilServing(client, 5000)) << front.Process->Output();
    EXPECT_EQ(front.Process->Output().find(star.Addresses[1]), std::string::npos) << front.Process->Output();
}

// A -m server answers the group once its interface is up: after it was started while the interface was
// down, after the interface went down and up, and after it was deleted and made again; with -b also on
// the interface of its address. How long each took after the change is recorded.
TEST(MulticastDiscovery, TheGroupIsAnsweredOnInterfacesThatComeUp) {
    struct TCase {
        std::vector<std::string> Args;
        std::string Name;
    };
    const TCase cases[] = {
        {{"-m"}, "all addresses"},
        {{"-m", "-b", TNetnsPair::SecondAddress}, "one address"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TNetnsPair net;
        VEX_NEED_NETNS(net);
        ASSERT_TRUE(net.SetServerLink(false));
        TPlacedServer server(net.Server, "NIL:", c.Args);
        ASSERT_TRUE(server.Listening()) << server.Process->Output();
        const TInNetns in(net.Client);
        ASSERT_TRUE(in.Entered);
        EXPECT_FALSE(GroupAnswers()) << "answered while the interface was down";
        struct TChange {
            const char* What;
            std::function<bool()> Make;
        };
        const TChange changes[] = {
            {"up after a start while down", [&] { return net.SetServerLink(true); }},
            {"down and up", [&] { return net.SetServerLink(false) && net.SetServerLink(true); }},
            {"deleted and made again", [&] { return net.RemakeLink(); }},
        };
        for (const TChange& change : changes) {
            SCOPED_TRACE(change.What);
            ASSERT_TRUE(change.Make());
            const auto took = UntilTheGroupAnswers(5000);
            ASSERT_TRUE(took) << server.Process->Output();
            ::testing::Test::RecordProperty(c.Name + ", " + change.What + " (ms)",
                                            std::to_string(took->count()));
        }
        EXPECT_NE(
            server.Process->Output().find("Server: answering multicast group 230.10.10.10 port 16385 on "),
            std::string::npos)
            << server.Process->Output();
    }
}

} // namespace
