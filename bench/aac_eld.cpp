// Cost of one 10 ms AAC-ELD packet (480 stereo frames) on one core: the encoder at the
// host's 64 kbit/s and at the ends of its range, and the decoder for comparison.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>

#include "bench/SmokeMode.hpp"
#include "core/codec/aaceld/AACELDDecoder.hpp"
#include "core/codec/aaceld/AACELDEncoder.hpp"

using namespace kestrune::core;

namespace {

// One packet is 480 frames × 2 channels × 2 bytes = 1,920 bytes, the step by which the encoder
// bench walks through the PCM.
constexpr std::size_t kPacketBytes = 1'920;
constexpr std::size_t kPackets = 500;  // 5 s, looped

// Music-like material: a chord, a gliding tone, a little noise, different on each side.
Bytes programme() {
  Bytes pcm(kPackets * kPacketBytes);
  std::mt19937 random(5);
  std::normal_distribution<double> noise(0.0, 300.0);
  const double pi = std::numbers::pi;
  for (std::size_t i = 0; i < pcm.size() / 4; ++i) {
    const double t = static_cast<double>(i) / 48'000.0;
    // The phase in cycles is 300t + 80t², so the pitch climbs from 300 Hz to 1,100 Hz over the 5
    // s. At t = 5 that is 3,500 whole cycles, and the chord tones also end on whole cycles, so the
    // loop joins without a phase jump.
    const double glide = 2 * pi * (300 * t + 400 * t * t / 5.0);
    const double left = 6'000 * std::sin(2 * pi * 220 * t) + 4'000 * std::sin(2 * pi * 277.2 * t) +
                        3'000 * std::sin(glide) + noise(random);
    const double right = 5'000 * std::sin(2 * pi * 329.6 * t) + 3'000 * std::sin(glide + 0.3) + noise(random);
    // The tones peak at 13,000 at most, which leaves the noise ample room within 16 bits. Going
    // through the unsigned type makes the shift below work on plain bits, low byte first.
    const auto l = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(left)));
    const auto r = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(right)));
    pcm[4 * i] = static_cast<std::uint8_t>(l);
    pcm[4 * i + 1] = static_cast<std::uint8_t>(l >> 8);
    pcm[4 * i + 2] = static_cast<std::uint8_t>(r);
    pcm[4 * i + 3] = static_cast<std::uint8_t>(r >> 8);
  }
  return pcm;
}

void BM_AACELDEncodePacket(benchmark::State& state) {
  const Bytes pcm = programme();
  auto encoder = AACELDEncoder::create(static_cast<std::uint32_t>(state.range(0)));
  if (!encoder) {
    state.SkipWithError("encoder creation failed");
    return;
  }
  std::size_t packet = 0, bytes = 0;
  for (auto _ : state) {
    auto packets = (*encoder)->encode(ByteView(pcm).subspan(packet * kPacketBytes, kPacketBytes));
    for (const auto& p : packets) bytes += p.size();
    benchmark::DoNotOptimize(packets);
    packet = (packet + 1) % kPackets;
  }
  // An average over the whole run: at 64 kbit/s, 10 ms is nominally 640 bits, or 80 bytes.
  state.counters["bytes_per_packet"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

void BM_AACELDDecodePacket(benchmark::State& state) {
  const Bytes pcm = programme();
  auto encoder = AACELDEncoder::create(64'000);
  auto decoder = AACELDDecoder::create();
  if (!encoder || !decoder) {
    state.SkipWithError("codec creation failed");
    return;
  }
  // Encoding happens before the timed loop, so only decoding is measured. The index wraps at the
  // number of packets returned, which need not equal kPackets.
  const auto packets = (*encoder)->encode(pcm);
  std::size_t index = 0;
  for (auto _ : state) {
    auto frame = (*decoder)->decode(packets[index]);
    benchmark::DoNotOptimize(frame);
    index = (index + 1) % packets.size();
  }
}

}  // namespace

// The arguments are bit rates in bit/s. Process CPU time also counts work done on threads other
// than the benchmark's own.
BENCHMARK(BM_AACELDEncodePacket)->Arg(24'000)->Arg(64'000)->Arg(256'000)->MeasureProcessCPUTime();
BENCHMARK(BM_AACELDDecodePacket)->MeasureProcessCPUTime();
int main(int argc, char** argv) {
  std::printf(
      "One iteration = one 10 ms packet of 48 kHz stereo; CPU per iteration is the cost on one core.\n"
      "Target for the encoder at 64 kbit/s: at most 50 us (200x real time).\n");
  return kestrune::bench::runBenchmarks(argc, argv);
}
