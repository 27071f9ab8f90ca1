// A stop request (SIGTERM, SIGINT) ends the server promptly in every state it can be held in: a device
// that stopped reading, a flood of output, a bulk transfer, a probe of silent candidates. Each case is a
// hang check with a generous bound, not a speed measurement.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <unistd.h>

#include "driver/VexSerialPort.h"
#include "tests/VexNoError.h"
#include "tests/driver/PtyPair.h"
#include "tests/server/NetnsPair.h"
#include "tests/server/ServerHarness.h"

namespace fs = std::filesystem;
using namespace vextest;

namespace {
constexpr const char* Model = "QM309203";
const std::string Listening = "press <ENTER> to terminate";
// Within 1 s on a quiet machine; the bound leaves room for a loaded one and for sanitizer builds.
constexpr int StopBoundMs = 3000;

std::string Datagram(const std::string& command, char tag = 1) {
    return std::string(1, tag) + command;
}

std::string SystemLock(const std::string& device) {
    return std::string(VexDefaultLockDir) + "/" + VexLockFileName(device);
}

struct TStopCase {
    const char* Name;
    bool Serial;
    int Signal;
    // Brings the running server into the state the stop must reach; false when that failed.
    std::function<bool(TClient& client, TPtySim& sim)> Prepare;
};

bool Flood(TClient& client) {
    client.Send(Datagram(std::string(100, 'A')));
    for (int i = 0; i < 2; ++i)
        client.Send(Datagram(std::string(60000, '?')));
    // Output is flowing: the server is busy relaying it.
    return client.Receive(5000).has_value();
}

const TStopCase StopCases[] = {
    {"device that stopped reading", true, SIGTERM,
     [](TClient& client, TPtySim& sim) {
         ::kill(sim.Pid(), SIGSTOP);
         // More than the pty can buffer: the server's write to the device stalls.
         for (int i = 0; i < 4; ++i)
             client.Send(Datagram(std::string(60000, 'x')));
         return true;
     }},
    {"flood of output on a serial link", true, SIGINT,
     [](TClient& client, TPtySim&) { return Flood(client); }},
    {"flood of output on a simulated link", false, SIGTERM,
     [](TClient& client, TPtySim&) { return Flood(client); }},
    {"bulk transfer", false, SIGINT,
     [](TClient& client, TPtySim&) {
         client.Send(Datagram(std::string(200, 'A')));
         return client.Receive(5000).has_value();
     }},
};

class ServerStop : public TSystemLockTest {};
} // namespace

TEST_F(ServerStop, EndsPromptlyInEveryBusyState) {
    for (const TStopCase& c : StopCases) {
        SCOPED_TRACE(c.Name);
        TPtySim sim(Model);
        ASSERT_TRUE(sim.Ok());
        Config.WriteProbe(c.Serial ? "USB:" + sim.DevicePath + "\n" : "NIL:\n");
        TServerProcess server({"-v", "-p"}, Config);
        const std::string port = server.BoundPort(40000);
        ASSERT_TRUE(server.WaitForOutput(Listening)) << server.Output();
        TClient client(port);
        ASSERT_TRUE(WaitUntilServing(client));
        ASSERT_TRUE(c.Prepare(client, sim));

        const auto start = Clock::now();
        server.Signal(c.Signal);
        const auto status = server.WaitExit(StopBoundMs);
        ::kill(sim.Pid(), SIGCONT);
        ASSERT_TRUE(status.has_value()) << "still running " << StopBoundMs << " ms after the signal";
        EXPECT_EQ(*status, 0);
        std::cout << "[ stopped  ] " << c.Name << " in "
                  << std::chrono::duration_cast<Ms>(Clock::now() - start).count() << " ms\n";
        if (c.Serial) {
            EXPECT_FALSE(fs::exists(SystemLock(sim.DevicePath)));
        }
    }
}

