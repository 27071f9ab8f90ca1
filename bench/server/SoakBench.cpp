// The server's resident memory through a soak of mixed requests to the simulated instrument (NIL:),
// which now sends everything a request asks for: readers of eight "A" blocks, blocks of 16 MiB, a
// flooder of 512 "A" that never reads, long echo requests, random bytes, and a polite "?" client.
// Memory is sampled from /proc as it goes; the goal is below 16 MiB. Figures only, nothing asserted.
//
//   bench_SoakBench [SECONDS]      a short run (default 20 s)
//   bench_SoakBench --minutes N    a long one (10 for the full soak)
//   (VEXMON_SERVER names another server program)
#include <algorithm>
#include <random>

#include "bench/server/BenchServer.h"

namespace {
using namespace vexbench;

constexpr long GoalKiB = 16 * 1024;

// A client that drains what comes and counts it; its receive buffer as large as the system grants.
class TReader {
public:
    explicit TReader(uint16_t port) : FClient(port, 16 << 20) {}
    void Send(uint8_t tag, const std::string& command) { FClient.Send(tag, command); }
    // Reply bytes until quietMs without any, at most limitMs.
    size_t Drain(int quietMs, int limitMs) { return FClient.Drain(quietMs, limitMs); }

private:
    TClient FClient;
};

struct TCounts {
    std::atomic<uint64_t> Requests{0};
    std::atomic<uint64_t> Bytes{0};
    std::atomic<uint64_t> Answers{0}; // polite "?" answered
    std::atomic<uint64_t> Asked{0};
};

void Soak(int seconds) {
    TConfig config("NIL:");
    uint16_t port = 0;
    auto server = StartServer(config, port);
    const long startKiB = server->ResidentKiB();
    std::atomic<bool> stop{false};
    TCounts counts;
    std::vector<std::thread> clients;
    auto client = [&](auto body) {
        const auto seed = static_cast<unsigned>(clients.size() + 1);
        clients.emplace_back([&, body, seed] {
            TReader c(port);
            std::mt19937 random(seed);
            for (uint8_t tag = 0; !stop; ++tag, ++counts.Requests)
                body(c, tag, random);
        });
    };
    // Eight blocks, read as they come.
    client([&](TReader& c, uint8_t tag, std::mt19937&) {
        c.Send(tag, "AAAAAAAA");
        counts.Bytes += c.Drain(20, 2000);
    });
    // The largest block there is, now and then, with the registers put back after it.
    client([&](TReader& c, uint8_t tag, std::mt19937&) {
        c.Send(tag, "[1d]@[10]s[17]@[10]sA[1d]@[00]s[17]@[00]s");
        counts.Bytes += c.Drain(20, 5000);
        std::this_thread::sleep_for(Ms(200));
    });
    // A flooder of 512 "A" that never reads.
    client([](TReader& c, uint8_t tag, std::mt19937&) {
        c.Send(tag, std::string(512, 'A'));
        std::this_thread::sleep_for(Ms(2));
    });
    client([&](TReader& c, uint8_t tag, std::mt19937&) {
        c.Send(tag, std::string(60000, '?'));
        counts.Bytes += c.Drain(5, 200);
    });
    client([](TReader& c, uint8_t tag, std::mt19937& random) {
        std::string junk(1 + random() % 1400, '\0');
        for (char& b : junk)
            b = static_cast<char>(random());
        c.Send(tag, junk);
        std::this_thread::sleep_for(Ms(1));
    });
    // Puts back the registers that size the "A" block (the random bytes may change them) and asks "?".
    client([&](TReader& c, uint8_t tag, std::mt19937&) {
        c.Send(tag, "[1c]@[00]s[1d]@[00]s[16]@[00]s[17]@[00]s[1e]@[00]s?");
        ++counts.Asked;
        counts.Bytes += c.Drain(10, 100);
        std::this_thread::sleep_for(Ms(20));
    });
    long peakKiB = startKiB;
    std::vector<long> samples;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    int nextReport = 60;
    while (Clock::now() < end) {
        std::this_thread::sleep_for(Ms(250));
        const long now = server->ResidentKiB();
        samples.push_back(now);
        peakKiB = std::max(peakKiB, now);
        const double elapsed = MsSince(start) / 1000;
        if (elapsed >= nextReport) {
            std::printf("  %4.0f s: resident %ld KiB, at most %ld KiB so far\n", elapsed, now, peakKiB);
            std::fflush(stdout);
            nextReport += 60;
        }
    }
    stop = true;
    const auto stopped = Clock::now();
    for (auto& t : clients)
        t.join();
    TClient after(port);
    const double answeredMs = after.AskUntilAnswered(100, 60000);
    const double sinceStopMs = MsSince(stopped);
    ::kill(server->Pid, SIGUSR1);
    const std::string statistics = server->WaitLine("Server: statistics", 3000);
    std::sort(samples.begin(), samples.end());
    const long medianKiB = samples.empty() ? -1 : samples[samples.size() / 2];
    const long hwmKiB = server->ResidentKiB("VmHWM:");
    std::printf("soak  NIL: %d s of mixed requests, %llu sent, %.1f MB of replies read\n", seconds,
                static_cast<unsigned long long>(counts.Requests.load()), counts.Bytes.load() / 1e6);
    std::printf("      resident: %ld KiB at the start, median %ld KiB, at most %ld KiB sampled, %ld KiB peak "
                "by the system (VmHWM), %ld KiB at the end; goal below %ld KiB: %s\n",
                startKiB, medianKiB, peakKiB, hwmKiB, server->ResidentKiB(), GoalKiB,
                std::max(peakKiB, hwmKiB) < GoalKiB ? "met" : "NOT met");
    std::printf("      \"?\" answered %.0f ms after the clients stopped (%.0f ms after asking)\n", sinceStopMs,
                answeredMs);
    if (!statistics.empty()) std::printf("      %s\n", statistics.c_str());
}

} // namespace

int main(int argc, char** argv) {
    int seconds = 20;
    if (argc > 2 && std::string(argv[1]) == "--minutes")
        seconds = 60 * std::atoi(argv[2]);
    else if (argc > 1)
        seconds = std::atoi(argv[1]);
    std::signal(SIGPIPE, SIG_IGN);
    try {
        Soak(std::max(seconds, 1));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_SoakBench: %s\n", error.what());
        return 1;
    }
    return 0;
}
