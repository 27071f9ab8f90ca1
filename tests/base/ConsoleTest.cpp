// The console buffer in front of an output that stalls, drains, breaks or is a plain file.
#include <gtest/gtest.h>

#include "tests/VexTestWait.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/VexConsole.h"
#include "tests/VexNoDescriptors.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct TOutputKind {
    const char* Name;
    bool Socket;
    bool Private; // the writer may reopen the output as a non-blocking description of its own
};
void PrintTo(const TOutputKind& kind, std::ostream* out) {
    *out << kind.Name;
}
const TOutputKind Kinds[] = {
    {"Pipe", false, true},
    {"SharedPipe", false, false},
    {"Socket", true, true},
};

// Both ends of an output with the least room the system allows, so that a few KiB stall it.
struct TOutput {
    TVexFd Read, Write;
};
TOutput MakeOutput(const TOutputKind& kind) {
    int fds[2] = {-1, -1};
    if (kind.Socket) {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        const int small = 4096;
        ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    } else {
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    }
    TOutput out{TVexFd(fds[0]), TVexFd(fds[1])};
    ::fcntl(out.Read.Get(), F_SETFL, O_NONBLOCK);
    return out;
}

// Appends whatever fd holds to text, waiting up to waitMs for the first of it.
void ReadSome(int fd, std::string& text, int waitMs) {
    pollfd ready{fd, POLLIN, 0};
    if (waitMs > 0) ::poll(&ready, 1, waitMs);
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return;
        text.append(buffer, static_cast<size_t>(n));
    }
}
// Reads until done() holds or limit passes.
bool ReadUntil(int fd, std::string& text, const std::function<bool()>& done,
               std::chrono::milliseconds limit = 20000ms) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        ReadSome(fd, text, 10);
    }
    return true;
}

// Line i, padded to length bytes (its break not counted).
std::string Numbered(size_t i, size_t length) {
    char head[32];
    std::snprintf(head, sizeof head, "line %06zu ", i);
    std::string line = head;
    line.resize(length, 'x');
    return line;
}
std::string NumberedText(size_t count, size_t length) {
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text += Numbered(i, length) + "\n";
    return text;
}
std::string LostLine(size_t lost) {
    return "Server: " + std::to_string(lost) + " console lines lost while standard output was blocked\n";
}

// Where two texts first differ, to keep the report of a mismatch short.
std::string FirstDifference(const std::string& got, const std::string& want) {
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        ++at;
    const size_t from = at > 40 ? at - 40 : 0;
    return "sizes " + std::to_string(got.size()) + "/" + std::to_string(want.size()) +
           ", first difference at " + std::to_string(at) + ": got \"" + got.substr(from, 80) + "\" want \"" +
           want.substr(from, 80) + "\"";
}

class ConsoleBuffer : public ::testing::TestWithParam<TOutputKind> {};

TEST_P(ConsoleBuffer, StalledOutputDropsLinesAndReportsThemOnceDrained) {
    // Lines that fill the bound on lines first, and lines that fill the bound on bytes first.
    struct TCase {
        size_t Length, Count;
    };
    const TCase Cases[] = {{40, 4 * TVexConsoleBuffer::MaxLines}, {64 * 1024, 40}};
    for (const TCase& c : Cases) {
        SCOPED_TRACE(c.Length);
        TOutput out = MakeOutput(GetParam());
        TVexConsoleBuffer buffer(out.Write.Get(), GetParam().Private);
        std::atomic<bool> appended{false};
        std::jthread producer([&] {
            for (size_t i = 0; i < c.Count; ++i)
                buffer.Append(Numbered(i, c.Length), true);
            appended = true;
        });
        // Nobody reads: every Append must still return.
        EXPECT_TRUE(VexWaitUntil([&] { return appended.load(); }, 10000ms)) << "Append waited for the output";
        std::string text;
        ASSERT_TRUE(ReadUntil(out.Read.Get(), text, [&] {
            return appended && text.find(" console lines lost ") != std::string::npos;
        }));
        buffer.Append("after", true);
        ASSERT_TRUE(
            ReadUntil(out.Read.Get(), text, [&] { return text.find("after\n") != std::string::npos; }));
        ReadSome(out.Read.Get(), text, 0);

        // Lines 0..kept-1 whole and in order, then the one report of the rest, then the line after it.
        const size_t report = text.find("Server: ");
        ASSERT_NE(report, std::string::npos);
        const size_t kept = report / (c.Length + 1);
        EXPECT_GT(kept, 0u);
        EXPECT_LT(kept, c.Count);
        const std::string want = NumberedText(kept, c.Length) + LostLine(c.Count - kept) + "after\n";
        EXPECT_TRUE(text == want) << FirstDifference(text, want);
    }
}

