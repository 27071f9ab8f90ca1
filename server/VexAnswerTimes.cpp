#include "server/VexAnswerTimes.h"

#include <time.h>

namespace VexServer {

int64_t TVexAnswerTimes::Now() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Never 0, which means nothing pending.
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec + 1;
}

void TVexAnswerTimes::Observe(uint64_t ns) {
    size_t bucket = 0;
    while (bucket < BoundsUs.size() && ns > BoundsUs[bucket] * 1000)
        ++bucket;
    // The sum first: a reader that sees the count also sees at least its part of the sum.
    FSumNs.fetch_add(ns, std::memory_order_relaxed);
    FCounts[bucket].fetch_add(1, std::memory_order_relaxed);
}

TVexAnswerTimes::TSnapshot TVexAnswerTimes::Snapshot() const {
    TSnapshot snapshot;
    for (size_t i = 0; i < Buckets; ++i) {
        snapshot.Counts[i] = FCounts[i].load(std::memory_order_relaxed);
        snapshot.Count += snapshot.Counts[i];
    }
    snapshot.SumNs = FSumNs.load(std::memory_order_relaxed);
    return snapshot;
}

} // namespace VexServer
