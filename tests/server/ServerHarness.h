#pragma once
// Runs the server program as a child process with its own configuration directories, a port it chooses
// itself and pipes for standard input and output. Every wait is bounded; the child is stopped by its PID.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <iterator>
#include <optional>
#include <poll.h>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "driver/VexSerialPort.h"
#include "driver/VexUdpSocket.h"
#include "tests/VexChild.h"
#include "tests/VexNoError.h"
#include "tests/VexTempConfig.h"
#include "tests/VexTestWait.h"

extern char** environ;

namespace vextest {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// The port of the one UDP socket that process pid holds bound to address (dotted IPv4) and not connected,
// from the system's socket table; 0 when it holds none or more than one.
inline uint16_t BoundUdpPort(pid_t pid, const std::string& address) {
    in6_addr wanted6{};
    in_addr wanted{};
    const bool v6 = ::inet_pton(AF_INET6, address.c_str(), &wanted6) == 1;
    if (!v6 && ::inet_pton(AF_INET, address.c_str(), &wanted) != 1) return 0;
    // The kernel's tables print an address as words of 32 bits in the host's order.
    std::string hex6;
    for (int i = 0; i < 4; ++i) {
        uint32_t word;
        std::memcpy(&word, reinterpret_cast<const char*>(&wanted6) + 4 * i, 4);
        char text[9];
        std::snprintf(text, sizeof text, "%08X", word);
        hex6 += text;
    }
    std::set<std::string> inodes;
    std::error_code ignored;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds, ignored)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
        if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::ifstream table("/proc/" + std::to_string(pid) + (v6 ? "/net/udp6" : "/net/udp"));
    std::string line;
    std::getline(table, line); // the heading
    uint16_t found = 0;
    int matches = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode))
            continue;
        if (!inodes.count(inode)) continue;
        if (v6) {
            if (local.size() != 37 || remote.substr(0, 32) != std::string(32, '0') || local.substr(0, 32) != hex6)
                continue;
        } else {
            if (remote != "00000000:0000" || local.size() != 13) continue;
            if (static_cast<uint32_t>(std::stoul(local.substr(0, 8), nullptr, 16)) != wanted.s_addr) continue;
        }
        found = static_cast<uint16_t>(std::stoul(local.substr(local.size() - 4), nullptr, 16));
        ++matches;
    }
    return matches == 1 ? found : 0;
}

// For a test of a port given on the command line: a port below the range the system picks ports from
// (every other test lets the system choose its ports, so none of them can take it meanwhile), free now,
// spread by process so that parallel tests start at different ones. Empty when none is free.
inline std::string PortOutsideTheSystemsChoices() {
    unsigned low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    const unsigned base = 20000, span = low > base + 1000 ? low - base : 1000;
    for (unsigned i = 0; i < 200; ++i) {
        const unsigned port = base + (static_cast<unsigned>(::getpid()) * 7 + i) % span;
        TVexUdpSocket trial;
        if (port != 16385 && !trial.Bind("0.0.0.0", std::to_string(port))) return std::to_string(port);
    }
    return "";
}

class TServerProcess {
public:
    // With runAs (from root only) the child drops to that user and group before it starts, and runs the
    // program at program (a copy that user may reach). The child never inherits systemd's notification
    // variables (the tests may run under a unit); extraEnv ("NAME=value") gives it the test's own.
    TServerProcess(const std::vector<std::string>& args, const TTempConfig& config,
                   std::optional<uid_t> runAs = std::nullopt, const std::vector<std::string>& extraEnv = {},
                   const std::string& program = VEX_BIN_DIR "/vexmon-server") {
        // The server's socket binds to the last -b address, all addresses without one.
        for (size_t i = 0; i < args.size(); ++i) {
            if (i + 1 < args.size() && (args[i] == "-b" || args[i] == "--bind")) FBindAddress = args[i + 1];
            if (args[i] == "-v" || args[i] == "--verbose") FVerbose = true;
        }
        FProgram = program;
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (entry.rfind("HOME=", 0) == 0 || entry.rfind("XDG_CONFIG_HOME=", 0) == 0 ||
                entry.rfind("VEXMON_ETC=", 0) == 0)
                continue;
            if (entry.rfind("NOTIFY_SOCKET=", 0) == 0 || entry.rfind("WATCHDOG_", 0) == 0) continue;
            const auto named = [&entry](const std::string& own) {
                return entry.rfind(own.substr(0, own.find('=') + 1), 0) == 0;
            };
            if (std::any_of(config.Environment.begin(), config.Environment.end(), named)) continue;
            env.push_back(entry);
        }
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        env.push_back("HOME=" + config.Home.string());
        env.push_back("XDG_CONFIG_HOME=" + config.Xdg.string());
        env.push_back("VEXMON_ETC=" + config.Etc.string());
        env.insert(env.end(), config.Environment.begin(), config.Environment.end());
        std::vector<std::string> words{program};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv = VexExecList(words);
        std::vector<char*> envp = VexExecList(env);
        Pid = ::fork();
        if (Pid == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            if (runAs && (::setgroups(0, nullptr) != 0 || ::setgid(*runAs) != 0 || ::setuid(*runAs) != 0))
                ::_exit(126);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        FInput = in[1];
        FOutput = out[0];
        FErrors = err[0];
        ::fcntl(FOutput, F_SETFL, O_NONBLOCK);
        ::fcntl(FErrors, F_SETFL, O_NONBLOCK);
    }
    ~TServerProcess() {
        if (Running()) {
            ::kill(Pid, SIGKILL);
            ::waitpid(Pid, nullptr, 0);
        }
        CloseInput();
        if (FOutput >= 0) ::close(FOutput);
        if (FErrors >= 0) ::close(FErrors);
    }
    TServerProcess(const TServerProcess&) = delete;
    TServerProcess& operator=(const TServerProcess&) = delete;

