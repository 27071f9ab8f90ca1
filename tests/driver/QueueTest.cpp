#include <gtest/gtest.h>

#include "tests/VexTestWait.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "driver/VexQueue.h"
#include "tests/driver/InputWait.h"

namespace {

using namespace std::chrono_literals;

const std::string_view Terminators = ">U|!rw";

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5000ms) {
    return VexWaitUntil(cond, limit);
}

// The outcome of one read on another thread: the bytes, or the code it raised.
struct TReadResult {
    TVexBytes Bytes;
    std::optional<EVexLinkErrno> Error;
};

// A read running on its own thread. Finish waits for it with a generous limit; a read that does not end
// is a failure, and release() is then repeated until it does, so a fault fails the test instead of hanging.
class TAsyncRead {
public:
    explicit TAsyncRead(std::function<void(TVexBytes&)> read)
        : FResult(std::async(std::launch::async, [read = std::move(read)] {
              TReadResult result;
              try {
                  read(result.Bytes);
              } catch (const EVexLink& e) {
                  result.Error = e.Errno;
              }
              return result;
          })) {}

    bool Done(std::chrono::milliseconds wait = 0ms) const {
        return FResult.wait_for(wait) == std::future_status::ready;
    }

    TReadResult Finish(const std::function<void()>& release) {
        if (!Done(10s)) {
            ADD_FAILURE() << "the read did not end";
            for (int i = 0; i < 500 && !Done(); ++i) {
                release();
                VexSleep(10);
            }
        }
        return FResult.get();
    }

private:
    std::future<TReadResult> FResult;
};

// Calls Notify(code) every period, as a transport's reader thread does after each empty receive.
class TNotifier {
public:
    TNotifier(TVexQueueTimed& queue, EVexLinkErrno code, uint32_t periodMs = 2)
        : FThread([&queue, code, periodMs](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  queue.Notify(code);
                  VexSleep(periodMs);
              }
          }) {}

private:
    std::jthread FThread;
};

// Releases any timed reader: the next Notify after Abort raises leAbort.
std::function<void()> Releaser(TVexQueueTimed& queue) {
    return [&queue] {
        queue.Abort();
        queue.Notify(leOK);
    };
}

// True when another thread can take the queue's lock right now.
bool LockIsFree(TVexQueue& queue) {
    bool taken = false;
    std::thread([&] {
        taken = queue.Lock().try_lock();
        if (taken) queue.Lock().unlock();
    }).join();
    return taken;
}

std::string AllByteValues() {
    std::string bytes(256, '\0');
    for (int i = 0; i < 256; ++i)
        bytes[i] = static_cast<char>(i);
    return bytes;
}

// ---- single thread ----

TEST(VexQueue, HoldsOneByteLessThanItsCapacity) {
    TVexQueue queue(32768);
    const std::string full(32767, 'x');
    EXPECT_TRUE(queue.Write(full));
    EXPECT_EQ(queue.Count(), 32767);
    EXPECT_FALSE(queue.IsEmpty());

    EXPECT_FALSE(queue.Write("y"));
    EXPECT_EQ(queue.Count(), 32767);
    TVexBytes s;
    queue.Read(s, 40000);
    EXPECT_EQ(s, full) << "a refused write must not overwrite unread bytes";
    EXPECT_TRUE(queue.IsEmpty());
}

TEST(VexQueue, WriteThatDoesNotFitStoresNothing) {
    TVexQueue queue(16);
    ASSERT_TRUE(queue.Write("0123456789"));
    EXPECT_FALSE(queue.Write("abcdef")); // 6 > 5 free: not cut to what fits
    EXPECT_EQ(queue.Count(), 10);
    EXPECT_TRUE(queue.Write("abcde")); // exactly the free space
    EXPECT_EQ(queue.Count(), 15);
    TVexBytes s;
    queue.Read(s, 100);
    EXPECT_EQ(s, "0123456789abcde");
}

TEST(VexQueue, WriteCountSelectsThePrefix) {
    const struct {
        int32_t Count;
        const char* Stored;
    } cases[] = {{-1, "abcd"}, {0, "abcd"}, {2, "ab"}, {4, "abcd"}, {100, "abcd"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Count);
        TVexQueue queue(64);
        ASSERT_TRUE(queue.Write("abcd", c.Count));
        TVexBytes s;
        queue.Read(s, 64);
        EXPECT_EQ(s, c.Stored);
    }
}

