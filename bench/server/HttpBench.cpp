// What --http costs the relay: the round trip of one "?" at a time through three servers on a simulated
// instrument (NIL:) — without --http, with --http and nobody scraping, and with --http while a scraper
// fetches /metrics 100 times a second (a new connection each time) — and each server's wake-ups while
// nobody uses it. The servers run side by side and the runs take turns, so that the machine's load falls
// on all three alike. Figures only; nothing here asserts a time.
//
// bench_HttpBench [--runs N] [--seconds S (of each run)] [--idle-seconds S] [--cpus FIRST-LAST]
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/VexFd.h"
#include "bench/server/BenchConfig.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

const std::string IdentReply = "?\rQM309203\r";

using vexbench::TConfig;

// The server as a child, verbose, its output read until it has said its ports.
class TServer {
public:
    TServer(const std::string& program, const TConfig& config, bool http) {
        std::vector<std::string> args{"-v", "-p", "0"};
        if (http) args.insert(args.end(), {"--http", "127.0.0.1:0"});
        vexbench::TChildServer child = vexbench::StartChildServer(program, args, vexbench::ChildEnvironment(config));
        Pid = child.Pid;
        FInput = std::move(child.Input);
        FOutput = std::move(child.Output);
        const std::string& text = child.Said;
        UdpPort = vexbench::SaidUdpPort(text);
        if (http) HttpPort = vexbench::NumberAfter(text, "HTTP status page on http://127.0.0.1", ":");
        if (UdpPort == 0 || (http && HttpPort == 0))
            throw std::runtime_error("server did not start: " + text);
        // Its output is not read from here on: the pipe's room is enough for what a quiet server says.
    }
    ~TServer() { Stop(); }
    void Stop() {
        if (Pid <= 0) return;
        ::kill(Pid, SIGTERM);
        for (int i = 0; i < 300 && ::waitpid(Pid, nullptr, WNOHANG) != Pid; ++i)
            std::this_thread::sleep_for(Ms(10));
        ::kill(Pid, SIGKILL);
        ::waitpid(Pid, nullptr, 0);
        Pid = -1;
    }
    TServer(const TServer&) = delete;
    TServer& operator=(const TServer&) = delete;

    // Context switches of all its threads: wake-ups and preemptions.
    long Switches() const {
        long total = 0;
        const std::string tasks = "/proc/" + std::to_string(Pid) + "/task";
        DIR* dir = ::opendir(tasks.c_str());
        if (!dir) return -1;
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream status(tasks + "/" + entry->d_name + "/status");
            std::string line;
            while (std::getline(status, line))
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                    line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                    total += std::stol(line.substr(line.find(':') + 1));
        }
        ::closedir(dir);
        return total;
    }
    // CPU time of the HTTP library's thread in clock ticks, or -1 without one.
    long HttpThreadTicks() const {
        const std::string tasks = "/proc/" + std::to_string(Pid) + "/task";
        DIR* dir = ::opendir(tasks.c_str());
        if (!dir) return -1;
        long ticks = -1;
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            std::string name;
            std::getline(std::ifstream(tasks + "/" + entry->d_name + "/comm"), name);
            if (name.rfind("MHD", 0) == 0) ticks = Ticks(tasks + "/" + entry->d_name + "/stat");
        }
        ::closedir(dir);
        return ticks;
    }
    // User and system CPU time in clock ticks.
    long CpuTicks() const { return Ticks("/proc/" + std::to_string(Pid) + "/stat"); }
    static long Ticks(const std::string& path) {
        std::ifstream stat(path);
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stol(field);
            if (i == 15) stime = std::stol(field);
        }
        return utime + stime;
    }

    pid_t Pid = -1;
    uint16_t UdpPort = 0;
    uint16_t HttpPort = 0;

private:
    TVexFd FInput, FOutput;
};

