#pragma once
// What every benchmark of bench/server gives the server it starts: a configuration root of its own, an
// environment that points there, and the port the server chose, read from what it says.
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include <stdlib.h>

#include "base/VexFd.h"

extern char** environ;

namespace vexbench {

// A configuration root of its own with the given probe file; removed at the end.
class TConfig {
public:
    explicit TConfig(const std::string& probe = "NIL:") {
        char pattern[] = "/tmp/vexmon-bench-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        Root = pattern;
        std::filesystem::create_directories(Root / "home");
        std::filesystem::create_directories(Root / "xdg" / "vexmon");
        std::ofstream(Root / "xdg" / "vexmon" / "vexserve.prb") << probe << "\n";
    }
    ~TConfig() {
        std::error_code ignored;
        std::filesystem::remove_all(Root, ignored);
    }
    TConfig(const TConfig&) = delete;
    TConfig& operator=(const TConfig&) = delete;

    std::filesystem::path Root;
};

// This process's environment with HOME and XDG_CONFIG_HOME in config's root. The inherited ones are
// left out, not just followed by these: getenv takes the first of two.
inline std::vector<std::string> ChildEnvironment(const TConfig& config) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_CONFIG_HOME=", 0) != 0) env.push_back(entry);
    }
    env.push_back("HOME=" + (config.Root / "home").string());
    env.push_back("XDG_CONFIG_HOME=" + (config.Root / "xdg").string());
    return env;
}

// The decimal number after the first `from` that follows `start` in text; 0 when there is none.
inline uint16_t NumberAfter(const std::string& text, const std::string& start, const std::string& from) {
    const size_t at = text.find(start);
    if (at == std::string::npos) return 0;
    const size_t digits = text.find(from, at + start.size());
    if (digits == std::string::npos) return 0;
    return static_cast<uint16_t>(std::atoi(text.c_str() + digits + from.size()));
}

// The UDP port a verbose server started with "-p 0" says it opened ("Server: opened UDP socket on
// "HOST" port N"); 0 when it has not said so yet. Taken from the server itself, so no other program can
// take the port between its choice and its use.
inline uint16_t SaidUdpPort(const std::string& text) {
    return NumberAfter(text, "opened UDP socket on \"", "\" port ");
}

// A server program started as a child: its standard input and output are pipes held here.
struct TChildServer {
    pid_t Pid = -1;
    TVexFd Input;
    TVexFd Output;
    std::string Said; // what it said until it listened (or until 10 s were over)
};

// Starts program with args (after its name) and env, and reads what it says until it listens.
inline TChildServer StartChildServer(const std::string& program, const std::vector<std::string>& args,
                                     std::vector<std::string> env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    TVexFd readEnd(in[0]), writeEnd(out[1]);
    TChildServer child;
    child.Input = TVexFd(in[1]);
    child.Output = TVexFd(out[0]);
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    child.Pid = ::fork();
    if (child.Pid < 0) throw std::runtime_error("fork failed");
    if (child.Pid == 0) {
        ::dup2(readEnd.Get(), STDIN_FILENO);
        ::dup2(writeEnd.Get(), STDOUT_FILENO);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    writeEnd = TVexFd();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end && child.Said.find("press <ENTER>") == std::string::npos) {
        pollfd waiter{child.Output.Get(), POLLIN, 0};
        if (::poll(&waiter, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(child.Output.Get(), buffer, sizeof buffer);
        if (n <= 0) break;
        child.Said.append(buffer, static_cast<size_t>(n));
    }
    return child;
}

} // namespace vexbench