TEST(VexQueue, StoresEveryByteValueAcrossTheWrap) {
    TVexQueue queue(300);
    TVexBytes s;
    ASSERT_TRUE(queue.Write(std::string(200, '-')));
    queue.Read(s, 200);
    const std::string bytes = AllByteValues();
    ASSERT_TRUE(queue.Write(bytes)); // runs from index 200 over the end to the start
    EXPECT_EQ(queue.Count(), 256);
    queue.Read(s, 300);
    EXPECT_EQ(s, bytes);
}

// Random writes, reads, scans and clears checked against a plain deque, with a ring small enough that
// nearly every operation meets the wrap or a full queue.
TEST(VexQueue, BehavesLikeABoundedDeque) {
    constexpr int32_t Capacity = 7;
    TVexQueue queue(Capacity);
    std::deque<char> model;
    std::mt19937 random(12345);
    auto next = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const std::string alphabet("ab>U|!rw\0\xff", 10);

    for (int step = 0; step < 5000; ++step) {
        SCOPED_TRACE(step);
        switch (next(4)) {
        case 0:
        case 1: {
            std::string s(static_cast<size_t>(next(Capacity + 1)), '\0');
            for (auto& c : s)
                c = alphabet[static_cast<size_t>(next(static_cast<int>(alphabet.size())))];
            const bool fits = model.size() + s.size() <= Capacity - 1;
            ASSERT_EQ(queue.Write(s), fits);
            if (fits) model.insert(model.end(), s.begin(), s.end());
            break;
        }
        case 2: {
            if (model.empty()) break; // a read of an empty queue would wait
            const int32_t count = next(Capacity + 1);
            TVexBytes s;
            queue.Read(s, count);
            const size_t n = std::min(model.size(), static_cast<size_t>(count));
            ASSERT_EQ(s, std::string(model.begin(), model.begin() + static_cast<long>(n)));
            model.erase(model.begin(), model.begin() + static_cast<long>(n));
            break;
        }
        case 3: {
            if (model.empty()) break;
            if (next(8) == 0) {
                queue.Clear();
                model.clear();
                break;
            }
            const int32_t limit = next(Capacity + 1);
            const int32_t n = std::min(static_cast<int32_t>(model.size()), limit);
            int32_t expected = n;
            for (int32_t i = 0; i < n; ++i)
                if (Terminators.find(model[static_cast<size_t>(i)]) != std::string_view::npos) {
                    expected = i + 1;
                    break;
                }
            ASSERT_EQ(queue.Scan(limit, Terminators), expected);
            break;
        }
        }
        ASSERT_EQ(queue.Count(), static_cast<int32_t>(model.size()));
        ASSERT_EQ(queue.IsEmpty(), model.empty());
    }
}

TEST(VexQueue, ScanFindsTheFirstTerminatorWithinTheLimit) {
    const struct {
        TVexBytes Unread;
        int32_t Limit;
        int32_t Position;
    } cases[] = {
        {"ab!cd", 128, 3},
        {"abcd", 128, 4},
        {"abc!", 128, 4},
        {"abcd", 1, 1},
        {"r", 128, 1},
        {"abcdef>", 4, 4}, // the terminator lies beyond the limit
        {std::string("a\0b|", 4), 128, 4},
        {"abcd", 0, 0},
        {"abcd", -5, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Unread + " limit " + std::to_string(c.Limit));
        TVexQueue queue(64);
        ASSERT_TRUE(queue.Write(c.Unread));
        EXPECT_EQ(queue.Scan(c.Limit, Terminators), c.Position);
        EXPECT_EQ(queue.Count(), static_cast<int32_t>(c.Unread.size())) << "Scan must not remove bytes";
    }
}

TEST(VexQueue, ReadAfterAStaleSignalGivesNothing) {
    TVexQueue queue(64);
    TVexBytes s;
    ASSERT_TRUE(queue.Write("x"));
    queue.Read(s, 1); // data was there: the signal of the write is left over
    EXPECT_EQ(s, "x");
    queue.Read(s, 1); // one wait, consumed at once
    EXPECT_EQ(s, "");
}

