/*
 * Checks the HEVC rules for NAL headers, access units and parameter sets. A header takes two
 * bytes: the type is in bits 1 to 6 of the first, and the low three bits of the second hold the
 * temporal id plus one, which must not be 0. The walk and the set checks both apply these header
 * rules, and reading the reported sets builds on them to pick one VPS, SPS and PPS from a mixed
 * list.
 */
#include <gtest/gtest.h>

#include "core/video/HEVCWireFormat.hpp"
#include "tests/unit/core/video/AccessUnitTestBytes.hpp"

using namespace kestrune::core;
using kestrune::core::testing::repeated;

namespace {
// Shifting the first byte right by one gives the types: 0x40 is 32, 0x42 is 33, 0x44 is 34, and
// the 0x26 in idr is 19.
const Bytes vps{0x40, 0x01, 0x0C};
const Bytes sps{0x42, 0x01, 0x01};
const Bytes pps{0x44, 0x01, 0xC1};
const Bytes idr{0, 0, 0, 2, 0x26, 0x01};
}  // namespace

TEST(HEVCWireFormat, NalType) {
  EXPECT_EQ(HEVCWireFormat::nalType(0x26), 19);
  EXPECT_EQ(HEVCWireFormat::nalType(0x40), 32);
  EXPECT_EQ(HEVCWireFormat::nalType(0x44), 34);
  // The forbidden top bit must be masked off: 0xFF shifted by one is 127, and its low six bits are
  // 63.
  EXPECT_EQ(HEVCWireFormat::nalType(0xFF), 63);
  EXPECT_EQ(HEVCWireFormat::nalType(0x01), 0);
}

TEST(HEVCWireFormat, AccessUnitWalk) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool valid;
  };
  Bytes atLimit;
  appendUInt32BigEndian(atLimit, HEVCWireFormat::maxAccessUnitBytes - 4);
  atLimit.push_back(0x02);
  atLimit.push_back(0x01);
  atLimit.resize(HEVCWireFormat::maxAccessUnitBytes, 0x11);
  Bytes pastLimit;
  // The prefix matches the longer buffer, 4 + (limit - 3) = limit + 1, so only the size can make
  // this row fail. Unlike the H.264 walk, this one checks the size itself.
  appendUInt32BigEndian(pastLimit, HEVCWireFormat::maxAccessUnitBytes - 3);
  pastLimit.push_back(0x02);
  pastLimit.push_back(0x01);
  pastLimit.resize(HEVCWireFormat::maxAccessUnitBytes + 1, 0x11);
  // Type 40 is the highest accepted: 0x51 shifted by one is 40, 0x52 is 41. A unit needs at least
  // its two header bytes, so lengths 0 and 1 fail.
  const Case cases[] = {
      {"empty", {}, false},
      {"IDR, temporal id plus one 1", idr, true},
      {"temporal id plus one 0", {0, 0, 0, 2, 0x26, 0x00}, false},
      {"forbidden bit", {0, 0, 0, 2, 0xA6, 0x01}, false},
      {"type 41", {0, 0, 0, 2, 0x52, 0x01}, false},
      {"type 40 with layer bit", {0, 0, 0, 2, 0x51, 0x01}, true},
      {"length 1", {0, 0, 0, 1, 0x26, 0x01}, false},
      {"length 0", {0, 0, 0, 0, 0x26, 0x01}, false},
      {"length past the end", {0, 0, 0, 3, 0x26, 0x01}, false},
      {"one stray byte", {0, 0, 0, 2, 0x26, 0x01, 0}, false},
      {"five stray bytes", {0, 0, 0, 2, 0x26, 0x01, 0, 0, 0, 2, 0x26}, false},
      {"two units", {0, 0, 0, 3, 0x4E, 0x01, 0x05, 0, 0, 0, 2, 0x26, 0x01}, true},
      {"256 units", repeated(idr, 256), true},
      {"257 units", repeated(idr, 257), false},
      {"2,097,152 bytes", atLimit, true},
      {"2,097,153 bytes", pastLimit, false},
  };
  for (const auto& c : cases) EXPECT_EQ(HEVCWireFormat::isValidAccessUnit(c.bytes), c.valid) << c.name;
}