// A flood of datagrams that the admission refuses (a sender outside -a, or not the -x holder) holds
// neither the stop nor the holder's answers: the relay takes a bounded number of datagrams between two
// looks at its stop wake and the device. The flood is bounded (eight threads, 6 s at most). The holder
// asks while the flood is paced below what the server can take: at full rate the socket is full all the
// time and the system drops the holder's request with everyone else's, which no server can help. The
// stop comes at full rate, which holds a receive loop without a bound for as long as the flood lasts.
TEST(ServerStopUnderFlood, EndsPromptlyDuringARefusedFlood) {
    struct TCase {
        const char* Name;
        std::vector<std::string> Args;
        const char* Flooder;
    };
    const TCase cases[] = {
        {"outside -a", {"-a", "127.0.0.1"}, "127.0.0.2"},
        {"not the -x holder", {"-x", "60"}, "127.0.0.3"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempConfig config;
        config.WriteProbe("NIL:\n");
        std::vector<std::string> args = c.Args;
        args.insert(args.end(), {"-v", "-p"});
        TServerProcess server(args, config);
        const std::string port = server.BoundPort(40000);
        ASSERT_TRUE(server.WaitForOutput(Listening)) << server.Output();
        TClient holder(port);
        ASSERT_TRUE(WaitUntilServing(holder));

        std::atomic<bool> stop{false};
        std::atomic<bool> paced{true};
        std::atomic<uint64_t> sent{0};
        std::vector<std::thread> flooders;
        for (int t = 0; t < 8; ++t) {
            flooders.emplace_back([&] {
                TVexUdpSocket socket;
                if (socket.Bind(c.Flooder, "") || socket.SetDestination("127.0.0.1", port)) return;
                // Batches of 64 in one call (the system cuts them apart): far more datagrams than a
                // receive loop that takes one a call can keep up with.
                const std::string datagram = Datagram(std::string(60, '?'));
                std::vector<TVexUdpSocket::TDatagram> batch(
                    TVexUdpSocket::MaxBatch, TVexUdpSocket::TDatagram{datagram.data(), datagram.size(), nullptr, 0});
                const auto end = Clock::now() + Ms(6000);
                while (!stop && Clock::now() < end) {
                    if (!socket.SendBatch(batch.data(), batch.size())) sent += batch.size();
                    if (paced) std::this_thread::sleep_for(Ms(1)); // 8 x 64 000 datagrams a second
                }
            });
        }
        std::this_thread::sleep_for(Ms(300));
        // The holder is answered while the flood goes on. A server slowed by a sanitizer or a loaded
        // machine may still fill its socket, where the system drops whatever comes next, the holder's
        // request too: it asks again, as a client on a lossy network would.
        std::string answer;
        int64_t answeredUs = -1;
        for (int attempt = 0; attempt < 10 && answer.empty(); ++attempt) {
            const auto asked = Clock::now();
            holder.Send(Datagram("?"));
            answer = Joined(holder.Collect(11, 300));
            answeredUs = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - asked).count();
        }
        EXPECT_EQ(answer, "?\rQM309203\r") << "the holder was not answered during the flood";

        paced = false;
        std::this_thread::sleep_for(Ms(300)); // the socket fills at full rate
        const auto start = Clock::now();
        server.Signal(SIGTERM);
        const auto status = server.WaitExit(StopBoundMs);
        const auto stoppedMs = std::chrono::duration_cast<Ms>(Clock::now() - start).count();
        stop = true;
        for (std::thread& t : flooders)
            t.join();
        ASSERT_TRUE(status.has_value()) << "still running " << StopBoundMs << " ms after the signal";
        EXPECT_EQ(*status, 0);
        EXPECT_GT(sent.load(), 0u);
        std::cout << "[ flood    ] " << c.Name << ": " << sent.load() << " datagrams sent, holder answered in "
                  << answeredUs << " us, stopped in " << stoppedMs << " ms\n";
    }
}

// Silent remote candidates each take seconds to give up on; a stop must not wait for the probe to end.
TEST_F(ServerStop, EndsPromptlyDuringTheProbe) {
    TVexUdpSocket silent; // takes requests and never answers
    ASSERT_EQ(silent.Bind("127.0.0.1", ""), NoError);
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", silent.LocalPort()); // the port field is hexadecimal
    const std::string remote = "UDP:127.0.0.1:" + std::string(hex) + "\n";
    Config.WriteProbe(remote + remote + remote + remote);
    TServerProcess server({"-v", "-p"}, Config);
    ASSERT_TRUE(server.WaitForOutput("starting..."));
    // The probe has reached the remote: its first request is in.
    ASSERT_FALSE(silent.RecvPacket(5000).Value().empty());
    server.Signal(SIGTERM);
    const auto status = server.WaitExit(StopBoundMs);
    ASSERT_TRUE(status.has_value()) << "the probe held the stop";
    EXPECT_EQ(server.Output().find(Listening), std::string::npos);
}

