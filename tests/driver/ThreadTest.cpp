/*
 * Exercises the thread base class and the event that the driver builds on, using real threads and
 * short sleeps. The two helper threads start themselves in their constructors and are joined in
 * their destructors, so a test that leaves early still ends its thread. State crosses between
 * threads through atomics, which the tests poll with a deadline, so a broken wake-up fails a check
 * where it can. The event tests run the same steps for manual and auto reset, with the mode itself
 * serving as the expected value.
 */
#include <gtest/gtest.h>

#include "tests/VexTestWait.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/VexThread.h"
#include "driver/VexError.h"

namespace {

using namespace std::chrono_literals;

// Polls cond every millisecond for at most limit; gives its last value.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5000ms) {
    return VexWaitUntil(cond, limit);
}

uint64_t CurrentTid() {
    return static_cast<uint64_t>(::syscall(SYS_gettid));
}

// Runs until asked to terminate, recording the identifier it runs under.
class TTickThread : public TVexThread {
public:
    // Starting here is sound because the atomics below have their initial values before the
    // constructor body runs.
    TTickThread() { Start(); }
    // The join must happen in this class: once its destructor is done, Ticks and InsideTid are
    // gone, and a running Execute would still use them.
    ~TTickThread() override {
        Terminate();
        WaitFor();
    }
    std::atomic<int> Ticks{0};
    std::atomic<uint64_t> InsideTid{0};

protected:
    void Execute() override {
        // Stored before the first tick, so a test that has seen Ticks above 0 can rely on the
        // identifier.
        InsideTid = CurrentTid();
        while (!Terminated()) {
            ++Ticks;
            VexSleep(1);
        }
    }
};

TEST(VexThread, RunsUntilTerminatedAndReportsItsOwnThreadID) {
    TTickThread thread;
    ASSERT_TRUE(WaitUntil([&] { return thread.Ticks > 0; }));
    EXPECT_FALSE(thread.Finished());
    EXPECT_NE(thread.ThreadID(), 0u);
    EXPECT_EQ(thread.ThreadID(), thread.InsideTid.load());
    EXPECT_NE(thread.ThreadID(), CurrentTid());

    thread.Terminate();
    thread.WaitFor();
    EXPECT_TRUE(thread.Finished());
    const int ticks = thread.Ticks;
    VexSleep(20);
    EXPECT_EQ(thread.Ticks, ticks) << "the body went on after WaitFor";
    thread.WaitFor(); // a second wait is harmless
}

class TThrowingThread : public TVexThread {
public:
    // FBody is moved into place before Start, since the new thread may call it at once.
    explicit TThrowingThread(std::function<void()> body) : FBody(std::move(body)) { Start(); }
    // No Terminate is needed, as these bodies end on their own.
    ~TThrowingThread() override { WaitFor(); }

protected:
    void Execute() override { FBody(); }

private:
    std::function<void()> FBody;
};

TEST(VexThread, AnExceptionEndsTheBodyWithoutEndingTheProcess) {
    // The int matters: a handler for std::exception alone would let it through, and an exception
    // leaving a thread's body ends the process.
    const std::function<void()> bodies[] = {
        [] { throw std::runtime_error("body failed"); },
        [] { throw EVexLink(leBroken); },
        [] { throw 42; },
    };
    for (const auto& body : bodies) {
        TThrowingThread thread(body);
        ASSERT_TRUE(WaitUntil([&] { return thread.Finished(); }));
        thread.WaitFor();
    }
}

struct TEventCase {
    const char* Name;
    bool Manual;
};
constexpr TEventCase EventCases[] = {{"manual", true}, {"auto", false}};

TEST(VexEvent, ManualResetStaysSetAutoResetLetsOneWaitThrough) {
    for (const auto& c : EventCases) {
        SCOPED_TRACE(c.Name);
        TVexEvent event(c.Manual, false);
        EXPECT_FALSE(event.IsSet());
        EXPECT_FALSE(event.WaitFor(0));

        event.SetEvent();
        EXPECT_TRUE(event.WaitFor(0));
        // The successful wait above has consumed an auto-reset signal, while a manual one stays
        // set, so both checks expect c.Manual.
        EXPECT_EQ(event.IsSet(), c.Manual);
        EXPECT_EQ(event.WaitFor(0), c.Manual);

        event.SetEvent();
        event.ResetEvent();
        EXPECT_FALSE(event.WaitFor(0));

        TVexEvent initiallySet(c.Manual, true);
        EXPECT_TRUE(initiallySet.WaitFor(0));
        EXPECT_EQ(initiallySet.IsSet(), c.Manual);
    }
}

TEST(VexEvent, TimedWaitOnAnUnsetEventWaitsItsTime) {
    TVexEvent event(false, false);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(event.WaitFor(30));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(VexEvent, SetWakesBlockedWaitersOneOrAll) {
    for (const auto& c : EventCases) {
        SCOPED_TRACE(c.Name);
        TVexEvent event(c.Manual, false);
        std::atomic<int> released{0};
        std::thread waiters[2];
        for (auto& w : waiters)
            w = std::thread([&] {
                event.WaitFor();
                ++released;
            });
        VexSleep(20); // let both block; the outcome does not depend on it

        event.SetEvent();
        const int expected = c.Manual ? 2 : 1;
        EXPECT_TRUE(WaitUntil([&] { return released == expected; }));
        // Gives a wrongly released second waiter time to show up in the count.
        VexSleep(20);
        EXPECT_EQ(released, expected) << "one signal released too many waiters";

        event.SetEvent(); // releases the second auto-reset waiter; a no-op for manual
        EXPECT_TRUE(WaitUntil([&] { return released == 2; }));
        // Reached only after a failed check: a waiter still blocked would make the joins below
        // hang, so further signals try to free it.
        if (released != 2) {
            event.SetEvent();
            event.SetEvent();
        }
        for (auto& w : waiters)
            w.join();
    }
}

} // namespace