TEST(VexQueue, AbortIsReportedOnceByReadOrScanAndKeepsTheBytes) {
    const std::function<void(TVexQueue&)> operations[] = {
        [](TVexQueue& q) {
            TVexBytes s;
            q.Read(s, 2);
        },
        [](TVexQueue& q) { q.Scan(128, Terminators); },
        [](TVexQueue& q) { q.CheckAbort(); },
    };
    for (const auto& operation : operations) {
        TVexQueue queue(64);
        ASSERT_TRUE(queue.Write("abc"));
        queue.Abort();
        try {
            operation(queue);
            ADD_FAILURE() << "no leAbort";
        } catch (const EVexLink& e) {
            EXPECT_EQ(e.Errno, leAbort);
        }
        EXPECT_EQ(queue.Count(), 3);
        EXPECT_TRUE(LockIsFree(queue));
        queue.CheckAbort(); // taken: no second report, and no wait
        TVexBytes s;
        queue.Read(s, 2);
        EXPECT_EQ(s, "ab");
    }
}

TEST(VexQueue, AbortRaisedInsideAnOuterHoldLeavesThatHold) {
    TVexQueue queue(64);
    queue.Abort();
    queue.Lock().lock();
    TVexBytes s;
    EXPECT_THROW(queue.Read(s, 1), EVexLink);
    EXPECT_FALSE(LockIsFree(queue)) << "the raise released the caller's own hold";
    queue.Lock().unlock();
    EXPECT_TRUE(LockIsFree(queue)) << "the raise left the read's hold behind";
}

TEST(VexQueue, ClearDropsBytesButNotAPendingAbort) {
    TVexQueue queue(64);
    ASSERT_TRUE(queue.Write("abc"));
    queue.Abort();
    queue.Clear();
    EXPECT_TRUE(queue.IsEmpty());
    TVexBytes s;
    EXPECT_THROW(queue.Read(s, 1), EVexLink);
}

// ---- threads on TVexQueue ----

TEST(VexQueue, ReaderWaitsForAWrite) {
    TVexQueue queue(64);
    TAsyncRead read([&](TVexBytes& s) { queue.Read(s, 10); });
    VexSleep(20);
    EXPECT_FALSE(read.Done()) << "the read did not wait";
    ASSERT_TRUE(queue.Write("hello"));
    const auto result = read.Finish([&] { queue.Write("!"); });
    EXPECT_FALSE(result.Error);
    EXPECT_EQ(result.Bytes, "hello");
}

TEST(VexQueue, RefusedWriteStillWakesTheReader) {
    TVexQueue queue(8);
    TAsyncRead read([&](TVexBytes& s) { queue.Read(s, 10); });
    VexSleep(20);
    EXPECT_FALSE(queue.Write("far too long for the queue"));
    const auto result = read.Finish([&] { queue.Abort(); });
    EXPECT_FALSE(result.Error);
    EXPECT_EQ(result.Bytes, "");
}

TEST(VexQueue, AbortWakesAWaitingReaderAndIsReportedOnce) {
    // Whether the abort comes before or during the thread's read, exactly one of the two reads raises it;
    // the other ends empty after its single wait.
    TVexQueue queue(64);
    TAsyncRead read([&](TVexBytes& s) { queue.Read(s, 10); });
    VexSleep(20);
    queue.Abort();
    const auto first = read.Finish([&] { queue.Abort(); });
    TReadResult second;
    try {
        queue.Read(second.Bytes, 10);
    } catch (const EVexLink& e) {
        second.Error = e.Errno;
    }
    EXPECT_NE(first.Error.has_value(), second.Error.has_value());
    EXPECT_EQ(first.Error.value_or(leAbort), leAbort);
    EXPECT_EQ(second.Error.value_or(leAbort), leAbort);
    EXPECT_EQ(first.Bytes + second.Bytes, "");
    EXPECT_TRUE(LockIsFree(queue));
}