    void Input(const std::string& text) {
        if (FInput >= 0) [[maybe_unused]]
            ssize_t n = ::write(FInput, text.data(), text.size());
    }
    void CloseInput() {
        if (FInput >= 0) ::close(FInput);
        FInput = -1;
    }
    void Signal(int sig) {
        if (Running()) ::kill(Pid, sig);
    }

    // The UDP port the server chose (started with "-p" and no value): from its "opened UDP socket" line
    // with -v, else from the one socket bound to its address that the program holds. A server with a UDP
    // link, whose socket binds all addresses too, must then bind its own to one address (-b). Empty when
    // it has bound none within timeoutMs.
    std::string BoundPort(int timeoutMs = 15000) {
        static const std::string Opened = "Server: opened UDP socket on \"";
        const auto end = Clock::now() + Ms(timeoutMs);
        for (;;) {
            Drain(0);
            const size_t at = FText.find(Opened);
            const size_t stop = at == std::string::npos ? at : FText.find('\n', at);
            if (stop != std::string::npos) {
                const std::string line = FText.substr(at, stop - at);
                return line.substr(line.rfind(' ') + 1);
            }
            if (!FVerbose && Executing())
                if (const uint16_t port = BoundUdpPort(Pid, FBindAddress)) return std::to_string(port);
            if (!Running() || Clock::now() >= end) return "";
            Drain(20);
        }
    }

    // Output so far; waits for text to appear (or for the pipe to close) at most timeoutMs.
    bool WaitForOutput(const std::string& text, int timeoutMs = 10000) {
        const auto end = Clock::now() + Ms(timeoutMs);
        for (;;) {
            Drain(0);
            if (FText.find(text) != std::string::npos) return true;
            if (FClosed || Clock::now() >= end) return false;
            Drain(20);
        }
    }
    // Waits until done(output) holds, at most timeoutMs.
    bool WaitUntil(const std::function<bool(const std::string&)>& done, int timeoutMs = 10000) {
        const auto end = Clock::now() + Ms(timeoutMs);
        for (;;) {
            Drain(0);
            if (done(FText)) return true;
            if (FClosed || Clock::now() >= end) return false;
            Drain(20);
        }
    }
    // Leaves standard output unread from now on, as a paused pager does, in a pipe shrunk to one page
    // so that the server fills it soon; ResumeReading reads on.
    void StopReading() {
        FStopped = true;
        ::fcntl(FOutput, F_SETPIPE_SZ, 4096);
    }
    void ResumeReading() { FStopped = false; }
    // Bytes of output that wait in the pipe.
    size_t UnreadOutput() const {
        int unread = 0;
        return ::ioctl(FOutput, FIONREAD, &unread) == 0 ? static_cast<size_t>(unread) : 0;
    }
    const std::string& Output() {
        Drain(0);
        return FText;
    }
    // Standard error so far.
    const std::string& ErrorOutput() {
        Drain(0);
        return FErrorText;
    }
    std::vector<std::string> Lines() {
        std::vector<std::string> lines;
        size_t start = 0;
        const std::string& text = Output();
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }

