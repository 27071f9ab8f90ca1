#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "server/VexConsoleInput.h"

namespace {
using VexServer::TVexConsoleInput;
using VexServer::TVexSignalPipe;

// A pipe standing in for standard input.
struct ConsoleInput : ::testing::Test {
    void SetUp() override {
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        Read.Reset(ends[0]);
        Write.Reset(ends[1]);
    }
    void Type(const std::string& text) {
        ASSERT_EQ(::write(Write.Get(), text.data(), text.size()), ssize_t(text.size()));
    }

    TVexFd Read, Write;
    TVexSignalPipe Signals;
};

TEST_F(ConsoleInput, LinesThenTheEnd) {
    TVexConsoleInput console(Read.Get(), Signals);
    // Kept under one page: a pipe may hold no more when the system is short of pipe memory, and nobody
    // reads while the test types.
    Type("first\n\ny\r\n" + std::string(TVexConsoleInput::MaxLine + 1000, 'z') + "\nlast");
    Write.Reset();
    std::string line;
    const std::string expected[] = {"first", "", "y\r"};
    for (const auto& e : expected) {
        ASSERT_EQ(console.ReadLine(line), TVexConsoleInput::crLine);
        EXPECT_EQ(line, e);
    }
    // A very long line is cut, not kept whole.
    ASSERT_EQ(console.ReadLine(line), TVexConsoleInput::crLine);
    EXPECT_LE(line.size(), TVexConsoleInput::MaxLine);
    EXPECT_EQ(line.substr(0, 10), "zzzzzzzzzz");
    ASSERT_EQ(console.ReadLine(line), TVexConsoleInput::crLine);
    EXPECT_EQ(line, "last");
    EXPECT_EQ(console.ReadLine(line), TVexConsoleInput::crEnd);
    EXPECT_EQ(console.ReadLine(line), TVexConsoleInput::crEnd);
}

TEST_F(ConsoleInput, ASignalEndsTheWait) {
    TVexConsoleInput console(Read.Get(), Signals);
    EXPECT_FALSE(Signals.Raised());
    std::thread later([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::kill(::getpid(), SIGTERM);
    });
    std::string line;
    EXPECT_EQ(console.ReadLine(line), TVexConsoleInput::crSignal);
    later.join();
    EXPECT_TRUE(Signals.Raised());
    // Once raised, it stays raised: input typed after it is not taken as an answer.
    Type("y\n");
    EXPECT_EQ(console.ReadLine(line), TVexConsoleInput::crSignal);
    console.WaitForSignal(); // returns at once
}

// The other shutdown signals, a closed terminal's SIGHUP among them, end the wait the same way. One
// signal pipe at a time, so not in the fixture.
TEST(ConsoleInputSignals, EveryShutdownSignalEndsTheWait) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    TVexFd input(ends[0]), typing(ends[1]);
    for (const int sig : {SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        TVexSignalPipe signals;
        TVexConsoleInput console(input.Get(), signals);
        std::thread later([sig] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ::kill(::getpid(), sig);
        });
        std::string line;
        EXPECT_EQ(console.ReadLine(line), TVexConsoleInput::crSignal);
        later.join();
    }
}

TEST_F(ConsoleInput, ClosedDescriptorCountsAsTheEnd) {
    TVexConsoleInput console(-1, Signals);
    std::string line;
    EXPECT_EQ(console.ReadLine(line), TVexConsoleInput::crEnd);
}
} // namespace
