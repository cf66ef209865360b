/*
 * Tests three records that travel inside messages: stream descriptions, displays and input events.
 * For StreamDescription, the range and consistency rules of isValid are tested apart from the JSON
 * reader, which rejects missing keys, wrong types and unknown names. Cases start from a valid
 * fixture and change a copy of it, so a failure points at the change. Round trips mostly go
 * through written text and a fresh parse, which also covers number formatting and escaping.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/json/JsonObject.hpp"
#include "core/protocol/RemoteDisplay.hpp"
#include "core/protocol/RemoteInput.hpp"
#include "core/protocol/StreamDescription.hpp"

using namespace kestrune::core;
using nlohmann::json;

namespace {
const Bytes h264Sps{0x67, 0x42, 0xC0, 0x1E};
const Bytes h264Pps{0x68, 0xCE, 0x3C, 0x80};
const Bytes vps{0x40, 0x01, 0x0C};
const Bytes sps{0x42, 0x01, 0x01};
const Bytes pps{0x44, 0x01, 0xC1};

// A valid HEVC description, with the codec named and all three parameter sets present.
StreamDescription hevc() {
  return StreamDescription(1920, 1080, 3840, 2160, VideoCodec::hevc, vps, sps, pps, 7);
}
// Leaves codec and vps unset, which stands for H.264; the validity table also accepts the codec
// named explicitly.
StreamDescription h264() {
  return StreamDescription::h264(1920, 1080, 3840, 2160, h264Sps, h264Pps, 7);
}

// Takes the description by value and returns the changed copy, so a case fits in one expression
// and the cases cannot affect each other.
template <class F>
StreamDescription with(StreamDescription description, F change) {
  change(description);
  return description;
}
}  // namespace

TEST(StreamDescription, Validity) {
  // Taken from the enum itself, so a newly declared reason joins the list without an edit here.
  const auto reasonCases = allCases<VideoLimitReason>();
  const std::vector<VideoLimitReason> all(reasonCases.begin(), reasonCases.end());
  struct Case {
    const char* name;
    StreamDescription description;
    bool valid;
  };
  // Most limits are tested on both sides: encoded sides run from 2 to 4096, source sides from 1 to
  // 32768, targetFPS from 1 to 120, targetBitrate from 1,000,000 to 24,000,000, and parameter sets
  // may have up to 4096 bytes. An HEVC codec needs a VPS and H.264 must not have one. The swapped
  // HEVC sets are both 3 bytes long, so their refusal has to come from content, not size. Growing
  // the VPS with resize keeps its first 3 bytes, so the 4096-byte one is still recognized.
  const Case cases[] = {
      {"H.264 without codec or VPS", h264(), true},
      {"HEVC with its three sets", hevc(), true},
      {"hevc444", with(hevc(), [](auto& d) { d.codec = VideoCodec::hevc444; }), true},
      {"4096x4096", with(h264(), [](auto& d) { d.width = d.height = 4096; }), true},
      {"2x2", with(h264(), [](auto& d) { d.width = d.height = 2; }), true},
      {"4097 wide", with(h264(), [](auto& d) { d.width = 4097; }), false},
      {"1 high", with(h264(), [](auto& d) { d.height = 1; }), false},
      {"source 32768x1", with(h264(), [](auto& d) { d.sourceWidth = 32768, d.sourceHeight = 1; }), true},
      {"source side 0", with(h264(), [](auto& d) { d.sourceWidth = 0; }), false},
      {"source side 32769", with(h264(), [](auto& d) { d.sourceHeight = 32769; }), false},
      {"H.264 with a VPS", with(h264(), [](auto& d) { d.vps = vps; }), false},
      {"h264 named with a VPS", with(h264(), [](auto& d) { d.codec = VideoCodec::h264, d.vps = vps; }),
       false},
      {"h264 named without a VPS", with(h264(), [](auto& d) { d.codec = VideoCodec::h264; }), true},
      {"HEVC without a VPS", with(hevc(), [](auto& d) { d.vps.reset(); }), false},
      {"HEVC with a VPS of 4097 bytes", with(hevc(), [](auto& d) { d.vps->resize(4097, 0x11); }), false},
      {"HEVC with a VPS of 4096 bytes", with(hevc(), [](auto& d) { d.vps->resize(4096, 0x11); }), true},
      {"HEVC with H.264 sets", with(hevc(), [](auto& d) { d.sps = h264Sps, d.pps = h264Pps; }), false},
      {"HEVC with sets swapped", with(hevc(), [](auto& d) { std::swap(d.sps, d.pps); }), false},
      {"targetFPS 0", with(h264(), [](auto& d) { d.targetFPS = 0; }), false},
      {"targetFPS 1", with(h264(), [](auto& d) { d.targetFPS = 1; }), true},
      {"targetFPS 120", with(h264(), [](auto& d) { d.targetFPS = 120; }), true},
      {"targetFPS 121", with(h264(), [](auto& d) { d.targetFPS = 121; }), false},
      {"bitrate 999,999", with(h264(), [](auto& d) { d.targetBitrate = 999'999; }), false},
      {"bitrate 1,000,000", with(h264(), [](auto& d) { d.targetBitrate = 1'000'000; }), true},
      {"bitrate 24,000,000", with(h264(), [](auto& d) { d.targetBitrate = 24'000'000; }), true},
      {"bitrate 24,000,001", with(h264(), [](auto& d) { d.targetBitrate = 24'000'001; }), false},
      {"all fifteen reasons once", with(h264(), [&](auto& d) { d.reasons = all; }), true},
      {"no reasons", with(h264(), [](auto& d) { d.reasons.emplace(); }), true},
      {"a repeated reason",
       with(h264(),
            [](auto& d) {
              // The two equal reasons are not neighbours, so comparing each entry only with the
              // one before it would miss the repeat.
              d.reasons = {
                  {VideoLimitReason::thermal, VideoLimitReason::congestion, VideoLimitReason::thermal}};
            }),
       false},
      {"sixteen reasons",
       with(h264(),
            [&](auto& d) {
              // The list already holds every reason, so whatever is added next is also a repeat.
              d.reasons = all;
              d.reasons->push_back(VideoLimitReason::thermal);
            }),
       false},
      {"empty SPS", with(h264(), [](auto& d) { d.sps.clear(); }), false},
      {"empty PPS", with(h264(), [](auto& d) { d.pps.clear(); }), false},
      {"SPS and PPS of 4096 bytes", with(h264(), [](auto& d) { d.sps.resize(4096), d.pps.resize(4096); }),
       true},
      {"SPS of 4097 bytes", with(h264(), [](auto& d) { d.sps.resize(4097); }), false},
  };
  // The case name is printed on failure, as the bool alone would not tell which entry broke.
  for (const auto& c : cases) EXPECT_EQ(c.description.isValid(), c.valid) << c.name;
}

TEST(StreamDescription, JsonForms) {
  // H.264 descriptions travel without codec and VPS keys.
  const json h264Json = h264().toJson();
  // Compares parsed values, so key order and line breaks do not matter, but an extra codec or vps
  // key, even a null one, would fail.
  EXPECT_EQ(h264Json, json::parse(R"({"width":1920,"height":1080,"sourceWidth":3840,"sourceHeight":2160,
      "sps":"Z0LAHg==","pps":"aM48gA==","generation":7})"));

  StreamDescription full = hevc();
  // The reasons must be written in the order given here, as the array comparison below depends on
  // it.
  full.reasons = {{VideoLimitReason::pixelBudget, VideoLimitReason::safetyRecovery}};
  full.targetFPS = 60;
  full.targetBitrate = 12'000'000;
  full.generation = 4'294'967'295u;
  const json fullJson = full.toJson();
  EXPECT_EQ(fullJson["reasons"], json::parse(R"(["pixelBudget","safetyRecovery"])"));
  EXPECT_EQ(fullJson["codec"], "hevc");
  // Three bytes fill one base64 group exactly, so there is no padding, unlike the four-byte H.264
  // sets, which end in "==".
  EXPECT_EQ(fullJson["vps"], "QAEM");
  for (const auto& description : {h264(), full}) {
    // Parsing the written text, not the JSON value in memory, also proves that the largest 32-bit
    // generation and the base64 strings survive as text.
    EXPECT_EQ(StreamDescription::fromJson(json::parse(writeJsonText(description.toJson()))), description);
  }
  // Null optionals read as absent; unknown keys are ignored.
  json nulls = h264Json;
  // Null is harmless only for optional keys; the table below shows a null sps being refused.
  nulls["codec"] = nullptr;
  nulls["reasons"] = nullptr;
  nulls["future"] = 1;
  EXPECT_EQ(StreamDescription::fromJson(nulls), h264());

  struct Bad {
    const char* name;
    const char* key;
    json value;
  };
  // Each entry overwrites one key of the valid H.264 object. 4,294,967,296 is 2^32, one past the
  // largest generation, and must not wrap to 0. The bad sps is the valid text with one of its two
  // '=' removed, so incomplete padding is an error too.
  const Bad bad[] = {
      {"codec not known", "codec", "av1"},
      {"reason not known", "reasons", json::array({"thermal", "hot"})},
      {"generation past 32 bits", "generation", 4'294'967'296},
      {"negative generation", "generation", -1},
      {"width not a number", "width", "1920"},
      {"SPS not base64", "sps", "Z0LAHg="},
      {"SPS missing", "sps", nullptr},
  };
  for (const auto& b : bad) {
    json broken = h264Json;
    broken[b.key] = b.value;
    EXPECT_THROW(StreamDescription::fromJson(broken), JsonError) << b.name;
  }
  json missing = h264Json;
  // Removes the key altogether, where the table could only set it to null.
  missing.erase("sourceHeight");
  EXPECT_THROW(StreamDescription::fromJson(missing), JsonError);
}

TEST(RemoteDisplay, RefreshRateIsOptional) {
  const RemoteDisplay display{69733248, "내장 디스플레이", 3024, 1964, std::nullopt};
  const json written = display.toJson();
  // An unset rate leaves the key out; it is not written as null or 0.
  EXPECT_FALSE(written.contains("refreshRate"));
  EXPECT_EQ(RemoteDisplay::fromJson(written), display);

  RemoteDisplay refreshing = display;
  refreshing.refreshRate = 59.94;
  const auto read = RemoteDisplay::fromJson(json::parse(writeJsonText(refreshing.toJson())));
  EXPECT_EQ(read, refreshing);
  // 59.94 has no exact binary form, so exact equality holds only if the text carries enough digits
  // to give back the same double.
  EXPECT_EQ(read.refreshRate, 59.94);

  json noId = written;
  noId.erase("id");
  EXPECT_THROW(RemoteDisplay::fromJson(noId), JsonError);
  json badId = written;
  // The id is a 32-bit value and 2^32 is the first number past it.
  badId["id"] = 4'294'967'296;
  EXPECT_THROW(RemoteDisplay::fromJson(badId), JsonError);
  // JSON has no infinity, so producing the text must throw and not put null in its place.
  refreshing.refreshRate = std::numeric_limits<double>::infinity();
  EXPECT_THROW(writeJsonText(refreshing.toJson()), JsonError);
}

TEST(RemoteInput, JsonForms) {
  // Kind and generation are the only required keys; the next line drops generation and must throw.
  EXPECT_EQ(RemoteInput::fromJson(json::parse(R"({"kind":"releaseAll","generation":3})")),
            RemoteInput(InputKind::releaseAll, 3));
  EXPECT_THROW(RemoteInput::fromJson(json::parse(R"({"kind":"releaseAll"})")), JsonError);
  EXPECT_THROW(RemoteInput::fromJson(json::parse(R"({"kind":"doubleClick","generation":3})")), JsonError);
  // 65536 is one past the 16-bit range, while the key event below uses 65535 and is accepted.
  EXPECT_THROW(RemoteInput::fromJson(json::parse(R"({"kind":"key","keyCode":65536,"generation":3})")),
               JsonError);

  RemoteInput key(InputKind::key, 9);
  key.inputEpoch = 2;
  key.keyCode = 65535;
  key.isDown = true;
  key.modifiers = std::numeric_limits<std::uint64_t>::max();
  const json keyJson = key.toJson();
  // The full comparison also shows that unset fields such as x and text add no keys. The modifiers
  // value is 2^64 - 1, which must stay an unsigned integer, as a double would round it to 2^64.
  EXPECT_EQ(keyJson, json::parse(R"({"inputEpoch":2,"kind":"key","keyCode":65535,"isDown":true,
      "modifiers":18446744073709551615,"generation":9})"));
  EXPECT_EQ(RemoteInput::fromJson(json::parse(writeJsonText(keyJson))), key);

  // Covers the fields that the key event leaves unset, among them negative numbers, a zero deltaX,
  // a false isHover and non-ASCII text, each of which must read back as it was set.
  RemoteInput stylus(InputKind::move, 1);
  stylus.x = 0.25;
  stylus.y = 1;
  stylus.isStylus = true;
  stylus.pressure = 0.5;
  stylus.altitude = 1.2;
  stylus.azimuth = -0.3;
  stylus.isHover = false;
  stylus.text = "한글";
  stylus.deltaX = 0;
  stylus.deltaY = -12.5;
  EXPECT_EQ(RemoteInput::fromJson(json::parse(writeJsonText(stylus.toJson()))), stylus);
}
