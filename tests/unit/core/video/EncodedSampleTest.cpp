/*
 * Checks how encoder output becomes an EncodedSample. splitNalUnits cuts a buffer into units under
 * either framing, and fromEncoderOutput then moves the parameter sets out of the packet, fills
 * gaps from the extradata and joins the remaining units with length prefixes, whichever framing
 * came in. Malformed input yields nothing at all instead of a partial result. The short byte
 * constants stand for units of each kind, recognisable by their type bits.
 */
#include <gtest/gtest.h>

#include "core/video/EncodedSample.hpp"
#include "core/video/H264WireFormat.hpp"
#include "tests/unit/core/video/AccessUnitTestBytes.hpp"

using namespace kestrune::core;
using kestrune::core::testing::lengthPrefixed;
using Framing = EncodedSample::Framing;

namespace {
// The split returns views into the input buffer; copying them into owned bytes lets whole lists be
// compared with ==.
std::vector<Bytes> copies(const std::vector<ByteView>& views) {
  std::vector<Bytes> out;
  for (const ByteView view : views) out.emplace_back(view.begin(), view.end());
  return out;
}

// The low five bits of the first byte give the H.264 unit type: 0x67 & 0x1F = 7 is an SPS, 0x68
// gives 8 for a PPS and 0x65 gives 5 for an IDR slice.
const Bytes h264Sps{0x67, 0x42, 0xC0, 0x1E};
const Bytes h264Pps{0x68, 0xCE, 0x3C, 0x80};
const Bytes h264Sei{0x06, 0x05, 0x01, 0x80};
const Bytes h264Idr{0x65, 0x88, 0x84, 0x00, 0x03};
const Bytes h264Aud{0x09, 0xF0};

// HEVC keeps the type in the six bits above the lowest one: 0x40 >> 1 = 32 is a VPS, 0x42 gives 33
// for an SPS and 0x44 gives 34 for a PPS.
const Bytes hevcVps{0x40, 0x01, 0x0C, 0x01};
const Bytes hevcSps{0x42, 0x01, 0x01, 0x01};
const Bytes hevcPps{0x44, 0x01, 0xC1, 0x72};
const Bytes hevcIdr{0x26, 0x01, 0xAF, 0x06};
const Bytes hevcTrail{0x02, 0x01, 0xD0, 0x09};
}  // namespace

TEST(EncodedSample, SplittingAnnexB) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<std::vector<Bytes>> units;
  };
  // Zeros before a start code or at the end belong to no unit and are dropped, but 00 00 03 inside
  // a unit is payload and stays, even as its last bytes. An empty unit makes the whole split fail
  // instead of being skipped.
  const Case cases[] = {
      {"4-byte start codes",
       {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE},
       {{{0x67, 0x42}, {0x68, 0xCE}}}},
      {"3-byte start codes", {0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x65, 0x88}, {{{0x67, 0x42}, {0x65, 0x88}}}},
      {"leading and trailing zeros", {0, 0, 0, 0, 0, 1, 0x65, 0x88, 0, 0}, {{{0x65, 0x88}}}},
      {"emulation prevention kept", {0, 0, 1, 0x65, 0, 0, 3, 1, 0x80}, {{{0x65, 0, 0, 3, 1, 0x80}}}},
      {"cabac zero words end in 03",
       {0, 0, 1, 0x65, 0x80, 0, 0, 3, 0, 0, 1, 0x41},
       {{{0x65, 0x80, 0, 0, 3}, {0x41}}}},
      {"garbage before the first start code", {0x12, 0, 0, 1, 0x65}, std::nullopt},
      {"no start code", {0x65, 0x88, 0x84}, std::nullopt},
      {"empty input", {}, std::nullopt},
      {"empty unit between start codes", {0, 0, 1, 0, 0, 1, 0x65}, std::nullopt},
      {"start code at the end", {0, 0, 1, 0x65, 0, 0, 1}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto units = EncodedSample::splitNalUnits(c.bytes, Framing::annexB);
    // Must stop the test on a mismatch, since both optionals are dereferenced next.
    ASSERT_EQ(units.has_value(), c.units.has_value()) << c.name;
    if (units) {
      EXPECT_EQ(copies(*units), *c.units) << c.name;
    }
  }
}

