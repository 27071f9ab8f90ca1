// vexmon-query on a serial device holds its two lock files; every way out removes them: a reader that
// closes the output early (as head does), and SIGINT, SIGTERM or SIGHUP in the middle of an answer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "driver/VexSerialPort.h"
#include "tests/VexChild.h"
#include "tests/VexTestWait.h"
#include "tests/driver/PtyPair.h"

namespace fs = std::filesystem;
using namespace vextest;

namespace {
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// The query as a child whose standard output is a pipe of ours; stopped by its PID.
class TQuery {
public:
    explicit TQuery(const std::vector<std::string>& args) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        const std::string program = std::string(VEX_BIN_DIR) + "/vexmon-query";
        std::vector<std::string> words{program};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv = VexExecList(words);
        Pid = ::fork();
        if (Pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        Output.Reset(out[0]);
    }
    ~TQuery() { VexKillChild(Pid, FReaped); }
    // Reads count bytes of its output (bounded).
    std::string Read(size_t count, int timeoutMs = 5000) {
        std::string got;
        const auto end = Clock::now() + Ms(timeoutMs);
        while (got.size() < count && Clock::now() < end) {
            pollfd ready{Output.Get(), POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(Output.Get(), buffer, std::min(sizeof buffer, count - got.size()));
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }
    std::optional<int> WaitExit(int timeoutMs) { return VexWaitChildExit(Pid, timeoutMs, FReaped); }

    pid_t Pid = -1;
    TVexFd Output;

private:
    bool FReaped = false;
};

pid_t LockOwner(const std::string& path) {
    std::ifstream in(path);
    pid_t pid = 0;
    in >> pid;
    return pid;
}
} // namespace

TEST(QueryExit, EveryWayOutRemovesTheLocks) {
    if (::geteuid() != 0 && ::access(VexDefaultLockDir, W_OK) != 0)
        GTEST_SKIP() << "the system lock directory is not writable here";
    TPtySim sim("QM309203");
    ASSERT_TRUE(sim.Ok());
    struct stat device {};
    ASSERT_EQ(::stat(sim.DevicePath.c_str(), &device), 0);
    const std::string locks[] = {std::string(VexDefaultLockDir) + "/" + VexLockFileName(sim.DevicePath),
                                 std::string(VexDefaultLockDir) + "/" +
                                     VexDeviceLockFileName(device.st_rdev)};
    struct TCase {
        const char* What;
        int Signal; // 0: the reader closes the output instead
        int Status;
    };
    const TCase cases[] = {
        {"output closed after 10 bytes", 0, 0},
        {"SIGINT", SIGINT, 0},
        {"SIGTERM", SIGTERM, 0},
        {"SIGHUP", SIGHUP, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        // Four blocks of 64 KiB after the echo: far more than a pipe holds, so the query is still
        // writing when the reader goes or the signal comes.
        TQuery query({"-r", "-w", "5000", "-t", "20000", "USB:" + sim.DevicePath, "AAAA"});
        ASSERT_GT(query.Pid, 0);
        ASSERT_EQ(query.Read(10), "A" + std::string(9, '\0'));
        for (const std::string& lock : locks)
            EXPECT_EQ(LockOwner(lock), query.Pid) << lock;
        if (c.Signal)
            ::kill(query.Pid, c.Signal);
        else
            query.Output.Reset();
        EXPECT_EQ(query.WaitExit(3000), std::optional<int>(c.Status));
        for (const std::string& lock : locks)
            EXPECT_FALSE(fs::exists(lock)) << lock;
    }
    EXPECT_EQ(sim.Stop(), 0);
}
