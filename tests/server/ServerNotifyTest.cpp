// The server under a Type=notify unit, played by the test: its own notification socket in
// NOTIFY_SOCKET, and WATCHDOG_USEC where a watchdog is asked for.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "tests/VexNoError.h"
#include "tests/server/NotifyListener.h"
#include "tests/server/ServerHarness.h"

namespace {
using namespace vextest;

// Turns decimal port text into the four upper-case hex digits that a UDP probe line takes, so
// "2000" gives "07D0". Ports up to 65535 fit in four digits. std::stoul throws on empty text, so
// check the port before calling.
std::string Hex4(const std::string& port) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(std::stoul(port)));
    return text;
}

// ThreadSanitizer's runtime has a thread of its own in the server that wakes about ten times a second.
#if defined(__SANITIZE_THREAD__)
constexpr bool RuntimeWakesUp = true;
#else
constexpr bool RuntimeWakesUp = false;
#endif

// A test writes its probe file first and calls Start after it, because the probe names the device
// the server opens.
class ServerNotify : public ::testing::Test {
protected:
    // The listener's variable is added to the caller's environment. The bare -p stays last, with
    // no port number after it, so tests learn the port from BoundPort.
    void Start(std::vector<std::string> options, std::vector<std::string> environment = {}) {
        environment.push_back(Listener.Variable());
        options.insert(options.end(), {"-v", "-p"});
        Server = std::make_unique<TServerProcess>(options, Config, std::nullopt, environment);
    }
    // Also runs after a failed ASSERT. A test that has already waited for the exit is left alone
    // here.
    void TearDown() override {
        if (Server && Server->Running()) {
            Server->Signal(SIGTERM);
            EXPECT_EQ(Server->WaitExit(), std::optional<int>(0));
        }
    }

    // The order of these members matters: Listener's path is built from Config.Root, and the
    // reverse order of destruction ends Server first.
    TTempConfig Config;
    TNotifyListener Listener{(Config.Root / "notify").string()};
    std::unique_ptr<TServerProcess> Server;
};

TEST_F(ServerNotify, ReadyOnlyOnceBoundAndOpenThenEveryStatusAndStopping) {
    Config.WriteProbe("NIL:\n");
    Start({});
    ASSERT_TRUE(Listener.WaitFor("READY=1", 10000)) << Server->Output();
    // At READY=1 the port is taken and the device answers.
    const std::string port = Server->BoundPort(1000);
    ASSERT_FALSE(port.empty()) << Server->Output();
    TVexUdpSocket taken;
    EXPECT_NE(taken.Bind("0.0.0.0", port), NoError) << "the port was not bound at READY=1";
    TClient client(port);
    // The first byte is the request's tag and "?" the command. The answer is 11 bytes: the echo
    // "?\r" and then "QM309203\r".
    client.Send("\x01?");
    EXPECT_EQ(Joined(client.Collect(11)), "?\rQM309203\r");
    // The status naming the client must arrive before SIGTERM, or the list below could lack its
    // third entry.
    ASSERT_TRUE(Listener.WaitFor("to 127.0.0.1", 3000));
    EXPECT_TRUE(Server->WaitForOutput("listening for connections", 1000));

    Server->Signal(SIGTERM);
    EXPECT_EQ(Server->WaitExit(), std::optional<int>(0));
    // Reads what is still queued until a 200 ms wait brings nothing, so the counts below cover the
    // whole run.
    while (Listener.Receive(200)) {
    }
    const std::vector<std::string> expected = {
        "looking for the device",
        "serving QM309203 on NIL:QM309203:SIMULATE:ZEPHALON",
        "serving QM309203 on NIL:QM309203:SIMULATE:ZEPHALON to 127.0.0.1",
        "stopping",
    };
    EXPECT_EQ(Listener.Statuses(), expected);
    EXPECT_EQ(Listener.Count("READY=1"), 1u);
    EXPECT_EQ(Listener.Count("STOPPING=1"), 1u);
    EXPECT_EQ(Listener.Count("WATCHDOG=1"), 0u) << "no watchdog was asked for";
    // READY=1 comes with the first "serving", STOPPING=1 after the last.
    ASSERT_GE(Listener.Messages.size(), 2u);
    // rfind from position 0 tests for a prefix: both fields must come in this one message, right
    // after the first status.
    EXPECT_EQ(Listener.Messages[1].rfind("READY=1\nSTATUS=serving", 0), 0u) << Listener.Messages[1];
    EXPECT_NE(Listener.Messages.back().find("STOPPING=1"), std::string::npos) << Listener.Messages.back();
}

