/*
 * Checks how a stream's size, frame rate and bitrate are chosen. The first tests cover the inputs,
 * the viewer's preferences and the limits a device reports, and the formula for the bitrate. The
 * fixed planner then fits the source into the viewport and the requested size. The adaptive
 * planner adds display rates, heat, network, safety and encoder limits, and lists the reasons that
 * shaped the result. Input outside the accepted ranges gives no plan instead of being corrected.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/video/AdaptiveVideoPlan.hpp"
#include "core/video/VideoEncodingPlan.hpp"

using namespace kestrune::core;
using Profile = VideoQualityProfile;
using Reason = VideoLimitReason;

namespace {
VideoPreferences preferences(Profile profile, std::int64_t dimension, std::int64_t fps) {
  return {profile, true, dimension, fps};
}
}  // namespace

TEST(VideoPreferences, ValidityLegacyAndNormalizing) {
  struct Case {
    std::int64_t dimension, fps;
    bool valid, legacy;
  };
  // Accepted sizes are 1920, 2560, 3840, 4096 and 0 for unspecified; accepted rates are 30, 60,
  // 120 and 0. A legacy-compatible choice must also name both values and stay at 30 or 60 fps, so
  // 2560/120 is valid but not legacy.
  const Case cases[] = {
      {0, 0, true, false},      {1920, 30, true, true},    {4096, 60, true, true},   {2560, 120, true, false},
      {0, 60, true, false},     {3840, 0, true, false},    {1280, 30, false, false}, {2560, 45, false, false},
      {5120, 60, false, false}, {-1920, 30, false, false},
  };
  for (const auto& c : cases) {
    const auto prefs = preferences(Profile::automatic, c.dimension, c.fps);
    EXPECT_EQ(prefs.isValid(), c.valid) << c.dimension << "/" << c.fps;
    EXPECT_EQ(prefs.isLegacyCompatible(), c.legacy) << c.dimension << "/" << c.fps;
  }
  // Normalizing fills unspecified values with 2560 and 60 and brings 120 fps down to 60; the
  // profile, the flag and a size already given stay as they are.
  EXPECT_EQ((VideoPreferences{Profile::sharp, false, 0, 0}.normalized()),
            (VideoPreferences{Profile::sharp, false, 2560, 60}));
  EXPECT_EQ((VideoPreferences{Profile::responsive, true, 3840, 120}.normalized()),
            (VideoPreferences{Profile::responsive, true, 3840, 60}));
  // The defaults must already be in normalized form, so a second pass changes nothing.
  EXPECT_EQ(VideoPreferences::defaultPreferences().normalized(), VideoPreferences::defaultPreferences());
}

TEST(ClientVideoLimits, ValidityAndConditionLevel) {
  struct Case {
    ClientVideoLimits limits;
    bool valid;
    std::int64_t level;
  };
  // The fields are the frame-rate ceiling, the thermal state and low-power mode. Thermal 0 and 1
  // give level 0, 2 gives 1 and 3 gives 2. Low power gives at least 1 without adding to a higher
  // level, so thermal 3 with low power stays at 2. Out-of-range limits read as level 0, so isValid
  // is what tells them apart from a cool device.
  const Case cases[] = {
      {{std::nullopt, std::nullopt, false}, true, 0},
      {{std::nullopt, std::nullopt, true}, true, 1},
      {{120, 0, false}, true, 0},
      {{1, 1, true}, true, 1},
      {{60, 2, false}, true, 1},
      {{60, 3, false}, true, 2},
      {{60, 3, true}, true, 2},
      {{0, 0, false}, false, 0},
      {{121, 0, false}, false, 0},
      {{60, -1, false}, false, 0},
      {{60, 4, false}, false, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.limits.isValid(), c.valid) << c.limits.toJson().dump();
    EXPECT_EQ(c.limits.conditionLevel(), c.level) << c.limits.toJson().dump();
  }
}

TEST(VideoEncodingPlan, BitrateByProfile) {
  struct Case {
    std::int64_t width, height, fps;
    std::int64_t automatic, responsive, sharp;
  };
  // The rate is width × height × fps × 0.1 bit for automatic, half of that for responsive and
  // double for sharp, then held to a range. 1920 × 1080 × 60 is 124,416,000 pixels a second, so
  // automatic gets 12,441,600 and is cut to 12,000,000. At 640 × 360 × 30 automatic would get
  // 691,200 and is raised to 1,000,000.
  const Case cases[] = {
      {1920, 1080, 60, 12'000'000, 6'000'000, 24'000'000},  // from 12,441,600 / 6,220,800 / 24,883,200
      {640, 360, 30, 1'000'000, 1'000'000, 1'382'400},      // from 691,200 / 345,600
      {1280, 720, 30, 2'764'800, 1'382'400, 5'529'600},
      {1000, 1000, 10, 1'000'000, 1'000'000, 2'000'000},    // automatic meets its lower end exactly
      {2000, 1000, 60, 12'000'000, 6'000'000, 24'000'000},  // upper ends met exactly
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VideoEncodingPlan::bitrateFor(Profile::automatic, c.width, c.height, c.fps), c.automatic);
    EXPECT_EQ(VideoEncodingPlan::bitrateFor(Profile::responsive, c.width, c.height, c.fps), c.responsive);
    EXPECT_EQ(VideoEncodingPlan::bitrateFor(Profile::sharp, c.width, c.height, c.fps), c.sharp);
  }
}

TEST(VideoEncodingPlan, FixedPlanner) {
  struct Case {
    const char* name;
    std::int64_t sourceWidth, sourceHeight;
    PixelSize viewport;
    VideoPreferences prefs;
    std::optional<VideoEncodingPlan> expected;
  };
  // The source keeps its shape, and sides are rounded down to even numbers. For 3024 × 1964 capped
  // at 2560 the scale is 0.8466, so the height is 1662.6 and becomes 1662. At 1920 the height is
  // 1246.98 and still becomes 1246, not 1247 or 1248. In the pixel budget row the square is cut to
  // 2974, 8,844,676 pixels per frame. Unlike normalized(), the planner does not fill in an
  // unspecified size or rate; it gives no plan.
  const Case cases[] = {
      {"automatic",
       3024,
       1964,
       {2732, 2048},
       preferences(Profile::automatic, 2560, 60),
       VideoEncodingPlan{2560, 1662, 60, 12'000'000}},
      {"responsive caps the long side at 1920",
       3024,
       1964,
       {2732, 2048},
       preferences(Profile::responsive, 2560, 60),
       VideoEncodingPlan{1920, 1246, 60, 6'000'000}},
      {"sharp at 30",
       1920,
       1080,
       {1280, 720},
       preferences(Profile::sharp, 1920, 30),
       VideoEncodingPlan{1280, 720, 30, 5'529'600}},
      {"per-frame pixel budget",
       4096,
       4096,
       {8192, 8192},
       preferences(Profile::automatic, 4096, 30),
       VideoEncodingPlan{2974, 2974, 30, 12'000'000}},
      {"2x2 viewport",
       100,
       100,
       {2, 2},
       preferences(Profile::automatic, 1920, 30),
       VideoEncodingPlan{2, 2, 30, 1'000'000}},
      {"largest source",
       32768,
       32768,
       {1000, 1000},
       preferences(Profile::automatic, 1920, 30),
       VideoEncodingPlan{1000, 1000, 30, 3'000'000}},
      {"unspecified dimension",
       3024,
       1964,
       {2732, 2048},
       preferences(Profile::automatic, 0, 60),
       std::nullopt},
      {"unspecified frame rate",
       3024,
       1964,
       {2732, 2048},
       preferences(Profile::automatic, 2560, 0),
       std::nullopt},
      {"dimension 1280", 3024, 1964, {2732, 2048}, preferences(Profile::automatic, 1280, 60), std::nullopt},
      {"45 fps", 3024, 1964, {2732, 2048}, preferences(Profile::automatic, 2560, 45), std::nullopt},
      {"viewport side 1", 3024, 1964, {1, 2048}, preferences(Profile::automatic, 2560, 60), std::nullopt},
      {"viewport side 8193",
       3024,
       1964,
       {8193, 2048},
       preferences(Profile::automatic, 2560, 60),
       std::nullopt},
      {"source side 32769",
       32769,
       1964,
       {2732, 2048},
       preferences(Profile::automatic, 2560, 60),
       std::nullopt},
      {"source side 0", 3024, 0, {2732, 2048}, preferences(Profile::automatic, 2560, 60), std::nullopt},
      // A 1-pixel source side fits to the 2×2 floor, which is wider than the source.
      {"source side 1", 1, 1964, {2732, 2048}, preferences(Profile::automatic, 2560, 60), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(VideoEncodingPlan::plan(c.sourceWidth, c.sourceHeight, c.viewport, c.prefs), c.expected)
        << c.name;
}

namespace {
// One planner call with its expected result. The defaults form the worked example, and a row
// overrides only what it tests, in the order of the fields, as designated initializers require.
// Leaving expected unset means that no plan should come back.
struct AdaptiveCase {
  const char* name;
  std::int64_t sourceWidth = 3024;
  std::int64_t sourceHeight = 1964;
  PixelSize viewport{2732, 2048};
  std::optional<ClientVideoLimits> client = ClientVideoLimits{120, 0, false};
  std::optional<double> refresh = 120;
  ClientVideoLimits host{std::nullopt, 0, false};
  std::int64_t network = 0;
  std::int64_t safety = 0;
  std::int64_t encoderLimit = 120;
  VideoPreferences prefs = preferences(Profile::automatic, 2560, 120);
  std::optional<AdaptiveVideoPlan> expected = std::nullopt;
};

std::optional<AdaptiveVideoPlan> run(const AdaptiveCase& c) {
  return AdaptiveVideoPlan::plan(c.sourceWidth, c.sourceHeight, c.viewport, c.client, c.refresh, c.host,
                                 c.network, c.safety, c.encoderLimit, c.prefs);
}

// Reasons are compared as a list, so their order counts as well as their presence.
AdaptiveVideoPlan planned(std::int64_t width, std::int64_t height, std::int64_t fps, std::int64_t bitrate,
                          std::vector<Reason> reasons) {
  return {{width, height, fps, bitrate}, std::move(reasons)};
}
}  // namespace

TEST(AdaptiveVideoPlan, PlansAndReasons) {
  std::vector<AdaptiveCase> cases;
  auto add = [&](AdaptiveCase c) { cases.push_back(std::move(c)); };
  // 2560 is tighter than the 2732 viewport, so the request is the reason. 2560 × 1662 × 120 is
  // about 511 million pixels a second, just inside the pixel budget.
  add({.name = "worked example",
       .expected = planned(2560, 1662, 120, 12'000'000, {Reason::requestedDimension})});
  // Level 1 caps the long side at 1920 and the rate at 60. The requested 2560 no longer decides
  // the size, so requestedDimension drops out of the reasons.
  add({.name = "worked example under congestion",
       .network = 1,
       .expected = planned(1920, 1246, 60, 12'000'000, {Reason::congestion})});
  // A display slightly under 60 Hz still counts as 60, and no refresh reason is listed.
  add({.name = "59.94 Hz feeds 60 fps",
       .refresh = 59.94,
       .prefs = preferences(Profile::automatic, 2560, 60),
       .expected = planned(2560, 1662, 60, 12'000'000, {Reason::requestedDimension})});
  // 50 is too far below 60, so the rate falls to the next rung, 30, and not to 50.
  add({.name = "50 Hz display",
       .refresh = 50,
       .prefs = preferences(Profile::automatic, 2560, 60),
       .expected = planned(2560, 1662, 30, 12'000'000, {Reason::sourceRefresh, Reason::requestedDimension})});
  // Below 30 the device's own rate is used: 2560 × 1662 × 24 × 0.1 = 10,211,328, which needs no
  // clamping.
  add({.name = "24 fps device",
       .client = ClientVideoLimits{24, 0, false},
       .prefs = preferences(Profile::automatic, 2560, 60),
       .expected = planned(2560, 1662, 24, 10'211'328, {Reason::deviceRefresh, Reason::requestedDimension})});
  add({.name = "encoder limited to 60",
       .encoderLimit = 60,
       .expected =
           planned(2560, 1662, 60, 12'000'000, {Reason::encoderFallback, Reason::requestedDimension})});
  // Thermal state 2 is condition level 1, so the size and rate match those under congestion, with
  // another reason.
  add({.name = "host serious",
       .host = {std::nullopt, 2, false},
       .expected = planned(1920, 1246, 60, 12'000'000, {Reason::thermal})});
  // Thermal state 3 is level 2, which caps the long side at 1280 and the rate at 30: 1280 × 830 ×
  // 30 × 0.1 = 3,187,200.
  add({.name = "device critical",
       .client = ClientVideoLimits{120, 3, false},
       .expected = planned(1280, 830, 30, 3'187'200, {Reason::thermal})});
  add({.name = "safety level while cool",
       .safety = 1,
       .expected = planned(1920, 1246, 60, 12'000'000, {Reason::safetyRecovery})});
  // Low power already explains level 1, so safetyRecovery is not listed; it appears in the row
  // above, where the device and host are cool.
  add({.name = "safety level while in low-power mode",
       .host = {std::nullopt, 0, true},
       .safety = 1,
       .expected = planned(1920, 1246, 60, 12'000'000, {Reason::lowPower})});
  // Even network level 2 leaves the sharp profile at full size and 120 fps, though device, host
  // and safety limits still hold for it.
  add({.name = "sharp ignores the network",
       .network = 2,
       .prefs = preferences(Profile::sharp, 2560, 120),
       .expected = planned(2560, 1662, 120, 24'000'000, {Reason::requestedDimension})});
  add({.name = "safety counts for sharp too",
       .safety = 2,
       .prefs = preferences(Profile::sharp, 2560, 120),
       .expected = planned(1280, 830, 30, 6'374'400, {Reason::safetyRecovery})});
  add({.name = "responsive",
       .prefs = preferences(Profile::responsive, 2560, 60),
       .expected = planned(1920, 1246, 60, 6'000'000, {Reason::responsiveProfile})});
  // The budget is counted per second, so a higher rate leaves fewer pixels per frame. At 120 fps a
  // frame gets 4,423,680, whose square root is 2103.2, rounded down to 2102.
  add({.name = "pixel budget at 120 fps",
       .sourceWidth = 4096,
       .sourceHeight = 4096,
       .viewport = {8192, 8192},
       .prefs = preferences(Profile::automatic, 4096, 120),
       .expected = planned(2102, 2102, 120, 12'000'000, {Reason::pixelBudget})});
  // 4096 × 2160 × 60 is 530,841,600 pixels a second. Meeting the limit exactly cuts nothing, so
  // pixelBudget is absent. Source, viewport and request all set the same size, and ties list every
  // one of them.
  add({.name = "pixel budget met exactly",
       .sourceWidth = 4096,
       .sourceHeight = 2160,
       .viewport = {4096, 2160},
       .prefs = preferences(Profile::automatic, 4096, 60),
       .expected = planned(4096, 2160, 60, 12'000'000,
                           {Reason::sourceSize, Reason::viewportSize, Reason::requestedDimension})});
  // Missing device and display rates are listed as reasons although the encoder's 30 is what sets
  // the rate. The network, heat and low-power limits are listed too, as their 1920 cap equals the
  // final width.
  add({.name = "unknown ends and every automatic reason in order",
       .sourceWidth = 1920,
       .sourceHeight = 1080,
       .viewport = {1920, 1080},
       .client = std::nullopt,
       .refresh = std::nullopt,
       .host = {std::nullopt, 2, true},
       .network = 1,
       .encoderLimit = 30,
       .prefs = preferences(Profile::automatic, 1920, 60),
       .expected = planned(1920, 1080, 30, 6'220'800,
                           {Reason::unknownDevice, Reason::unknownSource, Reason::congestion, Reason::thermal,
                            Reason::lowPower, Reason::encoderFallback, Reason::sourceSize,
                            Reason::viewportSize, Reason::requestedDimension})});
  // An unspecified size puts no cap of its own on the picture, so the viewport decides: 2732 /
  // 3024 × 1964 is 1774.4, cut to 1774. The unknown device ceiling holds the rate at 60. Thermal
  // state 1 limits nothing.
  add({.name = "device without a frame-rate ceiling, unspecified preferences",
       .client = ClientVideoLimits{std::nullopt, 1, false},
       .prefs = VideoPreferences::unspecified(),
       .expected = planned(2732, 1774, 60, 12'000'000, {Reason::unknownDevice, Reason::viewportSize})});
  // Shrinking the 8192 × 4 viewport to a long side of 1280 leaves a height of 0.625, which must
  // not become 0. It is raised to 2, the smallest side a plan may have.
  add({.name = "scaled box side raised to 2",
       .sourceWidth = 5000,
       .sourceHeight = 2,
       .viewport = {8192, 4},
       .client = ClientVideoLimits{60, 3, false},
       .refresh = 60,
       .prefs = preferences(Profile::automatic, 2560, 30),
       .expected = planned(1280, 2, 30, 1'000'000, {Reason::thermal, Reason::sourceSize})});
  add({.name = "2x2 viewport",
       .sourceWidth = 100,
       .sourceHeight = 100,
       .viewport = {2, 2},
       .client = ClientVideoLimits{60, 0, false},
       .refresh = 60,
       .prefs = preferences(Profile::automatic, 1920, 30),
       .expected = planned(2, 2, 30, 1'000'000, {Reason::viewportSize})});
  // 1000 Hz is the highest refresh accepted and must plan just like 120 Hz. The expected value
  // comes from the first row, so the worked example has to stay at the front.
  add({.name = "display at 1000 Hz", .refresh = 1000, .expected = run(cases.front())});

  for (const auto& c : cases) EXPECT_EQ(run(c), c.expected) << c.name;
}

// Each row puts one input just outside its range and leaves the rest of the worked example valid,
// so that input alone must stop the plan. A missing frame-rate ceiling is allowed but 0 is not,
// and an encoder limit has to be a rung of the ladder, which 45 is not.
TEST(AdaptiveVideoPlan, OutOfRangeInputsGiveNoPlan) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<AdaptiveCase> cases;
  auto add = [&](AdaptiveCase c) { cases.push_back(std::move(c)); };
  add({.name = "dimension 1280", .prefs = preferences(Profile::automatic, 1280, 60)});
  add({.name = "45 fps", .prefs = preferences(Profile::automatic, 2560, 45)});
  add({.name = "device ceiling 0", .client = ClientVideoLimits{0, 0, false}});
  add({.name = "device ceiling 121", .client = ClientVideoLimits{121, 0, false}});
  add({.name = "device thermal 4", .client = ClientVideoLimits{60, 4, false}});
  add({.name = "host ceiling 121", .host = {121, 0, false}});
  add({.name = "host thermal -1", .host = {std::nullopt, -1, false}});
  add({.name = "network level 3", .network = 3});
  add({.name = "safety level -1", .safety = -1});
  add({.name = "encoder limit 45", .encoderLimit = 45});
  add({.name = "encoder limit 0", .encoderLimit = 0});
  add({.name = "viewport side 1", .viewport = {1, 2048}});
  add({.name = "viewport side 8193", .viewport = {2732, 8193}});
  add({.name = "source side 0", .sourceWidth = 0});
  add({.name = "source side 32769", .sourceHeight = 32769});
  add({.name = "refresh 0", .refresh = 0});
  add({.name = "refresh 1001", .refresh = 1001});
  // NaN makes every ordered comparison false, so a range check has to be written to reject it.
  add({.name = "refresh NaN", .refresh = nan});
  add({.name = "refresh infinite", .refresh = std::numeric_limits<double>::infinity()});
  for (const auto& c : cases) EXPECT_EQ(run(c), std::nullopt) << c.name;
}

// The device rate is taken as it is, so 119 falls to 60 and 59 to 30. The display's refresh has a
// small allowance: 119.75 still counts as 120 and 119.74 does not. A refresh of 0.5 is raised to
// 1, so a plan never has a rate of 0.
TEST(AdaptiveVideoPlan, FrameRateLadder) {
  struct Case {
    std::int64_t deviceRate;
    double refresh;
    std::int64_t fps;
  };
  // The smallest bound picks the rung; below 30 the bound itself is used.
  const Case cases[] = {
      {120, 120, 120}, {119, 120, 60}, {120, 119.74, 60}, {120, 119.75, 120}, {60, 120, 60}, {59, 120, 30},
      {30, 120, 30},   {29, 120, 29},  {1, 120, 1},       {120, 0.5, 1},      {120, 24, 24},
  };
  for (const auto& c : cases) {
    // The other defaults allow 120 fps, which leaves only the device and the display to set the
    // rate.
    AdaptiveCase input{.name = "", .client = ClientVideoLimits{c.deviceRate, 0, false}, .refresh = c.refresh};
    const auto plan = run(input);
    ASSERT_TRUE(plan) << c.deviceRate << " " << c.refresh;
    EXPECT_EQ(plan->encoding.framesPerSecond, c.fps) << c.deviceRate << " " << c.refresh;
  }
}

TEST(VideoLimitReason, LabelsAndWireNames) {
  struct Case {
    Reason reason;
    std::string_view wire;
    std::string_view label;
  };
  const Case cases[] = {
      {Reason::legacyPeer, "legacyPeer", "구형 호스트 호환"},
      {Reason::deviceRefresh, "deviceRefresh", "기기 화면 주사율"},
      {Reason::sourceRefresh, "sourceRefresh", "컴퓨터 화면 주사율"},
      {Reason::unknownDevice, "unknownDevice", "기기 성능 정보 미확인 · 최대 60fps"},
      {Reason::unknownSource, "unknownSource", "컴퓨터 주사율 미확인 · 최대 60fps"},
      {Reason::pixelBudget, "pixelBudget", "초당 픽셀 처리 상한"},
      {Reason::congestion, "congestion", "전송 지연"},
      {Reason::thermal, "thermal", "열 상태 제한"},
      {Reason::lowPower, "lowPower", "저전력 모드"},
      {Reason::encoderFallback, "encoderFallback", "하드웨어 인코더 제한"},
      {Reason::sourceSize, "sourceSize", "컴퓨터 원본 크기"},
      {Reason::viewportSize, "viewportSize", "기기 화면 크기"},
      {Reason::requestedDimension, "requestedDimension", "요청 해상도 상한"},
      {Reason::responsiveProfile, "responsiveProfile", "반응 속도 프로필"},
      {Reason::safetyRecovery, "safetyRecovery", "기기 제한 회복 대기"},
  };
  // The sizes must match first, because the loop indexes both lists; a reason added to the
  // enumeration without a row here fails at this point.
  ASSERT_EQ(std::size(cases), allCases<Reason>().size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Position matters too: the table follows the order of the enumeration, which is also the
    // order the planner's expected lists above use.
    EXPECT_EQ(allCases<Reason>()[i], cases[i].reason);
    EXPECT_EQ(wireName(cases[i].reason), cases[i].wire);
    EXPECT_EQ(fromWireName<Reason>(cases[i].wire), cases[i].reason);
    EXPECT_EQ(videoLimitReasonLabel(cases[i].reason), cases[i].label);
  }
  // Wire names are matched with their case, and an unknown name gives an empty result rather than
  // a default.
  EXPECT_EQ(fromWireName<Reason>("Thermal"), std::nullopt);
  EXPECT_EQ(fromWireName<Profile>("automatic"), Profile::automatic);
  EXPECT_EQ(fromWireName<Profile>("fast"), std::nullopt);
}