TEST(HEVCWireFormat, ParameterSetHeaders) {
  struct Case {
    const char* name;
    Bytes vps, sps, pps;
    bool valid;
  };
  // The lowest bit of the first byte belongs to the layer id, so 0x41 is still type 32.
  const Case cases[] = {
      {"well formed", vps, sps, pps, true},
      {"two bytes each", {0x40, 0x01}, {0x42, 0x01}, {0x44, 0x01}, true},
      {"VPS temporal id plus one 0", {0x40, 0x00}, sps, pps, false},
      {"SPS forbidden bit", vps, {0xC2, 0x01}, pps, false},
      {"one-byte PPS", vps, sps, {0x44}, false},
      {"empty VPS", {}, sps, pps, false},
      {"out of order", sps, vps, pps, false},
      {"layer bit set keeps the type", {0x41, 0x01}, {0x43, 0x01}, {0x45, 0x01}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HEVCWireFormat::hasValidParameterSets(c.vps, c.sps, c.pps), c.valid) << c.name;
}

TEST(HEVCWireFormat, ReadingReportedParameterSets) {
  const Bytes sei{0x4E, 0x01, 0x05};
  const Bytes otherSps{0x42, 0x01, 0x99};
  using Sets = HEVCWireFormat::ParameterSets;
  struct Case {
    const char* name;
    std::vector<Bytes> reported;
    std::optional<Sets> expected;
  };
  // The VPS is entry 16 here, which leaves the SPS and PPS at 17 and 18, out of reach.
  std::vector<Bytes> twenty(15, sei);
  twenty.insert(twenty.end(), {vps, sps, pps, sei, sei});
  // Here the PPS is entry 16 and the oversized unit entry 18, so the read succeeds before reaching
  // it.
  std::vector<Bytes> sixteenth(13, sei);
  sixteenth.insert(sixteenth.end(), {vps, sps, pps, sei, Bytes(4097, 0x4E)});
  // All three sets come first, yet the oversized fourth entry still fails the read: finding them
  // does not end the size checks.
  std::vector<Bytes> oversizedEarly{vps, sps, pps, Bytes(4097, 0x4E)};
  // A bad size and a bad header are treated differently. An entry of one byte or of more than 4096
  // fails the whole read, while one with the forbidden bit or a zero temporal id is passed over
  // and a later good one is used.
  const Case cases[] = {
      {"three sets", {vps, sps, pps}, Sets{vps, sps, pps}},
      {"any order, other units ignored", {sei, pps, sps, vps}, Sets{vps, sps, pps}},
      {"first SPS wins", {vps, sps, otherSps, pps}, Sets{vps, sps, pps}},
      {"only two listed", {vps, sps}, std::nullopt},
      {"PPS missing", {vps, sps, sei}, std::nullopt},
      {"malformed header skipped", {{0xC4, 0x01}, vps, sps, {0x44, 0x00}, pps}, Sets{vps, sps, pps}},
      {"one-byte set fails the read", {vps, sps, pps, {0x4E}}, std::nullopt},
      {"4097 bytes among the first 16", oversizedEarly, std::nullopt},
      {"only the first 16 are read", twenty, std::nullopt},
      {"past the sixteenth not looked at", sixteenth, Sets{vps, sps, pps}},
      {"4096 bytes accepted", {vps, Bytes(4096, 0x42), pps}, Sets{vps, Bytes(4096, 0x42), pps}},
  };
  for (const auto& c : cases) EXPECT_EQ(HEVCWireFormat::parameterSets(c.reported), c.expected) << c.name;
}
