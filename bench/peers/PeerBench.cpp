// bench_PeerBench: vexmon-server beside socat and ser2net, on one simulated instrument behind a
// pseudo-terminal, loopback UDP only. Measures, in one run: a bare UDP echo and a bare 64-byte sender
// (the network floor), the pty written directly (the device floor), vexmon-server over NIL: and over
// USB: to the pty, socat and ser2net relaying the pty. Prints one Markdown table; figures only, nothing
// here passes or fails on a time. scripts/bench-peers builds it, installs socat and ser2net and runs it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/VexObservers.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock; // CLOCK_MONOTONIC
using Ms = std::chrono::milliseconds;

// The simulated instrument's answer to "?": its echo, CR, model identifier, CR.
const char* const Model = "QM309203";
const std::string IdentReply = std::string("?\r") + Model + "\r";
// "A" on a fresh simulator: its echo, then 256 x 256 zero bytes.
constexpr size_t BlockBytes = 1 + 65536;
constexpr int ReplyWaitMs = 1000;  // an answer slower than this ends the measurement of that path
constexpr int BlockWaitMs = 5000;  // and so does a block that takes longer in all
constexpr int StartWaitMs = 10000; // a relay that does not answer by then failed to start
constexpr int StopWaitMs = 3000;   // SIGTERM, then this long, then SIGKILL
constexpr int QuietMs = 100;
constexpr int TurnSize = 100; // a line counts as drained after this long without a byte

std::atomic<bool> Interrupted{false};

void CheckInterrupted() {
    if (Interrupted) throw std::runtime_error("interrupted");
}

std::string Errno(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// A descriptor that closes itself. Move-only.
class TFd {
public:
    TFd() = default;
    explicit TFd(int fd) : FFd(fd) {}
    ~TFd() { Reset(); }
    TFd(TFd&& other) noexcept : FFd(std::exchange(other.FFd, -1)) {}
    TFd& operator=(TFd&& other) noexcept {
        if (this != &other) Reset(std::exchange(other.FFd, -1));
        return *this;
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return FFd; }
    bool Valid() const { return FFd >= 0; }
    void Reset(int fd = -1) {
        if (FFd >= 0) ::close(FFd);
        FFd = fd;
    }

private:
    int FFd = -1;
};

int RemainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

// Until fd has something to read (true) or the deadline (false); an interrupt throws, a signal that only
// woke the poll is waited past.
bool WaitReadable(int fd, Clock::time_point deadline) {
    for (;;) {
        CheckInterrupted();
        pollfd waiter{fd, POLLIN, 0};
        const int left = RemainingMs(deadline);
        if (left == 0) return false;
        const int n = ::poll(&waiter, 1, left);
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) throw std::runtime_error(Errno("poll"));
    }
}

// A temporary directory, removed with everything in it at the end.
class TTempDir {
public:
    TTempDir() {
        char pattern[] = "/tmp/vexmon-peers-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error(Errno("mkdtemp"));
        Path = pattern;
    }
    ~TTempDir() {
        std::error_code ignored;
        fs::remove_all(Path, ignored);
    }
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;
    fs::path Path;
};

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The last lines of a log, for an error message.
std::string Tail(const fs::path& path, size_t lines = 8) {
    std::string text = ReadFile(path);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    size_t at = text.size();
    for (size_t n = 0; n < lines && at != std::string::npos && at > 0; ++n)
        at = text.rfind('\n', at - 1);
    if (at == std::string::npos) at = 0;
    text = text.substr(at == 0 ? 0 : at + 1);
    return text.empty() ? "(log empty)" : text;
}

bool ProcessAlive(pid_t pid) {
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

// A child process, stopped by its PID (SIGTERM, a bounded wait, SIGKILL) when it goes out of scope. Its
// end is awaited on a pidfd, so the wait ends on the exit or on the deadline, nothing in between.
class TChild {
public:
    struct TOptions {
        std::vector<std::string> Argv;
        std::vector<std::string> Env; // added to (or replacing) the inherited environment
        int Stdin = -1;               // -1: /dev/null
        int Stdout = -1;              // -1: the log file
        fs::path Log;                 // standard error (and output unless given) go here; empty: /dev/null
    };

    TChild(std::string name, const TOptions& options) : Name(std::move(name)), Log(options.Log) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const bool replaced =
                std::any_of(options.Env.begin(), options.Env.end(), [&](const std::string& x) {
                    return entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
                });
            if (!replaced) env.push_back(entry);
        }
        env.insert(env.end(), options.Env.begin(), options.Env.end());
        std::vector<char*> envp, argv;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = options.Argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        TFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
        TFd log(options.Log.empty()
                    ? -1
                    : ::open(options.Log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        const int errFd = log.Valid() ? log.Get() : null.Get();
        const int inFd = options.Stdin >= 0 ? options.Stdin : null.Get();
        const int outFd = options.Stdout >= 0 ? options.Stdout : errFd;
        const pid_t parent = ::getpid();
        Pid = ::fork();
        if (Pid < 0) throw std::runtime_error(Errno("fork"));
        if (Pid == 0) {
            // A benchmark that dies takes its children with it.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(127);
            std::signal(SIGPIPE, SIG_DFL); // ignored here, which exec would pass on
            ::dup2(inFd, STDIN_FILENO);
            ::dup2(outFd, STDOUT_FILENO);
            ::dup2(errFd, STDERR_FILENO);
            ::execve(argv[0], argv.data(), envp.data());
            std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(errno));
            ::_exit(127);
        }
        Watch();
    }
    // A child forked here without exec.
    TChild(std::string name, pid_t pid) : Name(std::move(name)), Pid(pid) { Watch(); }
    ~TChild() { Stop(); }
    TChild(const TChild&) = delete;
    TChild& operator=(const TChild&) = delete;

    bool Running() {
        if (Reaped) return false;
        int status = 0;
        if (::waitpid(Pid, &status, WNOHANG) == Pid) {
            Reaped = true;
            ExitStatus = status;
        }
        return !Reaped;
    }

    // Waits for the end for at most timeoutMs; true when it has ended.
    bool WaitExit(int timeoutMs) {
        const auto deadline = Clock::now() + Ms(timeoutMs);
        while (Running()) {
            pollfd waiter{FPidFd.Get(), POLLIN, 0};
            const int n = ::poll(&waiter, 1, RemainingMs(deadline));
            if (n == 0) return !Running();
            if (n < 0 && errno != EINTR) return !Running();
        }
        return true;
    }

    // SIGTERM and a bounded wait; SIGKILL when that did not end it. Returns the milliseconds SIGTERM
    // took, or -1 when it had to be killed (or had already gone).
    double Stop() {
        if (!Running()) return -1;
        const auto start = Clock::now();
        ::kill(Pid, SIGTERM);
        if (WaitExit(StopWaitMs))
            return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        Killed = true;
        ::kill(Pid, SIGKILL);
        WaitExit(StopWaitMs);
        return -1;
    }

    std::string HowEnded() const {
        if (WIFSIGNALED(ExitStatus)) return "signal " + std::to_string(WTERMSIG(ExitStatus));
        return "exit status " + std::to_string(WEXITSTATUS(ExitStatus));
    }

    std::string Name;
    fs::path Log;
    pid_t Pid = -1;
    bool Reaped = false;
    bool Killed = false;
    int ExitStatus = 0;

private:
    void Watch() {
        FPidFd = TFd(static_cast<int>(::syscall(SYS_pidfd_open, Pid, 0)));
        if (!FPidFd.Valid()) {
            ::kill(Pid, SIGKILL);
            ::waitpid(Pid, nullptr, 0);
            throw std::runtime_error(Errno("pidfd_open"));
        }
    }

    TFd FPidFd;
};

