#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace VexServer {

// How long the device takes to answer: from a command's write to the first output after it, as a
// histogram of fixed buckets. A command written while the last one is still unanswered starts the clock
// again (a client that does not wait measures its own pace, not the device's). Asked and Answered are
// each one clock read through the vDSO and a few relaxed atomics; Answered finds nothing pending in one
// load.
class TVexAnswerTimes {
public:
    // Upper bounds of the buckets in microseconds; one more bucket takes the rest.
    static constexpr std::array<uint64_t, 14> BoundsUs = {
        100, 250, 500, 1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 500000, 1000000, 2500000};
    static constexpr size_t Buckets = BoundsUs.size() + 1;

    // In nanoseconds of the monotonic clock.
    static int64_t Now();
    void Asked(int64_t now) { FAsked.store(now, std::memory_order_relaxed); }
    // Whether a command waits for its answer: Answered (and its clock read) only then.
    bool Pending() const { return FAsked.load(std::memory_order_relaxed) != 0; }
    void Answered(int64_t now) {
        const int64_t asked = FAsked.exchange(0, std::memory_order_relaxed);
        if (asked != 0 && now >= asked) Observe(static_cast<uint64_t>(now - asked));
    }

    struct TSnapshot {
        std::array<uint64_t, Buckets> Counts{}; // per bucket, not cumulative
        uint64_t SumNs = 0;
        uint64_t Count = 0;
    };
    TSnapshot Snapshot() const;

    // An answer of ns nanoseconds, whoever measured it.
    void Observe(uint64_t ns);

private:
    std::atomic<int64_t> FAsked{0}; // 0: nothing pending
    std::array<std::atomic<uint64_t>, Buckets> FCounts{};
    std::atomic<uint64_t> FSumNs{0};
};

} // namespace VexServer
