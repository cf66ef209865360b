/*
 * Checks how the input controller turns remote pointer, key, scroll, text and pen inputs into
 * posted events. The fixture wires one controller to a recording poster and a table of display
 * bounds; tests build inputs with small helpers, pass them to the controller and read back the
 * recorded events and its held state. That state (keys, left button, modifiers, last point)
 * carries over between calls within a test, so the order of calls decides the result, and tests
 * clear the recorded events to look at one step alone.
 */
#include "host/input/InputController.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

#include "core/input/KeyboardMapping.hpp"
#include "tests/support/fakes/FakeDisplayBounds.hpp"
#include "tests/support/fakes/FakeInputEventPoster.hpp"

namespace kestrune {
namespace {

using core::InputKind;
using core::RemoteInput;
using test::FakeInputEventPoster;
using Kind = FakeInputEventPoster::Kind;
namespace Flag = core::KeyboardMapping::ModifierFlag;

constexpr std::uint32_t display = 7;
// Helpers stamp this value on their inputs and handle() passes it as the controller's own, so the
// two agree unless a test changes one of them.
constexpr std::uint32_t generation = 3;

// GoogleTest builds a new fixture for each test, so held keys, buttons and recorded events never
// leak from one test into another.
class InputControllerTest : public ::testing::Test {
 protected:
  // The non-zero x origin matters: a mapping that forgot to add the display's origin would pass on
  // a display at 0,0 but fails here.
  InputControllerTest() { displays.displays[display] = DisplayBounds{1440, 0, 1920, 1080}; }

  static RemoteInput pointer(InputKind kind, double x, double y) {
    RemoteInput input(kind, generation);
    input.x = x;
    input.y = y;
    return input;
  }
  // Leaves modifiers unset, which is why events from plain keys are expected to carry zero flags.
  static RemoteInput key(std::uint16_t code, bool down) {
    RemoteInput input(InputKind::key, generation);
    input.keyCode = code;
    input.isDown = down;
    return input;
  }
  static RemoteInput scroll(double dx, double dy) {
    RemoteInput input(InputKind::scroll, generation);
    input.deltaX = dx;
    input.deltaY = dy;
    return input;
  }
  static RemoteInput text(std::string value) {
    RemoteInput input(InputKind::text, generation);
    input.text = std::move(value);
    return input;
  }
  // The point is fixed at the centre because the pen tests look only at state, pressure and tilt.
  // An omitted pressure stays empty rather than becoming zero, and the two give different samples.
  static RemoteInput pen(InputKind kind, bool hover, std::optional<double> pressure = std::nullopt) {
    RemoteInput input = pointer(kind, 0.5, 0.5);
    input.isStylus = true;
    input.isHover = hover;
    input.pressure = pressure;
    return input;
  }
  // gen is the generation the controller is told is current, not the one inside the input, so
  // passing another value makes the input stale.
  void handle(const RemoteInput& input, std::uint32_t gen = generation) {
    controller.handle(input, display, gen);
  }