TEST_F(ServerNotify, NoReadyWhenNoDeviceOpens) {
    Config.WriteProbe("USB:" + (Config.Root / "no-such-device").string() + "\n");
    Start({});
    EXPECT_EQ(Server->WaitExit(), std::optional<int>(1));
    while (Listener.Receive(200)) {
    }
    EXPECT_EQ(Listener.Count("READY=1"), 0u);
    EXPECT_EQ(Listener.Statuses().front(), "looking for the device");
}

TEST_F(ServerNotify, StatusFollowsTheDeviceAwayAndBack) {
    TBackServer back;
    // Kept because the second server must come back on the same port, the one the probe file
    // names.
    const std::string backPort = back.Port;
    ASSERT_FALSE(backPort.empty()) << back.Server->Output();
    ASSERT_TRUE(back.Serving());
    Config.WriteProbe("UDP:127.0.0.1:" + Hex4(backPort) + "\n");
    Start({});
    ASSERT_TRUE(Listener.WaitFor("READY=1", 10000)) << Server->Output();
    const std::string port = Server->BoundPort(1000);
    TClient client(port);
    back.Kill(); // killed: the next request breaks the link
    // A killed UDP peer is noticed only through traffic, so requests repeat, up to 50 times with
    // at most 100 ms of waiting each.
    for (int i = 0; i < 50 && Server->Output().find("device link broken") == std::string::npos; ++i) {
        client.Send("\x06?");
        Server->WaitForOutput("device link broken", 100);
    }
    EXPECT_TRUE(Listener.WaitFor("STATUS=looking for the device", 3000)) << Server->Output();
    back.Start(backPort);
    EXPECT_TRUE(Listener.WaitFor("STATUS=serving QM309203 on UDP:127.0.0.1:" + Hex4(backPort), 25000))
        << Server->Output();
    EXPECT_EQ(Listener.Count("READY=1"), 1u) << "ready once, for the whole run";
}

// A watchdog costs wake-ups, so there are none without it: the idle server sleeps on its descriptors.
TEST_F(ServerNotify, WatchdogOnlyWhenTheUnitAsksForOne) {
    Config.WriteProbe("NIL:\n");
    for (const bool watchdog : {false, true}) {
        SCOPED_TRACE(watchdog ? "WATCHDOG_USEC=200000" : "no watchdog");
        Start({}, watchdog ? std::vector<std::string>{"WATCHDOG_USEC=200000"} : std::vector<std::string>{});
        ASSERT_TRUE(Listener.WaitFor("READY=1", 10000)) << Server->Output();
        ASSERT_TRUE(Server->WaitForOutput("listening for connections", 2000));
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // start-up settles
        // Empties the queue without waiting, so start-up messages fall before the baseline counts.
        while (Listener.Receive(0)) {
        }
        const size_t pingsBefore = Listener.Count("WATCHDOG=1");
        const long before = ContextSwitches(Server->Pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const long after = ContextSwitches(Server->Pid);
        while (Listener.Receive(0)) {
        }
        const size_t pings = Listener.Count("WATCHDOG=1") - pingsBefore;
        if (watchdog) {
            // In 1500 ms about 15 are due; asking for 5 leaves room for a slow machine.
            EXPECT_GE(pings, 5u) << "one keep-alive each 100 ms expected";
            EXPECT_GE(after - before, 5);
        } else {
            EXPECT_EQ(pings, 0u);
            // Ten wake-ups a second would add about 15 switches here, far over the limit of 1.
            if (!RuntimeWakesUp) {
                EXPECT_LE(after - before, 1) << "wake-ups while idle";
            }
        }
        Server->Signal(SIGTERM);
        EXPECT_EQ(Server->WaitExit(), std::optional<int>(0));
        // Both passes share one listener, so the first run's READY=1 must not be left for the
        // second.
        Listener.Messages.clear();
    }
}
} // namespace
