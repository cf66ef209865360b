/*
 * Drives the encoder with synthetic stereo tones and checks how it cuts a byte stream into
 * packets. Input collects in a pending buffer until a full 1,920-byte packet is there, so the
 * tests follow the pending count through short, split, oversized and reset input. The last encoder
 * test sends the packets through the decoder and measures size and sound quality; error texts and
 * equality are checked at the end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "core/codec/aaceld/AACELDDecoder.hpp"
#include "core/codec/aaceld/AACELDEncoder.hpp"

using namespace kestrune::core;

namespace {

// Interleaved stereo PCM16: a tone on the left, a different one on the right.
Bytes stereoTone(std::size_t frames, std::size_t firstFrame = 0) {
  Bytes pcm(frames * 4);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(firstFrame + i) / 48'000.0;
    const auto left = static_cast<std::int16_t>(10'000 * std::sin(2 * std::numbers::pi * 440 * t));
    const auto right = static_cast<std::int16_t>(8'000 * std::sin(2 * std::numbers::pi * 1'250 * t));
    pcm[4 * i] = static_cast<std::uint8_t>(left);
    // The cast to unsigned makes the shift work on the bit pattern, so negative samples split
    // correctly: -2 is 0xFFFE and is stored as FE, FF.
    pcm[4 * i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(left) >> 8);
    pcm[4 * i + 2] = static_cast<std::uint8_t>(right);
    pcm[4 * i + 3] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(right) >> 8);
  }
  return pcm;
}

std::unique_ptr<AACELDEncoder> makeEncoder(std::uint32_t bitrate = 64'000) {
  auto encoder = AACELDEncoder::create(bitrate);
  // Not ASSERT_TRUE, which returns without a value and so cannot be used in a function that
  // returns one.
  EXPECT_TRUE(encoder.hasValue());
  return std::move(*encoder);
}

}  // namespace

// Both limits are inclusive, and each is tested together with the neighbour just outside it.
TEST(AACELDEncoder, BitrateBounds) {
  struct Case {
    std::uint32_t bitrate;
    bool accepted;
  };
  for (const Case& c : {Case{0, false}, Case{23'999, false}, Case{24'000, true}, Case{64'000, true},
                        Case{256'000, true}, Case{256'001, false}}) {
    auto encoder = AACELDEncoder::create(c.bitrate);
    ASSERT_EQ(encoder.hasValue(), c.accepted) << c.bitrate;
    if (c.accepted) {
      EXPECT_EQ((*encoder)->bitrate(), c.bitrate);
      EXPECT_EQ((*encoder)->framesPerPacket(), 480);
      EXPECT_EQ((*encoder)->pcmBytesPerPacket(), 1'920u);
    } else {
      EXPECT_EQ(encoder.error(), AudioCodecError::invalidBitrate());
    }
  }
}

TEST(AACELDEncoder, PacketsComeOnlyFromWholeFrames) {
  auto encoder = makeEncoder();
  const Bytes pcm = stereoTone(480);
  // One byte short of a packet: nothing comes out, and the bytes are kept for the next call.
  EXPECT_TRUE(encoder->encode(ByteView(pcm).first(1'919)).empty());
  EXPECT_EQ(encoder->pendingByteCount(), 1'919u);

  // Empty input does not flush the pending bytes as a short packet.
  EXPECT_TRUE(encoder->encode({}).empty());
  EXPECT_EQ(encoder->pendingByteCount(), 1'919u);

  // The single missing byte completes the packet and leaves nothing pending.
  const auto packets = encoder->encode(ByteView(pcm).subspan(1'919));
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_FALSE(packets[0].empty());
  EXPECT_EQ(encoder->pendingByteCount(), 0u);
}

TEST(AACELDEncoder, SplitInputGivesTheSamePacketsAsOneBuffer) {
  const Bytes pcm = stereoTone(48'000 / 5);
  auto whole = makeEncoder()->encode(pcm);
  auto encoder = makeEncoder();
  std::vector<Bytes> pieces;
  // Odd sizes, also ones that split a frame's four bytes.
  for (std::size_t offset = 0, step = 1; offset < pcm.size(); offset += step, step = step * 7 % 4'093 + 1) {
    // The steps run 1, 8, 57, 400, 2,801, 3,236 and so on; the added 1 keeps them from reaching
    // zero, which would stall the loop. The minimum trims the last piece to what is left.
    const std::size_t size = std::min(step, pcm.size() - offset);
    for (auto& packet : encoder->encode(ByteView(pcm).subspan(offset, size)))
      pieces.push_back(std::move(packet));
  }
  EXPECT_EQ(pieces, whole);
  // 9,600 frames at 480 per packet make 20 packets.
  EXPECT_EQ(whole.size(), 20u);
}

TEST(AACELDEncoder, OverflowDropsTheOldestWholeFrames) {
  Bytes pcm = stereoTone(75'000);  // 300,000 bytes
  ASSERT_EQ(pcm.size(), 300'000u);
  auto encoder = makeEncoder();
  const auto packets = encoder->encode(pcm);
  // 300,000 - 262,144 = 37,856 bytes (a multiple of 4) go first; 136 packets use 261,120 of
  // the rest.
  EXPECT_EQ(packets.size(), 136u);
  EXPECT_EQ(encoder->pendingByteCount(), 1'024u);
  // Encoding just the newest 262,144 bytes must give identical packets, which shows that the
  // dropped sound never reached the filterbank or the rate control.
  const auto newest = makeEncoder()->encode(ByteView(pcm).subspan(37'856));
  EXPECT_EQ(packets, newest);

  // An excess that is not a multiple of 4 is rounded up to whole frames.
  auto odd = makeEncoder();
  odd->encode(Bytes(262'145, 0));
  // One byte too many costs a whole four-byte frame, so left and right stay aligned. That leaves
  // 262,141 bytes: 136 packets and 1,021 bytes pending.
  EXPECT_EQ(odd->pendingByteCount(), 262'141u % 1'920u);
}

TEST(AACELDEncoder, ResetForgetsPendingSoundAndHistory) {
  const Bytes pcm = stereoTone(4'800);
  auto encoder = makeEncoder();
  encoder->encode(ByteView(pcm).first(1'000));
  // Together with the 1,000 bytes before it this makes 20,200 bytes, so ten packets come out and
  // 1,000 bytes are still pending when the reset arrives.
  encoder->encode(pcm);
  encoder->reset();
  EXPECT_EQ(encoder->pendingByteCount(), 0u);
  // The size is chosen to expose leftovers: 920 bytes plus a surviving 1,000 would fill a packet.
  EXPECT_TRUE(encoder->encode(ByteView(pcm).first(920)).empty());
  EXPECT_EQ(encoder->pendingByteCount(), 920u);
  encoder->reset();
  // After a reset the stream is the one a new encoder makes: nothing of the earlier sound
  // leaks in through the filterbank or the rate control.
  EXPECT_EQ(encoder->encode(pcm), makeEncoder()->encode(pcm));
}

TEST(AACELDEncoder, PacketsStayWithinTheBudgetAndDecode) {
  for (std::uint32_t bitrate : {24'000u, 64'000u, 256'000u}) {
    auto encoder = makeEncoder(bitrate);
    auto decoder = AACELDDecoder::create();
    ASSERT_TRUE(decoder.hasValue());
    const Bytes pcm = stereoTone(48'000);
    std::size_t total = 0;
    Bytes decoded;
    const auto packets = encoder->encode(pcm);
    ASSERT_EQ(packets.size(), 100u);
    for (const Bytes& packet : packets) {
      EXPECT_LE(packet.size(), AACELDEncoder::maximumOutputPacketSize);
      // At 48,000 frames per second there are 100 packets per second, so this caps a packet at
      // twice its mean share: 1,280 bits at 64,000 bit/s.
      EXPECT_LE(packet.size() * 8, bitrate / 100 * 2);
      total += packet.size();
      // One decoder takes the packets in order, since each frame's sound also depends on the ones
      // before it.
      auto frame = (*decoder)->decode(packet);
      ASSERT_TRUE(frame.has_value()) << bitrate;
      ASSERT_EQ(frame->size(), 1'920u);
      decoded.insert(decoded.end(), frame->begin(), frame->end());
    }
    // The mean share in bytes, bitrate / 100 / 8: 80 bytes at 64,000 bit/s, so the average has to
    // lie between 72 and 88.
    const double budgetBytes = bitrate / 800.0;
    EXPECT_NEAR(static_cast<double>(total) / packets.size(), budgetBytes, budgetBytes * 0.1) << bitrate;

    // Decoded sound is the input 240 frames later; skip the first packets' start-up.
    double signal = 0, noise = 0;
    // The index counts single 16-bit samples, not stereo frames: even ones are left, odd ones
    // right.
    const auto sample = [](const Bytes& bytes, std::size_t index) {
      return static_cast<double>(static_cast<std::int16_t>(bytes[2 * index] | (bytes[2 * index + 1] << 8)));
    };
    // Doubled because the samples are interleaved; an odd offset would compare left with right.
    const std::size_t delay = 2 * AACELDEncoder::delayFrames;
    // Starts after 4,800 frames, or ten packets. The bound stops before the end of the input,
    // whose last sound has not yet left the decoder.
    for (std::size_t i = 2 * 4'800; i + delay < decoded.size() / 2; ++i) {
      const double expected = sample(pcm, i), actual = sample(decoded, i + delay);
      signal += expected * expected;
      noise += (expected - actual) * (expected - actual);
    }
    const double snr = 10 * std::log10(signal / noise);
    // The lowest bitrate gets a looser limit: 18 dB allows noise of about 1/63 of the signal
    // energy, 40 dB 1/10,000.
    EXPECT_GT(snr, bitrate == 24'000 ? 18.0 : 40.0) << bitrate;
  }
}

TEST(AudioCodecError, Descriptions) {
  // The status code must appear as plain signed digits, without grouping.
  EXPECT_EQ(AudioCodecError::converterCreationFailed(-50).errorDescription(),
            "AAC-ELD 오디오 변환기를 초기화하지 못했습니다 (-50).");
  EXPECT_EQ(AudioCodecError::propertySetupFailed(1'718'449'215).errorDescription(),
            "AAC-ELD 오디오 설정에 실패했습니다 (1718449215).");
  EXPECT_EQ(AudioCodecError::invalidBitrate().errorDescription(), "지원하지 않는 오디오 비트레이트입니다.");
  EXPECT_EQ(AudioCodecError::propertySetupFailed(-50), AudioCodecError::propertySetupFailed(-50));
  // Equality covers both the kind of error and its code: the same -50 under another kind differs,
  // and so does -51 under the same kind.
  EXPECT_NE(AudioCodecError::propertySetupFailed(-50), AudioCodecError::converterCreationFailed(-50));
  EXPECT_NE(AudioCodecError::propertySetupFailed(-50), AudioCodecError::propertySetupFailed(-51));
}
