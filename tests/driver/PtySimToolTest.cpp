// The simulated instrument on a pseudo-terminal, vexmon-ptysim, run as a child process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/VexToolRun.h"
#include "tests/driver/PtyPair.h"

using namespace vextest;

namespace {
// A client of the device side: raw, with pending input discarded as a serial port does at open.
TVexFd OpenClient(const std::string& device) {
    TVexFd fd(::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    termios tio{};
    if (fd.Valid() && ::tcgetattr(fd.Get(), &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(fd.Get(), TCSANOW, &tio);
        ::tcflush(fd.Get(), TCIOFLUSH);
    }
    return fd;
}

// Everything that arrives until until is seen (or timeoutMs passes).
std::string ReadUntil(const TVexFd& fd, const std::string& until, int timeoutMs = 5000) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd pfd{fd.Get(), POLLIN, 0};
        if (::poll(&pfd, 1, 20) <= 0) continue;
        char buffer[65536];
        const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n > 0) got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}
} // namespace

TEST(PtySimTool, RefusesWhatItCannotServe) {
    struct TCase {
        std::vector<std::string> Args;
        int Status;
        std::string Out; // the start of standard output
        std::string Err; // a part of standard error
    };
    const TCase cases[] = {
        {{"--help"}, 0, "Usage: vexmon-ptysim [--pace] MODEL\n", ""},
        {{"-h"}, 0, "Usage: vexmon-ptysim [--pace] MODEL\n", ""},
        {{"--version"}, 0, "vexmon-ptysim 1.1\n", ""},
        {{"QX000000"}, 2, "", "unknown model identifier \"QX000000\"; the catalogue has: QM"},
        {{"qm309203"}, 2, "", "unknown model identifier"},
        {{}, 2, "", "no model identifier given"},
        {{"QM309203", "QM309203"}, 2, "", "too many arguments"},
        {{"--pace"}, 2, "", "no model identifier given"},
        {{"--pace", "QX000000"}, 2, "", "unknown model identifier \"QX000000\""},
        {{"--pace", "QM309203", "QM309203"}, 2, "", "too many arguments"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.Args));
        const TToolResult r = RunTool("vexmon-ptysim", c.Args, 5000);
        EXPECT_EQ(r.Status, c.Status) << r.Err;
        EXPECT_EQ(r.Out.substr(0, c.Out.size()), c.Out);
        if (c.Out.empty()) {
            EXPECT_EQ(r.Out, "");
        }
        EXPECT_NE(r.Err.find(c.Err), std::string::npos) << r.Err;
        if (c.Status == 2) {
            EXPECT_NE(r.Err.find("vexmon-ptysim: "), std::string::npos);
        }
    }
}

// A client that goes away in the middle of a long block: the next one to open the device does not get
// the rest of it before its own answer.
TEST(PtySimTool, ReopenedDeviceFindsNoOutputOfTheLastClient) {
    TPtySim sim("QM309203");
    ASSERT_TRUE(sim.Ok());
    {
        TVexFd first = OpenClient(sim.DevicePath);
        ASSERT_TRUE(first.Valid());
        const std::string block = "[1d]@[10]s[17]@[10]sA"; // 16 MiB of zero bytes after its echo
        ASSERT_EQ(::write(first.Get(), block.data(), block.size()), static_cast<ssize_t>(block.size()));
        ASSERT_NE(ReadUntil(first, std::string(4096, '\0')).find(std::string(4096, '\0')), std::string::npos);
    }
    TVexFd second = OpenClient(sim.DevicePath);
    ASSERT_TRUE(second.Valid());
    ASSERT_EQ(::write(second.Get(), "?", 1), 1);
    const std::string got = ReadUntil(second, "?\rQM309203\r");
    const size_t answer = got.find("?\rQM309203\r");
    ASSERT_NE(answer, std::string::npos) << got.size() << " bytes without the answer";
    // At most what was on its way through the pty at the reopen; the block itself was megabytes.
    EXPECT_LT(answer, size_t{1} << 20);
    EXPECT_EQ(sim.Stop(), 0);
}

// With --pace the simulator's output leaves at its USB line's rate, 125 000 bytes a second: a block of
// 65 537 bytes takes about 0.52 s. Without it the same block comes many times faster.
TEST(PtySimTool, PaceKeepsTheLinesRate) {
    constexpr double LineSeconds = 65537.0 / 125000.0;
    for (const bool paced : {true, false}) {
        SCOPED_TRACE(paced ? "--pace" : "unpaced");
        TPtySim sim("QM309203", paced ? "--pace" : "");
        ASSERT_TRUE(sim.Ok());
        TVexFd client = OpenClient(sim.DevicePath);
        ASSERT_TRUE(client.Valid());
        const std::string block = "A" + std::string(65536, '\0');
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(::write(client.Get(), "A", 1), 1);
        const std::string got = ReadUntil(client, block, 10000);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_TRUE(got == block) << got.size() << " bytes";
        if (paced) {
            EXPECT_GE(seconds, 0.95 * LineSeconds);
            EXPECT_LE(seconds, 4 * LineSeconds);
        } else {
            EXPECT_LT(seconds, LineSeconds / 2);
        }
        EXPECT_EQ(sim.Stop(), 0);
    }
}

// Standard error a pipe of one page that nobody reads, and a line there for every input that meets
// the output cap: the simulator goes on answering, its diagnostics lost rather than holding it.
TEST(PtySimTool, FullStandardErrorNeverHoldsTheSimulator) {
    int out[2], err[2], in[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_GT(::fcntl(err[0], F_SETPIPE_SZ, 4096), 0);
    const std::string program = std::string(VEX_BIN_DIR) + "/vexmon-ptysim";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::execl(program.c_str(), program.c_str(), "QM309203", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    TVexFd input(in[1]), output(out[0]), errors(err[0]);
    const std::string path = ReadUntil(output, "\n");
    ASSERT_FALSE(path.empty());
    TVexFd client = OpenClient(path.substr(0, path.size() - 1));
    ASSERT_TRUE(client.Valid());
    // A block above the largest: from here on every "A" is refused whole, and said so.
    const std::string sizing = "[1d]@[10]s[16]@[01]s[17]@[10]s";
    ASSERT_EQ(::write(client.Get(), sizing.data(), sizing.size()), static_cast<ssize_t>(sizing.size()));
    ASSERT_EQ(ReadUntil(client, sizing), sizing);
    // Each "A" is answered (its echo) before the next is sent: one read, one line, 300 lines in all.
    int echoed = 0;
    for (; echoed < 300; ++echoed) {
        ASSERT_EQ(::write(client.Get(), "A", 1), 1);
        if (ReadUntil(client, "A", 3000) != "A") break;
    }
    EXPECT_EQ(echoed, 300) << "the simulator stopped answering";
    ASSERT_EQ(::write(client.Get(), "?", 1), 1);
    EXPECT_EQ(ReadUntil(client, "?\rQM309203\r"), "?\rQM309203\r");
    int unread = 0;
    ASSERT_EQ(::ioctl(errors.Get(), FIONREAD, &unread), 0);
    EXPECT_GT(unread, 0); // it did write, until the pipe was full
    ::kill(pid, SIGTERM);
    int status = 0;
    EXPECT_TRUE(WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 5000));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
