// Which panel the pairing sheet shows, when it may be dismissed, and how its
// countdown reads.
#include <gtest/gtest.h>

#include "host/model/PairingSheetState.hpp"

namespace kestrune {
namespace {

using Panel = PairingSheetState::Panel;
using Facts = PairingSheetState::Facts;

// The facts can hold at once, so the order of the checks decides. An added device comes first,
// then a waiting one, then an approval without an error; an approval with an error falls through
// to the later rules.
TEST(PairingSheetState, TheFirstPanelWhoseConditionHoldsIsShown) {
  struct Case {
    const char* what;
    Facts facts;
    Panel panel;
  };
  // The flags are positional. As the rows use them they run: added device, waiting device,
  // approval under way, error, invitation, its link, invitation seen. Reordering the fields of
  // Facts would silently change what these rows test, since bools still fit.
  const Case cases[] = {
      {"nothing yet", {}, Panel::preparing},
      {"an added device wins over a waiting one", {true, true, true, true, true, true, true}, Panel::added},
      {"a waiting device", {false, true, false, false, true, false, true}, Panel::approval},
      {"approving without an error", {false, false, true, false, true, true, true}, Panel::registering},
      {"approving with an error and the invitation complete",
       {false, false, true, true, true, true, false},
       Panel::invitation},
      {"approving with an error and no invitation",
       {false, false, true, true, false, false, true},
       Panel::failed},
      {"an invitation with its link", {false, false, false, false, true, true, false}, Panel::invitation},
      {"an invitation without its link, seen before",
       {false, false, false, false, true, false, true},
       Panel::expired},
      {"an invitation without its link, not seen",
       {false, false, false, false, true, false, false},
       Panel::preparing},
      {"an error", {false, false, false, true, false, false, true}, Panel::failed},
      {"seen and withdrawn", {false, false, false, false, false, false, true}, Panel::expired},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PairingSheetState::panel(c.facts), c.panel) << c.what;
  }
}

// Either reason alone is enough to refuse: a waiting device or a registering one.
TEST(PairingSheetState, DismissalIsRefusedOnlyWhileADeviceWaitsOrRegisters) {
  EXPECT_FALSE(PairingSheetState::refusesDismissal(false, false));
  EXPECT_TRUE(PairingSheetState::refusesDismissal(true, false));
  EXPECT_TRUE(PairingSheetState::refusesDismissal(false, true));
}

// Rounding up keeps 0:01 on screen until the time is really over: 119.2 becomes 120 and reads
// 2:00, while exactly 119 reads 1:59. Negative input and NaN read 0:00; NaN has to be caught
// before a conversion to an integer, which is undefined for it.
TEST(PairingSheetState, TheCountdownReadsMinutesAndSecondsRoundedUp) {
  EXPECT_EQ(PairingSheetState::countdownText(120), "2:00");
  EXPECT_EQ(PairingSheetState::countdownText(119.2), "2:00");
  EXPECT_EQ(PairingSheetState::countdownText(119.0), "1:59");
  EXPECT_EQ(PairingSheetState::countdownText(65), "1:05");
  EXPECT_EQ(PairingSheetState::countdownText(0.2), "0:01");
  EXPECT_EQ(PairingSheetState::countdownText(0), "0:00");
  EXPECT_EQ(PairingSheetState::countdownText(-3), "0:00");
  EXPECT_EQ(PairingSheetState::countdownText(std::numeric_limits<double>::quiet_NaN()), "0:00");
}

}  // namespace
}  // namespace kestrune