    // The exit status once the child has ended within timeoutMs; nothing while it still runs.
    std::optional<int> WaitExit(int timeoutMs = 10000) {
        const auto end = Clock::now() + Ms(timeoutMs);
        for (;;) {
            if (!Running()) {
                Drain(0);
                return FStatus;
            }
            if (Clock::now() >= end) return std::nullopt;
            Drain(20);
        }
    }
    bool Running() {
        if (FReaped) return false;
        int status = 0;
        if (::waitpid(Pid, &status, WNOHANG) == Pid) {
            FReaped = true;
            FStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return false;
        }
        return true;
    }
    // User plus system CPU time of the child in clock ticks.
    long CpuTicks() const {
        std::ifstream stat("/proc/" + std::to_string(Pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');
        if (close == std::string::npos) return -1;
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stol(field);
            if (i == 15) stime = std::stol(field);
        }
        return utime + stime;
    }
    long ResidentKiB() const {
        std::ifstream status("/proc/" + std::to_string(Pid) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        return -1;
    }

    pid_t Pid = -1;

private:
    void Drain(int waitMs) {
        // Standard error is small and read along; standard output decides when the child has closed.
        char buffer[4096];
        while (FErrors >= 0) {
            const ssize_t n = ::read(FErrors, buffer, sizeof buffer);
            if (n <= 0) break;
            FErrorText.append(buffer, static_cast<size_t>(n));
        }
        if (FStopped) {
            if (waitMs > 0) std::this_thread::sleep_for(Ms(waitMs));
            return;
        }
        if (FOutput < 0 || FClosed) return;
        pollfd waiter{FOutput, POLLIN, 0};
        if (waitMs > 0) ::poll(&waiter, 1, waitMs);
        for (;;) {
            const ssize_t n = ::read(FOutput, buffer, sizeof buffer);
            if (n > 0) {
                FText.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n == 0) FClosed = true;
            return;
        }
    }

    // Whether the child runs the program already: before, it holds copies of this process's sockets.
    bool Executing() const {
        std::error_code error;
        const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(Pid) + "/exe", error);
        return !error && std::filesystem::equivalent(exe, FProgram, error);
    }

    std::string FBindAddress = "0.0.0.0";
    bool FVerbose = false;
    std::string FProgram;
    int FInput = -1;
    int FOutput = -1;
    int FErrors = -1;
    std::string FText;
    std::string FErrorText;
    bool FClosed = false;
    bool FStopped = false;
    bool FReaped = false;
    int FStatus = -1;
};

struct TReply {
    uint8_t Id0 = 0, Id1 = 0, Tag = 0, Sequence = 0;
    std::string Data;
};

// Waits (bounded) until every thread of pid is stopped: kill returns before a running thread is.
inline bool WaitStopped(pid_t pid) {
    return VexWaitUntil(
        [&] {
            std::error_code error;
            for (auto it =
                     std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error);
                 !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
                std::ifstream stat(it->path() / "stat");
                std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
                const size_t close = text.rfind(')');
                if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'T')
                    return false;
            }
            return !error;
        },
        Ms(3000));
}

// A client on a loopback address of its own choosing, talking to a server at another (or the same).
class TClient {
public:
    explicit TClient(const std::string& port, const std::string& local = "127.0.0.1",
                     const std::string& server = "127.0.0.1")
        : FPort(port), FServer(server) {
        EXPECT_EQ(FSocket.Bind(local, ""), NoError);
        EXPECT_EQ(FSocket.SetDestination(FServer, port), NoError);
    }
    void Send(const std::string& datagram) {
        // The reply destination of the socket object is the server; receiving would overwrite it.
        FSocket.SetDestination(FServer, FPort);
        FSocket.SendString(datagram);
    }
    std::optional<TReply> Receive(int timeoutMs) {
        const std::string d = FSocket.RecvPacket(timeoutMs).Value();
        if (d.size() < 4) return std::nullopt;
        TReply r;
        r.Id0 = static_cast<uint8_t>(d[0]);
        r.Id1 = static_cast<uint8_t>(d[1]);
        r.Tag = static_cast<uint8_t>(d[2]);
        r.Sequence = static_cast<uint8_t>(d[3]);
        r.Data = d.substr(4);
        return r;
    }
    // Replies until their data add up to at least bytes, or timeoutMs passes.
    std::vector<TReply> Collect(size_t bytes, int timeoutMs = 5000) {
        std::vector<TReply> replies;
        size_t total = 0;
        const auto end = Clock::now() + Ms(timeoutMs);
        while (total < bytes && Clock::now() < end) {
            if (auto r = Receive(50)) {
                total += r->Data.size();
                replies.push_back(*r);
            }
        }
        return replies;
    }
    // Everything that arrives until the line has been quiet for quietMs (at most timeoutMs in all).
    std::vector<TReply> DrainQuiet(int quietMs = 300, int timeoutMs = 10000) {
        std::vector<TReply> replies;
        const auto end = Clock::now() + Ms(timeoutMs);
        while (Clock::now() < end) {
            auto r = Receive(quietMs);
            if (!r) break;
            replies.push_back(*r);
        }
        return replies;
    }
    uint16_t LocalPort() const { return FSocket.LocalPort(); }
    // Room for a whole block of replies, so that the client is not where they are lost.
    void DeepBuffer() { FSocket.SetReceiveBuffer(16 << 20); }
    // Any other receive buffer (the system doubles what is asked); the size granted.
    int SetReceiveBuffer(int bytes) { return FSocket.SetReceiveBuffer(bytes); }

private:
    TVexUdpSocket FSocket;
    std::string FPort;
    std::string FServer;
};