TEST(EncodedSample, SplittingLengthPrefixed) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<std::vector<Bytes>> units;
  };
  // A 300-byte unit has the prefix 00 00 01 2C, which begins like a start code. In "stray bytes"
  // the two bytes left over are too few for another 4-byte prefix, so the good unit before them is
  // not returned either.
  const Case cases[] = {
      {"two units", lengthPrefixed({{0x67, 0x42}, {0x65}}), {{{0x67, 0x42}, {0x65}}}},
      // 00 00 01 xx would be a start code in Annex B; here it is a length.
      {"length 256 to 511", lengthPrefixed({Bytes(300, 0x41)}), {{Bytes(300, 0x41)}}},
      {"zero length", {0, 0, 0, 0, 0x65}, std::nullopt},
      {"length past the end", {0, 0, 0, 3, 0x65, 0x88}, std::nullopt},
      {"stray bytes", {0, 0, 0, 1, 0x65, 0, 0}, std::nullopt},
      {"empty input", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto units = EncodedSample::splitNalUnits(c.bytes, Framing::lengthPrefixed);
    ASSERT_EQ(units.has_value(), c.units.has_value()) << c.name;
    if (units) {
      EXPECT_EQ(copies(*units), *c.units) << c.name;
    }
  }
}

TEST(EncodedSample, UnitCountIsBounded) {
  // The five bytes 00 00 00 01 41 mean the same unit in both framings, as a start code plus one
  // byte or as a length of 1 plus one byte, so one buffer tests both limits.
  Bytes many;
  for (std::size_t i = 0; i < EncodedSample::maxEncoderOutputUnits; ++i)
    appendRawBytes(many, Bytes{0, 0, 0, 1, 0x41});
  EXPECT_TRUE(EncodedSample::splitNalUnits(many, Framing::annexB));
  EXPECT_TRUE(EncodedSample::splitNalUnits(many, Framing::lengthPrefixed));
  appendRawBytes(many, Bytes{0, 0, 0, 1, 0x41});
  EXPECT_FALSE(EncodedSample::splitNalUnits(many, Framing::annexB));
  EXPECT_FALSE(EncodedSample::splitNalUnits(many, Framing::lengthPrefixed));
}

TEST(EncodedSample, ParameterSetsLeaveTheAccessUnit) {
  auto annexB = [](std::initializer_list<Bytes> units) {
    Bytes out;
    for (const Bytes& unit : units) {
      appendRawBytes(out, Bytes{0, 0, 0, 1});
      appendRawBytes(out, unit);
    }
    return out;
  };
  // These differ from the usual sets only after the type byte, so the result shows which source
  // each set came from.
  const Bytes otherSps{0x67, 0x64, 0x00, 0x28};
  const Bytes otherVps{0x40, 0x01, 0x0C, 0x99};
  struct Case {
    const char* name;
    VideoCodec codec;
    Framing framing;
    Bytes packet;
    Bytes extradata;
    Bytes data;
    std::vector<Bytes> sets;
  };
  // A set in the packet replaces only the extradata set of the same type, so HEVC can mix both
  // sources. Sets come out as VPS, SPS, PPS whatever their input order, and a repeated set appears
  // once. Other units in the packet, such as the AUD and SEI, stay in the data, while an SEI found
  // in the extradata goes nowhere.
  const Case cases[] = {
      {"H.264 in-band keyframe",
       VideoCodec::h264,
       Framing::annexB,
       annexB({h264Aud, h264Sps, h264Pps, h264Sei, h264Idr}),
       {},
       lengthPrefixed({h264Aud, h264Sei, h264Idr}),
       {h264Sps, h264Pps}},
      {"H.264 sets from extradata",
       VideoCodec::h264,
       Framing::lengthPrefixed,
       lengthPrefixed({h264Idr}),
       lengthPrefixed({h264Sps, h264Pps}),
       lengthPrefixed({h264Idr}),
       {h264Sps, h264Pps}},
      {"H.264 in-band wins over extradata",
       VideoCodec::h264,
       Framing::annexB,
       annexB({otherSps, h264Pps, h264Idr}),
       annexB({h264Sps, h264Pps, h264Sei}),
       lengthPrefixed({h264Idr}),
       {otherSps, h264Pps}},
      {"H.264 listed SPS first whatever the order",
       VideoCodec::h264,
       Framing::lengthPrefixed,
       lengthPrefixed({h264Pps, h264Sps, h264Sps, h264Idr}),
       {},
       lengthPrefixed({h264Idr}),
       {h264Sps, h264Pps}},
      {"H.264 delta frame",
       VideoCodec::h264,
       Framing::annexB,
       annexB({{0x41, 0x9A}}),
       {},
       lengthPrefixed({{0x41, 0x9A}}),
       {}},
      {"HEVC in-band keyframe",
       VideoCodec::hevc,
       Framing::annexB,
       annexB({hevcVps, hevcSps, hevcPps, hevcIdr}),
       {},
       lengthPrefixed({hevcIdr}),
       {hevcVps, hevcSps, hevcPps}},
      {"HEVC sets from extradata",
       VideoCodec::hevc444,
       Framing::lengthPrefixed,
       lengthPrefixed({hevcTrail}),
       lengthPrefixed({hevcPps, hevcSps, hevcVps}),
       lengthPrefixed({hevcTrail}),
       {hevcVps, hevcSps, hevcPps}},
      {"HEVC mixes in-band and extradata",
       VideoCodec::hevc,
       Framing::annexB,
       annexB({otherVps, hevcIdr}),
       annexB({hevcVps, hevcSps, hevcPps}),
       lengthPrefixed({hevcIdr}),
       {otherVps, hevcSps, hevcPps}},
  };
  for (const auto& c : cases) {
    const auto sample =
        EncodedSample::fromEncoderOutput(c.codec, c.framing, c.packet, c.extradata, 0.25, true);
    ASSERT_TRUE(sample) << c.name;
    EXPECT_EQ(sample->data, c.data) << c.name;
    EXPECT_EQ(sample->parameterSets, c.sets) << c.name;
    EXPECT_EQ(sample->pts, 0.25) << c.name;
    // The flag is passed through as given: even the delta frame, called with true, reports a
    // keyframe.
    EXPECT_TRUE(sample->keyframe) << c.name;
  }
}

