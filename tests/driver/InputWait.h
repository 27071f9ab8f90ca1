#pragma once
// Checks shared by every wait for input (a transport's or a link's WaitAvailable, a queue's WaitForData):
// bytes that arrive during the wait end it at once, and only a quiet line lets it run out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace vextest {

using TInputWait = std::function<bool(uint32_t timeoutMs)>;

// deliver runs on another thread about 50 ms into a wait of 10 s: the wait gives true long before its
// time-out. A second wait then gives true at once, so the first took nothing.
inline void ExpectWokenByArrival(const TInputWait& wait, const std::function<void()>& deliver) {
    using namespace std::chrono;
    constexpr uint32_t LongMs = 10000;
    std::thread feeder([&] {
        std::this_thread::sleep_for(milliseconds(50));
        deliver();
    });
    const auto start = steady_clock::now();
    const bool woken = wait(LongMs);
    const auto took = steady_clock::now() - start;
    feeder.join();
    EXPECT_TRUE(woken);
    EXPECT_LT(took, milliseconds(LongMs / 2)) << "the wait ran out instead of ending at the bytes";

    const auto again = steady_clock::now();
    EXPECT_TRUE(wait(LongMs)) << "the bytes are no longer waiting";
    EXPECT_LT(steady_clock::now() - again, milliseconds(LongMs / 2));
}

// Nothing arrives: false, and not before the time-out has (nearly) passed, so a caller that waits in a
// loop does not spin.
inline void ExpectQuietWaitRunsOut(const TInputWait& wait, uint32_t timeoutMs = 100) {
    using namespace std::chrono;
    const auto start = steady_clock::now();
    EXPECT_FALSE(wait(timeoutMs));
    EXPECT_GE(steady_clock::now() - start, milliseconds(timeoutMs / 2));
}

} // namespace vextest