// Several writers, one reader: every write arrives whole and in its writer's order, nothing is lost and
// nothing duplicated. Each write is one record: writer number and a 16-bit sequence number.
void CheckManyWritersOneReader(TVexQueue& queue, const std::function<void(TVexBytes&)>& read,
                               const std::function<void()>& release) {
    constexpr int Writers = 4;
    constexpr int Records = 2000;
    constexpr size_t RecordSize = 3;
    constexpr size_t Total = Writers * Records * RecordSize;
    const auto giveUp = std::chrono::steady_clock::now() + 30s;

    std::vector<std::thread> writers;
    std::atomic<int> refusals{0};
    for (int w = 0; w < Writers; ++w)
        writers.emplace_back([&, w] {
            for (int seq = 0; seq < Records && std::chrono::steady_clock::now() < giveUp;) {
                const char record[RecordSize] = {static_cast<char>(w), static_cast<char>(seq >> 8),
                                                 static_cast<char>(seq & 0xff)};
                if (queue.Write(TVexBytes(record, RecordSize))) {
                    ++seq;
                } else {
                    ++refusals;
                    std::this_thread::yield();
                }
            }
        });
    TAsyncRead reader([&](TVexBytes& stream) {
        while (stream.size() < Total && std::chrono::steady_clock::now() < giveUp) {
            TVexBytes s;
            read(s);
            stream += s;
        }
    });
    for (auto& t : writers)
        t.join();
    const auto result = reader.Finish(release);
    ASSERT_FALSE(result.Error);
    const TVexBytes& stream = result.Bytes;
    ASSERT_EQ(stream.size(), Total);

    int nextSeq[Writers] = {};
    for (size_t i = 0; i < stream.size(); i += RecordSize) {
        const int w = static_cast<uint8_t>(stream[i]);
        ASSERT_LT(w, Writers) << "at " << i;
        const int seq = static_cast<uint8_t>(stream[i + 1]) << 8 | static_cast<uint8_t>(stream[i + 2]);
        ASSERT_EQ(seq, nextSeq[w]) << "writer " << w << " at " << i;
        ++nextSeq[w];
    }
    EXPECT_TRUE(queue.IsEmpty());
    // The ring is small, so the writers must have met a full queue: the refusal path was exercised.
    EXPECT_GT(refusals, 0);
}

TEST(VexQueue, ManyWritersOneReaderLoseNothing) {
    TVexQueue queue(64);
    CheckManyWritersOneReader(
        queue, [&](TVexBytes& s) { queue.Read(s, 50); }, [&] { queue.Abort(); });
}

// ---- TVexQueueTimed ----

TEST(VexQueueTimed, CountZeroReturnsAtOnceUnlessAborted) {
    TVexQueueTimed queue(64);
    TVexBytes s = "old";
    queue.Read(s, 0, 10);
    EXPECT_EQ(s, "");

    ASSERT_TRUE(queue.Write("abc"));
    queue.Abort();
    try {
        queue.Read(s, 0, 10);
        ADD_FAILURE() << "no leAbort";
    } catch (const EVexLink& e) {
        EXPECT_EQ(e.Errno, leAbort);
    }
    // The only reader failed: its bytes are dropped and the abort is spent.
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_TRUE(LockIsFree(queue));
    EXPECT_NO_THROW(queue.Read(s, 0, 10));
}

TEST(VexQueueTimed, QueuedBytesAreTakenExactly) {
    TVexQueueTimed queue(64);
    queue.Notify(leBroken); // nobody waits; the next read starts afresh
    ASSERT_TRUE(queue.Write("abcdef"));
    TVexBytes s;
    queue.Read(s, 4, 10);
    EXPECT_EQ(s, "abcd");
    EXPECT_EQ(queue.Count(), 2);
}

TEST(VexQueueTimed, TimeOutEndsTheReadOnItsOwnAndDropsThePartialBytes) {
    TVexQueueTimed queue(64);
    ASSERT_TRUE(queue.Write("abcd"));
    const auto start = std::chrono::steady_clock::now();
    TAsyncRead read([&](TVexBytes& s) { queue.Read(s, 10, 50); });
    const auto result = read.Finish(Releaser(queue));
    EXPECT_EQ(result.Error, leTimeOut);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms) << "ended before its deadline";
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_TRUE(LockIsFree(queue));
}

// Refused writes and notifications are no data: a producer that keeps trying must not keep the read alive.
TEST(VexQueueTimed, RefusedWritesAndNotificationsDoNotRenewTheTimeOut) {
    TVexQueueTimed queue(16);
    ASSERT_TRUE(queue.Write(std::string(15, 'f')));
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        for (int i = 0; i < 2000 && !stop; ++i) {
            queue.Write("g"); // refused while the read waits; the failed read empties the queue
            queue.Notify(leOK);
            VexSleep(2);
        }
    });
    TAsyncRead read([&](TVexBytes& s) { queue.Read(s, 16, 50); });
    const bool ended = read.Done(3s); // the producer goes on for at least 4 s
    stop = true;
    producer.join();
    ASSERT_TRUE(ended) << "the read was kept alive by refused writes";
    EXPECT_EQ(read.Finish(Releaser(queue)).Error, leTimeOut);
}