inline std::string Joined(const std::vector<TReply>& replies) {
    std::string all;
    for (const auto& r : replies)
        all += r.Data;
    return all;
}

// A test whose server opens serial links, which take their locks in the system's lock directory: skipped
// where that directory is not ours to write.
class TSystemLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0 && ::access(VexDefaultLockDir, W_OK) != 0)
            GTEST_SKIP() << "the system lock directory is not writable here";
    }
    TTempConfig Config;
};

// A test with one verbose server on a port of the system's choice, started by Start with the test's
// options and Config, and stopped in order (exit 0) at the end.
class TVerboseServerTest : public ::testing::Test {
protected:
    void Start(std::vector<std::string> options) {
        options.insert(options.end(), {"-v", "-p"});
        Server = std::make_unique<TServerProcess>(options, Config);
        Port = Server->BoundPort();
        ASSERT_FALSE(Port.empty()) << Server->Output();
        ASSERT_TRUE(Server->WaitForOutput("press <ENTER> to terminate")) << Server->Output();
    }
    void TearDown() override {
        if (!Server) return;
        Server->Signal(SIGTERM);
        EXPECT_EQ(Server->WaitExit(), std::optional<int>(0));
    }

    TTempConfig Config;
    std::string Port;
    std::unique_ptr<TServerProcess> Server;
};

// Context switches of all of process pid's threads so far: each one is a wake-up or a preemption; -1
// when its threads cannot be read.
inline long ContextSwitches(pid_t pid) {
    std::error_code error;
    std::filesystem::directory_iterator task("/proc/" + std::to_string(pid) + "/task", error);
    if (error) return -1;
    long total = 0;
    for (; !error && task != std::filesystem::directory_iterator(); task.increment(error)) {
        std::ifstream status(task->path() / "status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::stol(line.substr(line.find(':') + 1));
    }
    return total;
}

// Why ::1 cannot be used here (a machine or container without IPv6), or empty when a UDP socket binds
// to it.
inline std::string Ipv6LoopbackMissing() {
    TVexUdpSocket probe;
    const std::error_code error = probe.Bind("::1", "");
    return error ? "cannot bind a UDP socket to [::1]:0: " + error.message() : std::string();
}

// Skips the test, with the reason, where ::1 is not usable.
#define VEX_NEED_IPV6_LOOPBACK()                                                                             \
    if (const std::string vexWhyNoIpv6 = ::vextest::Ipv6LoopbackMissing(); !vexWhyNoIpv6.empty())           \
    GTEST_SKIP() << "skipped: " << vexWhyNoIpv6

// Sends "?" until the server answers: it is up. Bounded by timeoutMs.
inline bool WaitUntilServing(TClient& client, int timeoutMs = 15000) {
    const auto end = Clock::now() + Ms(timeoutMs);
    while (Clock::now() < end) {
        client.Send(std::string("\x01?", 2));
        auto replies = client.Collect(11, 300);
        if (Joined(replies).find("QM309203") != std::string::npos) {
            client.DrainQuiet(100, 2000);
            return true;
        }
    }
    return false;
}

// Another server on NIL:, which the one under test reaches as its UDP device. Kill and Start again on
// the same port play a remote that goes away and comes back.
class TBackServer {
public:
    TBackServer() {
        Config.WriteProbe("NIL:\n");
        Start();
    }
    // On port, or the first time on a port of the system's choice (Port then says which).
    void Start(const std::string& port = "") {
        Server = std::make_unique<TServerProcess>(
            port.empty() ? std::vector<std::string>{"-p"} : std::vector<std::string>{"-p", port}, Config);
        Port = port.empty() ? Server->BoundPort() : port;
    }
    // Killed, not stopped.
    void Kill() { Server.reset(); }
    // Until it answers; false when it did not within the bound.
    bool Serving() {
        if (Port.empty()) return false;
        TClient probe(Port);
        return WaitUntilServing(probe);
    }

    TTempConfig Config;
    std::unique_ptr<TServerProcess> Server;
    std::string Port;
};

} // namespace vextest