// The simulated instrument on a pseudo-terminal: vexmon-ptysim prints its device path on one line and
// serves until SIGTERM or the end of its standard input (a pipe held here).
class TSimulator {
public:
    TSimulator(const std::string& program, const fs::path& dir) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error(Errno("pipe"));
        TFd inRead(in[0]), outRead(out[0]), outWrite(out[1]);
        FInput = TFd(in[1]);
        static int count = 0;
        TChild::TOptions options;
        options.Argv = {program, Model};
        options.Stdin = inRead.Get();
        options.Stdout = outWrite.Get();
        options.Log = dir / ("ptysim-" + std::to_string(++count) + ".log");
        Child = std::make_unique<TChild>("vexmon-ptysim", options);
        outWrite.Reset();
        std::string line;
        const auto deadline = Clock::now() + Ms(5000);
        while (line.find('\n') == std::string::npos) {
            pollfd waiter{outRead.Get(), POLLIN, 0};
            if (::poll(&waiter, 1, RemainingMs(deadline)) <= 0) break;
            char buffer[256];
            const ssize_t n = ::read(outRead.Get(), buffer, sizeof buffer);
            if (n <= 0) break;
            line.append(buffer, static_cast<size_t>(n));
        }
        if (line.find('\n') == std::string::npos || line.rfind("/dev/", 0) != 0)
            throw std::runtime_error("vexmon-ptysim did not print its device path: " + Tail(options.Log));
        Path = line.substr(0, line.find('\n'));
    }

    std::unique_ptr<TChild> Child;
    std::string Path;

private:
    TFd FInput; // declared after Child: closed first, so the simulator also sees the end of its input
};

// The UUCP lock of a device, as the server and ser2net name it.
fs::path LockPath(const std::string& device) {
    std::string name = device.rfind("/dev/", 0) == 0 ? device.substr(5) : device;
    std::replace(name.begin(), name.end(), '/', '_');
    return fs::path("/var/lock") / ("LCK.." + name);
}

// Removes a lock on the device whose owner no longer runs; returns a note when it did.
std::string ClearStaleLock(const std::string& device) {
    const fs::path path = LockPath(device);
    std::error_code error;
    if (!fs::exists(path, error)) return "";
    std::istringstream text(ReadFile(path));
    long pid = 0;
    text >> pid;
    if (pid > 0 && ProcessAlive(static_cast<pid_t>(pid))) return "";
    // A lock without a PID may be one being written this moment.
    const auto age = fs::file_time_type::clock::now() - fs::last_write_time(path, error);
    if (pid <= 0 && (error || age < std::chrono::seconds(2))) return "";
    fs::remove(path, error);
    return "removed stale lock " + path.string() + " (PID " + std::to_string(pid) + ")";
}

// ---- Where requests go and answers come from ----

class ITarget {
public:
    virtual ~ITarget() = default;
    virtual void Send(const std::string& command) = 0;
    // Appends whatever arrives next (at least one byte) to data; false when nothing came by the deadline.
    virtual bool Receive(std::string& data, Clock::time_point deadline) = 0;
};