TEST(VexQueueTimed, SlowTrickleKeepsTheReadAlivePastItsTimeOut) {
    constexpr uint32_t TimeOutMs = 300;
    constexpr int Bytes = 100;
    TVexQueueTimed queue(256);
    TNotifier notifier(queue, leOK);
    const auto start = std::chrono::steady_clock::now();
    TAsyncRead read([&](TVexBytes& s) { queue.Read(s, Bytes, TimeOutMs); });
    std::string sent;
    for (int i = 0; i < Bytes; ++i) {
        VexSleep(5);
        sent += static_cast<char>('A' + i % 26);
        ASSERT_TRUE(queue.Write(sent.substr(sent.size() - 1)));
    }
    const auto result = read.Finish(Releaser(queue));
    EXPECT_FALSE(result.Error) << VexErrnoName(result.Error.value_or(leOK));
    EXPECT_EQ(result.Bytes, sent);
    EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(TimeOutMs));
}

TEST(VexQueueTimed, ReadOfCapacityOrMoreEndsInTimeOut) {
    for (const int32_t count : {16, 17, 1000}) {
        SCOPED_TRACE(count);
        TVexQueueTimed queue(16);
        ASSERT_TRUE(queue.Write(std::string(15, 'f')));
        EXPECT_FALSE(queue.Write("g"));
        TNotifier notifier(queue, leOK);
        TAsyncRead read([&](TVexBytes& s) { queue.Read(s, count, 20); });
        const auto result = read.Finish(Releaser(queue));
        EXPECT_EQ(result.Error, leTimeOut);
        EXPECT_TRUE(queue.IsEmpty());
    }
}

TEST(VexQueueTimed, AbortEndsAWaitingReadAtOnce) {
    TVexQueueTimed queue(64);
    TAsyncRead read([&](TVexBytes& s) { queue.Read(s, 10, 60000); });
    ASSERT_TRUE(WaitUntil([&] { return queue.Waiters() == 1; }));
    queue.Abort();
    ASSERT_TRUE(read.Done(5s)) << "an abort must end a timed read without any Notify";
    EXPECT_EQ(read.Finish(Releaser(queue)).Error, leAbort);
    TVexBytes s;
    EXPECT_NO_THROW(queue.Read(s, 0, 10)) << "the failed read spent the abort";
}

TEST(VexQueueTimed, BytesThatArriveWithAnAbortWinOverIt) {
    TVexQueueTimed queue(64);
    TAsyncRead read([&](TVexBytes& s) { queue.Read(s, 3, 60000); });
    ASSERT_TRUE(WaitUntil([&] { return queue.Waiters() == 1; }));
    {
        // Both before the reader can look.
        std::lock_guard<std::recursive_mutex> hold(queue.Lock());
        queue.Abort();
        ASSERT_TRUE(queue.Write("abc"));
    }
    const auto result = read.Finish(Releaser(queue));
    EXPECT_FALSE(result.Error);
    EXPECT_EQ(result.Bytes, "abc");
    TVexBytes s;
    EXPECT_THROW(queue.Read(s, 0, 10), EVexLink) << "the abort stays pending for the next read";
}

TEST(VexQueueTimed, BreakFailsWaitingAndLaterReadsAtOnce) {
    TVexQueueTimed queue(64);
    ASSERT_TRUE(queue.Write("ab"));
    TAsyncRead read([&](TVexBytes& s) { queue.Read(s, 10, 60000); });
    ASSERT_TRUE(WaitUntil([&] { return queue.Waiters() == 1; }));
    queue.Break(leBroken);
    queue.Break(leAbort); // the first reason stays
    ASSERT_TRUE(read.Done(5s));
    EXPECT_EQ(read.Finish(Releaser(queue)).Error, leBroken);
    for (const int32_t count : {0, 1, 100}) {
        TVexBytes s;
        try {
            queue.Read(s, count, 60000);
            ADD_FAILURE() << "no leBroken for " << count;
        } catch (const EVexLink& e) {
            EXPECT_EQ(e.Errno, leBroken);
        }
    }
}

TEST(VexQueueTimed, NotifiedCodeEndsTheWaitAndTheNextReadStartsClean) {
    TVexQueueTimed queue(64);
    ASSERT_TRUE(queue.Write("ab"));
    TAsyncRead read([&](TVexBytes& s) { queue.Read(s, 10, 60000); });
    ASSERT_TRUE(WaitUntil([&] { return queue.Waiters() == 1; }));
    queue.Notify(leBroken);
    const auto result = read.Finish(Releaser(queue));
    EXPECT_EQ(result.Error, leBroken);
    EXPECT_TRUE(queue.IsEmpty());

    ASSERT_TRUE(queue.Write("xyz"));
    TVexBytes s;
    queue.Read(s, 3, 10);
    EXPECT_EQ(s, "xyz");
}

