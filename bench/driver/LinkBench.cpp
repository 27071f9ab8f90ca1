// The device link's own share of a relayed request, without sockets or poll sleeps: a link to the
// simulated instrument in pass-through mode, used the way the relay threads use it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>

#include "driver/VexLink.h"
#include "discovery/VexLinkSpec.h"

namespace {

const std::string IdentReply = "?\rQM309203\r";
constexpr int32_t BlockBytes = 1 + 65536; // echo of "A", then 256 x 256 zero bytes
constexpr int32_t ReplyData = 64;         // what one reply datagram carries

std::unique_ptr<TVexLink> OpenPassThrough() {
    auto link = TVexLink::Open(TVexLinkSpec("NIL:"));
    if (link) link->NoEcho = true;
    return link;
}

// Write queues the command for the link thread; Receive waits until it has been sent, then reads.
void BM_LinkRequest(benchmark::State& state) {
    auto link = OpenPassThrough();
    if (!link) {
        state.SkipWithError("NIL: link did not open");
        return;
    }
    TVexBytes reply;
    for (auto _ : state) {
        link->Write("?", 0);
        link->Receive(reply, static_cast<int32_t>(IdentReply.size()), 1);
        if (reply != IdentReply) {
            state.SkipWithError("wrong identification reply");
            break;
        }
    }
}
BENCHMARK(BM_LinkRequest)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The "A" block taken in reply-sized reads, as the upstream relay thread takes it (Available, then
// Receive of at most 64 bytes).
void BM_LinkBlockIn64(benchmark::State& state) {
    auto link = OpenPassThrough();
    if (!link) {
        state.SkipWithError("NIL: link did not open");
        return;
    }
    TVexBytes data;
    int64_t reads = 0;
    for (auto _ : state) {
        link->Write("A", 0);
        // The first read waits until the command has gone out; after that the whole block is waiting.
        link->Receive(data, 1, 100);
        if (data != "A") {
            state.SkipWithError("no echo of A");
            break;
        }
        int32_t left = BlockBytes - 1;
        while (left > 0) {
            const int32_t n = std::min({link->Available(), ReplyData, left});
            link->Receive(data, n, 1);
            if (n <= 0 || data.size() != static_cast<size_t>(n)) break;
            left -= n;
            ++reads;
        }
        if (left != 0) {
            state.SkipWithError("block incomplete");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * BlockBytes);
    state.counters["reads_per_s"] =
        benchmark::Counter(static_cast<double>(reads), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LinkBlockIn64)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
