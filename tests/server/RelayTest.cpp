// The relay on its own, with a device search of the test's own: which thread asks for a device, what
// the relay has given up before a recovery, and what stays the relay's across it.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "server/VexConMan.h"
#include "server/VexRelay.h"
#include "tests/driver/FakeSock.h"
#include "tests/server/ServerHarness.h"

using namespace VexServer;
using namespace vextest;
using fake::WaitUntil;

namespace {

// Serves a NIL: device of its own, once the test lets it (Release), on whichever thread asks.
class TTestFinder : public IVexDeviceFinder {
public:
    explicit TTestFinder(TVexRelay& relay) : FRelay(relay) {}
    ~TTestFinder() {
        for (auto& devices : FDevices)
            devices->CloseAll();
    }

    bool Search(std::stop_token stop) override {
        Searcher = std::this_thread::get_id(); // before the count, which the test reads first
        Searches.fetch_add(1);
        return ServeOne(stop);
    }
    bool Recover(std::stop_token stop) override {
        TVexLink* const served = Served.load();
        TVexLink* const broken = FRelay.Withdraw();
        WithdrewTheServedLink = broken != nullptr && broken == served;
        ActiveAfterWithdraw = FRelay.ActiveLink();
        // Nobody uses it any more: it may go now.
        if (broken) FDevices.front()->CloseAll();
        FRelay.WakeDownstream();
        Recoveries.fetch_add(1);
        return ServeOne(stop);
    }

    // A device opened here, for the relay to start on.
    TVexLink* Open() {
        auto devices = std::make_unique<TVexConMan>();
        const int32_t index = devices->Connect("NIL:");
        if (index < 0) return nullptr;
        TVexLink* const link = devices->GetLink(index);
        FDevices.insert(FDevices.begin(), std::move(devices));
        Served = link;
        return link;
    }
    void Release() {
        {
            std::lock_guard guard(FLock);
            FReleased = true;
        }
        FChanged.notify_all();
    }

    std::atomic<int> Searches{0};
    std::atomic<int> Recoveries{0};
    std::thread::id Searcher;
    bool WithdrewTheServedLink = false;
    TVexLink* ActiveAfterWithdraw = nullptr;
    std::atomic<TVexLink*> Served{nullptr};

private:
    bool ServeOne(std::stop_token stop) {
        {
            std::unique_lock guard(FLock);
            if (!FChanged.wait(guard, stop, [this] { return FReleased; })) return false;
            FReleased = false;
        }
        TVexLink* const link = Open();
        if (!link) return false;
        FRelay.Serve(*link);
        return true;
    }

    TVexRelay& FRelay;
    std::mutex FLock;
    std::condition_variable_any FChanged;
    bool FReleased = false;
    std::vector<std::unique_ptr<TVexConMan>> FDevices; // the newest first
};

struct Relay : ::testing::Test {
    Relay() {
        Settings.Port = "";
        Settings.BindAddress = "127.0.0.1";
    }
    ~Relay() override {
        // The relay's threads first: they call the finder and use its links.
        Core.StopThreads();
        Core.Close();
    }
    std::string Port() const { return std::to_string(Core.Socket->LocalPort()); }
    uint64_t Count(TVexStatistics::TCounter counter) const { return Statistics.Value(counter); }

    fake::TConsoleCapture Console;
    TVexServeSettings Settings;
    TVexStatistics Statistics;
    TVexRelay Core{Settings, Statistics};
    TTestFinder Finder{Core};
};

// Started with no device, the relay drops requests until the upstream thread has asked the search for
// one, and then serves what the search found.
TEST_F(Relay, WithoutADeviceTheUpstreamThreadAsksForOne) {
    std::string failure;
    ASSERT_TRUE(Core.Bind(failure)) << failure;
    Core.Start(nullptr, Finder);
    TClient client(Port());
    client.Send(std::string("\x01?", 2));
    EXPECT_TRUE(client.Collect(1, 300).empty());
    EXPECT_TRUE(WaitUntil([&] { return Count("dropped_no_device") >= 1; }));
    EXPECT_EQ(Core.ActiveLink(), nullptr);

    Finder.Release();
    ASSERT_TRUE(WaitUntilServing(client));
    EXPECT_EQ(Finder.Searches.load(), 1);
    EXPECT_NE(Finder.Searcher, std::this_thread::get_id());
    EXPECT_EQ(Finder.Recoveries.load(), 0);
    EXPECT_EQ(Core.ActiveLink(), Finder.Served.load());
}

// A broken link is given up before the search is asked again: no longer active, no thread inside it.
// The reply header's sequence belongs to the relay, so it runs on across the new device.
TEST_F(Relay, ABrokenLinkIsWithdrawnBeforeTheRecoveryAndTheSequenceRunsOn) {
    std::string failure;
    ASSERT_TRUE(Core.Bind(failure)) << failure;
    TVexLink* const first = Finder.Open();
    ASSERT_NE(first, nullptr);
    Core.Start(first, Finder);
    TClient client(Port());
    ASSERT_TRUE(WaitUntilServing(client));
    client.Send(std::string("\x02?", 2));
    const auto before = client.Collect(11, 2000);
    ASSERT_FALSE(before.empty());

    first->SetBroken("pulled by the test");
    ASSERT_TRUE(WaitUntil([&] { return Core.ActiveLink() == nullptr; }));
    EXPECT_TRUE(Console.Has("Server: device link broken (pulled by the test), looking for the device again"));
    Finder.Release();
    ASSERT_TRUE(WaitUntil([&] { return Finder.Recoveries.load() == 1 && Core.ActiveLink() != nullptr; }));
    EXPECT_TRUE(Finder.WithdrewTheServedLink);
    EXPECT_EQ(Finder.ActiveAfterWithdraw, nullptr);
    EXPECT_EQ(Finder.Searches.load(), 0);

    client.Send(std::string("\x03?", 2));
    const auto after = client.Collect(11, 2000);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front().Tag, 3);
    EXPECT_NE(Joined(after).find("QM309203"), std::string::npos);
    // No reply went out between the two requests but the first's: one after its last.
    EXPECT_EQ(after.front().Sequence, static_cast<uint8_t>(before.back().Sequence + 1));
}

// A search that waits is ended by the stop: the relay's threads stop whatever the search waits for.
TEST_F(Relay, StopEndsASearchThatWaits) {
    std::string failure;
    ASSERT_TRUE(Core.Bind(failure)) << failure;
    Core.Start(nullptr, Finder);
    ASSERT_TRUE(WaitUntil([&] { return Finder.Searches.load() == 1; }));
    // Returns only once the upstream thread has left the search.
    Core.StopThreads();
    EXPECT_EQ(Core.ActiveLink(), nullptr);
    EXPECT_EQ(Finder.Served.load(), nullptr);
}

} // namespace
