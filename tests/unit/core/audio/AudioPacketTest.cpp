/*
 * Pins the limits and byte layouts of session data: feature tokens, thumbnails, clipboard text,
 * audio packets and the ordering of option requests. Audio packets start with a four-byte
 * big-endian generation; the AAC-ELD form adds a codec byte before the samples, while the plain
 * PCM form does not. Most checks sit exactly on a limit and one step past it.
 */
#include <gtest/gtest.h>

#include "core/audio/AudioPacket.hpp"
#include "core/base/Uuid.hpp"
#include "core/protocol/SessionFeatures.hpp"
#include "core/protocol/SessionOptionOrder.hpp"

using namespace kestrune::core;

TEST(SessionFeatures, AdaptiveVideoNeedsBothTokensExactly) {
  using List = std::optional<std::vector<std::string>>;
  EXPECT_FALSE(SessionFeatures::supportsAdaptiveVideo(std::nullopt));
  EXPECT_FALSE(SessionFeatures::supportsAdaptiveVideo(List{std::vector<std::string>{}}));
  EXPECT_FALSE(SessionFeatures::supportsAdaptiveVideo(List{{"adaptive-video-v1"}}));
  EXPECT_TRUE(SessionFeatures::supportsAdaptiveVideo(List{{"session-v2", "adaptive-video-v1"}}));
  // Tokens are compared byte for byte: neither a change of case nor a trailing space is forgiven.
  EXPECT_FALSE(SessionFeatures::supportsAdaptiveVideo(List{{"Session-V2", "adaptive-video-v1"}}));
  EXPECT_FALSE(SessionFeatures::supportsAdaptiveVideo(List{{"session-v2 ", "adaptive-video-v1"}}));
}

