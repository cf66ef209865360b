#include "host/input/InputSourceController.hpp"

#include <gtest/gtest.h>

#include "tests/support/fakes/FakeInputSourceSelecting.hpp"

namespace kestrune {
namespace {

using test::FakeInputSourceSelecting;

TEST(InputSourceSnapshotTest, KoreanTestCoversMethodsAndLayouts) {
  const std::pair<const char*, bool> cases[] = {
      {"hangul", true},
      {"HanGul", true},
      {"org.GuReUm.x", true},
      {"Korean-3set", true},
      {"kr", true},
      {"kr(kr104)", true},
      {"xkb:kr:kr104:kor", true},
      {"us", false},
      {"xkb:us::eng", false},
      {"krx", false},
      {"keyboard-us", false},
      {"fr(krypto)", false},
      {"", false},
  };
  for (const auto& [id, korean] : cases) EXPECT_EQ(InputSourceSnapshot::isKoreanID(id), korean) << id;
}

class InputSourceControllerTest : public ::testing::Test {
 protected:
  FakeInputSourceSelecting sources;
  InputSourceController controller{sources};
};

TEST_F(InputSourceControllerTest, TogglePicksThePreferredSourceWhateverItsPlaceInTheList) {
  struct Case {
    std::string current;
    std::vector<KeyboardInputSource> enabled;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Korean to English: the US engine beats a plain layout listed earlier.
      {"hangul", {{"us", true}, {"hangul", true}, {"xkb:us::eng", true}}, "xkb:us::eng"},
      // English to Korean: the engine beats the XKB Korean layout.
      {"us", {{"us", true}, {"kr(kr104)", true}, {"hangul", true}}, "hangul"},
      {"us", {{"us", true}, {"kr(kr104)", true}}, "kr(kr104)"},
      // No preferred English source: the first non-Korean Latin source.
      {"kr(kr104)", {{"ru", false}, {"kr(kr104)", true}, {"de", true}, {"fr", true}}, "de"},
      // No preferred Korean source: the first that passes the Korean test.
      {"de", {{"de", true}, {"Gureum-Han2", false}, {"xkb:kr:kr104:kor", true}}, "Gureum-Han2"},
  };
  for (const auto& c : cases) {
    sources.currentID = c.current;
    sources.sources = c.enabled;
    const auto after = controller.toggle();
    ASSERT_TRUE(after) << c.current;
    EXPECT_EQ(after->id, c.expected) << c.current;
    EXPECT_EQ(after->isKorean, InputSourceSnapshot::isKoreanID(c.expected));
  }
}

TEST_F(InputSourceControllerTest, ToggleLeavesTheSelectionAloneWhenItCannotSwitch) {
  EXPECT_FALSE(controller.current());
  EXPECT_FALSE(controller.toggle());  // no current source

  sources.currentID = "hangul";
  sources.sources = std::vector<KeyboardInputSource>{{"hangul", true}, {"ru", false}};
  EXPECT_EQ(controller.toggle(), InputSourceSnapshot::of("hangul"));  // nothing English to pick
  sources.sources.reset();
  EXPECT_EQ(controller.toggle(), InputSourceSnapshot::of("hangul"));  // no list
  EXPECT_TRUE(sources.selected.empty());

  // The desktop ignores the selection: the state read back is what is reported.
  sources.sources = std::vector<KeyboardInputSource>{{"hangul", true}, {"us", true}};
  sources.ignoresSelection = true;
  EXPECT_EQ(controller.toggle(), InputSourceSnapshot::of("hangul"));
  EXPECT_EQ(sources.selected, std::vector<std::string>{"us"});
}

TEST_F(InputSourceControllerTest, ObservingReportsEachChangeOnceAndStopsCleanly) {
  std::vector<InputSourceSnapshot> reports;
  controller.setOnChange([&](const InputSourceSnapshot& s) { reports.push_back(s); });
  controller.stopObserving();  // not observing: nothing happens
  controller.startObserving();
  controller.startObserving();
  EXPECT_EQ(sources.registrations, 1);

  sources.currentID = "us";
  sources.sources = std::vector<KeyboardInputSource>{{"us", true}, {"hangul", true}};
  controller.toggle();
  controller.toggle();
  EXPECT_EQ(reports, (std::vector<InputSourceSnapshot>{InputSourceSnapshot::of("hangul"),
                                                       InputSourceSnapshot::of("us")}));

  controller.stopObserving();
  EXPECT_FALSE(sources.handler);
  controller.toggle();
  EXPECT_EQ(reports.size(), 2u);
}

}  // namespace
}  // namespace kestrune
