#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "driver/VexLinkState.h"
#include "tests/VexTestWait.h"

namespace {

using namespace std::chrono_literals;

// The first reason stays and the link's wake runs once, whichever way the break is reported.
TEST(LinkState, FirstReasonStaysAndWakesOnce) {
    struct TCase {
        const char* Name;
        bool TwoSteps;
    };
    for (const TCase c : {TCase{"SetBroken", false}, TCase{"RecordBroken, AnnounceBroken", true}}) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> woken;
        TVexLinkState* seen = nullptr;
        TVexLinkState state([&] { woken.push_back(seen->BrokenReason()); });
        seen = &state;
        EXPECT_FALSE(state.Broken());
        EXPECT_EQ(state.BrokenReason(), "");
        for (const char* reason : {"device hung up or went away", "link thread ended"}) {
            if (c.TwoSteps) {
                if (state.RecordBroken(reason)) state.AnnounceBroken();
            } else {
                state.SetBroken(reason);
            }
        }
        EXPECT_TRUE(state.Broken());
        EXPECT_EQ(state.BrokenReason(), "device hung up or went away");
        // The wake finds the reason there already: readers it lets go can say why.
        EXPECT_EQ(woken, std::vector<std::string>{"device hung up or went away"});
    }
    // A second RecordBroken is no first reason.
    TVexLinkState state;
    EXPECT_TRUE(state.RecordBroken("a"));
    EXPECT_FALSE(state.RecordBroken("b"));
    EXPECT_EQ(state.BrokenReason(), "a");
}

TEST(LinkState, WaitBrokenEndsAtTheBreakOrAtStop) {
    TVexLinkState state;
    std::stop_source stop;
    auto stopped = std::async(std::launch::async, [&] { return state.WaitBroken(stop.get_token()); });
    EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout) << "ended with neither";
    stop.request_stop();
    ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(stopped.get());

    auto broken = std::async(std::launch::async, [&] { return state.WaitBroken({}); });
    EXPECT_EQ(broken.wait_for(20ms), std::future_status::timeout);
    state.SetBroken("gone");
    ASSERT_EQ(broken.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(broken.get());
    // Once broken, a wait returns at once.
    EXPECT_TRUE(state.WaitBroken({}));
}

// The link's destructor frees its parts only once no reader is inside.
TEST(LinkState, WaitReadersGoneWaitsForTheLastReader) {
    TVexLinkState state;
    state.WaitReadersGone(); // none: returns at once
    std::atomic<bool> leave{false};
    std::atomic<int> inside{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&] {
            const TVexLinkState::TReader reader(state);
            ++inside;
            VexWaitUntil([&] { return leave.load(); });
        });
    ASSERT_TRUE(VexWaitUntil([&] { return inside == 3; }));
    std::atomic<bool> gone{false};
    std::thread waiter([&] {
        state.WaitReadersGone();
        gone = true;
    });
    EXPECT_FALSE(VexWaitUntil([&] { return gone.load(); }, 50ms)) << "returned with readers inside";
    leave = true;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_TRUE(VexWaitUntil([&] { return gone.load(); }));
    waiter.join();
}

// Whoever breaks the link from outside is still inside the wake when those it wakes free the link (a
// server recovers at once): the destructor's wait holds the parts until that call has returned.
TEST(LinkState, ABreakInProgressHoldsTheDestructorsWait) {
    std::atomic<bool> woken{false};
    std::atomic<bool> release{false};
    TVexLinkState state([&] {
        woken = true;
        VexWaitUntil([&] { return release.load(); });
    });
    std::thread breaker([&] { state.SetBroken("gone"); });
    ASSERT_TRUE(VexWaitUntil([&] { return woken.load(); }));
    std::atomic<bool> gone{false};
    std::thread waiter([&] {
        state.WaitReadersGone();
        gone = true;
    });
    EXPECT_FALSE(VexWaitUntil([&] { return gone.load(); }, 50ms)) << "the parts could go under the wake";
    release = true;
    breaker.join();
    EXPECT_TRUE(VexWaitUntil([&] { return gone.load(); }));
    waiter.join();
}

} // namespace