TEST(VexQueueTimed, OneNotifyEndsBothWaiters) {
    TVexQueueTimed queue(64);
    ASSERT_TRUE(queue.Write("ab"));
    TAsyncRead first([&](TVexBytes& s) { queue.Read(s, 10, 60000); });
    TAsyncRead second([&](TVexBytes& s) { queue.Read(s, 10, 60000); });
    ASSERT_TRUE(WaitUntil([&] { return queue.Waiters() == 2; }));
    queue.Notify(leBroken);
    EXPECT_EQ(first.Finish(Releaser(queue)).Error, leBroken);
    EXPECT_EQ(second.Finish(Releaser(queue)).Error, leBroken);
    EXPECT_EQ(queue.Waiters(), 0);
    EXPECT_TRUE(queue.IsEmpty()) << "the last reader to fail drops the bytes";
}

TEST(VexQueueTimed, OneWriteServesBothWaiters) {
    TVexQueueTimed queue(64);
    TAsyncRead first([&](TVexBytes& s) { queue.Read(s, 3, 60000); });
    TAsyncRead second([&](TVexBytes& s) { queue.Read(s, 3, 60000); });
    ASSERT_TRUE(WaitUntil([&] { return queue.Waiters() == 2; }));
    ASSERT_TRUE(queue.Write("abcxyz"));
    const auto a = first.Finish(Releaser(queue));
    const auto b = second.Finish(Releaser(queue));
    ASSERT_FALSE(a.Error);
    ASSERT_FALSE(b.Error);
    EXPECT_TRUE((a.Bytes == "abc" && b.Bytes == "xyz") || (a.Bytes == "xyz" && b.Bytes == "abc"))
        << a.Bytes << " " << b.Bytes;
}

TEST(VexQueueTimed, ManyWritersOneExactReaderLoseNothing) {
    TVexQueueTimed queue(64);
    CheckManyWritersOneReader(
        queue, [&](TVexBytes& s) { queue.Read(s, 3, 60000); }, Releaser(queue));
}

// ---- waiting for data without taking it ----

TEST(VexQueue, WaitForDataEndsAtTheFirstWriteAndTakesNothing) {
    TVexQueue queue(64);
    const vextest::TInputWait wait = [&](uint32_t ms) { return queue.WaitForData(ms); };
    vextest::ExpectQuietWaitRunsOut(wait);
    vextest::ExpectWokenByArrival(wait, [&] { queue.Write("abc"); });
    TVexBytes s;
    queue.Read(s, 10);
    EXPECT_EQ(s, "abc");
}

// An abort ends the waits in progress, but stays for the reader it is meant for: later waits still wait
// (a relay looping on them would otherwise spin) and the next read raises it.
TEST(VexQueue, AbortEndsAWaitInProgressOnlyAndStaysForTheReader) {
    TVexQueue queue(64);
    auto waiter = std::async(std::launch::async, [&] { return queue.WaitForData(10000); });
    // Until the waiter is seen to end: an abort that comes before its wait began need not end it.
    for (int i = 0; i < 250 && waiter.wait_for(20ms) != std::future_status::ready; ++i)
        queue.Abort();
    ASSERT_EQ(waiter.wait_for(0ms), std::future_status::ready) << "the abort did not end the wait";
    EXPECT_FALSE(waiter.get());

    vextest::ExpectQuietWaitRunsOut([&](uint32_t ms) { return queue.WaitForData(ms); });
    TVexBytes s;
    EXPECT_THROW(queue.Read(s, 10), EVexLink);
}

// The write's signal still reaches a timed reader that waits alongside: the wait must not use it up.
TEST(VexQueueTimed, WaitForDataLeavesTheWriteToAWaitingReader) {
    TVexQueueTimed queue(64);
    TAsyncRead read([&](TVexBytes& s) { queue.Read(s, 3, 60000); });
    ASSERT_TRUE(WaitUntil([&] { return queue.Waiters() == 1; }));
    auto waiter = std::async(std::launch::async, [&] { return queue.WaitForData(10000); });
    VexSleep(20);
    // One byte more than the reader takes, so the waiter has something to find whoever goes first.
    ASSERT_TRUE(queue.Write("abcd"));
    const auto result = read.Finish(Releaser(queue));
    EXPECT_FALSE(result.Error);
    EXPECT_EQ(result.Bytes, "abc");
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
}

} // namespace
