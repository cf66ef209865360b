/*
 * Checks the step that turns an encoded sample and a codec into one access unit type shared by
 * H.264 and HEVC. The codec picks the rules for the bytes and for the reported sets. Keyframes
 * must bring the full sets of their codec, and delta frames are stored without any. Refused
 * samples give an empty result.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/video/EncodedSample.hpp"
#include "core/video/VideoAccessUnit.hpp"
#include "tests/unit/core/video/AccessUnitTestBytes.hpp"

using namespace kestrune::core;
using kestrune::core::testing::lengthPrefixed;

namespace {
// The H.264 and HEVC fixtures stay apart because the same byte reads differently under each codec:
// 0x65 is type 5 in H.264 but 50 in HEVC.
const Bytes h264Sps{0x67, 0x42, 0xC0, 0x1E};
const Bytes h264Pps{0x68, 0xCE, 0x3C, 0x80};
const Bytes h264Idr = lengthPrefixed({{0x65, 0x88}});
const Bytes vps{0x40, 0x01, 0x0C};
const Bytes sps{0x42, 0x01, 0x01};
const Bytes pps{0x44, 0x01, 0xC1};
const Bytes hevcIdr = lengthPrefixed({{0x26, 0x01, 0xAF}});
const Bytes hevcTrail = lengthPrefixed({{0x02, 0x01, 0xD0}});
}  // namespace

TEST(VideoAccessUnit, KeyframesCarryTheirCodecsSets) {
  const auto h264 = VideoAccessUnit::fromSampleBuffer(EncodedSample{h264Idr, 3, true, {h264Sps, h264Pps}},
                                                      VideoCodec::h264);
  // H.264 has no VPS, so that field stays empty while the SPS and PPS are filled.
  EXPECT_EQ(h264, (VideoAccessUnit{VideoCodec::h264, h264Idr, 3, true, std::nullopt, h264Sps, h264Pps}));

  // Both HEVC codecs follow the same rules, but the result must keep the one that was passed in.
  for (const VideoCodec codec : {VideoCodec::hevc, VideoCodec::hevc444}) {
    const auto hevc =
        VideoAccessUnit::fromSampleBuffer(EncodedSample{hevcIdr, 0, true, {vps, sps, pps}}, codec);
    EXPECT_EQ(hevc, (VideoAccessUnit{codec, hevcIdr, 0, true, vps, sps, pps}));
  }
}

TEST(VideoAccessUnit, DeltaFramesCarryNoSets) {
  const auto unit = VideoAccessUnit::fromSampleBuffer(EncodedSample{hevcTrail, 1, false, {vps, sps, pps}},
                                                      VideoCodec::hevc);
  EXPECT_EQ(unit, (VideoAccessUnit{VideoCodec::hevc, hevcTrail, 1, false, std::nullopt, std::nullopt,
                                   std::nullopt}));
  // The same keyframe sample without a PPS is dropped, marked as a delta frame it is kept.
  EXPECT_FALSE(
      VideoAccessUnit::fromSampleBuffer(EncodedSample{hevcIdr, 1, true, {vps, sps}}, VideoCodec::hevc444));
  EXPECT_TRUE(
      VideoAccessUnit::fromSampleBuffer(EncodedSample{hevcIdr, 1, false, {vps, sps}}, VideoCodec::hevc444));
}

TEST(VideoAccessUnit, RefusedSamples) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Bytes oversized;
  // 4 prefix bytes plus 2,097,149 make 2,097,153. The first byte, 0x41, is H.264 type 1, so the
  // size is the only thing wrong.
  appendUInt32BigEndian(oversized, 2'097'149);
  oversized.push_back(0x41);
  oversized.push_back(0x01);
  oversized.resize(2'097'153, 0x11);
  struct Case {
    const char* name;
    EncodedSample sample;
    VideoCodec codec;
  };
  // Each row breaks one rule of the chosen codec. 0x52 is type 41 in HEVC, above the accepted 40,
  // though H.264 would read it as type 18. HEVC sets given to H.264 start with types 0 and 2
  // instead of 7 and 8. The H.264 sets given to HEVC are padded to three entries, so their types
  // fail and not their number.
  const Case cases[] = {
      {"H.264 bytes under HEVC rules", {h264Idr, 0, false, {}}, VideoCodec::hevc},
      {"HEVC type 41 under HEVC rules", {lengthPrefixed({{0x52, 0x01}}), 0, false, {}}, VideoCodec::hevc},
      {"H.264 type 0", {lengthPrefixed({{0x60}}), 0, false, {}}, VideoCodec::h264},
      {"empty", {{}, 0, false, {}}, VideoCodec::h264},
      {"2,097,153 bytes of H.264", {oversized, 0, false, {}}, VideoCodec::h264},
      {"negative time", {hevcTrail, -1, false, {}}, VideoCodec::hevc},
      {"NaN time", {hevcTrail, nan, false, {}}, VideoCodec::hevc},
      {"H.264 keyframe with HEVC sets", {h264Idr, 0, true, {vps, sps, pps}}, VideoCodec::h264},
      {"HEVC keyframe with H.264 sets", {hevcIdr, 0, true, {h264Sps, h264Pps, h264Sps}}, VideoCodec::hevc},
      {"HEVC keyframe, only two sets", {hevcIdr, 0, true, {vps, sps}}, VideoCodec::hevc},
      {"H.264 keyframe, no sets", {h264Idr, 0, true, {}}, VideoCodec::h264},
  };
  for (const auto& c : cases) EXPECT_FALSE(VideoAccessUnit::fromSampleBuffer(c.sample, c.codec)) << c.name;
}
