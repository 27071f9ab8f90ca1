// What the relay adds between a UDP client and the instrument: the real server program runs as a child
// process with a simulated instrument ("NIL:") and is driven over loopback, the way a client reaches it.
// Figures only; nothing here asserts a time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <random>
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

// With --trace: the server writes its trace here (in the temporary configuration), so that the figures
// show what tracing costs.
std::string TracePath;

// The simulated instrument's answer to "?" in pass-through mode: echo, CR, identifier, CR.
const std::string IdentReply = "?\rQM309203\r";
// "A" on a fresh simulator: its echo, then 256 x 256 zero bytes.
constexpr size_t BlockBytes = 1 + 65536;
constexpr int ReceiveWaitMs = 1000;   // a reply slower than this is a failure, not a figure
constexpr int CollectLimitMs = 10000; // nor is a block that takes longer in all

using vexbench::TConfig;

// A UDP socket on 127.0.0.1 connected to the server's port, so it sends there and hears only from there.
class TClient {
public:
    explicit TClient(uint16_t port) : FFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        if (!FFd.Valid()) throw std::runtime_error("socket failed");
        // A block arrives as a thousand small datagrams; a deep buffer keeps a slow moment of this
        // process from dropping them (the kernel caps the value at its limit).
        const int buffer = 4 << 20;
        ::setsockopt(FFd.Get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(FFd.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            throw std::runtime_error("bind failed");
        sockaddr_in server = local;
        server.sin_port = htons(port);
        if (::connect(FFd.Get(), reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
            throw std::runtime_error("connect failed");
    }

    void Send(uint8_t tag, const std::string& command) {
        std::string datagram(1, static_cast<char>(tag));
        datagram += command;
        [[maybe_unused]] const ssize_t n = ::send(FFd.Get(), datagram.data(), datagram.size(), 0);
    }

    // One reply datagram, or false when none came within timeoutMs (a refused port counts as none).
    // Datagrams are fetched in batches, so that this side spends less per reply than the sender does and
    // a block's rate is the sender's, not this client's.
    bool Receive(std::string& datagram, int timeoutMs) {
        if (FNext == FCount) {
            pollfd waiter{FFd.Get(), POLLIN, 0};
            if (::poll(&waiter, 1, timeoutMs) <= 0) return false;
            for (size_t i = 0; i < Batch; ++i) {
                FVectors[i] = {FBuffers[i].data(), FBuffers[i].size()};
                FMessages[i] = {};
                FMessages[i].msg_hdr.msg_iov = &FVectors[i];
                FMessages[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = ::recvmmsg(FFd.Get(), FMessages.data(), Batch, MSG_DONTWAIT, nullptr);
            if (n <= 0) return false;
            FCount = static_cast<size_t>(n);
            FNext = 0;
        }
        datagram.assign(FBuffers[FNext].data(), FMessages[FNext].msg_len);
        ++FNext;
        return true;
    }

    // Throws away whatever arrives until the line has been quiet for quietMs (at most 100 rounds).
    void DrainQuiet(int quietMs) {
        std::string ignored;
        for (int i = 0; i < 100 && Receive(ignored, quietMs); ++i) {
        }
    }

private:
    static constexpr size_t Batch = 64;
    TVexFd FFd;
    std::array<std::array<char, 256>, Batch> FBuffers{};
    std::array<iovec, Batch> FVectors{};
    std::array<mmsghdr, Batch> FMessages{};
    size_t FCount = 0, FNext = 0;
};

struct TCollected {
    std::string Data;
    size_t Replies = 0;
    size_t SequenceGaps = 0;   // replies the sequence numbers say were sent but never arrived
    Clock::time_point FirstAt; // arrival of the first reply
    bool Complete = false;
};

// Reply data until `bytes` have arrived, each reply waited for at most ReceiveWaitMs.
// Replies of less than five bytes are not replies; they are skipped.
TCollected Collect(TClient& client, size_t bytes) {
    TCollected got;
    std::string datagram;
    int lastSequence = -1;
    const auto end = Clock::now() + Ms(CollectLimitMs);
    while (got.Data.size() < bytes) {
        if (Clock::now() >= end || !client.Receive(datagram, ReceiveWaitMs)) return got;
        if (datagram.size() < 5) continue;
        const int sequence = static_cast<uint8_t>(datagram[3]);
        if (lastSequence >= 0)
            got.SequenceGaps += static_cast<size_t>((sequence - lastSequence - 1 + 256) % 256);
        lastSequence = sequence;
        if (got.Replies == 0) got.FirstAt = Clock::now();
        got.Data.append(datagram, 4);
        ++got.Replies;
    }
    got.Complete = true;
    return got;
}

// The server program as a child: stdin a pipe held here, verbose on a port of its own choosing, which it
// says on stdout; the rest of what it says is read and thrown away by a thread, so that it never waits
// on a full pipe.
class TServerChild {
public:
    TServerChild(const std::string& program, const TConfig& config) {
        std::vector<std::string> args{"-v", "-p", "0"};
        if (!TracePath.empty()) args.insert(args.end(), {"--trace", TracePath});
        vexbench::TChildServer child = vexbench::StartChildServer(program, args, vexbench::ChildEnvironment(config));
        Pid = child.Pid;
        FInput = std::move(child.Input);
        FOutput = std::move(child.Output);
        const std::string& text = child.Said;
        Port = vexbench::SaidUdpPort(text);
        FDrain = std::thread([this] {
            char buffer[4096];
            while (::read(FOutput.Get(), buffer, sizeof buffer) > 0) {
            }
        });
    }
    // The operator's way out first; a signal only when that does not end it in time. The drain ends
    // with the child's end of the pipe.
    ~TServerChild() {
        Stop();
        FDrain.join();
    }
    TServerChild(const TServerChild&) = delete;
    TServerChild& operator=(const TServerChild&) = delete;

    bool Running() {
        if (FReaped) return false;
        if (::waitpid(Pid, nullptr, WNOHANG) == Pid) FReaped = true;
        return !FReaped;
    }

    pid_t Pid = -1;
    uint16_t Port = 0; // 0 when it did not say one

private:
    void Stop() {
        Input("\n");
        Input("y\n");
        if (WaitExit(3000)) return;
        ::kill(Pid, SIGTERM);
        if (WaitExit(2000)) return;
        ::kill(Pid, SIGKILL);
        ::waitpid(Pid, nullptr, 0);
    }
    void Input(const std::string& text) {
        [[maybe_unused]] const ssize_t n = ::write(FInput.Get(), text.data(), text.size());
    }
    bool WaitExit(int timeoutMs) {
        const auto end = Clock::now() + Ms(timeoutMs);
        while (Running()) {
            if (Clock::now() >= end) return false;
            std::this_thread::sleep_for(Ms(10));
        }
        return true;
    }

    TVexFd FInput, FOutput;
    bool FReaped = false;
    std::thread FDrain;
};

// The running server and a client that has heard it answer.
struct TSetup {
    TConfig Config;
    std::unique_ptr<TServerChild> Server;
    std::unique_ptr<TClient> Client;
    uint8_t Tag = 1;
};
TSetup* Setup = nullptr;

std::string ServerProgram() {
    if (const char* given = std::getenv("VEXMON_SERVER")) return given;
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return (self.parent_path() / "vexmon-server").string();
}

// Starts the server and waits (bounded) until it answers "?".
bool StartServer(TSetup& setup, const std::string& program) {
    setup.Server = std::make_unique<TServerChild>(program, setup.Config);
    if (setup.Server->Port != 0) {
        setup.Client = std::make_unique<TClient>(setup.Server->Port);
        const auto end = Clock::now() + Ms(10000);
        while (Clock::now() < end && setup.Server->Running()) {
            setup.Client->Send(setup.Tag, "?");
            const TCollected got = Collect(*setup.Client, IdentReply.size());
            if (got.Complete && got.Data == IdentReply) {
                setup.Client->DrainQuiet(100);
                return true;
            }
            std::this_thread::sleep_for(Ms(50));
        }
    }
    setup.Client.reset();
    setup.Server.reset();
    return false;
}

// Per-request times in microseconds as percentile counters.
void ReportPercentiles(benchmark::State& state, std::vector<double>& us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p90_us"] = at(0.90);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = us.back();
}

// Sends "?" with a fresh tag and waits for the 11 reply bytes; the time from the send, or a negative value
// when the reply did not come complete.
double IdentRoundTrip(TClient& client, uint8_t tag) {
    const auto start = Clock::now();
    client.Send(tag, "?");
    const TCollected got = Collect(client, IdentReply.size());
    const std::chrono::duration<double> took = Clock::now() - start;
    if (!got.Complete || got.Data != IdentReply) return -1;
    return took.count();
}

// One identification request, timed from the send until its 11 reply bytes are in. Before each request
// the server is left idle for range(0) ms plus a random part of one latency period (8 ms), so that the
// request lands anywhere in the upstream thread's poll sleep rather than at one fixed phase of it; 0 is
// back to back, right after the previous reply.
void BM_RoundTrip(benchmark::State& state) {
    TClient& client = *Setup->Client;
    const int idleMs = static_cast<int>(state.range(0));
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> jitterUs(0, 7999);
    std::vector<double> us;
    for (auto _ : state) {
        if (idleMs > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(idleMs * 1000 + jitterUs(random)));
        const double took = IdentRoundTrip(client, ++Setup->Tag);
        if (took < 0) {
            state.SkipWithError("no complete identification reply");
            break;
        }
        state.SetIterationTime(took);
        us.push_back(took * 1e6);
    }
    ReportPercentiles(state, us);
}
// Idle times within the first back-off steps (2 ms) and long after the poll has settled (20, 200 ms).
BENCHMARK(BM_RoundTrip)
    ->ArgName("idle_ms")
    ->Arg(0)
    ->Iterations(2000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTrip)
    ->ArgName("idle_ms")
    ->Arg(2)
    ->Iterations(500)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTrip)
    ->ArgName("idle_ms")
    ->Arg(20)
    ->Iterations(300)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTrip)
    ->ArgName("idle_ms")
    ->Arg(200)
    ->Iterations(30)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The "A" block (its echo and 65536 zero bytes) from the request until its last byte is in. The time to
// the first reply holds the upstream thread's poll sleep; the rate after it is the relay's drain rate.
void MeasureBlocks(benchmark::State& state, TClient& client, uint8_t& tagCounter) {
    double replies = 0, firstSeconds = 0, streamSeconds = 0;
    for (auto _ : state) {
        const uint8_t tag = ++tagCounter;
        const auto start = Clock::now();
        client.Send(tag, "A");
        const TCollected got = Collect(client, BlockBytes);
        const auto end = Clock::now();
        if (!got.Complete) {
            state.SkipWithError(got.SequenceGaps ? "replies lost on the way" : "block incomplete");
            break;
        }
        if (got.Data.size() != BlockBytes || got.Data[0] != 'A' ||
            got.Data.find_first_not_of('\0', 1) != std::string::npos) {
            state.SkipWithError("block corrupted");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        replies += static_cast<double>(got.Replies);
        firstSeconds += std::chrono::duration<double>(got.FirstAt - start).count();
        streamSeconds += std::chrono::duration<double>(end - got.FirstAt).count();
    }
    const auto blocks = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BlockBytes));
    state.counters["replies_per_block"] = replies / blocks;
    state.counters["first_reply_us"] = firstSeconds / blocks * 1e6;
    if (streamSeconds > 0) {
        state.counters["stream_MB_per_s"] = blocks * (BlockBytes - 1) / streamSeconds / 1e6;
        state.counters["stream_replies_per_s"] = (replies - blocks) / streamSeconds;
    }
}
void BM_Block(benchmark::State& state) {
    MeasureBlocks(state, *Setup->Client, Setup->Tag);
}
BENCHMARK(BM_Block)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

// The wire alone: the same requests and replies over loopback, answered at once by a thread of this
// process ("A" with the block in 64-byte replies, anything else with the identification). What the server
// adds is its figure minus this one.
class TLoopbackResponder {
public:
    TLoopbackResponder() : FFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (!FFd.Valid() || ::bind(FFd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(FFd.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("responder socket failed");
        Port = ntohs(address.sin_port);
        FThread = std::jthread([this](std::stop_token stop) { Serve(stop); });
    }

    uint16_t Port = 0;

private:
    void Serve(const std::stop_token& stop) {
        std::string reply(4, '\0');
        const std::string block = "A" + std::string(BlockBytes - 1, '\0');
        char buffer[256];
        while (!stop.stop_requested()) {
            pollfd waiter{FFd.Get(), POLLIN, 0};
            if (::poll(&waiter, 1, 50) <= 0) continue; // the stop request is seen within 50 ms
            sockaddr_in from{};
            socklen_t size = sizeof from;
            const ssize_t n =
                ::recvfrom(FFd.Get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
            if (n < 2) continue;
            reply[2] = buffer[0];
            const std::string& data = buffer[1] == 'A' ? block : IdentReply;
            for (size_t at = 0; at < data.size(); at += 64) {
                reply.replace(4, std::string::npos, data, at, 64);
                ::sendto(FFd.Get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
                reply[3] = static_cast<char>(reply[3] + 1);
            }
        }
    }

    TVexFd FFd;
    std::jthread FThread; // last: stopped and joined before the socket closes
};

void BM_WireRoundTrip(benchmark::State& state) {
    TLoopbackResponder responder;
    TClient client(responder.Port);
    std::vector<double> us;
    uint8_t tag = 0;
    for (auto _ : state) {
        const double took = IdentRoundTrip(client, ++tag);
        if (took < 0) {
            state.SkipWithError("no reply from the loopback responder");
            break;
        }
        state.SetIterationTime(took);
        us.push_back(took * 1e6);
    }
    ReportPercentiles(state, us);
}
BENCHMARK(BM_WireRoundTrip)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_WireBlock(benchmark::State& state) {
    TLoopbackResponder responder;
    TClient client(responder.Port);
    uint8_t tag = 0;
    MeasureBlocks(state, client, tag);
}
BENCHMARK(BM_WireBlock)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

// CPU time of the whole server process in nanoseconds (all threads), and its voluntary context switches
// (each one a wake-up from a sleep or a wait). /proc/PID/stat counts in clock ticks, too coarse for an idle
// process over a second, so the per-thread scheduler figures are summed instead; stat is the fallback.
struct TUsage {
    double CpuNs = 0;
    double Wakeups = 0;
};
TUsage ProcessUsage(pid_t pid) {
    TUsage usage;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    bool fine = false;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream schedstat(task.path() / "schedstat");
        double runNs = 0;
        if (schedstat >> runNs) {
            usage.CpuNs += runNs;
            fine = true;
        }
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) usage.Wakeups += std::stod(line.substr(24));
    }
    if (fine) return usage;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return usage;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    usage.CpuNs = ticks * 1e9 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    return usage;
}

// The server left alone for a second: how much CPU its relay threads' polling costs.
void BM_IdleServer(benchmark::State& state) {
    std::this_thread::sleep_for(Ms(200)); // let the back-off settle after earlier traffic
    double cpuNs = 0, wakeups = 0, seconds = 0;
    for (auto _ : state) {
        const TUsage before = ProcessUsage(Setup->Server->Pid);
        const auto start = Clock::now();
        std::this_thread::sleep_for(Ms(1000));
        const TUsage after = ProcessUsage(Setup->Server->Pid);
        const std::chrono::duration<double> took = Clock::now() - start;
        state.SetIterationTime(took.count());
        cpuNs += after.CpuNs - before.CpuNs;
        wakeups += after.Wakeups - before.Wakeups;
        seconds += took.count();
    }
    if (seconds > 0) {
        state.counters["cpu_percent"] = cpuNs / 1e9 / seconds * 100;
        state.counters["cpu_us_per_s"] = cpuNs / 1e3 / seconds;
        state.counters["wakeups_per_s"] = wakeups / seconds;
    }
}
BENCHMARK(BM_IdleServer)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// What the trace file holds once the server has stopped: its size and, from its statistics blocks, the
// records kept and dropped.
void ReportTrace(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uint64_t kept = 0, dropped = 0;
    for (size_t at = 0; at + 12 <= bytes.size();) {
        uint32_t type = 0, length = 0;
        std::memcpy(&type, bytes.data() + at, 4);
        std::memcpy(&length, bytes.data() + at + 4, 4);
        if (length < 12 || at + length > bytes.size()) break;
        // Statistics: interface, time, then the options start, end, received, dropped (8 + 12 bytes each).
        if (type == 5 && length >= 12 + 12 + 3 * 12 + 12) {
            uint64_t value = 0;
            std::memcpy(&value, bytes.data() + at + 8 + 12 + 2 * 12 + 4, 8);
            kept += value;
            std::memcpy(&value, bytes.data() + at + 8 + 12 + 3 * 12 + 4, 8);
            dropped += value;
        }
        at += length;
    }
    std::printf("trace: %zu bytes, %llu records kept, %llu dropped\n", bytes.size(),
                static_cast<unsigned long long>(kept), static_cast<unsigned long long>(dropped));
}

} // namespace

int main(int argc, char** argv) {
    // Writing the operator's answer to a server that has already gone must not end the benchmark.
    std::signal(SIGPIPE, SIG_IGN);
    // Ours, taken out before the benchmark library sees the arguments.
    bool trace = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--trace")
            trace = true;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const std::string program = ServerProgram();
    if (::access(program.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "server program not found: %s (build vexmon-server, or set VEXMON_SERVER)\n",
                     program.c_str());
        return 1;
    }
    TSetup setup;
    if (trace) TracePath = (setup.Config.Root / "relay.pcapng").string();
    if (!StartServer(setup, program)) {
        std::fprintf(stderr, "the server did not start answering on loopback\n");
        return 1;
    }
    Setup = &setup;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Setup = nullptr;
    if (trace) {
        setup.Client.reset();
        setup.Server.reset(); // the trace is complete once the server has stopped
        ReportTrace(TracePath);
    }
    return 0;
}
