#include "server/VexRateHistory.h"

#include <time.h>

namespace VexServer {

int64_t TVexRateHistory::Now() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return now.tv_sec;
}

void TVexRateHistory::Record(int64_t second, const TValues& values) {
    TSlot& slot = FSlots[static_cast<size_t>(second) % Seconds];
    // Marked as being written first, so that a reader never takes half of two seconds for one.
    slot.Second.store(-1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (size_t i = 0; i < Width; ++i)
        slot.Values[i].store(values[i], std::memory_order_relaxed);
    slot.Second.store(second, std::memory_order_release);
}

std::vector<TVexRateHistory::TValues> TVexRateHistory::PerSecond(int64_t now, const TValues& totals) const {
    std::vector<TValues> counts(Seconds, TValues{});
    const int64_t last = FLast.load(std::memory_order_acquire);
    if (last > now) now = last; // a relay thread has read the clock after this one
    const int64_t first = now - static_cast<int64_t>(Seconds) + 1;
    // The records of the window in the order of their seconds; each holds the totals at its start.
    struct TRecord {
        int64_t Second;
        TValues Values;
    };
    std::vector<TRecord> records;
    for (int64_t second = first; second <= now; ++second) {
        if (second < 0) continue;
        const TSlot& slot = FSlots[static_cast<size_t>(second) % Seconds];
        if (slot.Second.load(std::memory_order_acquire) != second) continue;
        TRecord record{second, {}};
        for (size_t i = 0; i < Width; ++i)
            record.Values[i] = slot.Values[i].load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (slot.Second.load(std::memory_order_relaxed) != second) continue; // rewritten meanwhile
        records.push_back(record);
    }
    for (size_t r = 0; r < records.size(); ++r) {
        // Every event up to the next record happened in this record's second: the ones between had none.
        const TValues& next = r + 1 < records.size() ? records[r + 1].Values : totals;
        TValues& count = counts[static_cast<size_t>(records[r].Second - first)];
        for (size_t i = 0; i < Width; ++i)
            count[i] = next[i] > records[r].Values[i] ? next[i] - records[r].Values[i] : 0;
    }
    return counts;
}

} // namespace VexServer
