// One client floods the server with large requests: what waited too long is dropped and counted, and
// another client is answered soon after.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "driver/VexSerialPort.h"
#include "server/VexStaleRequests.h"
#include "tests/VexTestWait.h"
#include "tests/driver/PtyPair.h"
#include "tests/server/ServerHarness.h"

using namespace vextest;

namespace {
constexpr int FloodRequests = 200;
const std::string FloodCommand(512, 'A'); // with its tag 513 bytes, asking for 512 blocks
const std::string Listening = "press <ENTER> to terminate";

// The datagrams the system dropped at the full receive buffer of the UDP socket on port (all addresses).
uint64_t KernelDrops(const std::string& port) {
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, ":%04X", static_cast<unsigned>(std::stoul(port)));
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, field;
        fields >> slot >> local;
        if (local.size() < 5 || local.substr(local.size() - 5) != wanted) continue;
        std::string last;
        while (fields >> field)
            last = field;
        return std::stoull(last);
    }
    return 0;
}


// The sum of the server's "dropped N requests" reports so far.
uint64_t ReportedStale(const std::string& output) {
    const std::string head = "Server: dropped ";
    uint64_t total = 0;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(head, 0) != 0) continue;
        size_t digits = 0;
        const uint64_t n = std::stoull(line.substr(head.size()), &digits);
        const std::string rest = line.substr(head.size() + digits);
        if (rest == (n == 1 ? " request" : " requests") +
                        std::string(" that waited longer than 1000 ms for the device"))
            total += n;
    }
    return total;
}

void Flood(TClient& client) {
    for (int i = 0; i < FloodRequests; ++i)
        client.Send(std::string(1, static_cast<char>(i)) + FloodCommand);
}

// A server on NIL: with -v, answering.
class StaleRequests : public ::testing::Test {
protected:
    void SetUp() override {
        Config.WriteProbe("NIL:\n");
        Server = std::make_unique<TServerProcess>(std::vector<std::string>{"-v", "-p"}, Config);
        ASSERT_TRUE(Server->WaitForOutput(Listening)) << Server->Output();
        Port = Server->BoundPort();
        OtherClient = std::make_unique<TClient>(Port);
        ASSERT_TRUE(WaitUntilServing(*OtherClient));
    }
    void TearDown() override {
        if (!Server) return;
        ::kill(Server->Pid, SIGCONT);
        Server->Signal(SIGTERM);
        EXPECT_EQ(Server->WaitExit(), std::optional<int>(0));
    }

    TTempConfig Config;
    std::string Port;
    std::unique_ptr<TServerProcess> Server;
    std::unique_ptr<TClient> OtherClient; // a client that is not the flooder
};
} // namespace

