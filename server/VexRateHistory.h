#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace VexServer {

// Per-second totals of a few counters over the last minutes, kept without a timer: the first event of
// each second records the counters' totals as that second began, and a reader takes the differences
// between those records (the last one against the totals now). A second without a record had no event.
// Writers are the relay threads (Note, lock-free); readers any thread.
class TVexRateHistory {
public:
    static constexpr size_t Seconds = 300;
    static constexpr size_t Width = 3;
    using TValues = std::array<uint64_t, Width>;

    // Whole seconds of a monotonic clock that the vDSO reads in a few nanoseconds.
    static int64_t Now();

    // Before an event of second is counted; totals() gives the counters as they are, and is called
    // only by the first event of a second.
    template <class TTotals> void Note(int64_t second, TTotals totals) {
        int64_t last = FLast.load(std::memory_order_relaxed);
        if (last >= second) return;
        // One thread records each second; an event that read an older clock than another's counts on.
        while (last < second)
            if (FLast.compare_exchange_weak(last, second, std::memory_order_relaxed)) {
                Record(second, totals());
                return;
            }
    }

    // The count of each second from now - Seconds + 1 to now, oldest first, given the totals now.
    std::vector<TValues> PerSecond(int64_t now, const TValues& totals) const;

private:
    struct TSlot {
        std::atomic<int64_t> Second{-1}; // -1 while being written
        std::array<std::atomic<uint64_t>, Width> Values{};
    };
    void Record(int64_t second, const TValues& values);

    std::atomic<int64_t> FLast{-1};
    std::array<TSlot, Seconds> FSlots{};
};

} // namespace VexServer
