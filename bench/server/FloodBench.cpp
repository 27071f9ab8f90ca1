// What one hostile client can do to the server, measured on the real program over loopback: how much a
// request makes the server send (amplification), how long another client waits after a flood of large
// requests (on NIL: and on a pty simulator), and the server's memory through a soak of mixed traffic.
// Figures only; nothing here asserts a time.
//
//   bench_FloodBench [SOAK_SECONDS]     (default 300; VEXMON_SERVER and VEXMON_PTYSIM name other programs)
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
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/VexFd.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

constexpr int FloodRequests = 200;
const std::string FloodCommand(512, 'A'); // with its tag, 513 bytes: 512 "A" blocks asked for

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string Program(const char* variable, const char* name) {
    if (const char* given = std::getenv(variable)) return given;
    std::error_code error;
    return (fs::read_symlink("/proc/self/exe", error).parent_path() / name).string();
}

// A configuration root of its own with the given probe file; removed at the end.
class TConfig {
public:
    explicit TConfig(const std::string& probe) {
        char pattern[] = "/tmp/vexmon-flood-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        Root = pattern;
        fs::create_directories(Root / "home");
        fs::create_directories(Root / "xdg" / "vexmon");
        std::ofstream(Root / "xdg" / "vexmon" / "vexserve.prb") << probe << "\n";
    }
    ~TConfig() {
        std::error_code ignored;
        fs::remove_all(Root, ignored);
    }
    fs::path Root;
};

// A child program with standard input a pipe held here and standard output read by a thread of ours,
// which counts the server's stale-request reports. Stopped by its PID.
class TChild {
public:
    TChild(const std::string& program, const std::vector<std::string>& args, const TConfig* config) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            env.emplace_back(*e);
        if (config) {
            env.push_back("HOME=" + (config->Root / "home").string());
            env.push_back("XDG_CONFIG_HOME=" + (config->Root / "xdg").string());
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

uint16_t FreePort() {
    TVexFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t size = sizeof address;
    if (::bind(probe.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(probe.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return 0;
    return ntohs(address.sin_port);
}

// The server on probe, started and answering; its port in port.
std::unique_ptr<TChild> StartServer(const TConfig& config, uint16_t& port) {
    port = FreePort();
    auto server =
        std::make_unique<TChild>(Program("VEXMON_SERVER", "vexmon-server"),
                                 std::vector<std::string>{"-v", "-p", std::to_string(port)}, &config);
    if (server->WaitLine("press <ENTER> to terminate", 20000).empty())
        throw std::runtime_error("server did not start");
    TClient probe(port);
    if (probe.AskUntilAnswered(300, 20000) < 0) throw std::runtime_error("server does not answer");
    return server;
}

void Amplification() {
    TConfig config("NIL:");
    uint16_t port = 0;
    auto server = StartServer(config, port);
    TClient client(port, 16 << 20);
    client.Send(1, FloodCommand);
    const size_t bytes = client.Drain(500);
    std::printf("amplification  NIL: one request of %zu bytes: %zu bytes of replies (%.0f times)\n",
                FloodCommand.size() + 1, bytes, static_cast<double>(bytes) / (FloodCommand.size() + 1));
}

// A flood of large requests from one client, then another client asks "?" every 100 ms.
void Flood(const char* what, const TConfig& config) {
    uint16_t port = 0;
    auto server = StartServer(config, port);
    TClient flooder(port), other(port);
    const auto start = Clock::now();
    for (int i = 0; i < FloodRequests; ++i)
        flooder.Send(static_cast<uint8_t>(i), FloodCommand);
    const double sentMs = MsSince(start);
    const double answeredMs = other.AskUntilAnswered(100, 600000);
    std::printf(
        "flood          %s: %d requests of %zu bytes sent in %.1f ms; another client's \"?\" answered "
        "after %.0f ms; %llu stale requests dropped\n",
        what, FloodRequests, FloodCommand.size() + 1, sentMs, answeredMs,
        static_cast<unsigned long long>(server->StaleReported()));
}

void PtyFlood() {
    TChild sim(Program("VEXMON_PTYSIM", "vexmon-ptysim"), {"QM309203"}, nullptr);
    const std::string device = sim.WaitLine("/dev/", 5000);
    if (device.empty()) throw std::runtime_error("vexmon-ptysim gave no device");
    TConfig config("USB:" + device);
    Flood("pty (vexmon-ptysim)", config);
}

// Mixed traffic for seconds: a flooder that never reads, long echo requests, odd bytes, and a polite "?"
// client. Resident memory is sampled as it goes; afterwards, how soon "?" is answered again.
void Soak(int seconds) {
    TConfig config("NIL:");
    uint16_t port = 0;
    auto server = StartServer(config, port);
    const long startKiB = server->ResidentKiB();
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    std::vector<std::thread> clients;
    auto client = [&](auto body) {
        const auto seed = static_cast<unsigned>(clients.size());
        clients.emplace_back([&, body, seed] {
            TClient c(port, 64 << 10);
            std::mt19937 random(seed);
            for (uint8_t tag = 0; !stop; ++tag, ++sent)
                body(c, tag, random);
        });
    };
    client([](TClient& c, uint8_t tag, std::mt19937&) { c.Send(tag, FloodCommand); });
    client([](TClient& c, uint8_t tag, std::mt19937&) {
        c.Send(tag, std::string(60000, '?'));
        std::this_thread::sleep_for(Ms(5));
    });
    client([](TClient& c, uint8_t tag, std::mt19937& random) {
        std::string junk(1 + random() % 1400, '\0');
        for (char& b : junk)
            b = static_cast<char>(random());
        c.Send(tag, junk);
    });
    // Also puts back the registers that size the "A" block, which the odd bytes may have changed.
    client([](TClient& c, uint8_t tag, std::mt19937&) {
        c.Send(tag, "1c@00s1d@00s16@00s17@00s1e@00s?");
        c.Drain(10, 50);
    });
    long peakKiB = startKiB;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        std::this_thread::sleep_for(Ms(500));
        peakKiB = std::max(peakKiB, server->ResidentKiB());
    }
    stop = true;
    const auto stopped = Clock::now();
    for (auto& t : clients)
        t.join();
    TClient after(port);
    const double answeredMs = after.AskUntilAnswered(100, 600000);
    const double sinceStopMs = MsSince(stopped);
    std::printf(
        "soak           NIL: %d s of mixed traffic: resident %ld KiB at the start, at most %ld KiB sampled "
        "(%ld KiB peak by the system), %ld KiB at the end; \"?\" answered %.0f ms after the clients "
        "stopped (%.0f ms after asking); %llu requests sent, %llu stale ones dropped\n",
        seconds, startKiB, peakKiB, server->ResidentKiB("VmHWM:"), server->ResidentKiB(), sinceStopMs,
        answeredMs, static_cast<unsigned long long>(sent.load()),
        static_cast<unsigned long long>(server->StaleReported()));
}
} // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 300;
    std::signal(SIGPIPE, SIG_IGN);
    try {
        Amplification();
        Flood("NIL:", TConfig("NIL:"));
        PtyFlood();
        if (seconds > 0) Soak(seconds);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_FloodBench: %s\n", error.what());
        return 1;
    }
    return 0;
}
