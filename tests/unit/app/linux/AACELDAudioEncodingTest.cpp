#include <gtest/gtest.h>

#include <cmath>

#include "app/linux/AACELDAudioEncoding.hpp"
#include "core/audio/AudioPacket.hpp"
#include "core/codec/aaceld/AACELDDecoder.hpp"

using namespace kestrune;

// What a capture run gets from the factory must be packets the device's
// decoder takes, each within the audio packet's bound.
TEST(AACELDAudioEncoding, CaptureEncoderMakesDecodablePackets) {
  auto encoding = AACELDAudioEncoding::makeForCapture();
  ASSERT_NE(encoding, nullptr);
  core::Bytes pcm;
  for (int i = 0; i < 4800; ++i) {
    const auto sample = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 48000.0));
    for (int channel = 0; channel < 2; ++channel) {
      pcm.push_back(static_cast<std::uint8_t>(sample & 0xFF));
      pcm.push_back(static_cast<std::uint8_t>((sample >> 8) & 0xFF));
    }
  }
  const auto packets = encoding->encode(pcm);
  EXPECT_EQ(packets.size(), 10u);
  auto decoder = core::AACELDDecoder::create();
  ASSERT_TRUE(decoder);
  for (const auto& packet : packets) {
    EXPECT_TRUE(core::AudioPacket::isValidSamples(packet, core::AudioCodec::aacELD));
    EXPECT_TRUE(decoder.value()->decode(packet).has_value()) << packet.size();
  }
}
