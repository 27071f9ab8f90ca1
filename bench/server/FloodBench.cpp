// What one hostile client can do to the server, measured on the real program over loopback: how much a
// request makes the server send (amplification), how long another client waits after a flood of large
// requests (on NIL: and on a pty simulator) and during and after one that goes on, and the server's memory through a soak of mixed traffic.
// Figures only; nothing here asserts a time.
//
//   bench_FloodBench [SOAK_SECONDS]     (default 300; VEXMON_SERVER and VEXMON_PTYSIM name other programs)
#include <random>

#include "bench/server/BenchServer.h"

namespace {
using namespace vexbench;

constexpr int FloodRequests = 200;
const std::string FloodCommand(512, 'A'); // with its tag, 513 bytes: 512 "A" blocks asked for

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

// A flood that goes on: one client sends large requests (one a millisecond) for FloodSeconds while
// another asks "?" every 100 ms. The device is the flood's for as long as it lasts; what the 1 s bound
// limits is how long a request waits in the socket, so the other client is answered soon after the end.
void SustainedFlood(const char* what, const TConfig& config) {
    constexpr int FloodSeconds = 4;
    uint16_t port = 0;
    auto server = StartServer(config, port);
    TClient flooder(port), other(port);
    std::atomic<bool> flooding{true};
    std::atomic<int> sent{0};
    std::thread sender([&] {
        uint8_t tag = 0;
        while (flooding.load()) {
            flooder.Send(tag++, FloodCommand);
            sent.fetch_add(1);
            std::this_thread::sleep_for(Ms(1));
        }
    });
    const auto start = Clock::now();
    int asked = 0, answered = 0;
    while (MsSince(start) < FloodSeconds * 1000.0) {
        ++asked;
        if (other.AskUntilAnswered(100, 100) >= 0) ++answered;
    }
    flooding.store(false);
    sender.join();
    const double afterMs = other.AskUntilAnswered(100, 60000);
    std::printf("sustained flood %s: %d requests of %zu bytes in %d s; another client's \"?\" answered %d of "
                "%d times during it, then %.0f ms after its end\n",
                what, sent.load(), FloodCommand.size() + 1, FloodSeconds, answered, asked, afterMs);
}

void PtyFlood() {
    TChild sim(Program("VEXMON_PTYSIM", "vexmon-ptysim"), {"QM309203"}, nullptr);
    const std::string device = sim.WaitLine("/dev/", 5000);
    if (device.empty()) throw std::runtime_error("vexmon-ptysim gave no device");
    TConfig config("USB:" + device);
    Flood("pty (vexmon-ptysim)", config);
    SustainedFlood("pty (vexmon-ptysim)", config);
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
        SustainedFlood("NIL:", TConfig("NIL:"));
        PtyFlood();
        if (seconds > 0) Soak(seconds);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_FloodBench: %s\n", error.what());
        return 1;
    }
    return 0;
}