class TClient {
public:
    explicit TClient(uint16_t port) : FFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        server.sin_port = htons(port);
        if (::connect(FFd.Get(), reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
            throw std::runtime_error("connect");
    }
    // One "?" and its 11 bytes; microseconds, or a negative value when they did not all come in 1 s.
    double RoundTrip() {
        const char request[2] = {static_cast<char>(++FTag), '?'};
        const auto start = Clock::now();
        if (::send(FFd.Get(), request, sizeof request, 0) != 2) return -1;
        std::string data;
        while (data.size() < IdentReply.size()) {
            pollfd waiter{FFd.Get(), POLLIN, 0};
            if (::poll(&waiter, 1, 1000) <= 0) return -1;
            char buffer[256];
            const ssize_t n = ::recv(FFd.Get(), buffer, sizeof buffer, 0);
            if (n > 4) data.append(buffer + 4, static_cast<size_t>(n - 4));
        }
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    }

private:
    TVexFd FFd;
    uint8_t FTag = 0;
};

// GET /metrics on a new connection, read to its end; whether a 200 came.
bool Scrape(uint16_t port) {
    TVexFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(port);
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) return false;
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) return false;
    std::string reply;
    for (;;) {
        pollfd waiter{fd.Get(), POLLIN, 0};
        if (::poll(&waiter, 1, 2000) <= 0) return false;
        char buffer[8192];
        const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n <= 0) break;
        reply.append(buffer, static_cast<size_t>(n));
    }
    return reply.rfind("HTTP/1.1 200", 0) == 0;
}

// Fetches /metrics at rate per second until stopped; counts what it fetched and what failed.
class TScraper {
public:
    TScraper(uint16_t port, int rate) {
        FThread = std::jthread([this, port, rate](std::stop_token stop) {
            auto next = Clock::now();
            while (!stop.stop_requested()) {
                (Scrape(port) ? Done : Failed)++;
                next += std::chrono::microseconds(1000000 / rate);
                std::this_thread::sleep_until(next);
            }
        });
    }
    std::atomic<long> Done{0}, Failed{0};

private:
    std::jthread FThread; // last
};

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}
double Percentile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(q * values.size()))];
}

struct TPath {
    const char* Name;
    TServer* Server;
    bool Scraped;
    std::vector<double> RunMedians, All;
    long Scrapes = 0, ScrapeFailures = 0;
    double ScrapeSeconds = 0;
    long CpuTicks = 0;
    long HttpTicks = 0;
    long Requests = 0;
};
} // namespace

int Measure(int argc, char** argv);

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // Caught here, so that the servers started so far are stopped on the way out.
    try {
        return Measure(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_HttpBench: %s\n", error.what());
        return 1;
    }
}

