/*
 * Checks which input events lift the curtain, which displays it covers, and what it does when it
 * cannot go up. The first two are decided from plain values, so those tests need no X server. The
 * last builds a real curtain on a display name that cannot be opened and expects it to stay
 * inactive and silent.
 */
#include <gtest/gtest.h>

#include "platform/x11/CurtainDismissRule.hpp"
#include "platform/x11/X11MonitorCurtain.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"

namespace kestrune {
namespace {

TEST(CurtainDismissRule, EscAndButtonPressesByOthersLiftOwnInputAndTheRestDoNot) {
  using Kind = CurtainDismissRule::Kind;
  // Keycode 9 is Esc here, and 6 and 7 are the sources of our own posted input, whose events must
  // not lift the curtain.
  const CurtainDismissRule rule{9, {6, 7}};
  struct Case {
    Kind kind;
    int detail;
    int source;
    bool lifts;
  };
  const Case cases[] = {
      {Kind::keyPress, 9, 12, true},        // Esc from a keyboard
      {Kind::keyPress, 9, 7, false},        // Esc we posted
      {Kind::keyPress, 38, 12, false},      // another key
      {Kind::keyRelease, 9, 12, false},     // releasing Esc
      {Kind::buttonPress, 1, 11, true},     // left
      {Kind::buttonPress, 3, 11, true},     // right
      {Kind::buttonPress, 2, 11, true},     // middle
      {Kind::buttonPress, 8, 11, true},     // back
      {Kind::buttonPress, 1, 6, false},     // our own click
      {Kind::buttonPress, 4, 11, false},    // wheel up
      {Kind::buttonPress, 7, 11, false},    // wheel right
      {Kind::buttonRelease, 1, 11, false},  // mouse up
      {Kind::motion, 0, 11, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rule.dismisses(c.kind, c.detail, c.source), c.lifts)
        << "kind " << static_cast<int>(c.kind) << " detail " << c.detail << " source " << c.source;
  }
  // A rule built without values must not take keycode 0 for Esc.
  EXPECT_FALSE(CurtainDismissRule{}.dismisses(Kind::keyPress, 0, 1));
}

TEST(X11MonitorCurtain, CoversTheNamedDisplayOrEveryDisplayWhenNoneMatches) {
  std::vector<CaptureDisplay> displays(2);
  displays[0].id = 0x40000041;
  displays[1].id = 612;
  displays[1].x = 1920;
  auto ids = [](const std::vector<CaptureDisplay>& chosen) {
    std::vector<std::uint32_t> out;
    for (const auto& d : chosen) out.push_back(d.id);
    return out;
  };
  EXPECT_EQ(ids(X11MonitorCurtain::coveredDisplays(displays, 612)), (std::vector<std::uint32_t>{612}));
  EXPECT_EQ(ids(X11MonitorCurtain::coveredDisplays(displays, std::nullopt)),
            (std::vector<std::uint32_t>{0x40000041, 612}));
  // No display has id 5, so the choice falls back to both, just as when no id is given.
  EXPECT_EQ(ids(X11MonitorCurtain::coveredDisplays(displays, 5)),
            (std::vector<std::uint32_t>{0x40000041, 612}));
  EXPECT_TRUE(X11MonitorCurtain::coveredDisplays({}, 5).empty());
}

TEST(X11MonitorCurtain, WithoutAnXServerNothingGoesUpAndNothingIsReported) {
  test::ManualMainQueue queue;
  // The curtain is never activated successfully, so deactivating it below must be harmless and
  // must not call onDismissedLocally.
  X11MonitorCurtain curtain(queue, ":-1", {});
  int reports = 0;
  curtain.onDismissedLocally = [&] { ++reports; };
  EXPECT_FALSE(curtain.activate(std::nullopt));
  EXPECT_FALSE(curtain.isActive());
  EXPECT_TRUE(curtain.windowNumbers().empty());
  curtain.deactivate(true);
  EXPECT_EQ(reports, 0);
}

}  // namespace
}  // namespace kestrune