TEST(EncodedSample, RefusedEncoderOutput) {
  const Bytes good = lengthPrefixed({h264Idr});
  EXPECT_FALSE(EncodedSample::fromEncoderOutput(VideoCodec::h264, Framing::lengthPrefixed, {}, {}, 0, true));
  // Read as Annex B, the length prefix 00 00 00 05 is not a start code, so the buffer has none.
  EXPECT_FALSE(EncodedSample::fromEncoderOutput(VideoCodec::h264, Framing::annexB, good, {}, 0, true));
  // An avcC record is not one of the encoder's framings.
  const Bytes avcC{0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0x00, 0x04, 0x67, 0x42, 0xC0, 0x1E};
  EXPECT_FALSE(
      EncodedSample::fromEncoderOutput(VideoCodec::h264, Framing::lengthPrefixed, good, avcC, 0, true));

  // The units kept must fit in an access unit; the parameter sets do not count.
  Bytes fits = lengthPrefixed({h264Sps, h264Pps});
  // The unit's length plus its own 4-byte prefix makes exactly maxAccessUnitBytes. One type byte
  // and maxAccessUnitBytes - 5 filler bytes then supply the promised length.
  appendUInt32BigEndian(fits, H264WireFormat::maxAccessUnitBytes - 4);
  fits.push_back(0x65);
  fits.resize(fits.size() + H264WireFormat::maxAccessUnitBytes - 5, 0x11);
  const auto largest =
      EncodedSample::fromEncoderOutput(VideoCodec::h264, Framing::lengthPrefixed, fits, {}, 0, true);
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->data.size(), H264WireFormat::maxAccessUnitBytes);
  fits.push_back(0x11);
  // The two sets and their two 4-byte prefixes come first, so 4 + 4 + 8 + 3 = 19 is the lowest
  // byte of the third prefix. Raising it keeps the framing correct for the added byte, so the
  // refusal is about size and not about a stray byte. No carry is handled, so that byte must be
  // below 0xFF.
  fits[h264Sps.size() + h264Pps.size() + 8 + 3] += 1;
  EXPECT_FALSE(
      EncodedSample::fromEncoderOutput(VideoCodec::h264, Framing::lengthPrefixed, fits, {}, 0, true));
}
