// How soon a device that is plugged in is served: the real server program, started with -w, looks for a
// pty behind a symbolic link (as /dev/serial/by-id gives one), which appears, is served, and goes away
// again, ten times over; then as many rounds where the link comes with the folder above its own, made
// beside it and renamed into place over the old one. Each figure runs from the link appearing (the
// rename) to the first answered request; the client asks every 2 ms meanwhile. Figures only; nothing
// here asserts a time.
//
//   bench_HotplugBench [ROUNDS]      (VEXMON_SERVER names another server program)
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/VexFd.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

constexpr int AskEveryMs = 2;
constexpr int ServeLimitMs = 15000; // a device not served by then is a failure, not a figure

// A child process with its standard input held open here and its standard output read here.
class TChild {
public:
    TChild(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<std::string> environment = env;
        std::vector<char*> envp;
        for (auto& e : environment)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        FPid = ::fork();
        if (FPid < 0) throw std::runtime_error("fork failed");
        if (FPid == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        FInput = TVexFd(in[1]);
        FOutput = TVexFd(out[0]);
    }
    ~TChild() { Stop(SIGKILL); }
    TChild(const TChild&) = delete;
    TChild& operator=(const TChild&) = delete;

    // Output so far, after waiting at most timeoutMs for text to appear in it.
    const std::string& WaitFor(const std::string& text, int timeoutMs, size_t count = 1) {
        const auto end = Clock::now() + Ms(timeoutMs);
        while (Occurrences(text) < count && Clock::now() < end) {
            pollfd waiter{FOutput.Get(), POLLIN, 0};
            if (::poll(&waiter, 1, 20) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(FOutput.Get(), buffer, sizeof buffer);
            if (n <= 0) break;
            FText.append(buffer, static_cast<size_t>(n));
        }
        return FText;
    }
    size_t Occurrences(const std::string& text) const {
        size_t count = 0;
        for (size_t at = FText.find(text); at != std::string::npos; at = FText.find(text, at + 1))
            ++count;
        return count;
    }
    void Stop(int sig) {
        if (FPid <= 0) return;
        ::kill(FPid, sig);
        ::waitpid(FPid, nullptr, 0);
        FPid = -1;
    }

private:
    pid_t FPid = -1;
    TVexFd FInput, FOutput;
    std::string FText;
};

// A UDP socket on 127.0.0.1 connected to the server.
class TClient {
public:
    explicit TClient(uint16_t port) : FFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (!FFd.Valid() || ::bind(FFd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("client socket failed");
        address.sin_port = htons(port);
        if (::connect(FFd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect failed");
    }
    // Asks "?" every AskEveryMs until the model identifier comes back: when it came, or nothing.
    bool AskUntilAnswered(Clock::time_point& answered) {
        const auto end = Clock::now() + Ms(ServeLimitMs);
        std::string reply;
        while (Clock::now() < end) {
            [[maybe_unused]] const ssize_t sent = ::send(FFd.Get(), "\x01?", 2, 0);
            const auto next = Clock::now() + Ms(AskEveryMs);
            for (auto now = Clock::now(); now < next; now = Clock::now()) {
                pollfd waiter{FFd.Get(), POLLIN, 0};
                const auto left = std::chrono::ceil<Ms>(next - now).count();
                if (::poll(&waiter, 1, static_cast<int>(left)) <= 0) continue;
                char buffer[256];
                const ssize_t n = ::recv(FFd.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 4) reply.append(buffer + 4, static_cast<size_t>(n - 4));
                if (reply.find("QM309203") != std::string::npos) {
                    answered = Clock::now();
                    return true;
                }
            }
        }
        return false;
    }
    // Whatever is still on its way, until the line has been quiet for quietMs.
    void DrainQuiet(int quietMs) {
        char buffer[256];
        pollfd waiter{FFd.Get(), POLLIN, 0};
        for (int i = 0; i < 1000 && ::poll(&waiter, 1, quietMs) > 0; ++i)
            if (::recv(FFd.Get(), buffer, sizeof buffer, MSG_DONTWAIT) < 0) break;
    }

private:
    TVexFd FFd;
};

void PointAt(const fs::path& link, const std::string& target) {
    const fs::path next = link.string() + ".new";
    fs::remove(next);
    fs::create_symlink(target, next);
    fs::rename(next, link);
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string Folder(const char* argv0) {
    return fs::absolute(argv0).parent_path().string();
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const char* named = std::getenv("VEXMON_SERVER");
    const std::string server = named ? named : Folder(argv[0]) + "/vexmon-server";
    const std::string ptysim = Folder(argv[0]) + "/vexmon-ptysim";

    char pattern[] = "/tmp/vexmon-hotplug-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path root = pattern;
    const fs::path top = root / "devices";
    const fs::path byId = top / "by-id";
    const fs::path link = byId / "usb-Vexmon_scope";
    fs::create_directories(byId);
    fs::create_directories(root / "xdg" / "vexmon");
    fs::create_directories(root / "home");
    std::ofstream(root / "xdg" / "vexmon" / "vexserve.prb") << "USB:" << link.string() << "\n";

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_CONFIG_HOME=", 0) != 0) env.push_back(entry);
    }
    env.push_back("HOME=" + (root / "home").string());
    env.push_back("XDG_CONFIG_HOME=" + (root / "xdg").string());

    int status = 0;
    {
        TChild vexmon(server, {"-w", "-v", "-p"}, env);
        const std::string& out = vexmon.WaitFor("waiting for one to appear", 10000);
        std::smatch m;
        if (!std::regex_search(out, m, std::regex("opened UDP socket on \"[^\"]*\" port ([0-9]+)\n"))) {
            std::fprintf(stderr, "the server did not start waiting:\n%s\n", out.c_str());
            fs::remove_all(root);
            return 1;
        }
        TClient client(static_cast<uint16_t>(std::stoul(m[1])));
        std::vector<double> replugs, renames;
        double first = -1;
        // Round 0 is the start with -w; the others plug the device in again after it went away, the last
        // half by renaming a folder above the link into place.
        for (int round = 0; round <= 2 * rounds; ++round) {
            TChild sim(ptysim, {"QM309203"}, env);
            const std::string& simOut = sim.WaitFor("\n", 5000);
            const std::string device = simOut.substr(0, simOut.find('\n'));
            const bool rename = round > rounds;
            // vexmon-ptysim drops the input that comes with each new open of its pty (what the last
            // client left); a server that opens it within a millisecond of the simulator's start would
            // lose its first command there, which is the simulator's doing, not the server's.
            ::usleep(20000);
            const fs::path next = root / "devices.next";
            if (rename) {
                fs::remove_all(next);
                fs::create_directories(next / "by-id");
                PointAt(next / "by-id" / link.filename(), device);
                fs::remove_all(root / "devices.old");
                fs::rename(top, root / "devices.old");
            }
            const auto appeared = Clock::now();
            if (rename)
                fs::rename(next, top);
            else
                PointAt(link, device);
            Clock::time_point answered;
            if (!client.AskUntilAnswered(answered)) {
                std::fprintf(stderr, "round %d: not served within %d ms\n", round, ServeLimitMs);
                status = 1;
                break;
            }
            const double ms = std::chrono::duration<double, std::milli>(answered - appeared).count();
            if (round == 0)
                first = ms;
            else
                (rename ? renames : replugs).push_back(ms);
            client.DrainQuiet(50);
            // Unplugged: the name goes first, then the device.
            fs::remove(link);
            sim.Stop(SIGKILL);
            vexmon.WaitFor("Server: device link broken", 5000, static_cast<size_t>(round + 1));
        }
        if (status == 0) {
            std::printf("link appearing -> first answered request (ms), asking every %d ms\n", AskEveryMs);
            std::printf("  start with -w, no device yet: %.1f\n", first);
            std::printf("  replugs: %d, median %.1f, max %.1f, min %.1f\n", rounds, Median(replugs),
                        *std::max_element(replugs.begin(), replugs.end()),
                        *std::min_element(replugs.begin(), replugs.end()));
            std::printf("  each:");
            for (double ms : replugs)
                std::printf(" %.1f", ms);
            std::printf("\n");
            std::printf("  a folder above the link renamed into place: %d, median %.1f, max %.1f, min %.1f\n",
                        rounds, Median(renames), *std::max_element(renames.begin(), renames.end()),
                        *std::min_element(renames.begin(), renames.end()));
            std::printf("  each:");
            for (double ms : renames)
                std::printf(" %.1f", ms);
            std::printf("\n");
        }
        vexmon.Stop(SIGTERM);
    }
    fs::remove_all(root);
    return status;
}