int Measure(int argc, char** argv) {
    int runs = 7, seconds = 2, idleSeconds = 10;
    std::string cpus; // "FIRST-LAST": this process and the servers it starts on these cores only
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--runs") runs = std::atoi(argv[i + 1]);
        if (option == "--seconds") seconds = std::atoi(argv[i + 1]);
        if (option == "--idle-seconds") idleSeconds = std::atoi(argv[i + 1]);
        if (option == "--cpus") cpus = argv[i + 1];
    }
    std::string program;
    if (const char* given = std::getenv("VEXMON_SERVER"))
        program = given;
    else
        program = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "vexmon-server").string();
    if (!cpus.empty()) {
        int first = 0, last = 0;
        if (std::sscanf(cpus.c_str(), "%d-%d", &first, &last) != 2 || first < 0 || last < first) {
            std::fprintf(stderr, "--cpus takes FIRST-LAST\n");
            return 2;
        }
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu = first; cpu <= last; ++cpu)
            CPU_SET(cpu, &set);
        if (::sched_setaffinity(0, sizeof set, &set) != 0) {
            std::perror("sched_setaffinity");
            return 1;
        }
    }
    TConfig config;
    TServer plain(program, config, false), http(program, config, true), scraped(program, config, true);
    TPath paths[] = {{"without --http", &plain, false, {}, {}},
                     {"--http, nobody scraping", &http, false, {}, {}},
                     {"--http, /metrics 100 times a second", &scraped, true, {}, {}}};

    // Idle first: nobody sends or scrapes; the start has settled.
    std::this_thread::sleep_for(Ms(500));
    long idleBefore[3], idleAfter[3];
    for (int i = 0; i < 3; ++i)
        idleBefore[i] = paths[i].Server->Switches();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    for (int i = 0; i < 3; ++i)
        idleAfter[i] = paths[i].Server->Switches();

    for (int run = 0; run < runs; ++run) {
        for (TPath& path : paths) {
            TClient client(path.Server->UdpPort);
            client.RoundTrip(); // the server has this client as its destination
            std::unique_ptr<TScraper> scraper;
            if (path.Scraped) scraper = std::make_unique<TScraper>(path.Server->HttpPort, 100);
            const long cpuBefore = path.Server->CpuTicks();
            const long httpBefore = path.Server->HttpThreadTicks();
            const auto start = Clock::now();
            std::vector<double> us;
            const auto end = start + std::chrono::seconds(seconds);
            while (Clock::now() < end) {
                const double took = client.RoundTrip();
                if (took < 0) {
                    std::fprintf(stderr, "%s: no complete answer\n", path.Name);
                    return 1;
                }
                us.push_back(took);
            }
            path.Requests += static_cast<long>(us.size());
            path.CpuTicks += path.Server->CpuTicks() - cpuBefore;
            path.HttpTicks += path.Server->HttpThreadTicks() - httpBefore;
            if (scraper) {
                path.ScrapeSeconds += std::chrono::duration<double>(Clock::now() - start).count();
                path.Scrapes += scraper->Done;
                path.ScrapeFailures += scraper->Failed;
            }
            path.RunMedians.push_back(Median(us));
            path.All.insert(path.All.end(), us.begin(), us.end());
        }
    }

    const double base = Median(paths[0].RunMedians);
    const double tick = 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::printf(
        "%d runs of %d s of round trips of \"?\", one at a time, the three servers in turn; idle over "
        "%d s\n\n",
        runs, seconds, idleSeconds);
    std::printf(
        "| path | round trip median us (of run medians: min-max) | p99 us | vs without: of the medians; "
        "median of each round's ratio (quartiles) | server CPU us/request | scrapes/s (failed), the HTTP "
        "thread's CPU | idle "
        "wake-ups/s |\n|---|---|---|---|---|---|---|\n");
    for (int i = 0; i < 3; ++i) {
        const TPath& p = paths[i];
        const double median = Median(p.RunMedians);
        const auto [low, high] = std::minmax_element(p.RunMedians.begin(), p.RunMedians.end());
        char scrapes[96] = "";
        if (p.Scraped)
            std::snprintf(scrapes, sizeof scrapes, "%.1f (%ld), %.0f us of CPU each",
                          static_cast<double>(p.Scrapes) / p.ScrapeSeconds, p.ScrapeFailures,
                          static_cast<double>(p.HttpTicks) * tick /
                              static_cast<double>(std::max(1L, p.Scrapes)));
        // The machine's state changes between rounds more than within one: each round's ratio compares runs
        // a few seconds apart.
        std::vector<double> ratios;
        for (size_t r = 0; r < p.RunMedians.size(); ++r)
            ratios.push_back(p.RunMedians[r] / paths[0].RunMedians[r]);
        std::printf(
            "| %s | %.1f (%.1f-%.1f) | %.1f | %+.1f %%; %+.1f %% (%+.1f to %+.1f %%) | %.1f | %s | %.2f |\n",
            p.Name, median, *low, *high, Percentile(p.All, 0.99), (median / base - 1) * 100,
            (Median(ratios) - 1) * 100, (Percentile(ratios, 0.25) - 1) * 100,
            (Percentile(ratios, 0.75) - 1) * 100,
            static_cast<double>(p.CpuTicks) * tick / static_cast<double>(p.Requests), scrapes,
            static_cast<double>(idleAfter[i] - idleBefore[i]) / idleSeconds);
    }
    return 0;
}