TEST(SessionFeatures, PayloadChecks) {
  // 49,152 bytes is the largest thumbnail accepted, so one more byte fails. The three leading
  // bytes alone are also refused; something must follow them.
  Bytes jpeg(49'152, 0);
  jpeg[0] = 0xFF, jpeg[1] = 0xD8, jpeg[2] = 0xFF;
  EXPECT_TRUE(SessionFeatures::isValidWallpaperThumbnail(jpeg));
  jpeg.push_back(0);
  EXPECT_FALSE(SessionFeatures::isValidWallpaperThumbnail(jpeg));
  EXPECT_FALSE(SessionFeatures::isValidWallpaperThumbnail(Bytes{0xFF, 0xD8, 0xFF}));
  EXPECT_TRUE(SessionFeatures::isValidWallpaperThumbnail(Bytes{0xFF, 0xD8, 0xFF, 0x00}));
  EXPECT_FALSE(SessionFeatures::isValidWallpaperThumbnail(Bytes{0xFF, 0xD8, 0xFE, 0x00}));

  EXPECT_TRUE(SessionFeatures::isValidClipboardText(std::string(8'192, 'a')));
  // The limit counts UTF-8 bytes, not characters: 2,731 syllables of 3 bytes make 8,193, one over
  // the 8,192 allowed.
  std::string korean;
  for (int i = 0; i < 2'731; ++i) korean += "가";
  EXPECT_EQ(korean.size(), 8'193u);
  EXPECT_FALSE(SessionFeatures::isValidClipboardText(korean));
  EXPECT_TRUE(SessionFeatures::isValidClipboardText(""));
}

TEST(AudioPacket, SampleCheck) {
  struct Case {
    std::size_t size;
    AudioCodec codec;
    bool valid;
  };
  // PCM sizes must be non-zero multiples of 4 up to 16,384. 16,388 is a multiple of 4, so it fails
  // on size alone, whereas 16,386 breaks both rules. AAC-ELD takes any length from 1 to 4,096.
  const Case cases[] = {
      {0, AudioCodec::pcm16, false},      {2, AudioCodec::pcm16, false},
      {4, AudioCodec::pcm16, true},       {16'384, AudioCodec::pcm16, true},
      {16'386, AudioCodec::pcm16, false}, {16'388, AudioCodec::pcm16, false},
      {0, AudioCodec::aacELD, false},     {1, AudioCodec::aacELD, true},
      {4'096, AudioCodec::aacELD, true},  {4'097, AudioCodec::aacELD, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AudioPacket::isValidSamples(Bytes(c.size, 1), c.codec), c.valid) << c.size;
  }
}

TEST(AudioPacket, WireForms) {
  EXPECT_EQ(AudioPacket::encodeWithCodecByte(1, Bytes{0xAB, 0xCD}, AudioCodec::aacELD),
            (Bytes{0, 0, 0, 1, 1, 0xAB, 0xCD}));
  EXPECT_EQ(AudioPacket::encodeWithCodecByte(1, Bytes{0xAB, 0xCD}, AudioCodec::pcm16),
            (Bytes{0, 0, 0, 1, 0, 0xAB, 0xCD}));
  // 258 is 0x0102, so the bytes 1, 2 at the end of the generation show the byte order.
  EXPECT_EQ(AudioPacket::encodePCM16(258, Bytes{1, 2, 3, 4}), (Bytes{0, 0, 1, 2, 1, 2, 3, 4}));
}

TEST(AudioPacket, DecodePCM16Bounds) {
  EXPECT_FALSE(AudioPacket::decodePCM16(Bytes(7, 0)));
  const auto eight = AudioPacket::decodePCM16(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4});
  ASSERT_TRUE(eight);
  EXPECT_EQ(eight->generation, 0xFFFFFFFFu);
  EXPECT_EQ(eight->samples, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(eight->codec, AudioCodec::pcm16);
  // Ten bytes leave 6 after the generation, not a multiple of 4. Below, 16,388 is 4 plus the full
  // 16,384, and 16,392 leaves 4 too many.
  EXPECT_FALSE(AudioPacket::decodePCM16(Bytes(10, 0)));
  EXPECT_TRUE(AudioPacket::decodePCM16(Bytes(16'388, 0)));
  EXPECT_FALSE(AudioPacket::decodePCM16(Bytes(16'392, 0)));
  EXPECT_EQ(AudioPacket::decodePCM16(Bytes(7, 0)).error(), ConnectError::invalidMessage());
}

TEST(AudioPacket, DecodeAACELDBoundsAndCodecByte) {
  const auto one = AudioPacket::decodeAACELD(Bytes{0, 0, 0, 9, 1, 0x42});
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (AudioPacket{9, Bytes{0x42}, AudioCodec::aacELD}));
  // Codec byte 0 means PCM on the wire, yet this decoder takes only 1.
  EXPECT_FALSE(AudioPacket::decodeAACELD(Bytes{0, 0, 0, 9, 0, 0x42}));
  EXPECT_FALSE(AudioPacket::decodeAACELD(Bytes{0, 0, 0, 9, 2, 0x42}));
  EXPECT_FALSE(AudioPacket::decodeAACELD(Bytes{0, 0, 0, 9, 1}));
  // 4,101 is 4 for the generation, 1 for the codec byte and 4,096 for samples.
  Bytes largest(4'101, 0);
  largest[4] = 1;
  EXPECT_TRUE(AudioPacket::decodeAACELD(largest));
  largest.push_back(0);
  EXPECT_FALSE(AudioPacket::decodeAACELD(largest));
}

TEST(SessionOptionOrder, TruthTableAndRequests) {
  // With the first flag unset, missing identifiers are accepted. With it set, the accepted row has
  // the second flag unset and two equal identifiers; changing any of these refuses it.
  EXPECT_TRUE(SessionOptionOrder::accepts(false, true, std::nullopt, std::nullopt));
  EXPECT_FALSE(SessionOptionOrder::accepts(true, true, "A", "A"));
  EXPECT_TRUE(SessionOptionOrder::accepts(true, false, "A", "A"));
  EXPECT_FALSE(SessionOptionOrder::accepts(true, false, "A", std::nullopt));
  EXPECT_FALSE(SessionOptionOrder::accepts(true, false, "A", "B"));

  SessionOptionOrder order;
  const auto id = order.beginRequest();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 36u);
  EXPECT_EQ(order.latestRequestID, id);
  // Parsing and printing the identifier must give the same text, so it is already in the form
  // uuidString writes.
  EXPECT_EQ(*id, Uuid::parse(*id)->uuidString());
}
