// The display-and-audio switches' states and the security page's permission
// table, with this desktop's stand-ins.
#include <gtest/gtest.h>

#include "host/model/SettingsPanelState.hpp"

namespace kestrune {
namespace {

using State = SettingsPanelState;
using RowEnd = SettingsPanelState::RowEnd;
using Tone = HostPathStatus::Tone;
using Probe = ScreenCaptureProbeState;

// The mute switch and the curtain follow their single input directly. The control warning needs
// both halves, so all four combinations are tried.
TEST(SettingsPanelState, DisplayAndAudioSwitchesFollowTheirModelValues) {
  // The control warning only for control allowed by the owner but not possible.
  EXPECT_TRUE(State::showsControlWarning(true, false));
  EXPECT_FALSE(State::showsControlWarning(true, true));
  EXPECT_FALSE(State::showsControlWarning(false, false));
  EXPECT_FALSE(State::showsControlWarning(false, true));
  EXPECT_TRUE(State::muteSwitchEnabled(true));
  EXPECT_FALSE(State::muteSwitchEnabled(false));
  EXPECT_TRUE(State::curtainShown(true));
  EXPECT_FALSE(State::curtainShown(false));
}

// Pill and rows are checked from the same facts because they can differ: with control at action
// the pill still reads as granted, so control does not count towards it.
TEST(SettingsPanelState, PermissionPillAndRowsByState) {
  struct Case {
    const char* what;
    State::Facts facts;
    std::string_view pill;
    Tone tone;
    RowEnd screen;
    RowEnd control;
  };
  // Shared by a table row and the checks after the loop, so the message read back can be compared
  // with the one put in.
  const auto relaunch = Probe::relaunchRequired("다시 열어 주세요.");
  const Case cases[] = {
      {"everything granted",
       {true, true, true, Probe::ready(), true},
       "필수 권한 허용",
       Tone::active,
       RowEnd::granted,
       RowEnd::granted},
      {"control switched off, XTEST missing",
       {true, true, false, Probe::ready(), true},
       "필수 권한 허용",
       Tone::active,
       RowEnd::granted,
       RowEnd::action},
      {"the check running",
       {false, true, true, Probe::checking(), true},
       "권한 확인",
       Tone::attention,
       RowEnd::checking,
       RowEnd::granted},
      {"allowed but a relaunch asked",
       {false, true, true, relaunch, true},
       "재시작 필요",
       Tone::attention,
       RowEnd::action,
       RowEnd::granted},
      {"no display",
       {false, false, false, Probe::notGranted(), true},
       "권한 확인",
       Tone::attention,
       RowEnd::action,
       RowEnd::action},
  };
  for (const auto& c : cases) {
    // Names the table row in a failure of any of the three checks below.
    SCOPED_TRACE(c.what);
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // comma inside Pill{...} would otherwise split the macro's arguments.
    EXPECT_EQ(State::pill(c.facts), (State::Pill{c.pill, c.tone}));
    EXPECT_EQ(State::screenRow(c.facts), c.screen);
    EXPECT_EQ(State::controlRow(c.facts), c.control);
  }
  // A relaunch request counts as not granted even though the screen is allowed.
  EXPECT_FALSE(State::screenGranted({false, true, true, relaunch, true}));
  EXPECT_EQ(State::relaunchMessage(relaunch), std::optional<std::string>("다시 열어 주세요."));
  // A state other than a relaunch request, here ready, carries no message, so the result is empty
  // and not an empty text.
  EXPECT_FALSE(State::relaunchMessage(Probe::ready()));
}

// The row has two outcomes here, granted or action, and follows keyringReady while the other facts
// keep their defaults.
TEST(SettingsPanelState, TheKeyringRowFollowsTheStoredStateBeingRead) {
  State::Facts facts;
  facts.keyringReady = true;
  EXPECT_EQ(State::keyringRow(facts), RowEnd::granted);
  facts.keyringReady = false;
  EXPECT_EQ(State::keyringRow(facts), RowEnd::action);
}

}  // namespace
}  // namespace kestrune
