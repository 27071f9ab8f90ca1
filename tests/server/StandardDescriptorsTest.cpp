// The programs started with standard input, output or error closed, as some supervisors start them: the
// closed numbers get /dev/null before anything else is made, so no pipe or socket of the program's own
// becomes "standard output".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/VexChild.h"
#include "tests/VexTestWait.h"
#include "tests/server/ServerHarness.h"

namespace fs = std::filesystem;
using namespace vextest;

namespace {
// A program started with the given standard descriptors closed; standard input, when left open, is a
// pipe of ours. Killed by its PID when the test ends without it.
class TClosedStart {
public:
    TClosedStart(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<int>& closed, const TTempConfig& config) {
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        const std::string path = std::string(VEX_BIN_DIR) + "/" + program;
        FProgram = fs::canonical(path);
        std::vector<std::string> env = {"HOME=" + config.Home.string(),
                                        "XDG_CONFIG_HOME=" + config.Xdg.string(),
                                        "VEXMON_ETC=" + config.Etc.string(), "PATH=/usr/bin:/bin"};
        std::vector<std::string> words{path};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv = VexExecList(words);
        std::vector<char*> envp = VexExecList(env);
        Pid = ::fork();
        if (Pid == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::close_range(3, ~0U, 0); // whatever this test process holds, the program does not get
            for (int fd : closed)
                ::close(fd);
            ::execve(path.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        FInput = in[1];
    }
    ~TClosedStart() {
        CloseInput();
        VexKillChild(Pid, FReaped);
    }
    TClosedStart(const TClosedStart&) = delete;
    TClosedStart& operator=(const TClosedStart&) = delete;

    void CloseInput() {
        if (FInput >= 0) ::close(FInput);
        FInput = -1;
    }
    // What descriptor fd of the program is, as the system shows it ("/dev/null", "pipe:[...]").
    std::string Target(int fd) const {
        std::error_code error;
        const fs::path target =
            fs::read_symlink("/proc/" + std::to_string(Pid) + "/fd/" + std::to_string(fd), error);
        return error ? std::string() : target.string();
    }
    // Waits until the program (not the child before its exec) has every one of fds open again: it has
    // filled them, or made something that took their numbers.
    bool WaitFilled(const std::vector<int>& fds, int timeoutMs = 10000) const {
        return VexWaitUntil(
            [&] {
                std::error_code error;
                if (fs::read_symlink("/proc/" + std::to_string(Pid) + "/exe", error) != FProgram)
                    return false;
                for (int fd : fds)
                    if (Target(fd).empty()) return false;
                return true;
            },
            Ms(timeoutMs));
    }
    // Until each of fds leads to target; a sanitizer's runtime holds low numbers for a moment at the start.
    bool WaitTargets(const std::vector<int>& fds, const std::string& target, int timeoutMs = 10000) const {
        return VexWaitUntil(
            [&] {
                for (int fd : fds)
                    if (Target(fd) != target) return false;
                return true;
            },
            Ms(timeoutMs));
    }
    std::optional<int> WaitExit(int timeoutMs = 10000) { return VexWaitChildExit(Pid, timeoutMs, FReaped); }

    pid_t Pid = -1;

private:
    int FInput = -1;
    bool FReaped = false;
    fs::path FProgram;
};
} // namespace

// With -v the console lines go to /dev/null, not into the signal pipe: the server serves, and a SIGTERM
// stops it in order.
TEST(StandardDescriptors, ServerWithAllThreeClosedServesAndStops) {
    TTempConfig config;
    config.WriteProbe("NIL:\n");
    // Its output goes nowhere: the port it chose is read from /proc.
    TClosedStart server("vexmon-server", {"-v", "-b", "127.0.0.1", "-p"}, {0, 1, 2}, config);
    ASSERT_GT(server.Pid, 0);
    ASSERT_TRUE(server.WaitFilled({0, 1, 2}));
    uint16_t bound = 0;
    ASSERT_TRUE(VexWaitUntil([&] { return (bound = BoundUdpPort(server.Pid, "127.0.0.1")) != 0; }, std::chrono::milliseconds(10000)));
    const std::string port = std::to_string(bound);
    TClient client(port);
    ASSERT_TRUE(WaitUntilServing(client)) << "no answer from a server started with 0, 1 and 2 closed";
    for (int fd = 0; fd <= 2; ++fd)
        EXPECT_EQ(server.Target(fd), "/dev/null") << "descriptor " << fd;
    client.Send(std::string("\x02?", 2));
    EXPECT_EQ(Joined(client.Collect(11)), "?\rQM309203\r");
    ::kill(server.Pid, SIGTERM);
    EXPECT_EQ(server.WaitExit(3000), std::optional<int>(0));
}

// The tools the same: whatever they made took numbers above 2.
TEST(StandardDescriptors, ToolsGetDevNullForWhatIsClosed) {
    struct TCase {
        const char* Program;
        std::vector<std::string> Args;
        std::vector<int> Closed;
    };
    const TCase cases[] = {
        // Quiet for 2 s after the echo: time to look at its descriptors.
        {"vexmon-query", {"-w", "2000", "NIL:", "x"}, {0, 1, 2}},
        // Its standard input stays open: its end would end the simulator.
        {"vexmon-ptysim", {"QM309203"}, {1, 2}},
    };
    TTempConfig config;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Program);
        TClosedStart tool(c.Program, c.Args, c.Closed, config);
        ASSERT_GT(tool.Pid, 0);
        ASSERT_TRUE(tool.WaitFilled(c.Closed));
        tool.WaitTargets(c.Closed, "/dev/null"); // the checks below say which one did not
        for (int fd : c.Closed)
            EXPECT_EQ(tool.Target(fd), "/dev/null") << "descriptor " << fd;
        tool.CloseInput();
        EXPECT_EQ(tool.WaitExit(), std::optional<int>(0));
    }
}
