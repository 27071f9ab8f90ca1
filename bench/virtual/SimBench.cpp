/*
 * Measures how fast a simulated instrument answers a block query whose output is drained in
 * 64-byte pieces, for blocks of 64 KiB, 1 MiB and 16 MiB. The block size is set once and checked
 * with one untimed query; the timed loop then repeats query and drain on the same instance.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "base/VexText.h"
#include "virtual/VexSim.h"

namespace {

// One "A" block drained the way the upstream relay reads it: 64 bytes at a time.
void BM_BlockReadIn64(benchmark::State& state) {
    auto vm = TVexSim::CreateByID("QM309203");
    std::string rest, s;
    // a = 4096 (registers 28..29), b = size / 4096 (registers 22..23).
    const auto b = static_cast<unsigned>(state.range(0) / 4096);
    // The block count is split into low and high byte: 1 MiB gives b = 256, so 0 and 1.
    const std::string setup = "[1c]@[00]s[1d]@[10]s[16]@[" + VexHexByte(static_cast<uint8_t>(b & 255)) +
                              "]s[17]@[" + VexHexByte(static_cast<uint8_t>(b >> 8)) + "]s";
    vm->Interpret(setup, rest);
    vm->TakeOutput(s, 0);
    vm->Interpret("A", rest);
    if (vm->OutputLength() != state.range(0) + 1) {
        state.SkipWithError("unexpected block size");
        return;
    }
    vm->TakeOutput(s, 0);
    for (auto _ : state) {
        vm->Interpret("A", rest);
        while (vm->OutputLength() > 0) {
            vm->TakeOutput(s, 64);
            benchmark::DoNotOptimize(s.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (state.range(0) + 1));
}
BENCHMARK(BM_BlockReadIn64)->Arg(65536)->Arg(1 << 20)->Arg(16 << 20);

} // namespace

BENCHMARK_MAIN();