// A name server that never answers: the look-up of a remote's host name must not hold the stop. The
// server runs in a network namespace of the test's own, where the name server is a socket of this test
// that takes the queries and never answers, and in a mount namespace of its own, where resolv.conf names
// that server (and lets each query wait 30 s, five times) and nsswitch.conf sends host names to it alone.
TEST_F(ServerStop, EndsPromptlyDuringANameLookup) {
    TLoopbackNetns netns;
    if (!netns.Ready) GTEST_SKIP() << "skipped: " << netns.Why;
    const fs::path resolv = Config.Root / "resolv.conf";
    const fs::path nsswitch = Config.Root / "nsswitch.conf";
    std::ofstream(resolv) << "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";
    std::ofstream(nsswitch) << "hosts: dns\n";
    Config.WriteProbe("UDP:vexmon-silent.test\n");
    TVexUdpSocket nameServer;
    std::unique_ptr<TServerProcess> server;
    {
        const TInNetns inside(netns.Name);
        ASSERT_TRUE(inside.Entered);
        ASSERT_EQ(nameServer.Bind("127.0.0.1", "53"), NoError);
        // unshare(1) makes the mount namespace and runs the shell, which runs the server: one process.
        const std::string script = "mount --bind " + resolv.string() + " /etc/resolv.conf && mount --bind " +
                                   nsswitch.string() + " /etc/nsswitch.conf && exec \"$0\" -v -p";
        server = std::make_unique<TServerProcess>(
            std::vector<std::string>{"--mount", "--propagation", "private", "/bin/sh", "-c", script,
                                     VEX_BIN_DIR "/vexmon-server"},
            Config, std::nullopt, std::vector<std::string>{}, "/usr/bin/unshare");
    }
    // The look-up is under way: its first query is in.
    const bool asked = !nameServer.RecvPacket(10000).Value().empty();
    if (!asked && !server->Running() && server->ErrorOutput().find("unshare") != std::string::npos)
        GTEST_SKIP() << "skipped: no mount namespace here: " << server->ErrorOutput();
    ASSERT_TRUE(asked) << server->Output() << server->ErrorOutput();
    const auto start = Clock::now();
    server->Signal(SIGTERM);
    const auto status = server->WaitExit(StopBoundMs);
    ASSERT_TRUE(status.has_value()) << "the name look-up held the stop";
    std::cout << "[ stopped  ] during a name look-up in "
              << std::chrono::duration_cast<Ms>(Clock::now() - start).count() << " ms\n";
    EXPECT_EQ(server->Output().find(Listening), std::string::npos);
}

// Device output is read whatever the command side is doing, so a flood leaves no cycle behind: once it
// has passed, the instrument answers again.
TEST_F(ServerStop, SerialLinkAnswersAgainAfterAFlood) {
    TPtySim sim(Model);
    ASSERT_TRUE(sim.Ok());
    Config.WriteProbe("USB:" + sim.DevicePath + "\n");
    TServerProcess server({"-v", "-p"}, Config);
    const std::string port = server.BoundPort(40000);
    ASSERT_TRUE(server.WaitForOutput(Listening)) << server.Output();
    TClient client(port);
    ASSERT_TRUE(WaitUntilServing(client));
    ASSERT_TRUE(Flood(client));
    // The client reads nothing during the flood; then it asks again until the answer comes.
    EXPECT_TRUE(WaitUntilServing(client, 20000)) << "no answer after the flood";
    server.Signal(SIGTERM);
    EXPECT_TRUE(server.WaitExit(StopBoundMs).has_value());
}

// A reader that ends (here: the device went away) leaves the link broken, and the server says so even
// without -v; the device and its lock are given up at once.
TEST_F(ServerStop, ReportsADeviceThatWentAway) {
    TPtySim sim(Model);
    ASSERT_TRUE(sim.Ok());
    Config.WriteProbe("USB:" + sim.DevicePath + "\n");
    TServerProcess server({"-p"}, Config);
    const std::string port = server.BoundPort(40000);
    TClient client(port);
    // Generous: sanitizer builds on two busy cores open slowly.
    ASSERT_TRUE(WaitUntilServing(client, 40000)) << server.Output() << server.ErrorOutput();
    const std::string lock = SystemLock(sim.DevicePath);
    ASSERT_TRUE(fs::exists(lock));
    // The search that follows must not find another test's pty under the number this one leaves free.
    Config.WriteProbe("# the device is gone\n");
    sim.Stop(SIGKILL);
    EXPECT_TRUE(server.WaitForOutput("Server: device link broken")) << server.Output();
    EXPECT_FALSE(fs::exists(lock));
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(StopBoundMs), std::optional<int>(0));
}
