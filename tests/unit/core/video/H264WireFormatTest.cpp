/*
 * Checks how H.264 access units are walked, how parameter sets are judged and how an encoded
 * sample becomes an access unit. The data is a run of NAL units, each behind a 4-byte big-endian
 * length, and a unit's type is the low five bits of its first byte. The walk and the set checks
 * are tested alone first, then through accessUnit, which refuses a keyframe that fails either one.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/video/EncodedSample.hpp"
#include "core/video/H264WireFormat.hpp"
#include "tests/unit/core/video/AccessUnitTestBytes.hpp"

using namespace kestrune::core;
using kestrune::core::testing::repeated;

namespace {
// With the low five bits taken, 0x67 is type 7, 0x68 is type 8 and the 0x65 in idr is type 5.
const Bytes sps{0x67, 0x42, 0xC0, 0x1E};
const Bytes pps{0x68, 0xCE, 0x3C, 0x80};
const Bytes idr{0, 0, 0, 1, 0x65};
}  // namespace

TEST(H264WireFormat, AccessUnitWalk) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool valid;
  };
  Bytes validThenStray = idr;
  // Types 1 to 23 pass, 0 and 24 do not, whatever the nal_ref_idc bits say: 0x21 and 0x17 give 1
  // and 23. The units must use up the buffer exactly. In "four stray bytes" the leftover reads as
  // a prefix for one byte that is not there. The last row needs the length read as unsigned,
  // 2,147,483,649, so that it runs past the end instead of turning negative.
  const Case cases[] = {
      {"empty", {}, false},
      {"one IDR slice", idr, true},
      {"type 0", {0, 0, 0, 1, 0x60}, false},
      {"type 24", {0, 0, 0, 1, 0x78}, false},
      {"type 1 with nal_ref_idc bits", {0, 0, 0, 1, 0x21}, true},
      {"type 23", {0, 0, 0, 1, 0x17}, true},
      {"zero length", {0, 0, 0, 0, 0x65}, false},
      {"length past the end", {0, 0, 0, 2, 0x65}, false},
      {"prefix only", {0, 0, 0, 1}, false},
      {"one stray byte", {0, 0, 0, 1, 0x65, 0}, false},
      {"four stray bytes", {0, 0, 0, 1, 0x65, 0, 0, 0, 1}, false},
      {"two units", {0, 0, 0, 2, 0x06, 0x05, 0, 0, 0, 1, 0x65}, true},
      {"256 units", repeated(idr, 256), true},
      {"257 units", repeated(idr, 257), false},
      {"high length bit", {0x80, 0, 0, 1, 0x65}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(H264WireFormat::isValidAccessUnit(c.bytes), c.valid) << c.name;
}

TEST(H264WireFormat, ParameterSetTypes) {
  EXPECT_TRUE(H264WireFormat::hasValidParameterSets(sps, pps));
  // One byte is enough for a set, and other nal_ref_idc bits do not matter: 0x27 and 0x28 still
  // give types 7 and 8.
  EXPECT_TRUE(H264WireFormat::hasValidParameterSets(Bytes{0x27}, Bytes{0x28}));
  EXPECT_FALSE(H264WireFormat::hasValidParameterSets(Bytes{0x68}, pps));
  EXPECT_FALSE(H264WireFormat::hasValidParameterSets(sps, Bytes{}));
  EXPECT_FALSE(H264WireFormat::hasValidParameterSets(Bytes{}, pps));
  EXPECT_FALSE(H264WireFormat::hasValidParameterSets(pps, sps));
}

TEST(H264WireFormat, ReportedParameterSetBounds) {
  // Sizes from 1 to 4096 bytes are returned; 4097 bytes, an empty entry and an index equal to the
  // list's size give nothing.
  const std::vector<Bytes> reported{sps, Bytes(4096, 0x68), Bytes(4097, 0x68), Bytes{}};
  EXPECT_EQ(H264WireFormat::parameterSet(reported, 0), sps);
  EXPECT_EQ(H264WireFormat::parameterSet(reported, 1)->size(), 4096u);
  EXPECT_FALSE(H264WireFormat::parameterSet(reported, 2));
  EXPECT_FALSE(H264WireFormat::parameterSet(reported, 3));
  EXPECT_FALSE(H264WireFormat::parameterSet(reported, 4));
}

TEST(H264WireFormat, AccessUnitFromSample) {
  const EncodedSample key{idr, 1.5, true, {sps, pps}};
  const auto unit = H264WireFormat::accessUnit(key);
  ASSERT_TRUE(unit);
  EXPECT_EQ(*unit, (H264AccessUnit{idr, 1.5, true, sps, pps}));

  // A delta frame carries no sets even when the encoder reported them.
  const Bytes slice{0, 0, 0, 2, 0x41, 0x9A};
  EXPECT_EQ(H264WireFormat::accessUnit(EncodedSample{slice, 2, false, {sps, pps}}),
            (H264AccessUnit{slice, 2, false, std::nullopt, std::nullopt}));

  struct Case {
    const char* name;
    EncodedSample sample;
  };
  // The data and time rows are delta frames, so missing sets cannot be the reason they are
  // refused.
  const Case refused[] = {
      {"keyframe without sets", {idr, 0, true, {}}},
      {"keyframe with SPS only", {idr, 0, true, {sps}}},
      {"sets swapped", {idr, 0, true, {pps, sps}}},
      {"empty data", {{}, 0, false, {}}},
      {"bad walk", {{0, 0, 0, 1, 0x60}, 0, false, {}}},
      {"negative time", {idr, -0.001, false, {}}},
      {"NaN time", {idr, std::numeric_limits<double>::quiet_NaN(), false, {}}},
      {"infinite time", {idr, std::numeric_limits<double>::infinity(), false, {}}},
  };
  for (const auto& c : refused) EXPECT_FALSE(H264WireFormat::accessUnit(c.sample)) << c.name;
}

TEST(H264WireFormat, AccessUnitSizeLimit) {
  // One NAL unit filling exactly the limit, then one byte more.
  Bytes largest;
  // The prefix counts only what follows it, so its own 4 bytes are taken off the limit.
  appendUInt32BigEndian(largest, H264WireFormat::maxAccessUnitBytes - 4);
  largest.push_back(0x41);
  largest.resize(H264WireFormat::maxAccessUnitBytes, 0xAB);
  EXPECT_TRUE(H264WireFormat::accessUnit(EncodedSample{largest, 0, false, {}}));

  Bytes tooLarge;
  appendUInt32BigEndian(tooLarge, H264WireFormat::maxAccessUnitBytes - 3);
  tooLarge.push_back(0x41);
  tooLarge.resize(H264WireFormat::maxAccessUnitBytes + 1, 0xAB);
  // The walk itself has no size limit for H.264; accessUnit applies it, which is why the same
  // bytes pass here and fail on the next line.
  EXPECT_TRUE(H264WireFormat::isValidAccessUnit(tooLarge));
  EXPECT_FALSE(H264WireFormat::accessUnit(EncodedSample{tooLarge, 0, false, {}}));
}
