// What systemd hears from the server, on a notification socket of the test's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "server/VexNotify.h"
#include "tests/server/NotifyListener.h"
#include "tests/server/ServerHarness.h"

using namespace VexServer;
using vextest::TNotifyListener;
using vextest::TTempConfig;

namespace {
// Sets (or, with nullptr, removes) an environment variable for the test's lifetime.
class TScopedVariable {
public:
    TScopedVariable(const char* name, const char* value) : FName(name) {
        // The value is copied into a string before the change, because setenv and unsetenv may
        // invalidate the pointer that getenv returned.
        if (const char* old = std::getenv(name)) FOld = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~TScopedVariable() {
        // An empty optional means the variable was not set before, so it is removed again; one
        // that was set to an empty text gets that back.
        if (FOld)
            ::setenv(FName, FOld->c_str(), 1);
        else
            ::unsetenv(FName);
    }

private:
    // Only the pointer is kept, so the name must outlive the object, as a string literal does.
    const char* FName;
    std::optional<std::string> FOld;
};

// The order of the members matters: Listener binds its socket under Config's folder, and Socket
// publishes Listener's path. Destruction runs the other way, so the environment is restored before
// the socket closes and the folder's owner goes last.
class Notify : public ::testing::Test {
protected:
    TTempConfig Config;
    TNotifyListener Listener{(Config.Root / "notify").string()};
    TScopedVariable Socket{"NOTIFY_SOCKET", Listener.Path.c_str()};
    // In systemd's protocol WATCHDOG_PID names the process the watchdog is meant for; an inherited
    // value must not decide the watchdog test.
    TScopedVariable NoPid{"WATCHDOG_PID", nullptr};
    TVexStatistics Statistics;
};
} // namespace

TEST_F(Notify, StatusFollowsEveryChangeAndServingWaitsForReady) {
    const TScopedVariable noWatchdog("WATCHDOG_USEC", nullptr);
    // Held by pointer so that the test can destroy it midway and still read what it sent last.
    auto notify = std::make_unique<TVexNotify>(Statistics);
    ASSERT_TRUE(notify->Active());
    Statistics.AddObserver(*notify);
    EXPECT_EQ(Listener.Receive(2000), std::optional<std::string>("STATUS=looking for the device\n"));

    // The device opens before the port is announced ready: systemd hears of it with READY=1 only.
    Statistics.SetDevice("NIL:QM309203:SIMULATE:ZEPHALON", "QM309203");
    Statistics.SetLink(EVexLinkState::Serving);
    EXPECT_EQ(Listener.Receive(300), std::nullopt);
    notify->Ready();
    EXPECT_EQ(
        Listener.Receive(2000),
        std::optional<std::string>("READY=1\nSTATUS=serving QM309203 on NIL:QM309203:SIMULATE:ZEPHALON\n"));

    Statistics.SetClient(TVexEndpoint::V4(0xC0000205, 40000));
    EXPECT_EQ(Listener.Receive(2000),
              std::optional<std::string>(
                  "STATUS=serving QM309203 on NIL:QM309203:SIMULATE:ZEPHALON to 192.0.2.5\n"));
    // Another port of the same client changes nothing systemd shows.
    Statistics.SetClient(TVexEndpoint::V4(0xC0000205, 40001));
    EXPECT_EQ(Listener.Receive(300), std::nullopt);

    Statistics.SetDevice({}, {});
    Statistics.SetLink(EVexLinkState::Looking);
    // WaitFor passes over other messages and looks only at newly received ones, so the same status
    // from the start of the test cannot satisfy it.
    EXPECT_TRUE(Listener.WaitFor("STATUS=looking for the device\n", 2000));

    Statistics.SetLink(EVexLinkState::Stopping);
    notify->Stopping();
    // Unregistered while the object still exists; after the reset there would be nothing left to
    // pass.
    Statistics.RemoveObserver(*notify);
    notify.reset(); // what is pending still leaves
    std::string rest;
    // The texts are joined because the two lines looked for may come in one datagram or in
    // several; 300 ms of silence ends the loop.
    while (const auto message = Listener.Receive(300))
        rest += *message;
    EXPECT_NE(rest.find("STOPPING=1\n"), std::string::npos) << ::testing::PrintToString(Listener.Messages);
    EXPECT_NE(rest.find("STATUS=stopping\n"), std::string::npos) << rest;
    // Count compares whole lines in all messages since the start, including those just drained.
    EXPECT_EQ(Listener.Count("WATCHDOG=1"), 0u) << "no watchdog was asked for";
    EXPECT_EQ(Listener.Count("READY=1"), 1u);
}

// The keep-alive comes at half the watchdog time after READY=1, and only while both relay threads run.
TEST_F(Notify, WatchdogIsAnsweredOnlyWhileBothRelayThreadsLive) {
    // In microseconds: 100 ms, which makes a keep-alive due every 50 ms.
    const TScopedVariable watchdog("WATCHDOG_USEC", "100000");
    TVexNotify notify(Statistics);
    EXPECT_EQ(notify.Watchdog(), std::chrono::microseconds(100000));
    EXPECT_TRUE(Listener.WaitFor("STATUS=", 2000));
    // Held by pointer so that this one can end while the other lives on.
    auto upstream = std::make_unique<TVexStatistics::TAlive>(Statistics);
    const TVexStatistics::TAlive downstream(Statistics);
    EXPECT_FALSE(Listener.WaitFor("WATCHDOG=1", 300)) << "before READY=1 systemd does not watch";
    notify.Ready();
    ASSERT_TRUE(Listener.WaitFor("WATCHDOG=1", 2000));
    // The first wait consumed its message, so this one needs another keep-alive.
    ASSERT_TRUE(Listener.WaitFor("WATCHDOG=1", 2000)) << "it goes on";

    upstream.reset(); // one relay thread has ended
    // 100 ms without a message, two keep-alive intervals, ends the drain.
    while (Listener.Receive(100)) {
    } // a keep-alive already on its way
    EXPECT_FALSE(Listener.WaitFor("WATCHDOG=1", 500)) << "five watchdog periods of a dead relay";
}

TEST_F(Notify, WithoutNotifySocketThereIsNothingToTell) {
    // The cast gives both elements one type; from a bare nullptr and a literal the list's type
    // could not be deduced.
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        // Overrides the fixture's value for one pass and puts the listener's path back afterwards.
        // It must precede the notifier, which is built under this setting.
        const TScopedVariable unset("NOTIFY_SOCKET", value);
        TVexNotify notify(Statistics);
        EXPECT_FALSE(notify.Active());
        // Harmless without a thread behind them.
        Statistics.AddObserver(notify);
        Statistics.SetLink(EVexLinkState::Serving);
        notify.Ready();
        notify.Stopping();
        Statistics.RemoveObserver(notify);
    }
}

// Needs no fixture: the text is computed from the statistics alone, without socket or environment.
TEST(NotifyStatus, TextsForEachState) {
    TVexStatistics statistics;
    EXPECT_EQ(TVexNotify::StatusText(statistics), "looking for the device");
    statistics.SetDevice("USB:/dev/ttyUSB0", "QM309203");
    statistics.SetLink(EVexLinkState::Serving);
    EXPECT_EQ(TVexNotify::StatusText(statistics), "serving QM309203 on USB:/dev/ttyUSB0");
    statistics.SetClient(TVexEndpoint::V4(0xC0000205, 5000));
    EXPECT_EQ(TVexNotify::StatusText(statistics), "serving QM309203 on USB:/dev/ttyUSB0 to 192.0.2.5");
    // Device and client are still set here, yet the text names neither: the link state decides
    // first.
    statistics.SetLink(EVexLinkState::Looking);
    EXPECT_EQ(TVexNotify::StatusText(statistics), "looking for the device");
    statistics.SetLink(EVexLinkState::Stopping);
    EXPECT_EQ(TVexNotify::StatusText(statistics), "stopping");
}