TEST_P(ConsoleBuffer, FlushAndDestructorWriteEverythingHeld) {
    // Far more than the output takes at once, well inside the bounds.
    constexpr size_t Count = 1000, Length = 47;
    const std::string want = NumberedText(Count, Length);
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destructor" : "flush");
        TOutput out = MakeOutput(GetParam());
        auto buffer = std::make_unique<TVexConsoleBuffer>(out.Write.Get(), GetParam().Private);
        for (size_t i = 0; i < Count; ++i)
            buffer->Append(Numbered(i, Length), true);
        std::string text;
        std::atomic<bool> stop{false};
        std::jthread reader([&] { ReadUntil(out.Read.Get(), text, [&] { return stop.load(); }); });
        if (destroy)
            buffer.reset();
        else
            EXPECT_TRUE(buffer->Flush(20000));
        // All of it is in the output by now: what the reader has not taken yet is still there.
        stop = true;
        reader.join();
        ReadSome(out.Read.Get(), text, 0);
        EXPECT_TRUE(text == want) << FirstDifference(text, want);
    }
}

TEST_P(ConsoleBuffer, StalledOutputHoldsFlushAndDestructorOnlyUntilTheirDeadlines) {
    for (const bool flushFirst : {true, false}) {
        SCOPED_TRACE(flushFirst ? "flush, then destructor" : "destructor");
        TOutput out = MakeOutput(GetParam());
        auto buffer = std::make_unique<TVexConsoleBuffer>(out.Write.Get(), GetParam().Private);
        for (size_t i = 0; i < 1000; ++i)
            buffer->Append(Numbered(i, 40), true);
        if (flushFirst) {
            const auto start = Clock::now();
            EXPECT_FALSE(buffer->Flush(200));
            EXPECT_GE(Clock::now() - start, 200ms);
        }
        std::atomic<bool> gone{false};
        std::jthread destroyer([&] {
            buffer.reset();
            gone = true;
        });
        EXPECT_TRUE(VexWaitUntil([&] { return gone.load(); }, 10000ms))
            << "the destructor waits for the output";
        // Should it hang, reading lets it end, so the test fails instead of hanging.
        std::string text;
        ReadUntil(out.Read.Get(), text, [&] { return gone.load(); });
    }
}

TEST_P(ConsoleBuffer, ClosedOutputDiscardsLinesWithoutBlocking) {
    TOutput out = MakeOutput(GetParam());
    TVexConsoleBuffer buffer(out.Write.Get(), GetParam().Private);
    for (size_t i = 0; i < 10; ++i)
        buffer.Append(Numbered(i, 40), true);
    // The reader goes away: writes fail with EPIPE (and would raise SIGPIPE, which this process does not
    // ignore).
    out.Read.Reset();
    for (size_t i = 0; i < 1000; ++i)
        buffer.Append(Numbered(i, 40), true);
    EXPECT_TRUE(buffer.Flush(20000)) << "lines for a closed output are discarded, not waited for";
    buffer.Append("later", true);
    EXPECT_TRUE(buffer.Flush(20000));
}