// A UDP socket on 127.0.0.1 connected to the peer's port, so it sends there and hears only from there.
// Tagged: each request starts with a tag byte. Framed: each reply starts with the 4-byte header
// (0, 0, tag, sequence), which is not part of the answer.
class TUdpTarget : public ITarget {
public:
    TUdpTarget(uint16_t port, bool tagged, bool framed, bool v6 = false)
        : FTagged(tagged), FFramed(framed), FFd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        if (!FFd.Valid()) throw std::runtime_error(Errno("socket"));
        // A block arrives as a thousand datagrams: room for all of them, so the client drops none
        // (forced past the system limit when we may; the limit otherwise).
        const int buffer = 8 << 20;
        if (::setsockopt(FFd.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
            ::setsockopt(FFd.Get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        if (v6) {
            // ::1, for the IPv6 row: the same exchange over the other family.
            sockaddr_in6 local{};
            local.sin6_family = AF_INET6;
            local.sin6_addr = in6addr_loopback;
            if (::bind(FFd.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
                throw std::runtime_error(Errno("bind"));
            sockaddr_in6 peer = local;
            peer.sin6_port = htons(port);
            if (::connect(FFd.Get(), reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0)
                throw std::runtime_error(Errno("connect"));
        } else {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(FFd.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
                throw std::runtime_error(Errno("bind"));
            sockaddr_in peer = local;
            peer.sin_port = htons(port);
            if (::connect(FFd.Get(), reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0)
                throw std::runtime_error(Errno("connect"));
        }
        for (size_t i = 0; i < Batch; ++i) {
            FVectors[i] = {FBuffers.data() + i * DatagramMax, DatagramMax};
            FMessages[i].msg_hdr.msg_iov = &FVectors[i];
            FMessages[i].msg_hdr.msg_iovlen = 1;
        }
    }

    void Send(const std::string& command) override {
        std::string datagram;
        if (FTagged) {
            // Any tag but 0 and "!" (a protocol reset to the server).
            if (++FTag == 0 || FTag == '!') FTag = static_cast<uint8_t>(FTag == 0 ? 1 : '!' + 1);
            datagram.push_back(static_cast<char>(FTag));
        }
        datagram += command;
        if (::send(FFd.Get(), datagram.data(), datagram.size(), 0) < 0 && errno != ECONNREFUSED)
            throw std::runtime_error(Errno("send"));
    }

    // Datagrams are taken in batches, so that during a block this side spends less per datagram than the
    // sender does and the rate measured is the sender's.
    bool Receive(std::string& data, Clock::time_point deadline) override {
        for (;;) {
            if (FNext == FCount && !Fill(deadline)) return false;
            const auto& message = FMessages[FNext];
            const char* bytes = FBuffers.data() + FNext * DatagramMax;
            ++FNext;
            if (!FFramed) {
                if (message.msg_len == 0) continue;
                data.append(bytes, message.msg_len);
                return true;
            }
            if (message.msg_len < 5 || bytes[0] != 0 || bytes[1] != 0)
                throw std::runtime_error("a reply of " + std::to_string(message.msg_len) +
                                         " bytes without the 0, 0 header");
            data.append(bytes + 4, message.msg_len - 4);
            return true;
        }
    }

private:
    // Waits for the first datagram, then takes all that are there.
    bool Fill(Clock::time_point deadline) {
        FNext = FCount = 0;
        for (;;) {
            if (!WaitReadable(FFd.Get(), deadline)) return false;
            const int n = ::recvmmsg(FFd.Get(), FMessages.data(), Batch, MSG_DONTWAIT, nullptr);
            if (n > 0) {
                FCount = static_cast<size_t>(n);
                return true;
            }
            // A refused port (nothing bound yet) reads as silence.
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNREFUSED)
                throw std::runtime_error(Errno("recvmmsg"));
        }
    }

    static constexpr size_t Batch = 64;
    static constexpr size_t DatagramMax = 65536;
    bool FTagged, FFramed;
    uint8_t FTag = 0;
    TFd FFd;
    std::vector<char> FBuffers = std::vector<char>(Batch * DatagramMax);
    std::array<iovec, Batch> FVectors{};
    std::array<mmsghdr, Batch> FMessages{};
    size_t FCount = 0, FNext = 0;
};

// The device side of the simulator's pty, opened here in raw mode: the floor every serial relay stands on.
class TPtyTarget : public ITarget {
public:
    explicit TPtyTarget(const std::string& path) : FFd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (!FFd.Valid()) throw std::runtime_error(Errno(path));
        termios tio{};
        if (::tcgetattr(FFd.Get(), &tio) != 0) throw std::runtime_error(Errno("tcgetattr " + path));
        ::cfmakeraw(&tio);
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
        if (::tcsetattr(FFd.Get(), TCSANOW, &tio) != 0) throw std::runtime_error(Errno("tcsetattr " + path));
    }
    void Send(const std::string& command) override {
        if (::write(FFd.Get(), command.data(), command.size()) != static_cast<ssize_t>(command.size()))
            throw std::runtime_error(Errno("write to the pty"));
    }
    bool Receive(std::string& data, Clock::time_point deadline) override {
        for (;;) {
            if (!WaitReadable(FFd.Get(), deadline)) return false;
            char buffer[65536];
            const ssize_t got = ::read(FFd.Get(), buffer, sizeof buffer);
            if (got > 0) {
                data.append(buffer, static_cast<size_t>(got));
                return true;
            }
            if (got == 0 || (errno != EAGAIN && errno != EINTR))
                throw std::runtime_error(Errno("read from the pty"));
        }
    }

private:
    TFd FFd;
};

// A TCP connection to 127.0.0.1, with TCP_NODELAY as a lab tool sets it. Telnet: the Telnet commands
// the relay sends (its negotiation) are taken out of what arrives and answered with nothing; the data
// carry no IAC here.
class TTcpTarget : public ITarget {
public:
    TTcpTarget(uint16_t port, bool telnet) : FTelnet(telnet) {
        const auto deadline = Clock::now() + Ms(StartWaitMs);
        for (;;) {
            FFd = TFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(FFd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) break;
            // The relay may not listen yet.
            if (Clock::now() >= deadline) throw std::runtime_error(Errno("connect to TCP port " + std::to_string(port)));
            CheckInterrupted();
            ::poll(nullptr, 0, 20);
        }
        const int on = 1;
        ::setsockopt(FFd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    void Send(const std::string& command) override {
        if (::send(FFd.Get(), command.data(), command.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(command.size()))
            throw std::runtime_error(Errno("send on TCP"));
    }
    bool Receive(std::string& data, Clock::time_point deadline) override {
        for (;;) {
            if (!WaitReadable(FFd.Get(), deadline)) return false;
            char buffer[65536];
            const ssize_t got = ::recv(FFd.Get(), buffer, sizeof buffer, 0);
            if (got == 0) throw std::runtime_error("the relay closed the TCP connection");
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                throw std::runtime_error(Errno("recv on TCP"));
            }
            const size_t before = data.size();
            if (!FTelnet)
                data.append(buffer, static_cast<size_t>(got));
            else
                for (ssize_t i = 0; i < got; ++i)
                    Take(static_cast<uint8_t>(buffer[i]), data);
            if (data.size() > before) return true;
        }
    }

private:
    void Take(uint8_t c, std::string& data) {
        switch (FState) {
        case 0:
            if (c == 255) FState = 1;
            else data += static_cast<char>(c);
            break;
        case 1: // after IAC
            if (c == 255) {
                data += static_cast<char>(c);
                FState = 0;
            } else if (c >= 251) {
                FState = 2;
            } else if (c == 250) {
                FState = 3;
            } else {
                FState = 0;
            }
            break;
        case 2: FState = 0; break; // the option of WILL, WONT, DO, DONT
        case 3: if (c == 255) FState = 4; break; // inside SB
        case 4: FState = c == 240 ? 0 : 3; break;
        }
    }
    const bool FTelnet;
    int FState = 0;
    TFd FFd;
};

// Subscribers of the server's observe port that read every copy, as observers would, and send their
// keep-alives: what the holder pays for them is what is measured.
class TObserverCrowd {
public:
    TObserverCrowd(uint16_t port, int count) {
        namespace Wire = VexServer::VexObserveWire;
        for (int i = 0; i < count; ++i) {
            TFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            const int buffer = 8 << 20;
            ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) == 0 ||
                ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
                throw std::runtime_error(Errno("connect an observer"));
            std::string subscribe = Wire::Message(Wire::Subscribe);
            subscribe.resize(Wire::SubscribeSize, '\0');
            std::string keepAlive;
            const auto deadline = Clock::now() + Ms(StartWaitMs);
            while (keepAlive.empty() || !Observing(fd.Get())) {
                if (Clock::now() >= deadline) throw std::runtime_error("the observe port did not take an observer");
                CheckInterrupted();
                if (keepAlive.empty()) {
                    ::send(fd.Get(), subscribe.data(), subscribe.size(), 0);
                    pollfd waiter{fd.Get(), POLLIN, 0};
                    char answer[64];
                    if (::poll(&waiter, 1, 200) == 1) {
                        const ssize_t n = ::recv(fd.Get(), answer, sizeof answer, 0);
                        if (n == static_cast<ssize_t>(Wire::CookieMessageSize) && answer[3] == Wire::Cookie)
                            keepAlive = Wire::Message(Wire::KeepAlive, std::string_view(answer + 4, Wire::CookieSize));
                    }
                }
                if (!keepAlive.empty()) ::send(fd.Get(), keepAlive.data(), keepAlive.size(), 0);
            }
            FKeepAlives.push_back(keepAlive);
            FFds.push_back(std::move(fd));
        }
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error(Errno("pipe"));
        FStopRead = TFd(pipe[0]);
        FStopWrite = TFd(pipe[1]);
        FThread = std::thread([this] { Run(); });
    }
    ~TObserverCrowd() {
        [[maybe_unused]] const ssize_t n = ::write(FStopWrite.Get(), "x", 1);
        FThread.join();
    }
    uint64_t Copies() const { return FCopies.load(); }

private:
    static bool Observing(int fd) {
        pollfd waiter{fd, POLLIN, 0};
        char answer[64];
        if (::poll(&waiter, 1, 200) != 1) return false;
        const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
        return n == 5 && answer[3] == 'A' && answer[4] == 0;
    }
    void Run() {
        std::vector<pollfd> waiters;
        waiters.push_back({FStopRead.Get(), POLLIN, 0});
        for (const TFd& fd : FFds)
            waiters.push_back({fd.Get(), POLLIN, 0});
        auto next = Clock::now() + Ms(10000);
        for (;;) {
            const int n = ::poll(waiters.data(), waiters.size(), std::max(RemainingMs(next), 0));
            if (n < 0 && errno != EINTR) return;
            if (waiters[0].revents) return;
            if (Clock::now() >= next) {
                for (size_t i = 0; i < FFds.size(); ++i)
                    ::send(FFds[i].Get(), FKeepAlives[i].data(), FKeepAlives[i].size(), 0);
                next = Clock::now() + Ms(10000);
            }
            char buffer[2048];
            for (size_t i = 1; i < waiters.size(); ++i)
                if (waiters[i].revents)
                    while (::recv(waiters[i].fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0)
                        ++FCopies;
        }
    }
    std::vector<TFd> FFds;
    std::vector<std::string> FKeepAlives;
    TFd FStopRead, FStopWrite;
    std::atomic<uint64_t> FCopies{0};
    std::thread FThread;
};

constexpr int CrowdSize = 8;

// ---- Measurements ----

// An answer is complete when as many bytes as the known reply has are in; the same rule for every path.
std::string Exchange(ITarget& target, const std::string& command, size_t bytes, int waitMs) {
    const auto deadline = Clock::now() + Ms(waitMs);
    target.Send(command);
    std::string data;
    while (data.size() < bytes)
        if (!target.Receive(data, deadline)) break;
    return data;
}

// Reads and counts whatever still arrives until the line has been quiet for QuietMs (bounded in all).
size_t Drain(ITarget& target) {
    std::string data;
    const auto end = Clock::now() + Ms(2000);
    while (Clock::now() < end && target.Receive(data, std::min(end, Clock::now() + Ms(QuietMs)))) {
    }
    return data.size();
}

// Asks "?" until the whole answer comes back: the path is up (a relay may open its device only now).
void WaitReady(ITarget& target, const std::string& command, const std::string& reply, TChild* process) {
    const auto deadline = Clock::now() + Ms(StartWaitMs);
    std::string last;
    while (Clock::now() < deadline) {
        CheckInterrupted();
        if (process && !process->Running())
            throw std::runtime_error(process->Name + " ended at start (" + process->HowEnded() +
                                     "): " + Tail(process->Log));
        last = Exchange(target, command, reply.size(), 300);
        if (last == reply) {
            Drain(target);
            return;
        }
    }
    std::string why =
        process ? process->Name + " did not answer within " + std::to_string(StartWaitMs / 1000) + " s"
                : "no answer within " + std::to_string(StartWaitMs / 1000) + " s";
    if (!last.empty())
        why += " (last answer " + std::to_string(last.size()) + " bytes, not the expected ones)";
    if (process) why += ": " + Tail(process->Log);
    throw std::runtime_error(why);
}

struct TLatency {
    double Median = 0, P99 = 0, Max = 0;
};

TLatency Summarise(std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    auto at = [&](double q) {
        return us[std::min(us.size() - 1, static_cast<size_t>(q * static_cast<double>(us.size())))];
    };
    return {at(0.5), at(0.99), us.back()};
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One request outstanding at a time, each timed from the send to its last answer byte; appended to us
// (nothing kept while warming up, with us null).
void RoundTrips(ITarget& target, const std::string& command, const std::string& reply, int count,
                std::vector<double>* us) {
    for (int i = 0; i < count; ++i) {
        CheckInterrupted();
        const auto start = Clock::now();
        const std::string got = Exchange(target, command, reply.size(), ReplyWaitMs);
        const auto end = Clock::now();
        if (got != reply)
            throw std::runtime_error(got.size() < reply.size() ? "answer incomplete after 1 s (" +
                                                                     std::to_string(got.size()) + " bytes)"
                                                               : "answer differs from the expected one");
        if (us) us->push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
}

// MB/s (10^6 bytes) of one "A" block, from the request to its last byte.
double Block(ITarget& target, const std::string& command) {
    CheckInterrupted();
    const auto start = Clock::now();
    const std::string got = Exchange(target, command, BlockBytes, BlockWaitMs);
    const auto end = Clock::now();
    if (got.size() < BlockBytes)
        throw std::runtime_error("block incomplete: " + std::to_string(got.size()) + " of " +
                                 std::to_string(BlockBytes) + " bytes (lost on the way?)");
    if (got.size() > BlockBytes || got[0] != 'A' || got.find_first_not_of('\0', 1) != std::string::npos)
        throw std::runtime_error("block corrupted");
    return static_cast<double>(BlockBytes) / std::chrono::duration<double>(end - start).count() / 1e6;
}

// ---- /proc figures ----

struct TUsage {
    double Ticks = 0;    // utime + stime of the process (all its threads), clock ticks
    double RunNs = 0;    // the scheduler's run time summed over the threads, nanoseconds
    double Switches = 0; // voluntary + nonvoluntary context switches summed over the threads
};

TUsage Usage(pid_t pid) {
    TUsage usage;
    const fs::path proc = "/proc/" + std::to_string(pid);
    const std::string stat = ReadFile(proc / "stat");
    const size_t close = stat.rfind(')');
    if (close != std::string::npos) {
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i == 14 || i == 15) usage.Ticks += std::stod(field);
    }
    std::error_code error;
    for (const auto& task : fs::directory_iterator(proc / "task", error)) {
        std::ifstream schedstat(task.path() / "schedstat");
        double ns = 0;
        if (schedstat >> ns) usage.RunNs += ns;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                usage.Switches += std::stod(line.substr(line.find(':') + 1));
    }
    return usage;
}

double RssMiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
    return 0;
}

// ---- The paths ----

struct TConfig {
    std::string Server, PtySim, Socat, Ser2net;
    // --before: the vexmon-server of an earlier tree, measured in rows of its own beside this one's.
    std::string Before;
    int Runs = 5, RoundTrips = 2000, Warmup = 200, Blocks = 20, BlockWarmup = 2, IdleWindows = 3;
    int IdleSeconds = 10;
    std::string Out, About;
    std::string Only; // comma-separated keys of the paths to measure; empty: all
    std::string Cpus; // --cpus: the CPUs the benchmark and everything it starts run on; empty: any
};

// "0-2,5" to a CPU set; false for anything else.
bool ParseCpus(const std::string& text, cpu_set_t& set) {
    CPU_ZERO(&set);
    std::istringstream parts(text);
    int count = 0;
    for (std::string part; std::getline(parts, part, ',');) {
        int first = -1, last = -1;
        char dash = 0, tail = 0;
        const int got = std::sscanf(part.c_str(), "%d%c%d%c", &first, &dash, &last, &tail);
        if (got == 1)
            last = first;
        else if (got != 3 || dash != '-')
            return false;
        if (first < 0 || last < first || last >= CPU_SETSIZE) return false;
        for (int cpu = first; cpu <= last; ++cpu, ++count)
            CPU_SET(cpu, &set);
    }
    return count > 0;
}

uint16_t FreePort() {
    TFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(probe.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(probe.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error(Errno("no free UDP port"));
    return ntohs(address.sin_port);
}

// The floor of the network: a process of ours that echoes each datagram and answers "A" with the block as
// 64-byte pieces behind the server's 4-byte header, sent back to back.
[[noreturn]] void ServeFloor(int fd) {
    std::vector<char> buffer(65536);
    std::string block = std::string("A") + std::string(BlockBytes - 1, '\0');
    char reply[68] = {};
    uint8_t sequence = 0;
    for (;;) {
        sockaddr_in from{};
        socklen_t size = sizeof from;
        const ssize_t n =
            ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
        if (n <= 0) continue;
        if (n == 2 && buffer[1] == 'A') {
            reply[2] = buffer[0];
            for (size_t at = 0; at < block.size(); at += 64) {
                const size_t piece = std::min<size_t>(64, block.size() - at);
                reply[3] = static_cast<char>(sequence++);
                std::memcpy(reply + 4, block.data() + at, piece);
                ::sendto(fd, reply, 4 + piece, 0, reinterpret_cast<sockaddr*>(&from), size);
            }
        } else {
            ::sendto(fd, buffer.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), size);
        }
    }
}

class TFloorServer {
public:
    TFloorServer() {
        TFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (!fd.Valid() || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error(Errno("floor socket"));
        Port = ntohs(address.sin_port);
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error(Errno("fork"));
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(0);
            std::signal(SIGTERM, SIG_DFL);
            std::signal(SIGINT, SIG_DFL);
            ServeFloor(fd.Get());
        }
        Child = std::make_unique<TChild>("floor server", pid);
    }
    uint16_t Port = 0;
    std::unique_ptr<TChild> Child;
};

// One relay under test, as started for one session: its process (none for the floors) and the target
// the client talks to.
struct TSession {
    std::unique_ptr<TSimulator> Simulator;
    std::unique_ptr<TChild> Relay;
    TFd Input; // the relay's standard input, held open as a terminal would be
    std::unique_ptr<ITarget> Target;
    std::unique_ptr<ITarget> BulkTarget; // when blocks come another way than round trips (the floor)
    std::string Command, Reply;          // the request the client sends for "?" and the answer it waits for
    std::string BulkCommand = "A";
    std::vector<std::string> Notes;
    std::unique_ptr<TObserverCrowd> Observers;

    ITarget& ForBulk() { return BulkTarget ? *BulkTarget : *Target; }

    ~TSession() { Close(); }
    // Relay first (it holds the pty), then the simulator; a lock left behind is noted and removed.
    void Close() {
        Target.reset();
        BulkTarget.reset();
        Observers.reset();
        if (Relay) {
            const double ms = Relay->Stop();
            if (Relay->Killed)
                Notes.push_back(Relay->Name + " did not end within 3 s of SIGTERM: killed");
            else if (ms > 1000)
                Notes.push_back(Relay->Name + " took " + std::to_string(static_cast<int>(ms)) +
                                " ms to end on SIGTERM");
            Relay.reset();
        }
        if (Simulator) {
            const std::string note = ClearStaleLock(Simulator->Path);
            if (!note.empty()) Notes.push_back(note + " after the relay ended");
            Simulator.reset();
        }
    }
};

enum TKind {
    pkUdpFloor,
    pkPtyFloor,
    pkNil,
    pkNil6,
    pkUsb,
    pkNilBefore,
    pkUsbBefore,
    pkSocat,
    pkSer2net,
    pkNilObserved,
    pkUsbObserved,
    pkUsbTcp,
    pkUsbRfc2217,
    pkSer2netRfc2217
};

struct TPathInfo {
    TKind Kind;
    const char* Key; // for --only
    const char* Name;
    bool Relay; // a process of its own, with idle and memory figures
};

const TPathInfo Paths[] = {
    {pkUdpFloor, "udp", "bare UDP echo (floor; bulk: bare 64-byte sender)", false},
    {pkPtyFloor, "pty", "pty written directly (pty floor)", false},
    {pkNil, "nil", "vexmon-server, NIL:", true},
    {pkNil6, "nil6", "vexmon-server, NIL: over IPv6 (-b ::1)", true},
    {pkUsb, "usb", "vexmon-server, USB: to the pty", true},
    {pkNilBefore, "nil-before", "vexmon-server before (--before), NIL:", true},
    {pkUsbBefore, "usb-before", "vexmon-server before (--before), USB: to the pty", true},
    {pkSocat, "socat", "socat UDP-LISTEN to the pty", true},
    {pkSer2net, "ser2net", "ser2net, udp accepter to the pty", true},
    {pkNilObserved, "nil-observed", "vexmon-server, NIL:, 8 observers", true},
    {pkUsbObserved, "usb-observed", "vexmon-server, USB: to the pty, 8 observers", true},
    {pkUsbTcp, "tcp", "vexmon-server, USB: to the pty, --tcp", true},
    {pkUsbRfc2217, "rfc2217", "vexmon-server, USB: to the pty, --rfc2217", true},
    {pkSer2netRfc2217, "ser2net-rfc2217", "ser2net, telnet(rfc2217) accepter to the pty", true},
};

bool IsServer(TKind kind) {
    return kind == pkNil || kind == pkNil6 || kind == pkUsb || kind == pkNilBefore || kind == pkUsbBefore ||
           kind == pkNilObserved || kind == pkUsbObserved || kind == pkUsbTcp || kind == pkUsbRfc2217;
}

std::string Ser2netConfig(uint16_t port, const std::string& device, bool rfc2217 = false) {
    std::ostringstream yaml;
    yaml << "%YAML 1.1\n---\n"
         << "connection: &bench\n"
         << "  accepter: " << (rfc2217 ? "telnet(rfc2217),tcp," : "udp,") << "127.0.0.1," << port << "\n"
         << "  enable: on\n"
         << "  connector: serialdev," << device << ",1000000n81,local\n"
         << "  options:\n"
         << "    kickolduser: true\n"
         << "    max-connections: 1\n"
         << "    chardelay: false\n"
         // Its default of 64 bytes a datagram would cap bulk at the pace of 64-byte datagrams.
         << "    dev-to-net-bufsize: 4096\n"
         << "    mdns: false\n";
    return yaml.str();
}

// The command line each relay runs with, for the table's notes.
std::vector<std::string> RelayCommands;

void Remember(const std::string& line) {
    if (std::find(RelayCommands.begin(), RelayCommands.end(), line) == RelayCommands.end())
        RelayCommands.push_back(line);
}

std::unique_ptr<TSession> Open(TKind kind, const TConfig& config, const fs::path& dir, TFloorServer& floor) {
    auto session = std::make_unique<TSession>();
    session->Command = "?";
    session->Reply = IdentReply;
    static int count = 0;
    const fs::path log = dir / ("relay-" + std::to_string(++count) + ".log");
    if (kind == pkUdpFloor) {
        // A 2-byte datagram echoed as it is; "A" behind a tag byte answered like the server does.
        session->Command = session->Reply = "\x01?";
        session->Target = std::make_unique<TUdpTarget>(floor.Port, false, false);
        session->BulkCommand = "\x01"
                               "A";
        session->BulkTarget = std::make_unique<TUdpTarget>(floor.Port, false, true);
        WaitReady(*session->Target, session->Command, session->Reply, nullptr);
        return session;
    }
    const bool nil = kind == pkNil || kind == pkNil6 || kind == pkNilBefore || kind == pkNilObserved;
    if (!nil) session->Simulator = std::make_unique<TSimulator>(config.PtySim, dir);
    const std::string device = session->Simulator ? session->Simulator->Path : "";
    if (!device.empty()) {
        const std::string note = ClearStaleLock(device);
        if (!note.empty()) session->Notes.push_back(note);
    }
    if (kind == pkPtyFloor) {
        session->Target = std::make_unique<TPtyTarget>(device);
        WaitReady(*session->Target, session->Command, session->Reply, nullptr);
        return session;
    }
    const uint16_t port = FreePort();
    TChild::TOptions options;
    options.Log = log;
    std::string name;
    bool framed = false;
    uint16_t streamPort = 0, observePort = 0;
    if (IsServer(kind)) {
        const fs::path configHome = dir / ("xdg-" + std::to_string(count));
        fs::create_directories(configHome / "vexmon");
        fs::create_directories(dir / "home");
        std::ofstream(configHome / "vexmon" / "vexserve.prb") << (nil ? "NIL:" : "USB:" + device) << "\n";
        const bool before = kind == pkNilBefore || kind == pkUsbBefore;
        options.Argv = {before ? config.Before : config.Server, "-p", std::to_string(port)};
        std::string extra;
        if (kind == pkNil6) {
            options.Argv.insert(options.Argv.end(), {"-b", "::1"});
            extra = " -b ::1";
        }
        if (kind == pkNilObserved || kind == pkUsbObserved) {
            observePort = FreePort();
            options.Argv.insert(options.Argv.end(), {"--observe", std::to_string(observePort)});
            extra = " --observe PORT3";
        }
        if (kind == pkUsbTcp || kind == pkUsbRfc2217) {
            // Every endpoint open, so that the idle figures are those of a server with all of them.
            streamPort = FreePort();
            const uint16_t other = FreePort();
            observePort = FreePort();
            const bool raw = kind == pkUsbTcp;
            options.Argv.insert(options.Argv.end(), {"--tcp", std::to_string(raw ? streamPort : other), "--rfc2217",
                                                     std::to_string(raw ? other : streamPort), "--observe",
                                                     std::to_string(observePort)});
            extra = " --tcp PORT2 --rfc2217 PORT3 --observe PORT4";
        }
        options.Env = {"HOME=" + (dir / "home").string(), "XDG_CONFIG_HOME=" + configHome.string()};
        Remember(std::string("vexmon-server -p PORT") + extra + ", probe file \"" + (nil ? "NIL:" : "USB:/dev/pts/N") +
                 "\", not verbose");
        name = "vexmon-server";
        framed = true;
    } else if (kind == pkSocat) {
        // Fork-free UDP-LISTEN keeps the first peer; rawer: no echo, no translation on the pty side.
        options.Argv = {config.Socat, "-b", "65536",
                        "UDP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                        device + ",rawer"};
        Remember("socat -b 65536 UDP4-LISTEN:PORT,bind=127.0.0.1,reuseaddr /dev/pts/N,rawer");
        name = "socat";
    } else {
        const fs::path yaml = dir / ("ser2net-" + std::to_string(count) + ".yaml");
        std::ofstream(yaml) << Ser2netConfig(port, device, kind == pkSer2netRfc2217);
        options.Argv = {config.Ser2net, "-n", "-c",
                        yaml.string(),  "-P", (dir / ("ser2net-" + std::to_string(count) + ".pid")).string()};
        Remember(std::string("ser2net -n -c FILE (accepter ") +
                 (kind == pkSer2netRfc2217 ? "telnet(rfc2217),tcp," : "udp,") + "127.0.0.1,PORT; connector "
                 "serialdev,/dev/pts/N,1000000n81,local; "
                 "kickolduser, max-connections 1, chardelay false, dev-to-net-bufsize 4096, mdns false)");
        name = "ser2net";
    }
    // A stdin pipe held here: the server stays as it would be at a terminal.
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error(Errno("pipe"));
    TFd inRead(in[0]);
    session->Input = TFd(in[1]);
    options.Stdin = inRead.Get();
    session->Relay = std::make_unique<TChild>(name, options);
    if (kind == pkUsbTcp || kind == pkUsbRfc2217)
        session->Target = std::make_unique<TTcpTarget>(streamPort, kind == pkUsbRfc2217);
    else if (kind == pkSer2netRfc2217)
        session->Target = std::make_unique<TTcpTarget>(port, true);
    else
        session->Target = std::make_unique<TUdpTarget>(port, framed, framed, kind == pkNil6);
    WaitReady(*session->Target, session->Command, session->Reply, session->Relay.get());
    if (observePort != 0 && (kind == pkNilObserved || kind == pkUsbObserved))
        session->Observers = std::make_unique<TObserverCrowd>(observePort, CrowdSize);
    return session;
}

// Waits out a measuring window; ends early only on SIGINT or SIGTERM.
void Pause(int ms) {
    const auto deadline = Clock::now() + Ms(ms);
    while (!Interrupted && Clock::now() < deadline)
        ::poll(nullptr, 0, RemainingMs(deadline));
    CheckInterrupted();
}

struct TResult {
    std::vector<TLatency> Latency;
    std::vector<double> Bulk, Rss, IdleTicksPct, IdleUsPerS, IdleSwitchesPerS;
    // Each run's figure divided by the floor's of the same run: load on the machine moves all paths of a
    // run together, so these hold steadier than the figures themselves.
    std::vector<double> LatencyRatio, BulkRatio;
    // Each run's round-trip median divided by socat's of the same run (the paths take turns, so a burst
    // of load falls on both): the lead or lag of a relay, and its spread over the runs.
    std::vector<double> SocatRatio;
    // The relay's own cost while its round trips ran: scheduler run time of all its threads (µs) and
    // their context switches, each per round trip, one figure a run.
    std::vector<double> CpuUsPerTrip, SwitchesPerTrip;
    std::vector<std::string> Notes;
    std::string Error;
    bool Skipped = false; // left out with --only
};

void AddNotes(TResult& result, TSession& session) {
    for (const auto& note : session.Notes)
        if (std::find(result.Notes.begin(), result.Notes.end(), note) == result.Notes.end())
            result.Notes.push_back(note);
    session.Notes.clear();
}

void Progress(const std::string& line) {
    std::fprintf(stderr, "bench-peers: %s\n", line.c_str());
    std::fflush(stderr);
}

// One run: every path started afresh and open at once, then measured in turns (TurnSize round trips,
// then one block, path after path), so that a burst of load on the machine falls on all paths alike
// rather than on whichever was being measured. A path that fails is closed and reported; the others go on.
void MeasureRun(const TConfig& config, const fs::path& dir, TFloorServer& floor,
                std::vector<TResult>& results) {
    struct TLive {
        size_t Index;
        std::unique_ptr<TSession> Session;
        std::vector<double> Us, Rates;
        TUsage Spent; // of the relay's process, summed over its turns of round trips
    };
    std::vector<TLive> live;
    auto fail = [&](size_t index, const std::string& why, TSession* session) {
        results[index].Error = why;
        Progress(std::string(Paths[index].Name) + ": " + why);
        if (session) {
            session->Close();
            AddNotes(results[index], *session);
        }
    };
    for (size_t i = 0; i < std::size(Paths); ++i) {
        if (results[i].Skipped || !results[i].Error.empty()) continue;
        try {
            live.push_back({i, Open(Paths[i].Kind, config, dir, floor), {}, {}, {}});
        } catch (const std::exception& error) {
            fail(i, error.what(), nullptr);
        }
        CheckInterrupted();
    }
    // Runs step on each live path; a path whose step throws leaves the run.
    auto each = [&](const std::function<void(TLive&)>& step) {
        for (auto it = live.begin(); it != live.end();) {
            try {
                step(*it);
                ++it;
            } catch (const std::exception& error) {
                CheckInterrupted();
                fail(it->Index, error.what(), it->Session.get());
                it = live.erase(it);
            }
        }
    };
    each([&](TLive& l) {
        RoundTrips(*l.Session->Target, l.Session->Command, l.Session->Reply, config.Warmup, nullptr);
    });
    for (int done = 0; done < config.RoundTrips; done += TurnSize) {
        const int n = std::min(TurnSize, config.RoundTrips - done);
        each([&](TLive& l) {
            // /proc is read between the timed requests, never during one.
            const pid_t pid = l.Session->Relay ? l.Session->Relay->Pid : -1;
            const TUsage before = pid > 0 ? Usage(pid) : TUsage{};
            RoundTrips(*l.Session->Target, l.Session->Command, l.Session->Reply, n, &l.Us);
            if (pid <= 0) return;
            const TUsage after = Usage(pid);
            l.Spent.RunNs += after.RunNs - before.RunNs;
            l.Spent.Switches += after.Switches - before.Switches;
        });
    }
    for (int b = 0; b < config.BlockWarmup + config.Blocks; ++b)
        each([&](TLive& l) {
            const double rate = Block(l.Session->ForBulk(), l.Session->BulkCommand);
            if (b >= config.BlockWarmup) l.Rates.push_back(rate);
        });
    each([&](TLive& l) {
        if (const size_t extra = Drain(l.Session->ForBulk()))
            throw std::runtime_error(std::to_string(extra) + " bytes arrived after the last block");
    });
    std::string medians;
    const auto floorPath =
        std::find_if(live.begin(), live.end(), [](const TLive& l) { return l.Index == pkUdpFloor; });
    const double floorUs = floorPath != live.end() ? Summarise(floorPath->Us).Median : 0;
    const double floorRate = floorPath != live.end() ? Median(floorPath->Rates) : 0;
    const auto socatPath =
        std::find_if(live.begin(), live.end(), [](const TLive& l) { return l.Index == pkSocat; });
    const double socatUs = socatPath != live.end() ? Summarise(socatPath->Us).Median : 0;
    for (auto& l : live) {
        TResult& r = results[l.Index];
        r.Latency.push_back(Summarise(l.Us));
        medians += std::string(medians.empty() ? "" : ", ") + Paths[l.Index].Key + " " +
                   std::to_string(static_cast<int>(r.Latency.back().Median + 0.5));
        r.Bulk.insert(r.Bulk.end(), l.Rates.begin(), l.Rates.end());
        if (floorUs > 0) r.LatencyRatio.push_back(r.Latency.back().Median / floorUs);
        if (floorRate > 0) r.BulkRatio.push_back(Median(l.Rates) / floorRate);
        if (socatUs > 0) r.SocatRatio.push_back(r.Latency.back().Median / socatUs);
        if (l.Session->Relay && !l.Us.empty()) {
            const double trips = static_cast<double>(l.Us.size());
            r.CpuUsPerTrip.push_back(l.Spent.RunNs / 1e3 / trips);
            r.SwitchesPerTrip.push_back(l.Spent.Switches / trips);
        }
        if (l.Session->Relay) r.Rss.push_back(RssMiB(l.Session->Relay->Pid));
        l.Session->Close();
        AddNotes(r, *l.Session);
    }
    Progress("round trip medians, µs: " + medians);
}

// Every relay started at once, each on a simulator of its own, its link opened by one answered "?", then
// left without a client: their idle cost measured side by side over the same windows.
void MeasureIdle(const TConfig& config, const fs::path& dir, TFloorServer& floor,
                 std::vector<TResult>& results) {
    std::vector<std::pair<size_t, std::unique_ptr<TSession>>> sessions;
    for (size_t i = 0; i < std::size(Paths); ++i) {
        if (!Paths[i].Relay || results[i].Skipped || !results[i].Error.empty()) continue;
        try {
            auto session = Open(Paths[i].Kind, config, dir, floor);
            session->Target.reset(); // the client goes away; the link stays open
            sessions.emplace_back(i, std::move(session));
        } catch (const std::exception& error) {
            results[i].Error = std::string("idle: ") + error.what();
            Progress(std::string(Paths[i].Name) + ": idle: " + error.what());
        }
    }
    Pause(1000); // let each relay's back-off, if it has one, settle after the opening "?"
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (int w = 0; w < config.IdleWindows; ++w) {
        Progress("idle window " + std::to_string(w + 1) + " of " + std::to_string(config.IdleWindows) + " (" +
                 std::to_string(config.IdleSeconds) + " s)");
        std::vector<TUsage> before;
        for (auto& [i, session] : sessions)
            before.push_back(Usage(session->Relay->Pid));
        const auto start = Clock::now();
        Pause(config.IdleSeconds * 1000);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        for (size_t k = 0; k < sessions.size(); ++k) {
            auto& [i, session] = sessions[k];
            if (!session->Relay->Running()) {
                results[i].Error = session->Relay->Name + " ended while idle";
                continue;
            }
            const TUsage after = Usage(session->Relay->Pid);
            results[i].IdleTicksPct.push_back((after.Ticks - before[k].Ticks) / tick / seconds * 100);
            results[i].IdleUsPerS.push_back((after.RunNs - before[k].RunNs) / 1e3 / seconds);
            results[i].IdleSwitchesPerS.push_back((after.Switches - before[k].Switches) / seconds);
        }
    }
    for (auto& [i, session] : sessions) {
        session->Close();
        AddNotes(results[i], *session);
    }
}

std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string Us(double value) {
    return Fixed(value, value < 10 ? 1 : 0);
}

// The median of the runs' figures, and with more than one run their range in brackets.
std::string Spread(const std::vector<double>& runs, int decimals, const std::string& unit) {
    if (runs.empty()) return "";
    std::string text = Fixed(Median(runs), decimals) + unit;
    if (runs.size() > 1)
        text += " (" + Fixed(*std::min_element(runs.begin(), runs.end()), decimals) + "–" +
                Fixed(*std::max_element(runs.begin(), runs.end()), decimals) + ")";
    return text;
}

std::string MachineLine() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int cores = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0
                          ? CPU_COUNT(&cpus)
                          : static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
    std::string model = "unknown CPU";
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);)
        if (line.rfind("model name", 0) == 0) {
            model = line.substr(line.find(':') + 1);
            model.erase(0, model.find_first_not_of(' '));
            break;
        }
    utsname name{};
    ::uname(&name);
    std::string load = ReadFile("/proc/loadavg");
    load = load.substr(0, load.find(' '));
    return "Machine: " + std::to_string(cores) + " cores (nproc), " + model + ", Linux " + name.release +
           "; load average " + load + " at the start.";
}

std::string Table(const TConfig& config, const std::vector<TResult>& results, const std::string& machine) {
    std::ostringstream out;
    out << machine << "\n";
    if (!config.About.empty()) out << "Build: " << config.About << ".\n";
    out << "Per path " << config.Runs << " run" << (config.Runs == 1 ? "" : "s") << " of "
        << config.RoundTrips << " round trips (after " << config.Warmup << " to warm up) and "
        << config.Blocks << " \"A\" blocks (after " << config.BlockWarmup << "); idle: " << config.IdleWindows
        << " window" << (config.IdleWindows == 1 ? "" : "s") << " of " << config.IdleSeconds
        << " s, link open, no client. In each run all paths are open at once and measured in turns of "
        << TurnSize << " round trips, then of one block.\n\n";
    out << "| path | round trip median µs (runs) | p99 µs | max µs | ÷ UDP floor | ÷ socat (runs) | relay "
           "CPU "
           "µs/request | switches/request | bulk MB/s | ÷ 64-byte sender "
           "| idle CPU % | idle CPU µs/s | wake-ups/s | RSS MiB |\n"
        << "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
    for (size_t i = 0; i < std::size(Paths); ++i) {
        const TResult& r = results[i];
        out << "| " << Paths[i].Name << " | ";
        if (r.Latency.empty()) {
            out << (r.Skipped ? "not measured" : "failed") << " | | | | | | | | | | | | |\n";
            continue;
        }
        std::vector<double> medians, p99s;
        double max = 0;
        for (const auto& l : r.Latency) {
            medians.push_back(l.Median);
            p99s.push_back(l.P99);
            max = std::max(max, l.Max);
        }
        const double median = Median(medians);
        out << Us(median);
        if (medians.size() > 1)
            out << " (" << Us(*std::min_element(medians.begin(), medians.end())) << "–"
                << Us(*std::max_element(medians.begin(), medians.end())) << ")";
        out << " | " << Us(Median(p99s)) << " | " << Us(max) << " | "
            << (r.LatencyRatio.empty() ? "" : Fixed(Median(r.LatencyRatio), 1) + "x") << " | "
            << Spread(r.SocatRatio, 2, "x") << " | "
            << (r.CpuUsPerTrip.empty() ? "" : Fixed(Median(r.CpuUsPerTrip), 1)) << " | "
            << (r.SwitchesPerTrip.empty() ? "" : Fixed(Median(r.SwitchesPerTrip), 2)) << " | ";
        if (!r.Bulk.empty()) {
            const double bulk = Median(r.Bulk);
            out << Fixed(bulk, 1) << " | "
                << (r.BulkRatio.empty() ? "" : Fixed(Median(r.BulkRatio), 2) + "x");
        } else {
            out << " | ";
        }
        out << " | ";
        if (!r.IdleTicksPct.empty())
            out << Fixed(Median(r.IdleTicksPct), 2) << " | " << Fixed(Median(r.IdleUsPerS), 0) << " | "
                << Fixed(Median(r.IdleSwitchesPerS), 1);
        else
            out << " | | ";
        out << " | " << (r.Rss.empty() ? "" : Fixed(Median(r.Rss), 1)) << " |\n";
    }
    out << "\nRound trip: one request outstanding, from the send to the last byte of the answer \"?\" CR \""
        << Model << "\" CR (" << IdentReply.size()
        << " bytes, the echo included; complete by byte count on every path). vexmon-server gets tag + \"?\" "
           "and answers behind its 4-byte header; socat and ser2net relay raw bytes and get \"?\" alone; the "
           "UDP floor echoes a 2-byte datagram. Median and p99: medians over the runs (the range of the "
           "runs' "
           "medians in brackets); max: the largest of all runs. Bulk: an \"A\" block ("
        << BlockBytes
        << " bytes) from the request to its last byte, MB = 10^6 bytes, median over the blocks of all runs; "
           "its floor is a sender of 64-byte datagrams behind the same header. The multiples of the floor "
           "are "
           "taken within each run, then their median; ÷ socat likewise, with the range of the runs in "
           "brackets: a relay is ahead of socat beyond the runs' spread when the whole range is below 1. "
           "Relay CPU per request: the scheduler run time of all the relay's threads "
           "(/proc/PID/task/*/schedstat) while its round trips ran, divided by their number; switches per "
           "request: their voluntary + nonvoluntary context switches likewise. Idle CPU %: utime + stime of "
           "/proc/PID/stat (one clock "
           "tick in a 10 s window is 0.1 %); µs/s: the threads' scheduler run time "
           "(/proc/PID/task/*/schedstat); wake-ups: voluntary + nonvoluntary context switches over "
           "/proc/PID/task/*/status. RSS: VmRSS after the blocks.\n\nRelays as run:\n";
    for (const auto& line : RelayCommands)
        out << "- `" << line << "`\n";
    bool header = false;
    for (size_t i = 0; i < std::size(Paths); ++i) {
        const TResult& r = results[i];
        if (r.Error.empty() && r.Notes.empty()) continue;
        if (!header) out << "\nNotes:\n";
        header = true;
        if (!r.Error.empty()) out << "- " << Paths[i].Name << ": FAILED: " << r.Error << "\n";
        for (const auto& note : r.Notes)
            out << "- " << Paths[i].Name << ": " << note << "\n";
    }
    return out.str();
}

std::string FindProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    path += ":/usr/local/sbin:/usr/sbin:/sbin:/usr/bin:/bin";
    std::istringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    return name;
}

void Usage() {
    std::fprintf(stderr,
                 "usage: bench_PeerBench [--server PATH] [--before PATH] [--ptysim PATH] [--socat PATH]\n"
                 "       [--ser2net PATH]\n"
                 "       [--runs N] [--round-trips N] [--warmup N] [--blocks N] [--idle-seconds S]\n"
                 "       [--idle-windows N] [--out FILE] [--about TEXT] [--quick] [--cpus LIST]\n"
                 "       [--only udp,pty,nil,nil6,usb,nil-before,usb-before,socat,ser2net,nil-observed,usb-observed,\n"
                 "               tcp,rfc2217,ser2net-rfc2217]\n");
}

void OnSignal(int) {
    Interrupted = true;
}

} // namespace

int main(int argc, char** argv) {
    TConfig config;
    const fs::path self = fs::read_symlink("/proc/self/exe").parent_path();
    config.Server = (self / "vexmon-server").string();
    config.PtySim = (self / "vexmon-ptysim").string();
    config.Socat = "socat";
    config.Ser2net = "ser2net";
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                Usage();
                std::exit(2);
            }
            return argv[++i];
        };
        auto number = [&]() {
            const std::string text = value();
            char* end = nullptr;
            const long n = std::strtol(text.c_str(), &end, 10);
            if (*end || n < 1 || n > 1000000) {
                std::fprintf(stderr, "bench_PeerBench: %s wants a positive number, not \"%s\"\n",
                             option.c_str(), text.c_str());
                std::exit(2);
            }
            return static_cast<int>(n);
        };
        if (option == "--server")
            config.Server = value();
        else if (option == "--before")
            config.Before = value();
        else if (option == "--ptysim")
            config.PtySim = value();
        else if (option == "--socat")
            config.Socat = value();
        else if (option == "--ser2net")
            config.Ser2net = value();
        else if (option == "--runs")
            config.Runs = number();
        else if (option == "--round-trips")
            config.RoundTrips = number();
        else if (option == "--warmup")
            config.Warmup = number();
        else if (option == "--blocks")
            config.Blocks = number();
        else if (option == "--idle-seconds")
            config.IdleSeconds = number();
        else if (option == "--idle-windows")
            config.IdleWindows = number();
        else if (option == "--out")
            config.Out = value();
        else if (option == "--about")
            config.About = value();
        else if (option == "--only")
            config.Only = "," + value() + ",";
        else if (option == "--cpus")
            config.Cpus = value();
        else if (option == "--quick") {
            config.Runs = 1;
            config.RoundTrips = 500;
            config.Blocks = 5;
            config.IdleWindows = 1;
            config.IdleSeconds = 2;
        } else {
            Usage();
            return 2;
        }
    }
    config.Socat = FindProgram(config.Socat);
    config.Ser2net = FindProgram(config.Ser2net);
    for (const std::string* program : {&config.Server, &config.PtySim, &config.Socat, &config.Ser2net,
                                       config.Before.empty() ? &config.Server : &config.Before})
        if (::access(program->c_str(), X_OK) != 0) {
            std::fprintf(stderr,
                         "bench_PeerBench: %s is not there (scripts/bench-peers builds and installs it)\n",
                         program->c_str());
            return 1;
        }

    struct sigaction action {};
    action.sa_handler = OnSignal; // no SA_RESTART: a wait in progress returns, and the run ends cleanly
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::string machine = MachineLine();
    if (!config.Cpus.empty()) {
        // Every path alike: the relays, simulators and the floor inherit it. The kernel's own threads
        // (the pty's flush work among them) stay where the kernel puts them.
        cpu_set_t set;
        if (!ParseCpus(config.Cpus, set)) {
            std::fprintf(stderr, "bench_PeerBench: --cpus wants a list such as 2-4,7, not \"%s\"\n",
                         config.Cpus.c_str());
            return 2;
        }
        if (::sched_setaffinity(0, sizeof set, &set) != 0) {
            std::fprintf(stderr, "bench_PeerBench: %s\n", Errno("sched_setaffinity " + config.Cpus).c_str());
            return 1;
        }
        machine += " Pinned to CPUs " + config.Cpus + " (the benchmark and everything it starts).";
    }
    std::vector<TResult> results(std::size(Paths));
    for (size_t i = 0; i < std::size(Paths); ++i) {
        if (!config.Only.empty() &&
            config.Only.find(std::string(",") + Paths[i].Key + ",") == std::string::npos)
            results[i].Skipped = true;
        // The rows of an earlier tree only when one was named.
        if (config.Before.empty() && (Paths[i].Kind == pkNilBefore || Paths[i].Kind == pkUsbBefore))
            results[i].Skipped = true;
    }
    try {
        TTempDir dir;
        TFloorServer floor;
        for (int run = 1; run <= config.Runs; ++run) {
            Progress("run " + std::to_string(run) + " of " + std::to_string(config.Runs));
            MeasureRun(config, dir.Path, floor, results);
        }
        MeasureIdle(config, dir.Path, floor, results);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_PeerBench: %s\n", error.what());
        return 1;
    }
    const std::string table = Table(config, results, machine);
    std::fwrite(table.data(), 1, table.size(), stdout);
    if (!config.Out.empty()) {
        std::ofstream out(config.Out);
        out << table;
        if (!out) std::fprintf(stderr, "bench_PeerBench: cannot write %s\n", config.Out.c_str());
    }
    const bool failed =
        std::any_of(results.begin(), results.end(), [](const TResult& r) { return !r.Error.empty(); });
    return failed ? 1 : 0;
}
