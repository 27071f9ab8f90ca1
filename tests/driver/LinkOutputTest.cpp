#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "driver/VexError.h"
#include "driver/VexLinkOutput.h"
#include "driver/VexSock.h"
#include "tests/VexTestWait.h"

namespace {

using namespace std::chrono_literals;

// A transport that holds received bytes until the link takes them, and remembers whether it was told to
// leave its input to the caller.
class TEarlySock : public IVexSock {
public:
    bool Open() override { return true; }
    void Write(const TVexBytes&) override {}
    int32_t Available() override { return static_cast<int32_t>(Held.size()); }
    void Read(TVexBytes& s, int32_t count, int32_t) override {
        if (FailReads) throw EVexLink(leBroken);
        s = Held.substr(0, static_cast<size_t>(count));
        Held.erase(0, static_cast<size_t>(count));
    }
    void Purge() override {}
    void Close() override {}
    bool WaitAvailable(uint32_t) override { return !Held.empty(); }
    void ServeInput(bool on) override { Served.push_back(on); }

    TVexBytes Held;
    bool FailReads = false;
    std::vector<bool> Served;
};

// Everything that reached the sink or the observer, in order, each tagged with who saw it.
struct TLog : IVexLinkSink, IVexLinkObserver {
    void Output(const char* data, size_t size) override { Add("sink:", data, size); }
    void DeviceRead(const char* data, size_t size) override { Add("seen:", data, size); }
    void DeviceWrite(const char* data, size_t size) override { Add("wrote:", data, size); }
    void Add(const std::string& who, const char* data, size_t size) {
        std::lock_guard guard(Lock);
        Lines.push_back(who + std::string(data, size));
    }
    std::vector<std::string> Taken() {
        std::lock_guard guard(Lock);
        return Lines;
    }
    std::mutex Lock;
    std::vector<std::string> Lines;
};

// Without a sink the bytes go back to the transport's queue; with one, to the sink, shown to the
// observer first; the early bytes a transport held go before any later delivery.
TEST(LinkOutput, DeliveryFollowsTheSinkAndEarlyBytesComeFirst) {
    TVexLinkOutput output;
    TEarlySock sock;
    TLog log;
    std::vector<std::string> queued;
    const auto queue = [&queued](const char* data, size_t size) { queued.emplace_back(data, size); };

    EXPECT_FALSE(output.Sinking());
    output.Deliver("a", 1, queue);
    EXPECT_EQ(queued, std::vector<std::string>{"a"});

    sock.Held = "early";
    output.SetObserver(&log);
    output.SetSink(&log, &sock);
    EXPECT_TRUE(output.Sinking());
    EXPECT_EQ(sock.Held, "");
    output.Deliver("b", 1, queue);
    EXPECT_EQ(log.Taken(), (std::vector<std::string>{"seen:early", "sink:early", "seen:b", "sink:b"}));

    output.SetObserver(nullptr);
    output.Deliver("c", 1, queue);
    output.SetSink(nullptr, &sock);
    output.Deliver("d", 1, queue);
    EXPECT_FALSE(output.Sinking());
    EXPECT_EQ(log.Taken().back(), "sink:c");
    EXPECT_EQ(queued, (std::vector<std::string>{"a", "d"}));
    // The transport reads itself again once the sink is gone.
    EXPECT_EQ(sock.Served, (std::vector<bool>{true, false}));
}

TEST(LinkOutput, EarlyBytesThatFailToReadAreDropped) {
    TVexLinkOutput output;
    TEarlySock sock;
    TLog log;
    sock.Held = "lost";
    sock.FailReads = true;
    output.SetSink(&log, &sock);
    EXPECT_TRUE(log.Taken().empty());
    EXPECT_EQ(sock.Served, std::vector<bool>{true});
    // And a link without a transport has no early bytes at all.
    output.SetSink(nullptr, nullptr);
    output.SetSink(&log, nullptr);
    EXPECT_TRUE(output.Sinking());
}

// A simulator takes its output under the delivery lock: no sink, the sink itself, or with an observer a
// sink that shows each piece to it first.
TEST(LinkOutput, DeliverWithHandsTheSinkOrAnObservedOne) {
    TVexLinkOutput output;
    TLog log;
    IVexLinkSink* given = &log;
    output.DeliverWith([&](IVexLinkSink* sink) { given = sink; });
    EXPECT_EQ(given, nullptr);

    output.SetSink(&log, nullptr);
    output.DeliverWith([&](IVexLinkSink* sink) { given = sink; });
    EXPECT_EQ(given, &log);

    output.SetObserver(&log);
    output.DeliverWith([&](IVexLinkSink* sink) {
        given = sink;
        if (sink) sink->Output("xy", 2);
    });
    EXPECT_NE(given, &log);
    EXPECT_EQ(log.Taken(), (std::vector<std::string>{"seen:xy", "sink:xy"}));
}

// Removing the sink returns only once a delivery to it has ended: the server may then free it.
TEST(LinkOutput, SetSinkWaitsForADeliveryInProgress) {
    TVexLinkOutput output;
    struct TSlowSink : IVexLinkSink {
        void Output(const char*, size_t) override {
            Inside = true;
            VexWaitUntil([this] { return Release.load(); });
            Done = true;
        }
        std::atomic<bool> Inside{false}, Release{false}, Done{false};
    } sink;
    output.SetSink(&sink, nullptr);
    auto delivering =
        std::async(std::launch::async, [&] { output.Deliver("z", 1, [](const char*, size_t) {}); });
    ASSERT_TRUE(VexWaitUntil([&] { return sink.Inside.load(); }));
    auto removing = std::async(std::launch::async, [&] { output.SetSink(nullptr, nullptr); });
    EXPECT_EQ(removing.wait_for(50ms), std::future_status::timeout) << "returned during a delivery";
    sink.Release = true;
    ASSERT_EQ(removing.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(sink.Done);
    delivering.get();
}

} // namespace
