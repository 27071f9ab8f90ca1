// How the running program ends: the operator's answer, signals, the end of standard input.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <iostream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "driver/VexSerialPort.h"
#include "tests/driver/PtyPair.h"
#include "tests/server/ServerHarness.h"

namespace {
using namespace vextest;

const std::string Prompt = "Terminate the server? [y/n] \n";

size_t Prompts(const std::string& out) {
    size_t n = 0;
    for (size_t pos = out.find(Prompt); pos != std::string::npos; pos = out.find(Prompt, pos + 1))
        ++n;
    return n;
}

class ServerShutdown : public ::testing::Test {
protected:
    void SetUp() override {
        Config.WriteProbe("NIL:\n");
        Server = std::make_unique<TServerProcess>(std::vector<std::string>{"-v", "-p"}, Config);
        ASSERT_TRUE(Server->WaitForOutput("press <ENTER> to terminate")) << Server->Output();
        Port = Server->BoundPort();
    }
    TTempConfig Config;
    std::string Port;
    std::unique_ptr<TServerProcess> Server;
};

TEST_F(ServerShutdown, OnlyAnExactYEnds) {
    size_t prompts = 0;
    for (const char* answer : {"Y", "yes", "", " y", "y ", "n"}) {
        SCOPED_TRACE(answer);
        Server->Input("\n");
        ++prompts;
        ASSERT_TRUE(Server->WaitUntil([&](const std::string& out) { return Prompts(out) >= prompts; }));
        EXPECT_EQ(Prompts(Server->Output()), prompts);
        Server->Input(std::string(answer) + "\n");
        EXPECT_FALSE(Server->WaitExit(300).has_value());
    }
    // Still serving after all those answers.
    TClient client(Port);
    ASSERT_TRUE(WaitUntilServing(client));
    Server->Input("\ny\n");
    EXPECT_EQ(Server->WaitExit(), std::optional<int>(0));
    EXPECT_EQ(Prompts(Server->Output()), prompts + 1);
}

TEST_F(ServerShutdown, SignalsEndInOrder) {
    // The fixture's server gets SIGTERM; further ones get SIGINT at the prompt and SIGHUP (a closed
    // terminal), and each stops in order with status 0.
    Server->Signal(SIGTERM);
    EXPECT_EQ(Server->WaitExit(), std::optional<int>(0));
    EXPECT_EQ(Prompts(Server->Output()), 0u);

    for (const int sig : {SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        TServerProcess second({"-v", "-p"}, Config);
        ASSERT_TRUE(second.WaitForOutput("press <ENTER> to terminate"));
        second.Input("\n"); // at the prompt
        ASSERT_TRUE(second.WaitForOutput(Prompt));
        second.Signal(sig);
        EXPECT_EQ(second.WaitExit(), std::optional<int>(0));
        EXPECT_EQ(second.ErrorOutput(), "");
    }
}

TEST_F(ServerShutdown, EndOfInputKeepsServingQuietlyUntilSignalled) {
    Server->Input("\n"); // one prompt, then the input ends without an answer
    ASSERT_TRUE(Server->WaitForOutput(Prompt));
    Server->CloseInput();
    TClient client(Port);
    ASSERT_TRUE(WaitUntilServing(client));
    // Idle after the end of input: no spinning on the closed console, no more prompts.
    const long before = Server->CpuTicks();
    std::this_thread::sleep_for(Ms(1000));
    const long after = Server->CpuTicks();
    EXPECT_LT(after - before, ::sysconf(_SC_CLK_TCK) / 2);
    EXPECT_TRUE(Server->Running());
    EXPECT_EQ(Prompts(Server->Output()), 1u);
    Server->Signal(SIGTERM);
    EXPECT_EQ(Server->WaitExit(), std::optional<int>(0));
}

// With -v the link reports the abort that stops its thread, once, on every way of stopping and on every
// kind of link.
TEST(ServerShutdownTrace, TheStoppingAbortIsReportedOnce) {
    struct TCase {
        const char* Name;
        bool Serial;
        int Signal; // 0: the operator's "y"
    };
    const TCase cases[] = {
        {"NIL: SIGTERM", false, SIGTERM}, {"NIL: y", false, 0}, {"USB: SIGINT", true, SIGINT}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.Serial && ::geteuid() != 0 && ::access(VexDefaultLockDir, W_OK) != 0) {
            std::cout << "the serial case is skipped: the system lock directory is not writable here\n";
            continue;
        }
        TPtySim sim("QM309203");
        ASSERT_TRUE(sim.Ok());
        TTempConfig config;
        config.WriteProbe(c.Serial ? "USB:" + sim.DevicePath + "\n" : "NIL:\n");
        TServerProcess server({"-v", "-p"}, config);
        ASSERT_TRUE(server.WaitForOutput("press <ENTER> to terminate", 30000)) << server.Output();
        TClient client(server.BoundPort());
        ASSERT_TRUE(WaitUntilServing(client));
        if (c.Signal) {
            server.Signal(c.Signal);
        } else {
            server.Input("\ny\n");
        }
        ASSERT_EQ(server.WaitExit(), std::optional<int>(0));
        size_t raised = 0;
        for (const auto& line : server.Lines())
            if (line.rfind("Raised: ", 0) == 0) {
                EXPECT_EQ(line, "Raised: leAbort");
                ++raised;
            }
        EXPECT_EQ(raised, 1u) << server.Output();
    }
}

TEST(ServerShutdownAtStart, EndOfInputBeforeEnterAndAPendingAnswer) {
    TTempConfig config;
    config.WriteProbe("NIL:\n");
    // A last line without its line break still counts as the answer.
    TServerProcess answered({"-p"}, config);
    answered.Input("\ny");
    answered.CloseInput();
    EXPECT_EQ(answered.WaitExit(), std::optional<int>(0));
    EXPECT_EQ(answered.Output(), Prompt);

    TServerProcess closed({"-p"}, config);
    closed.CloseInput();
    EXPECT_FALSE(closed.WaitExit(500).has_value());
    closed.Signal(SIGTERM);
    EXPECT_EQ(closed.WaitExit(), std::optional<int>(0));
    EXPECT_EQ(closed.Output(), "");
}

// SIGTERM in a storm of SIGUSR1 at 10 000 a second, which goes on (with a stop signal now and then) until
// the process has ended: it stops in order and exits 0, every time. The storm's signals go to the child
// only while it cannot have been reaped, so never to another process that got its number.
TEST(ServerShutdownSignals, StopInAStormOfSignalsExitsZeroEveryTime) {
    TTempConfig config;
    config.WriteProbe("NIL:\n");
    constexpr int Runs = 20;
    int clean = 0;
    for (int run = 0; run < Runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        TServerProcess server({"-p"}, config);
        const std::string port = server.BoundPort();
        ASSERT_FALSE(port.empty());
        TClient client(port);
        ASSERT_TRUE(WaitUntilServing(client));
        const pid_t pid = server.Pid;
        std::atomic<bool> stop{false};
        std::atomic<bool> storming{false};
        std::thread storm([&] {
            timespec next{};
            ::clock_gettime(CLOCK_MONOTONIC, &next);
            // At most 10 s of it, 100 µs apart.
            for (int i = 0; i < 100000 && !stop; ++i) {
                const int sig = !storming || i % 100 != 0 ? SIGUSR1 : (i % 300 == 0 ? SIGINT : SIGTERM);
                ::kill(pid, sig);
                if (i == 2000) storming = true; // 0.2 s of SIGUSR1 first
                next.tv_nsec += 100000;
                if (next.tv_nsec >= 1000000000) {
                    next.tv_nsec -= 1000000000;
                    ++next.tv_sec;
                }
                ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            }
        });
        // Reading the output meanwhile (the statistics lines), so the console never stalls.
        const auto readFor5Ms = [&server] {
            if (!server.WaitUntil([](const std::string&) { return false; }, 5))
                std::this_thread::sleep_for(std::chrono::milliseconds(1)); // the output has closed
        };
        for (const auto start = Clock::now(); !storming && Clock::now() - start < Ms(5000);)
            readFor5Ms();
        ::kill(pid, SIGTERM);
        // Until it has ended, without reaping it: it keeps its number while the storm goes on.
        bool ended = false;
        for (const auto start = Clock::now(); !ended && Clock::now() - start < Ms(10000);) {
            siginfo_t info{};
            ended = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                    info.si_pid == pid;
            if (!ended) readFor5Ms();
        }
        stop = true;
        storm.join();
        ASSERT_TRUE(ended) << "still running 10 s after SIGTERM";
        const auto status = server.WaitExit();
        EXPECT_EQ(status, std::optional<int>(0)) << "128 + the signal that killed it";
        clean += status == std::optional<int>(0);
    }
    EXPECT_EQ(clean, Runs);
}
} // namespace
