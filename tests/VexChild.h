#pragma once
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

// The pieces every test that forks a program of ours needs.

// An argv or envp for exec: the strings, then the closing null; the strings stay the caller's.
inline std::vector<char*> VexExecList(const std::vector<std::string>& items) {
    std::vector<char*> list;
    for (const std::string& item : items)
        list.push_back(const_cast<char*>(item.c_str()));
    list.push_back(nullptr);
    return list;
}

// The child's exit status (128 + N after signal N) once it ends within timeoutMs, reaped then; nothing
// while it still runs.
inline std::optional<int> VexWaitChildExit(pid_t pid, int timeoutMs, bool& reaped) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            reaped = true;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

// A child that is still ours when its test ends is stopped by its PID and reaped.
inline void VexKillChild(pid_t pid, bool reaped) {
    if (pid <= 0 || reaped) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}