TEST_P(ConsoleBuffer, LinesOfManyThreadsStayWholeAndInOrder) {
    constexpr size_t Threads = 4, PerThread = 3000;
    TOutput out = MakeOutput(GetParam());
    auto buffer = std::make_unique<TVexConsoleBuffer>(out.Write.Get(), GetParam().Private);
    std::string text;
    std::atomic<bool> stop{false};
    std::jthread reader([&] {
        ReadUntil(
            out.Read.Get(), text, [&] { return stop.load(); }, 60000ms);
    });
    {
        std::vector<std::jthread> producers;
        for (size_t t = 0; t < Threads; ++t)
            producers.emplace_back([&, t] {
                for (size_t i = 0; i < PerThread; ++i)
                    buffer->Append("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                                       std::string(10 + (i * 7 + t) % 50, 'a' + static_cast<char>(t)),
                                   true);
            });
    }
    EXPECT_TRUE(buffer->Flush(20000));
    stop = true;
    reader.join();
    ReadSome(out.Read.Get(), text, 0);

    // Lines may be dropped when the reader falls behind, but what arrives is whole, each thread's lines
    // in order, and every dropped line is counted.
    std::vector<long> last(Threads, -1);
    size_t kept = 0, lost = 0;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "a line without its break at the end";
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        unsigned long t = 0, i = 0, n = 0;
        char tail[64] = "";
        if (std::sscanf(line.c_str(), "Server: %lu console lines lost", &n) == 1) {
            lost += n;
            continue;
        }
        ASSERT_EQ(std::sscanf(line.c_str(), "thread %lu line %lu %63s", &t, &i, tail), 3) << line;
        ASSERT_LT(t, Threads) << line;
        EXPECT_EQ(std::string(tail), std::string(10 + (i * 7 + t) % 50, 'a' + static_cast<char>(t))) << line;
        EXPECT_GT(static_cast<long>(i), last[t]) << line;
        last[t] = static_cast<long>(i);
        ++kept;
    }
    EXPECT_EQ(kept + lost, Threads * PerThread);
}

INSTANTIATE_TEST_SUITE_P(Outputs, ConsoleBuffer, ::testing::ValuesIn(Kinds),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(ConsoleBufferOutputs, PlainFileGetsEveryLineAndNoOutputTakesNothing) {
    const int file = ::memfd_create("console", MFD_CLOEXEC);
    ASSERT_GE(file, 0);
    const TVexFd owner(file);
    {
        TVexConsoleBuffer buffer(file);
        for (size_t i = 0; i < 500; ++i)
            buffer.Append(Numbered(i, 30), true);
        buffer.Append("prompt ");
        buffer.Append(""); // nothing to write is nothing to wait for
        EXPECT_TRUE(buffer.Flush(20000));
        std::string text(64 * 1024, '\0');
        const ssize_t n = ::pread(file, text.data(), text.size(), 0);
        ASSERT_GT(n, 0);
        text.resize(static_cast<size_t>(n));
        const std::string want = NumberedText(500, 30) + "prompt ";
        EXPECT_TRUE(text == want) << FirstDifference(text, want);
    }
    // No descriptor at all: lines go nowhere, at once.
    TVexConsoleBuffer none(-1);
    none.Append("nowhere", true);
    EXPECT_TRUE(none.Flush(0));
}

// Out of descriptors, the writer could never be woken: the output counts as closed, and neither a line
// nor the flush nor the end waits for a writer that would sleep for ever.
TEST(ConsoleBufferOutputs, WithoutAWakeLinesGoNowhereAtOnce) {
    const int file = ::memfd_create("console", MFD_CLOEXEC);
    ASSERT_GE(file, 0);
    const TVexFd owner(file);
    TVexNoNewDescriptors exhausted;
    ASSERT_TRUE(exhausted.Ok());
    bool flushed = false;
    const auto start = Clock::now();
    {
        TVexConsoleBuffer buffer(file, false);
        buffer.Append("nowhere", true);
        flushed = buffer.Flush(5000);
    }
    const auto took = Clock::now() - start;
    exhausted.Restore();
    EXPECT_TRUE(flushed);
    EXPECT_LT(took, 3s);
    char byte = 0;
    EXPECT_EQ(::pread(file, &byte, 1, 0), 0) << "a line reached an output the writer cannot serve";
}

} // namespace
