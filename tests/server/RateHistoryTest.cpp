// The per-second history of the status page: what the records of the first event of each second give
// back, across gaps, the edge of the window and writers on two threads.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "server/VexRateHistory.h"
#include "server/VexStatistics.h"

using namespace VexServer;

namespace {
using TValues = TVexRateHistory::TValues;

// Plays events at given seconds against running totals, as the statistics do: note first, then count.
struct TPlayer {
    TVexRateHistory History;
    TValues Totals{};
    void Event(int64_t second, uint64_t datagrams, uint64_t bytes) {
        History.Note(second, [this] { return Totals; });
        Totals[0] += datagrams;
        Totals[2] += bytes;
    }
    std::vector<TValues> At(int64_t now) const { return History.PerSecond(now, Totals); }
};

// Column 0 of the seconds from..to (inclusive) of a history that ends at now.
std::vector<uint64_t> Datagrams(const std::vector<TValues>& history, int64_t now, int64_t from, int64_t to) {
    std::vector<uint64_t> counts;
    const int64_t first = now - static_cast<int64_t>(TVexRateHistory::Seconds) + 1;
    for (int64_t second = from; second <= to; ++second)
        counts.push_back(history.at(static_cast<size_t>(second - first))[0]);
    return counts;
}
} // namespace

TEST(RateHistory, EachSecondGetsItsOwnEventsAndQuietSecondsNone) {
    TPlayer player;
    player.Event(1000, 1, 10);
    player.Event(1000, 2, 20);
    player.Event(1001, 4, 40);
    // 1002 and 1003 quiet
    player.Event(1004, 8, 80);
    player.Event(1004, 1, 5);
    const auto history = player.At(1005);
    ASSERT_EQ(history.size(), TVexRateHistory::Seconds);
    EXPECT_EQ(Datagrams(history, 1005, 999, 1005), (std::vector<uint64_t>{0, 3, 4, 0, 0, 9, 0}));
    EXPECT_EQ(history.back()[2], 0u);
    EXPECT_EQ(history[history.size() - 2][2], 85u); // 1004
}

TEST(RateHistory, TheCurrentSecondCountsWhatCameSoFar) {
    TPlayer player;
    player.Event(50, 5, 0);
    player.Event(51, 2, 0);
    player.Event(51, 2, 0);
    EXPECT_EQ(Datagrams(player.At(51), 51, 50, 51), (std::vector<uint64_t>{5, 4}));
}

TEST(RateHistory, SecondsOutsideTheWindowAreGoneWhateverTheirSlot) {
    constexpr int64_t Window = TVexRateHistory::Seconds;
    const struct {
        const char* What;
        int64_t Now;
        std::vector<uint64_t> Expected; // seconds now-Window+1 .. now-Window+3
    } cases[] = {
        // Events at 10, 11 and 12 (see below), read while they are at the window's oldest edge.
        {"at the edge", 12 + Window - 3, {1, 2, 4}},
        {"the oldest one just out", 12 + Window - 2, {2, 4, 0}},
        {"long after: all quiet", 12 + 10 * Window, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        TPlayer player;
        player.Event(10, 1, 0);
        player.Event(11, 2, 0);
        player.Event(12, 4, 0);
        const int64_t first = c.Now - Window + 1;
        EXPECT_EQ(Datagrams(player.At(c.Now), c.Now, first, first + 2), c.Expected);
    }
}

TEST(RateHistory, ASlotReusedAWindowLaterHoldsOnlyTheNewSecond) {
    constexpr int64_t Window = TVexRateHistory::Seconds;
    TPlayer player;
    player.Event(7, 3, 0);
    player.Event(7 + Window, 5, 0); // the same slot
    const int64_t now = 7 + Window;
    const auto history = player.At(now);
    uint64_t all = 0;
    for (const auto& second : history)
        all += second[0];
    EXPECT_EQ(all, 5u);
    EXPECT_EQ(history.back()[0], 5u);
}

TEST(RateHistory, AnOlderClockReadingNeverTurnsTheHistoryBack) {
    TPlayer player;
    player.Event(20, 1, 0);
    player.Event(21, 1, 0);
    player.Event(20, 1, 0); // read before the other thread's 21, counted after it: goes to 21
    EXPECT_EQ(Datagrams(player.At(21), 21, 20, 21), (std::vector<uint64_t>{1, 2}));
}

// The statistics keep it only when asked, and then for the charted counters alone.
TEST(RateHistory, StatisticsKeepItOnlyWhenAskedAndForTheChartedCounters) {
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept" : "not kept");
        TVexStatistics statistics;
        if (keep) statistics.KeepHistory();
        statistics.Add("datagrams_in", 3);
        statistics.Add("datagrams_out", 2);
        statistics.Add("device_bytes", 100);
        statistics.Add("bytes_in", 1000); // not charted
        uint64_t in = 0, out = 0, bytes = 0;
        for (const auto& second : statistics.History()) {
            in += second[0];
            out += second[1];
            bytes += second[2];
        }
        // Without a record nothing is attributed to any second; all of it lies in the window anyway.
        EXPECT_EQ(in, keep ? 3u : 0u);
        EXPECT_EQ(out, keep ? 2u : 0u);
        EXPECT_EQ(bytes, keep ? 100u : 0u);
    }
}

// Two relay threads count at once (requests on one, device output on another) while a reader reads:
// every event is in the history exactly once.
TEST(RateHistory, WritersOnTwoThreadsLoseNothing) {
    TVexStatistics statistics;
    statistics.KeepHistory();
    constexpr int Events = 200000;
    std::thread requests([&] {
        for (int i = 0; i < Events; ++i)
            statistics.Add("datagrams_in");
    });
    std::thread output([&] {
        for (int i = 0; i < Events; ++i)
            statistics.Add("device_bytes", 2);
    });
    for (int i = 0; i < 50; ++i)
        (void)statistics.History();
    requests.join();
    output.join();
    uint64_t in = 0, bytes = 0;
    for (const auto& second : statistics.History()) {
        in += second[0];
        bytes += second[2];
    }
    EXPECT_EQ(in, uint64_t{Events});
    EXPECT_EQ(bytes, uint64_t{2 * Events});
}
