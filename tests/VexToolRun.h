#pragma once
// Runs one of the built programs to its end with pipes for its output; bounded in time, and stopped by
// its PID when it overruns.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vextest {

struct TToolResult {
    int Status = -1;
    std::string Out, Err;
};

// Copies of built programs for a test that runs them as another user: the build tree may sit in a folder
// only its owner may enter (a clone under mktemp -d, a private home), so the copies go to a folder of
// their own under /tmp that everyone may enter. Removed at the end.
class TProgramCopies {
public:
    explicit TProgramCopies(const std::vector<std::string>& names) {
        char pattern[] = "/tmp/vexmon-bin-XXXXXX";
        if (!::mkdtemp(pattern)) {
            FProblem = "cannot make a folder under /tmp";
            return;
        }
        FDir = pattern;
        std::error_code error;
        std::filesystem::permissions(FDir, std::filesystem::perms(0755), error);
        for (const std::string& name : names) {
            const auto to = FDir / name;
            std::filesystem::copy_file(std::filesystem::path(VEX_BIN_DIR) / name, to, error);
            if (!error) std::filesystem::permissions(to, std::filesystem::perms(0755), error);
            if (error) FProblem = "cannot copy " + name + ": " + error.message();
        }
        for (auto dir = FDir; FProblem.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
            struct stat info {};
            if (::stat(dir.c_str(), &info) != 0 || !(info.st_mode & S_IXOTH))
                FProblem = dir.string() + " may not be entered by other users";
        }
    }
    ~TProgramCopies() {
        std::error_code ignored;
        if (!FDir.empty()) std::filesystem::remove_all(FDir, ignored);
    }
    TProgramCopies(const TProgramCopies&) = delete;
    TProgramCopies& operator=(const TProgramCopies&) = delete;

    // Empty when every copy is there for any user to run; else why not.
    const std::string& Problem() const { return FProblem; }
    std::string Dir() const { return FDir.string(); }
    std::string Path(const std::string& name) const { return (FDir / name).string(); }

private:
    std::filesystem::path FDir;
    std::string FProblem;
};

// program is a file name in dir, by default the build's bin directory. With runAs (from root only) the
// child drops to that user and group before it starts.
inline TToolResult RunTool(const std::string& name, const std::vector<std::string>& args,
                           int timeoutMs = 20000, std::optional<uid_t> runAs = std::nullopt,
                           const std::string& dir = VEX_BIN_DIR) {
    using Clock = std::chrono::steady_clock;
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
    const std::string program = dir + "/" + name;
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        if (runAs && (::setgroups(0, nullptr) != 0 || ::setgid(*runAs) != 0 || ::setuid(*runAs) != 0))
            ::_exit(126);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    TToolResult result;
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool outOpen = true, errOpen = true;
    while ((outOpen || errOpen) && Clock::now() < end) {
        pollfd waiters[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
        if (::poll(waiters, 2, 50) <= 0) continue;
        char buffer[4096];
        for (int i = 0; i < 2; ++i) {
            if (!(waiters[i].revents & (POLLIN | POLLHUP))) continue;
            const ssize_t n = ::read(waiters[i].fd, buffer, sizeof buffer);
            if (n > 0)
                (i == 0 ? result.Out : result.Err).append(buffer, static_cast<size_t>(n));
            else
                (i == 0 ? outOpen : errOpen) = false;
        }
    }
    int status = 0;
    bool ended = false;
    while (!(ended = ::waitpid(pid, &status, WNOHANG) == pid) && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        result.Err += "(killed after the time limit)";
    }
    result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ::close(out[0]);
    ::close(err[0]);
    return result;
}

} // namespace vextest
