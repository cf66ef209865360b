// The encoder-output thread converts every frame: an Annex B keyframe of
// ~2 MiB (in-band parameter sets, 8 slices) and a length-prefixed delta frame,
// each converted and checked as the capture engine does, next to a memcpy.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/SmokeMode.hpp"
#include "core/video/EncodedSample.hpp"
#include "core/video/VideoAccessUnit.hpp"

using namespace kestrune::core;

namespace {
// 2,093,056 bytes, shared by eight slices of 261,632 each. The builders take 8 off every slice,
// and 4 of those return as its start code or length.
constexpr std::size_t frameBytes = 2 * 1024 * 1024 - 4096;
constexpr std::size_t slices = 8;

// Slice payload without any 00 00 0x sequence, as emulation prevention leaves it.
Bytes slicePayload(std::uint8_t header, std::size_t size) {
  Bytes payload(size);
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(0x11 + (i * 7) % 200);
  payload[0] = header;
  return payload;
}

// Puts a four-byte start code before each unit, with the two parameter sets ahead of the slices.
// The low five bits of a header byte give the H.264 unit type: 0x67 is 7, 0x68 is 8 and 0x65 is 5,
// a keyframe slice.
Bytes annexBKeyframe() {
  Bytes out;
  for (const Bytes& set : {Bytes{0x67, 0x42, 0xC0, 0x1E}, Bytes{0x68, 0xCE, 0x3C, 0x80}}) {
    appendRawBytes(out, Bytes{0, 0, 0, 1});
    appendRawBytes(out, set);
  }
  for (std::size_t i = 0; i < slices; ++i) {
    appendRawBytes(out, Bytes{0, 0, 0, 1});
    appendRawBytes(out, slicePayload(0x65, frameBytes / slices - 8));
  }
  return out;
}

Bytes lengthPrefixedDelta() {
  Bytes out;
  for (std::size_t i = 0; i < slices; ++i) {
    const Bytes slice = slicePayload(0x41, frameBytes / slices - 8);
    // The length counts the slice without its own four bytes: 261,624 is written as 00 03 FD F8.
    appendUInt32BigEndian(out, static_cast<std::uint32_t>(slice.size()));
    appendRawBytes(out, slice);
  }
  return out;
}

// The anchor copies a buffer of the keyframe's size. DoNotOptimize and ClobberMemory make the
// compiler treat the copied bytes as used, so the copy stays in the loop.
void BM_Memcpy(benchmark::State& state) {
  const Bytes source = annexBKeyframe();
  Bytes destination(source.size());
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), source.size());
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

// Times both steps together, from encoder output to sample and from sample to access unit. The
// callers build the packet beforehand, so that cost stays out of the loop.
void convert(benchmark::State& state, const Bytes& packet, EncodedSample::Framing framing, bool keyframe) {
  // The same two parameter sets as in the keyframe, each behind a four-byte length. The delta
  // frame has none in its own data and gets them here, while the keyframe is passed empty
  // extradata.
  const Bytes extradata{0, 0, 0, 4, 0x67, 0x42, 0xC0, 0x1E, 0, 0, 0, 4, 0x68, 0xCE, 0x3C, 0x80};
  const Bytes noExtradata;
  for (auto _ : state) {
    auto sample = EncodedSample::fromEncoderOutput(VideoCodec::h264, framing, packet,
                                                   keyframe ? noExtradata : extradata, 1.0, keyframe);
    auto unit = VideoAccessUnit::fromSampleBuffer(*sample, VideoCodec::h264);
    if (!unit) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(unit->data.data());
  }
  // Reporting bytes per second lets cases with slightly different packet sizes be compared with
  // the memcpy.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
}

void BM_AnnexBKeyframe(benchmark::State& state) {
  convert(state, annexBKeyframe(), EncodedSample::Framing::annexB, true);
}

void BM_LengthPrefixedDeltaFrame(benchmark::State& state) {
  convert(state, lengthPrefixedDelta(), EncodedSample::Framing::lengthPrefixed, false);
}
}  // namespace

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_AnnexBKeyframe);
BENCHMARK(BM_LengthPrefixedDeltaFrame);
int main(int argc, char** argv) {
  return kestrune::bench::runBenchmarks(argc, argv);
}
