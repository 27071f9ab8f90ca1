#include <benchmark/benchmark.h>

#include "driver/VexQueue.h"

namespace {

// One writer and one reader on the same thread: the cost of the lock, the event and the copy per chunk.
void BM_QueueWriteRead(benchmark::State& state) {
    const auto chunk = static_cast<int32_t>(state.range(0));
    TVexQueue queue(131072);
    const TVexBytes data(static_cast<size_t>(chunk), 'x');
    TVexBytes out;
    for (auto _ : state) {
        queue.Write(data);
        queue.Read(out, chunk);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * chunk);
}
BENCHMARK(BM_QueueWriteRead)->Arg(1)->Arg(64)->Arg(4096)->Arg(65536);

// The receive path: the transport writes what it got, the reader takes an exact count.
void BM_QueueTimedWriteRead(benchmark::State& state) {
    const auto chunk = static_cast<int32_t>(state.range(0));
    TVexQueueTimed queue(131072);
    const TVexBytes data(static_cast<size_t>(chunk), 'x');
    TVexBytes out;
    for (auto _ : state) {
        queue.Write(data, chunk);
        queue.Read(out, chunk, 1000);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * chunk);
}
BENCHMARK(BM_QueueTimedWriteRead)->Arg(64)->Arg(4096);

} // namespace

BENCHMARK_MAIN();
