#pragma once
// The real server and loopback clients for the benchmarks of bench/server: a configuration root of its
// own, the program started with its output read by a thread and stopped by its PID, a client socket.
#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/VexFd.h"
#include "bench/server/BenchConfig.h"

extern char** environ;

namespace vexbench {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;


inline double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline std::string Program(const char* variable, const char* name) {
    if (const char* given = std::getenv(variable)) return given;
    std::error_code error;
    return (fs::read_symlink("/proc/self/exe", error).parent_path() / name).string();
}

// A child program with standard input a pipe held here and standard output read by a thread of ours,
// which counts the server's stale-request reports. Stopped by its PID.
class TChild {
public:
    TChild(const std::string& program, const std::vector<std::string>& args, const TConfig* config) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        std::vector<std::string> env;
        if (config) {
            env = ChildEnvironment(*config);
        } else {
            for (char** e = environ; *e; ++e)
                env.emplace_back(*e);
        }
        std::vector<char*> argv{const_cast<char*>(program.c_str())}, envp;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        Pid = ::fork();
        if (Pid == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDERR_FILENO);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        FInput.Reset(in[1]);
        FOutput.Reset(out[0]);
        FReader = std::thread([this] { Read(); });
    }
    ~TChild() {
        ::kill(Pid, SIGTERM);
        const auto end = Clock::now() + Ms(5000);
        int status = 0;
        while (::waitpid(Pid, &status, WNOHANG) != Pid) {
            if (Clock::now() > end) {
                ::kill(Pid, SIGKILL);
                ::waitpid(Pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(Ms(10));
        }
        FReader.join(); // the pipe ends with the child
    }
    // Waits (bounded) for a line containing text; the text of that line.
    std::string WaitLine(const std::string& text, int timeoutMs = 10000) {
        const auto end = Clock::now() + Ms(timeoutMs);
        while (Clock::now() < end) {
            {
                std::lock_guard guard(FLock);
                if (const size_t at = FText.find(text); at != std::string::npos) {
                    const size_t start = FText.rfind('\n', at);
                    const size_t stop = FText.find('\n', at);
                    if (stop != std::string::npos)
                        return FText.substr(start == std::string::npos ? 0 : start + 1,
                                            stop - (start == std::string::npos ? 0 : start + 1));
                }
            }
            std::this_thread::sleep_for(Ms(10));
        }
        return {};
    }
    // The stale requests the server reported, once its report of the last burst had time to come.
    uint64_t StaleReported() {
        std::this_thread::sleep_for(Ms(300));
        return FStale.load();
    }
    long ResidentKiB(const char* field = "VmRSS:") const {
        std::ifstream status("/proc/" + std::to_string(Pid) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
        return -1;
    }

    pid_t Pid = -1;

private:
    void Read() {
        char buffer[4096];
        std::string line;
        for (;;) {
            const ssize_t n = ::read(FOutput.Get(), buffer, sizeof buffer);
            if (n <= 0) return;
            std::lock_guard guard(FLock);
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] != '\n') {
                    line += buffer[i];
                    continue;
                }
                // "Server: dropped N requests that waited longer than ..."
                unsigned long long count = 0;
                if (std::sscanf(line.c_str(), "Server: dropped %llu request", &count) == 1) FStale += count;
                if (FText.size() < (1u << 20)) FText += line + "\n";
                line.clear();
            }
        }
    }

    TVexFd FInput, FOutput;
    std::mutex FLock;
    std::string FText;
    std::atomic<uint64_t> FStale{0};
    std::thread FReader;
};

// A loopback client connected to the server's port.
class TClient {
public:
    explicit TClient(uint16_t port, int receiveBuffer = 1 << 20)
        : FFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        ::setsockopt(FFd.Get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(FFd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        address.sin_port = htons(port);
        ::connect(FFd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    void Send(uint8_t tag, const std::string& command) {
        const std::string datagram = std::string(1, static_cast<char>(tag)) + command;
        [[maybe_unused]] const ssize_t n = ::send(FFd.Get(), datagram.data(), datagram.size(), 0);
    }
    // Reply data bytes that arrive until the line has been quiet for quietMs (at most limitMs in all).
    size_t Drain(int quietMs, int limitMs = 60000) {
        size_t bytes = 0;
        char buffer[128];
        const auto end = Clock::now() + Ms(limitMs);
        while (Clock::now() < end) {
            pollfd waiter{FFd.Get(), POLLIN, 0};
            if (::poll(&waiter, 1, quietMs) <= 0) break;
            const ssize_t n = ::recv(FFd.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 4) bytes += static_cast<size_t>(n - 4);
        }
        return bytes;
    }
    // Sends "?" every periodMs until the identifier comes back (at most limitMs): the time it took, or a
    // negative value.
    double AskUntilAnswered(int periodMs, int limitMs) {
        const auto start = Clock::now();
        uint8_t tag = 0x80;
        while (MsSince(start) < limitMs) {
            Send(tag++, "?");
            const auto until = Clock::now() + Ms(periodMs);
            char buffer[128];
            std::string data;
            while (Clock::now() < until) {
                pollfd waiter{FFd.Get(), POLLIN, 0};
                if (::poll(&waiter, 1, 10) <= 0) continue;
                const ssize_t n = ::recv(FFd.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 4) data.append(buffer + 4, static_cast<size_t>(n - 4));
                if (data.find("QM309203") != std::string::npos) return MsSince(start);
            }
        }
        return -1;
    }

private:
    TVexFd FFd;
};

// The server on probe, started and answering; its port in port.
inline std::unique_ptr<TChild> StartServer(const TConfig& config, uint16_t& port) {
    auto server = std::make_unique<TChild>(Program("VEXMON_SERVER", "vexmon-server"),
                                           std::vector<std::string>{"-v", "-p", "0"}, &config);
    port = SaidUdpPort(server->WaitLine("opened UDP socket on", 20000));
    if (port == 0 || server->WaitLine("press <ENTER> to terminate", 20000).empty())
        throw std::runtime_error("server did not start");
    TClient probe(port);
    if (probe.AskUntilAnswered(300, 20000) < 0) throw std::runtime_error("server does not answer");
    return server;
}

} // namespace vexbench