  FakeInputEventPoster poster;
  test::FakeDisplayBounds displays;
  // Must stay declared after poster and displays: members are initialised in declaration order,
  // and the controller is constructed from both.
  InputController controller{poster, displays};
};

TEST_F(InputControllerTest, MapsUnitPointsOntoTheDisplaysGlobalPixels) {
  struct Case {
    double x, y;
    GlobalPoint expected;
  };
  // With an origin of 1440 and a width of 1920, x = 0.5 lands on 1440 + 960 = 2400. x = 1.0 must
  // give the last pixel, 3359, because 3360 already lies outside the display.
  const Case cases[] = {
      {0.5, 0.25, {2400, 270}},
      {1.0, 1.0, {3359, 1079}},
      {0.0, 0.0, {1440, 0}},
  };
  for (const auto& c : cases) {
    poster.events.clear();
    handle(pointer(InputKind::move, c.x, c.y));
    // ASSERT rather than EXPECT, since the lines below index the first event and must not run on
    // an empty list.
    ASSERT_EQ(poster.events.size(), 1u) << c.x << "," << c.y;
    EXPECT_EQ(poster.events[0].mouseType, MouseEventType::moved);
    EXPECT_EQ(poster.events[0].at, c.expected) << c.x << "," << c.y;
    EXPECT_FALSE(poster.events[0].tablet);
  }
}

TEST_F(InputControllerTest, OutOfRangeOrMissingPointsPostNothingButUpdateModifiers) {
  const double nan = std::nan("");
  // The first entry is barely above 1, so the upper bound has no tolerance. NaN and a missing
  // coordinate on either axis are refused too, not read as zero.
  const std::pair<std::optional<double>, std::optional<double>> points[] = {
      {1.0000001, 0.5}, {-0.01, 0.5}, {0.5, 1.5}, {nan, 0.5}, {std::nullopt, 0.5}, {0.5, std::nullopt}};
  for (const auto& [x, y] : points) {
    RemoteInput input(InputKind::leftDown, generation);
    input.x = x;
    input.y = y;
    input.modifiers = Flag::shift;
    handle(input);
    // The modifiers are taken over even though the press itself was refused.
    EXPECT_EQ(controller.mouseModifiers(), Flag::shift);
    // Resets the modifiers so that the next pass proves its own update. It posts nothing, as no
    // button was held, and the check after the loop relies on that.
    controller.releaseAll();
  }
  EXPECT_TRUE(poster.events.empty());
  EXPECT_FALSE(controller.leftHeld());
}

TEST_F(InputControllerTest, DropsInputsItMayNotApply) {
  // A stale own generation, no permission, an inactive display, unusable bounds.
  handle(pointer(InputKind::move, 0.5, 0.5), generation + 1);
  poster.permitted = false;
  handle(pointer(InputKind::move, 0.5, 0.5));
  // Each obstacle is lifted before the next is set up, so every drop has a single cause.
  poster.permitted = true;
  displays.inactive[display] = true;
  handle(pointer(InputKind::move, 0.5, 0.5));
  displays.inactive[display] = false;
  // Zero width, a NaN origin and a negative height in turn; one bad field is enough to refuse the
  // display.
  for (const DisplayBounds bad : {DisplayBounds{0, 0, 0, 1080}, DisplayBounds{std::nan(""), 0, 100, 100},
                                  DisplayBounds{0, 0, 100, -1}}) {
    displays.displays[display] = bad;
    handle(pointer(InputKind::move, 0.5, 0.5));
  }
  EXPECT_TRUE(poster.events.empty());
}

TEST_F(InputControllerTest, ButtonsFollowTheHeldLeftButton) {
  RemoteInput down = pointer(InputKind::leftDown, 0.5, 0.5);
  down.modifiers = Flag::command | 0x1;          // bits outside the modifier mask never reach an event
  handle(pointer(InputKind::leftUp, 0.5, 0.5));  // up without down: nothing
  handle(down);
  handle(down);  // second down while held: nothing
  handle(pointer(InputKind::move, 0.6, 0.5));
  handle(pointer(InputKind::leftUp, 0.6, 0.5));
  handle(pointer(InputKind::move, 0.7, 0.5));
  handle(pointer(InputKind::rightClick, 0.7, 0.5));

  // Eight inputs give six events: the stray up and the repeated down give none, while the right
  // click gives two.
  ASSERT_EQ(poster.events.size(), 6u);
  const MouseEventType expected[] = {MouseEventType::leftDown,  MouseEventType::leftDragged,
                                     MouseEventType::leftUp,    MouseEventType::moved,
                                     MouseEventType::rightDown, MouseEventType::rightUp};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(poster.events[i].mouseType, expected[i]) << i;
  EXPECT_EQ(poster.events[0].flags, Flag::command);
  // The drag carries no flags although the press had command: flags come from the current input
  // and are not kept from the press.
  EXPECT_EQ(poster.events[1].flags, 0u);
  EXPECT_EQ(poster.events[4].at, poster.events[5].at);
  EXPECT_FALSE(controller.leftHeld());
}

TEST_F(InputControllerTest, ScrollRoundsHalvesAwayFromZeroAndClamps) {
  struct Case {
    double dx, dy;
    std::optional<std::pair<std::int32_t, std::int32_t>> wheels;  // wheel 1 (vertical), wheel 2
  };
  // Signs are kept but the order swaps: dx 0.5, dy -0.5 gives wheel 1 = -1 and wheel 2 = 1. Deltas
  // of 0.4 both round to zero, so nothing is posted, whereas one zero wheel beside a non-zero one
  // is still sent. The 1e300 case needs the clamp to 100 before narrowing, since it does not fit a
  // 32-bit integer.
  const Case cases[] = {
      {0.4, 0.4, std::nullopt}, {0.5, -0.5, {{-1, 1}}},          {250, -250, {{-100, 100}}},
      {-2.5, 2.5, {{3, -3}}},   {std::nan(""), 3, std::nullopt}, {0, 1e300, {{100, 0}}},
  };
  for (const auto& c : cases) {
    poster.events.clear();
    handle(scroll(c.dx, c.dy));
    if (!c.wheels) {
      EXPECT_TRUE(poster.events.empty()) << c.dx << "," << c.dy;
      continue;
    }
    ASSERT_EQ(poster.events.size(), 1u) << c.dx << "," << c.dy;
    EXPECT_EQ(poster.events[0].kind, Kind::scroll);
    EXPECT_EQ(poster.events[0].wheel1, c.wheels->first) << c.dx << "," << c.dy;
    EXPECT_EQ(poster.events[0].wheel2, c.wheels->second) << c.dx << "," << c.dy;
  }
  // Only the vertical delta is set. A missing horizontal one refuses the whole scroll instead of
  // counting as zero.
  RemoteInput missing(InputKind::scroll, generation);
  missing.deltaY = 5;
  poster.events.clear();
  handle(missing);
  EXPECT_TRUE(poster.events.empty());
}

TEST_F(InputControllerTest, KeysAreHeldUntilReleasedAndUnknownReleasesPostNothing) {
  RemoteInput shiftedA = key(0, true);
  shiftedA.modifiers = Flag::shift;
  handle(key(12, false));  // never pressed
  handle(key(128, true));  // outside the key-code range
  // Without isDown the input is neither a press nor a release, so it is ignored.
  RemoteInput noDirection(InputKind::key, generation);
  noDirection.keyCode = 1;
  handle(noDirection);
  handle(shiftedA);
  handle(shiftedA);  // a repeat is posted again
  handle(key(0, false));
  handle(key(0, false));

  // Two presses and one release of key 0 remain. The repeat did not add a second hold, so one
  // release empties the set and the next posts nothing.
  ASSERT_EQ(poster.events.size(), 3u);
  EXPECT_TRUE(poster.events[0].isDown);
  EXPECT_EQ(poster.events[0].flags, Flag::shift);
  EXPECT_TRUE(poster.events[1].isDown);
  EXPECT_FALSE(poster.events[2].isDown);
  EXPECT_EQ(poster.events[2].flags, 0u);
  EXPECT_TRUE(controller.heldKeys().empty());
}

TEST_F(InputControllerTest, ReleaseAllLetsGoOfKeysInOrderAndTheLeftButton) {
  // Pressed as 40 then 3 so that the expected release order, 3 then 40, shows ascending key codes
  // and not the order of pressing.
  handle(key(40, true));
  handle(key(3, true));
  RemoteInput down = pointer(InputKind::leftDown, 0.5, 0.25);
  down.modifiers = Flag::control;
  handle(down);
  poster.events.clear();

  RemoteInput release(InputKind::releaseAll, generation);
  handle(release);
  ASSERT_EQ(poster.events.size(), 3u);
  EXPECT_EQ(poster.events[0].keyCode, 3);
  EXPECT_EQ(poster.events[1].keyCode, 40);
  for (int i : {0, 1}) {
    EXPECT_FALSE(poster.events[i].isDown);
    EXPECT_FALSE(poster.events[i].flags);
  }
  EXPECT_EQ(poster.events[2].mouseType, MouseEventType::leftUp);
  // The release input has no point of its own, so the button goes up where it was last seen, and
  // without the control flag of the press.
  EXPECT_EQ(poster.events[2].at, (GlobalPoint{2400, 270}));
  EXPECT_EQ(poster.events[2].flags, 0u);
  EXPECT_TRUE(controller.heldKeys().empty());
  EXPECT_FALSE(controller.leftHeld());
  EXPECT_FALSE(controller.mouseModifiers());
  EXPECT_FALSE(controller.lastPoint());

  poster.events.clear();
  // A second release finds nothing held and must stay silent.
  controller.releaseAll();
  EXPECT_TRUE(poster.events.empty());
}

TEST_F(InputControllerTest, AChangeOfDisplayOrGenerationReleasesHeldStateFirst) {
  displays.displays[display + 1] = DisplayBounds{0, 0, 800, 600};
  handle(key(9, true));
  handle(key(2, true));
  handle(pointer(InputKind::leftDown, 0.0, 0.0));
  poster.events.clear();

  // Another display: everything held is released before the input itself applies.
  controller.handle(pointer(InputKind::move, 0.5, 0.5), display + 1, generation);
  ASSERT_EQ(poster.events.size(), 4u);
  EXPECT_EQ(poster.events[0].keyCode, 2);
  EXPECT_EQ(poster.events[1].keyCode, 9);
  EXPECT_EQ(poster.events[2].mouseType, MouseEventType::leftUp);
  // The button is let go at its old point on the first display, not at a point on the new one.
  EXPECT_EQ(poster.events[2].at, (GlobalPoint{1440, 0}));
  // A plain move and not a drag, which shows the release took effect before this input was
  // applied.
  EXPECT_EQ(poster.events[3].mouseType, MouseEventType::moved);
  EXPECT_EQ(poster.events[3].at, (GlobalPoint{400, 300}));

  // A new generation: held keys go, and an input still carrying the old one is dropped.
  controller.handle(key(5, true), display + 1, generation);
  poster.events.clear();
  // The input still carries the old generation while the controller is given the next one: key 5
  // is released, then key 6 is dropped and never becomes held.
  controller.handle(key(6, true), display + 1, generation + 1);
  ASSERT_EQ(poster.events.size(), 1u);
  EXPECT_EQ(poster.events[0].keyCode, 5);
  EXPECT_FALSE(poster.events[0].isDown);
  EXPECT_TRUE(controller.heldKeys().empty());
}

TEST_F(InputControllerTest, TextIsChunkedBetweenCharactersWithinItsBounds) {
  const std::string flag = "\xF0\x9F\x87\xB0\xF0\x9F\x87\xB7";  // 🇰🇷: two regional indicators, 4 units
  struct Case {
    std::string text;
    std::vector<std::size_t> chunkSizes;  // empty: nothing posted
  };
  // A chunk holds at most 20 UTF-16 units and never splits a character. 18 letters plus a 4-unit
  // flag would make 22, so the flag moves to a second chunk; 16 letters plus a flag fill exactly
  // 20. 1024 units make 51 full chunks and one of 4, and 1025 are refused outright, not cut short.
  const std::vector<Case> cases = {
      {std::string(21, 'a'), {20, 1}},
      {std::string(1024, 'a'),
       [] {
         std::vector<std::size_t> sizes(51, 20);
         sizes.push_back(4);
         return sizes;
       }()},
      {std::string(1025, 'a'), {}},
      {std::string(18, 'a') + flag, {18, 4}},
      {std::string(16, 'a') + flag + flag, {20, 4}},
      // e + 20 combining acute accents: one character of 21 units refuses the whole text.
      {"ok e" +
           [] {
             std::string marks;
             for (int i = 0; i < 20; ++i) marks += "\xCC\x81";
             return marks;
           }(),
       {}},
      {"\xC3\x28", {}},  // invalid UTF-8
      {"", {}},
      {"\xEC\x95\x88\xEB\x85\x95 abc", {6}},  // 안녕 abc
  };
  for (const auto& c : cases) {
    poster.events.clear();
    handle(text(c.text));
    ASSERT_EQ(poster.events.size(), c.chunkSizes.size()) << c.text.size();
    for (std::size_t i = 0; i < c.chunkSizes.size(); ++i) {
      EXPECT_EQ(poster.events[i].kind, Kind::text);
      EXPECT_EQ(poster.events[i].text.size(), c.chunkSizes[i]) << c.text.size() << " chunk " << i;
    }
  }
  // The 1024-unit limit counts UTF-16 units: 512 astral characters fit exactly.
  std::string astral;
  // Each character takes 2 units but 4 UTF-8 bytes, so a limit counted in bytes would refuse these
  // 2048 bytes. Ten characters fill a chunk, giving 51 full ones and a last one of 4 units.
  for (int i = 0; i < 512; ++i) astral += "\xF0\x9F\x98\x80";
  poster.events.clear();
  handle(text(astral));
  EXPECT_EQ(poster.events.size(), 52u);
  EXPECT_TRUE(controller.heldKeys().empty());
}

TEST_F(InputControllerTest, StylusSamplesDeriveTiltFromAltitudeAndAzimuth) {
  const double pi = std::numbers::pi;
  struct Case {
    std::optional<double> pressure, altitude, azimuth;
    bool hover;
    InputController::StylusSample expected;
  };
  using State = InputController::StylusSample::State;
  // Expected tilts fit x = cos(altitude) * cos(azimuth) and y = cos(altitude) * sin(azimuth), with
  // altitude clamped to 0..pi/2. Altitude -1 thus counts as 0 and gives a full tilt of 1 along y,
  // while pi counts as pi/2 and gives none. Pressure is clamped to 0..1, a missing or NaN value
  // becomes 0.5, and hover forces 0 even when 0.9 is sent.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, false, {State::contact, 0.5, 0, 0}},
      {0.8, 0.0, 0.0, false, {State::contact, 0.8, 1, 0}},
      {3.0, -1.0, pi / 2, false, {State::contact, 1.0, 0, 1}},
      {-1.0, pi, pi, false, {State::contact, 0.0, 0, 0}},
      {0.9, 0.0, pi, true, {State::hover, 0.0, -1, 0}},
      {std::nan(""), std::nan(""), std::nan(""), false, {State::contact, 0.5, 0, 0}},
  };
  for (const auto& c : cases) {
    RemoteInput input = pen(InputKind::move, c.hover, c.pressure);
    input.altitude = c.altitude;
    input.azimuth = c.azimuth;
    const auto sample = InputController::stylusSample(input);
    EXPECT_EQ(sample.state, c.expected.state);
    EXPECT_DOUBLE_EQ(sample.pressure, c.expected.pressure);
    // A tolerance is needed because the cosine of a floating-point pi/2 is tiny but not exactly
    // zero.
    EXPECT_NEAR(sample.tiltX, c.expected.tiltX, 1e-12);
    EXPECT_NEAR(sample.tiltY, c.expected.tiltY, 1e-12);
  }
  RemoteInput notPen = pointer(InputKind::move, 0, 0);
  notPen.isStylus = false;
  // Pressure alone does not make a pen; without isStylus the state stays none.
  notPen.pressure = 1;
  EXPECT_EQ(InputController::stylusSample(notPen).state, State::none);
}

TEST_F(InputControllerTest, PenHoverAndContactCarryTabletFields) {
  handle(pen(InputKind::leftDown, true));  // hover down: nothing
  EXPECT_TRUE(poster.events.empty());
  handle(pen(InputKind::leftDown, false, 0.7));
  // The hover does not end the press: the contact move after it is still expected as a drag.
  handle(pen(InputKind::move, true));  // hover move while held: a plain move, pressure 0
  handle(pen(InputKind::move, false, 0.6));
  // Unlike a hover down, a hover up is honoured, otherwise lifting the pen would leave the button
  // held.
  handle(pen(InputKind::leftUp, true));

  ASSERT_EQ(poster.events.size(), 4u);
  EXPECT_EQ(poster.events[0].mouseType, MouseEventType::leftDown);
  EXPECT_EQ(poster.events[0].tablet->pressure, 0.7);
  EXPECT_EQ(poster.events[1].mouseType, MouseEventType::moved);
  EXPECT_EQ(poster.events[1].tablet->pressure, 0.0);
  EXPECT_EQ(poster.events[2].mouseType, MouseEventType::leftDragged);
  EXPECT_EQ(poster.events[2].tablet->pressure, 0.6);
  EXPECT_EQ(poster.events[3].mouseType, MouseEventType::leftUp);
  EXPECT_EQ(poster.events[3].tablet->pressure, 0.0);
  // After the up, the remembered tablet values are back to zero, so the 0.6 of the last drag does
  // not linger.
  EXPECT_EQ(controller.lastTabletFields(), (TabletFields{0, 0, 0}));
}

}  // namespace
}  // namespace kestrune
