/*
 * Checks how a captured stereo buffer becomes audio packets: makeBuffer builds a valid buffer in
 * one of four sample layouts, and each test either reads the result back or damages one property
 * first. Without an encoder the samples come out as interleaved 16-bit PCM in one packet; with
 * one, the converted samples go through it and its packets are filtered by size. The byte helpers
 * write and read samples by hand, so expected values don't come from the code under test.
 * ScriptedEncoder stands in for a real encoder and records what reaches it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "host/audio/SystemAudioPacketizer.hpp"

namespace kestrune {
namespace {

using core::AudioCodec;
using core::Bytes;

// Copies the float's own bytes, so the buffer holds it in the byte order of the machine running
// the test.
void appendFloat(Bytes& out, float value) {
  std::uint8_t bytes[4];
  std::memcpy(bytes, &value, 4);
  out.insert(out.end(), bytes, bytes + 4);
}

// Writes the low byte first. The cast to unsigned keeps the bit pattern, so -2 becomes 0xfffe and
// goes out as fe, ff.
void appendInt16(Bytes& out, std::int16_t value) {
  const auto bits = static_cast<std::uint16_t>(value);
  out.push_back(static_cast<std::uint8_t>(bits & 0xff));
  out.push_back(static_cast<std::uint8_t>(bits >> 8));
}

// Counts in samples, not bytes: in interleaved stereo the left sample of frame i is 2 * i and the
// right one 2 * i + 1. There is no bounds check, so callers assert the size first.
std::int16_t int16At(const Bytes& pcm, std::size_t sample) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[2 * sample] | (pcm[2 * sample + 1] << 8)));
}

enum class Layout { floatInterleaved, floatPlanar, int16Interleaved, int16Planar };

// A stereo buffer whose left channel counts up from 1 and right channel down
// from -1 (in 16-bit steps), so any mix-up of channels or frames shows.
AudioSampleBuffer makeBuffer(Layout layout, std::size_t frames) {
  const bool isFloat = layout == Layout::floatInterleaved || layout == Layout::floatPlanar;
  const bool planar = layout == Layout::floatPlanar || layout == Layout::int16Planar;
  AudioSampleBuffer buffer;
  buffer.format = AudioSampleBuffer::stereoFloat48k();
  buffer.format.isFloat = isFloat;
  buffer.format.isSignedInteger = !isFloat;
  buffer.format.bitsPerChannel = isFloat ? 32 : 16;
  buffer.format.isNonInterleaved = planar;
  const std::uint32_t sampleBytes = isFloat ? 4 : 2;
  // A frame spans both channels when interleaved but one channel per plane when planar: 8 and 4
  // bytes for float, 4 and 2 for 16-bit.
  buffer.format.bytesPerFrame = planar ? sampleBytes : 2 * sampleBytes;
  buffer.frames = frames;
  Bytes left, right, both;
  for (std::size_t i = 0; i < frames; ++i) {
    // The ramp repeats after 1000 frames: frame 999 holds 1000 and -1000, frame 1000 starts again
    // at 1 and -1.
    const auto l = static_cast<std::int16_t>(1 + i % 1000);
    const auto r = static_cast<std::int16_t>(-1 - static_cast<int>(i % 1000));
    for (auto [value, plane] : {std::pair{l, &left}, std::pair{r, &right}}) {
      // Interleaved layouts send both values to the same byte string, left before right, which
      // gives the L R L R order.
      Bytes& target = planar ? *plane : both;
      if (isFloat) {
        // Dividing by a power of two is exact here, so converting back must return the very same
        // integer and the tests can compare without tolerance.
        appendFloat(target, static_cast<float>(value) / 32768.0f);
      } else {
        appendInt16(target, value);
      }
    }
  }
  if (planar) {
    buffer.planes = {{1, left}, {1, right}};
  } else {
    buffer.planes = {{2, both}};
  }
  return buffer;
}

TEST(SystemAudioPacketizer, EveryAcceptedLayoutBecomesOneInterleavedPCM16Packet) {
  for (auto layout :
       {Layout::floatInterleaved, Layout::floatPlanar, Layout::int16Interleaved, Layout::int16Planar}) {
    SCOPED_TRACE(static_cast<int>(layout));
    // A null encoder selects plain PCM16 output.
    const auto packets = SystemAudioPacketizer::packetize(makeBuffer(layout, 1024), 77, nullptr);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].generation, 77u);
    EXPECT_EQ(packets[0].codec, AudioCodec::pcm16);
    // 1024 frames of 2 channels at 2 bytes each make 4096 bytes, whatever the input layout was.
    ASSERT_EQ(packets[0].samples.size(), 4096u);
    // Covers the first two frames, the peak of the ramp at frame 999, and the last frame, which is
    // past the repeat and holds 24 and -24.
    for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{999}, std::size_t{1023}}) {
      EXPECT_EQ(int16At(packets[0].samples, 2 * i), 1 + static_cast<int>(i % 1000));
      EXPECT_EQ(int16At(packets[0].samples, 2 * i + 1), -1 - static_cast<int>(i % 1000));
    }
  }
  // The largest buffer fills the largest PCM16 packet exactly.
  const auto largest =
      SystemAudioPacketizer::packetize(makeBuffer(Layout::floatInterleaved, 4096), 1, nullptr);
  ASSERT_EQ(largest.size(), 1u);
  EXPECT_EQ(largest[0].samples.size(), core::AudioPacket::maximumPCM16SampleBytes);
}

TEST(SystemAudioPacketizer, BuffersItCannotReadExactlyYieldNothing) {
  struct Case {
    const char* name;
    // Changes a buffer that was valid until then. A plain function pointer is enough because the
    // lambdas capture nothing.
    void (*spoil)(AudioSampleBuffer&);
  };
  const Case cases[] = {
      {"44.1 kHz", [](AudioSampleBuffer& b) { b.format.sampleRate = 44'100; }},
      {"mono", [](AudioSampleBuffer& b) { b.format.channels = 1; }},
      {"big-endian", [](AudioSampleBuffer& b) { b.format.isBigEndian = true; }},
      {"4097 frames",
       [](AudioSampleBuffer& b) {
         // The data grows along with the frame count, so the buffer is refused for its length and
         // not for missing bytes.
         b.frames = 4097;
         b.planes[0].data.resize(4097 * 8);
       }},
      {"no frames", [](AudioSampleBuffer& b) { b.frames = 0; }},
      {"not ready", [](AudioSampleBuffer& b) { b.dataReady = false; }},
      {"compressed",
       [](AudioSampleBuffer& b) { b.format.encoding = AudioSampleBuffer::Format::Encoding::other; }},
      {"float flagged signed", [](AudioSampleBuffer& b) { b.format.isSignedInteger = true; }},
      {"24-bit", [](AudioSampleBuffer& b) { b.format.bitsPerChannel = 24; }},
      {"not packed", [](AudioSampleBuffer& b) { b.format.isPacked = false; }},
      {"two frames a packet", [](AudioSampleBuffer& b) { b.format.framesPerPacket = 2; }},
      {"frame size of another layout", [](AudioSampleBuffer& b) { b.format.bytesPerFrame = 4; }},
      {"planar with one plane",
       [](AudioSampleBuffer& b) {
         // The flag, frame size and channel count change together, as the flag alone would leave a
         // frame size that doesn't belong to planar float.
         b.format.isNonInterleaved = true;
         b.format.bytesPerFrame = 4;
         b.planes[0].channels = 1;
       }},
      {"interleaved with two planes", [](AudioSampleBuffer& b) { b.planes.push_back(b.planes[0]); }},
      {"plane of one channel", [](AudioSampleBuffer& b) { b.planes[0].channels = 1; }},
      {"plane one byte short", [](AudioSampleBuffer& b) { b.planes[0].data.pop_back(); }},
      {"NaN in the last frame",
       [](AudioSampleBuffer& b) {
         // Overwrites the right sample of the last frame: 2047 good samples before it must not
         // lead to a partial packet.
         const float nan = std::numeric_limits<float>::quiet_NaN();
         std::memcpy(b.planes[0].data.data() + b.planes[0].data.size() - 4, &nan, 4);
       }},
      {"infinity in the first frame",
       [](AudioSampleBuffer& b) {
         const float inf = std::numeric_limits<float>::infinity();
         std::memcpy(b.planes[0].data.data(), &inf, 4);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh buffer for each case keeps one case's damage out of the next.
    auto buffer = makeBuffer(Layout::floatInterleaved, 1024);
    c.spoil(buffer);
    EXPECT_TRUE(SystemAudioPacketizer::packetize(buffer, 1, nullptr).empty());
  }
}

// Full scale is 32768, so 0.5 gives 16384, while 1.0 would give 32768 and is held at 32767. The
// fractional cases rule out truncation: 1.5 steps become 2 and -1.5 become -2, but 0.4 becomes 0.
TEST(SystemAudioPacketizer, FloatSamplesScaleRoundAndClamp) {
  struct Case {
    float in;
    std::int16_t out;
  };
  const Case cases[] = {
      {1.0f, 32767},
      {-1.0f, -32768},
      {0.5f, 16384},
      {-1.5f, -32768},
      {2.0f, 32767},
      {0.0f, 0},
      {-0.0f, 0},
      {1.5f / 32768, 2},
      {-1.5f / 32768, -2},
      {0.4f / 32768, 0},
      {-32767.5f / 32768, -32768},
  };
  // Takes only the format and frame count from makeBuffer; the samples are replaced below and must
  // again fill exactly one frame per case.
  auto buffer = makeBuffer(Layout::floatInterleaved, std::size(cases));
  buffer.planes[0].data.clear();
  for (const auto& c : cases) {
    // The same value goes to left and right, so both channels are checked for each case.
    appendFloat(buffer.planes[0].data, c.in);
    appendFloat(buffer.planes[0].data, c.in);
  }
  const auto pcm = SystemAudioPacketizer::convertToPCM16(buffer);
  ASSERT_TRUE(pcm);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].in);
    EXPECT_EQ(int16At(*pcm, 2 * i), cases[i].out);
    EXPECT_EQ(int16At(*pcm, 2 * i + 1), cases[i].out);
  }
}

// Hands back a fixed list of packets and remembers what it was given.
class ScriptedEncoder final : public AudioEncoding {
 public:
  std::vector<Bytes> output;
  std::vector<Bytes> inputs;
  std::vector<Bytes> encode(core::ByteView pcm) override {
    // Copies the bytes, since a view doesn't own them and the test reads them after the call.
    inputs.emplace_back(pcm.begin(), pcm.end());
    return output;
  }
};

TEST(SystemAudioPacketizer, WithAnEncoderItsPacketsGoOutInOrderAndOversizedOnesAreLeftOut) {
  ScriptedEncoder encoder;
  // A normal packet, an empty one, one a single byte over 4096 and one exactly at 4096. The first
  // and last are expected to go out.
  encoder.output = {Bytes(100, 1), Bytes(), Bytes(4097, 2), Bytes(4096, 3)};
  const auto buffer = makeBuffer(Layout::int16Interleaved, 480);
  const auto packets = SystemAudioPacketizer::packetize(buffer, 9, &encoder);
  ASSERT_EQ(encoder.inputs.size(), 1u);
  EXPECT_EQ(encoder.inputs[0], buffer.planes[0].data);  // 16-bit interleaved passes through unchanged
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0], (core::AudioPacket{9, Bytes(100, 1), AudioCodec::aacELD}));
  EXPECT_EQ(packets[1], (core::AudioPacket{9, Bytes(4096, 3), AudioCodec::aacELD}));

  // An encoder still collecting its first packet gives nothing yet; an unusable
  // buffer never reaches it.
  encoder.output.clear();
  EXPECT_TRUE(
      SystemAudioPacketizer::packetize(makeBuffer(Layout::floatInterleaved, 256), 9, &encoder).empty());
  auto spoiled = makeBuffer(Layout::floatInterleaved, 256);
  spoiled.format.sampleRate = 44'100;
  SystemAudioPacketizer::packetize(spoiled, 9, &encoder);
  // One input from the 480-frame buffer and one from the valid 256-frame buffer; the 44.1 kHz one
  // adds none.
  EXPECT_EQ(encoder.inputs.size(), 2u);
}

}  // namespace
}  // namespace kestrune
