#pragma once
// Runs one of the built programs to its end with pipes for its output; bounded in time, and stopped by
// its PID when it overruns.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vextest {

struct TToolResult {
    int Status = -1;
    std::string Out, Err;
};

// program is a file name in the build's bin directory. With runAs (from root only) the child drops to that
// user and group before it starts.
inline TToolResult RunTool(const std::string& name, const std::vector<std::string>& args,
                           int timeoutMs = 20000, std::optional<uid_t> runAs = std::nullopt) {
    using Clock = std::chrono::steady_clock;
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
    const std::string program = std::string(VEX_BIN_DIR) + "/" + name;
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
