// Writes and reads 2 MiB video packets next to a plain memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/SmokeMode.hpp"
#include "core/video/VideoPacket.hpp"
#include "host/system/AllocatorTuning.hpp"

using namespace kestrune::core;

namespace {
// Both benchmarks report throughput over the same payload size, so the memcpy rate is the
// yardstick for the cost of encoding plus decoding.
constexpr std::size_t accessUnitBytes = 2 * 1024 * 1024;

void BM_Memcpy(benchmark::State& state) {
  const Bytes source(accessUnitBytes, 0x5A);
  Bytes destination(accessUnitBytes);
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), source.size());
    benchmark::DoNotOptimize(destination.data());
    // Makes the compiler treat the copied bytes as read, so it can't drop the memcpy as a dead
    // store.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * accessUnitBytes));
}

void BM_VideoPacketWriteRead(benchmark::State& state) {
  const Bytes accessUnit(accessUnitBytes, 0x5A);
  for (auto _ : state) {
    // Built anew each round, so allocating and freeing the packet is part of the measured time,
    // unlike the memcpy's reused destination.
    Bytes encoded = VideoPacket::encodeBinary(7, true, 12.5, accessUnit);
    auto packet = VideoPacket::decodeBinary(encoded);
    benchmark::DoNotOptimize(packet->data.data());
    benchmark::ClobberMemory();
  }
  // Counts the payload once per round, though it is both written and read.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * accessUnitBytes));
}
}  // namespace

BENCHMARK(BM_Memcpy)->UseRealTime();
BENCHMARK(BM_VideoPacketWriteRead)->UseRealTime();
int main(int argc, char** argv) {
  // Runs first so that the benchmarks' buffers are allocated under this tuning.
  kestrune::tuneAllocatorForStreaming();
  return kestrune::bench::runBenchmarks(argc, argv);
}