TEST(StaleRequestBound, AgeAgainstTheBound) {
    VexServer::TVexStaleRequests stale;
    stale.BoundMs = 1000;
    struct TCase {
        const char* What;
        timespec Arrived, Now;
        bool Stale;
    };
    const TCase cases[] = {
        {"just arrived", {500, 0}, {500, 1000}, false},
        {"at the bound", {500, 0}, {501, 0}, false},
        {"a millisecond over", {500, 0}, {501, 1000000}, true},
        {"long ago", {500, 0}, {900, 0}, true},
        {"arrived after now", {900, 0}, {500, 0}, false},
        {"no time of arrival", {0, 0}, {900, 0}, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        EXPECT_EQ(stale.Stale(c.Arrived, c.Now), c.Stale);
    }
    // Takes judges by the clock now: only the refused count, and a burst is taken once.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const timespec old{now.tv_sec - 5, now.tv_nsec};
    EXPECT_TRUE(stale.Takes(now));
    EXPECT_FALSE(stale.Takes(old));
    EXPECT_FALSE(stale.Takes(old));
    EXPECT_EQ(stale.Dropped(), 2u);
    EXPECT_EQ(stale.TakeBurst(), 2u);
    EXPECT_EQ(stale.TakeBurst(), 0u);
    EXPECT_FALSE(stale.Takes(old));
    EXPECT_EQ(stale.TakeBurst(), 1u);
    EXPECT_EQ(stale.Dropped(), 3u);
}

// Requests that waited over the bound (here: while the server was stopped) are dropped unanswered, all
// in one report with the exact count; a request sent a moment ago is answered at once.
TEST_F(StaleRequests, BacklogOlderThanTheBoundIsDroppedAndCounted) {
    TClient flooder(Port);
    ASSERT_EQ(::kill(Server->Pid, SIGSTOP), 0);
    ASSERT_TRUE(WaitStopped(Server->Pid));
    Flood(flooder);
    std::this_thread::sleep_for(Ms(1300));
    OtherClient->Send(std::string("\x7e?", 2));
    // What did not fit into the server's socket was never there to be dropped by the server.
    const uint64_t lost = KernelDrops(Port);
    ASSERT_EQ(::kill(Server->Pid, SIGCONT), 0);
    const auto replies = OtherClient->Collect(11, 3000);
    ASSERT_FALSE(replies.empty()) << "no answer to a fresh request";
    EXPECT_EQ(Joined(replies), "?\rQM309203\r");
    EXPECT_EQ(replies.front().Tag, 0x7e);
    EXPECT_FALSE(flooder.Receive(200).has_value()) << "a stale request was answered";
    const std::string report = "Server: dropped " + std::to_string(FloodRequests - lost) +
                               " requests that waited longer than 1000 ms for the device\n";
    EXPECT_TRUE(Server->WaitForOutput(report, 3000)) << Server->Output();
    EXPECT_EQ(ReportedStale(Server->Output()), FloodRequests - lost);
}

// 200 requests of 513 bytes from one client, as fast as it can send them: another client that asks
// every 250 ms is answered within 3 s. Every request of the other client before the one answered was
// dropped as stale (the server takes them in order), and no more were dropped than were sent.
TEST_F(StaleRequests, AnotherClientIsAnsweredSoonAfterAFlood) {
    TClient flooder(Port);
    Flood(flooder);
    const auto start = Clock::now();
    int asked = 0;
    std::optional<uint8_t> answered;
    while (!answered && Clock::now() - start < Ms(3000)) {
        OtherClient->Send(std::string(1, static_cast<char>(0x80 + asked)) + "?");
        ++asked;
        for (const TReply& r : OtherClient->Collect(11, 250))
            if (r.Data.find("QM309203") != std::string::npos) answered = r.Tag;
    }
    ASSERT_TRUE(answered.has_value()) << "no answer within 3 s";
    std::cout << "[ answered ] after " << std::chrono::duration_cast<Ms>(Clock::now() - start).count()
              << " ms, request " << (*answered - 0x80 + 1) << " of " << asked << "\n";
    const int droppedOfOther = *answered - 0x80;
    // The report of a burst comes once the receive is past it.
    if (droppedOfOther > 0) {
        EXPECT_TRUE(Server->WaitUntil(
            [&](const std::string& out) {
                return ReportedStale(out) >= static_cast<uint64_t>(droppedOfOther);
            },
            3000))
            << Server->Output();
    }
    EXPECT_LE(ReportedStale(Server->Output()), static_cast<uint64_t>(FloodRequests + asked - 1));
}

// The same flood towards the simulator on a pty: what the server wrote to the device before the
// requests behind it went stale is the instrument's to work off (blocks of 64 KiB each, megabytes in
// all), and then the other client is answered; the rest of the flood was dropped in the server.
TEST(StaleRequestsOnAPty, AnotherClientIsAnsweredOnceTheDeviceWorkedOffItsInput) {
    if (::geteuid() != 0 && ::access(VexDefaultLockDir, W_OK) != 0)
        GTEST_SKIP() << "the system lock directory is not writable here";
    TPtySim sim("QM309203");
    ASSERT_TRUE(sim.Ok());
    TTempConfig config;
    config.WriteProbe("USB:" + sim.DevicePath + "\n");
    TServerProcess server({"-v", "-p"}, config);
    ASSERT_TRUE(server.WaitForOutput(Listening)) << server.Output();
    const std::string port = server.BoundPort();
    TClient other(port);
    ASSERT_TRUE(WaitUntilServing(other));
    TClient flooder(port);
    Flood(flooder);
    const auto start = Clock::now();
    bool answered = false;
    int asked = 0;
    // Generous: the bench reports the time this takes (about 10 s here).
    while (!answered && Clock::now() - start < Ms(90000)) {
        other.Send(std::string(1, static_cast<char>(0x80 + asked++ % 64)) + "?");
        answered = Joined(other.Collect(11, 500)).find("QM309203") != std::string::npos;
    }
    EXPECT_TRUE(answered) << server.Output();
    std::cout << "[ answered ] after " << std::chrono::duration_cast<Ms>(Clock::now() - start).count()
              << " ms\n";
    EXPECT_TRUE(server.WaitUntil([](const std::string& out) { return ReportedStale(out) > 0; }, 3000))
        << server.Output();
    EXPECT_LE(ReportedStale(server.Output()), static_cast<uint64_t>(FloodRequests + asked));
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(), std::optional<int>(0));
}
