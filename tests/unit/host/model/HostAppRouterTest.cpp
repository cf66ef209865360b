/*
 * Checks the router that holds the selected section and the pending requests of the host window.
 * Setters change one field and tell the observers which field moved, while requestPairing combines
 * two of them. The fixture's observer collects these fields in order, so the tests can pin both
 * how often and in what order observers are told.
 */
#include <gtest/gtest.h>

#include <vector>

#include "host/model/HostAppRouter.hpp"

namespace kestrune {
namespace {

using Field = HostAppRouter::Field;

// The observer is added before each test body, so told also holds the changes made while a test
// sets itself up.
struct RouterFixture : ::testing::Test {
  HostAppRouter router;
  std::vector<Field> told;
  void SetUp() override {
    router.addObserver([this](Field field) { told.push_back(field); });
  }
};

TEST_F(RouterFixture, StartsOnDevicesWithNoRequestPending) {
  EXPECT_EQ(router.selectedSection(), HostSection::devices);
  EXPECT_FALSE(router.pendingPairingRequest());
  EXPECT_FALSE(router.pendingUpdateSheetRequest());
  EXPECT_FALSE(router.pendingSupportSheetRequest());
}

TEST_F(RouterFixture, EachFlagNotifiesOnlyWhenItChangesSoRepeatedRequestsMerge) {
  router.setPendingSupportSheetRequest(true);
  router.setPendingSupportSheetRequest(true);
  router.setPendingUpdateSheetRequest(true);
  router.setPendingUpdateSheetRequest(true);
  router.setSelectedSection(HostSection::security);
  router.setSelectedSection(HostSection::security);
  // Six calls give three entries, because the second call of each pair finds the value already
  // set.
  EXPECT_EQ(told, (std::vector<Field>{Field::pendingSupportSheetRequest, Field::pendingUpdateSheetRequest,
                                      Field::selectedSection}));
  // The main window consumes the request by resetting it.
  router.setPendingSupportSheetRequest(false);
  EXPECT_FALSE(router.pendingSupportSheetRequest());
  EXPECT_EQ(told.back(), Field::pendingSupportSheetRequest);
}

TEST_F(RouterFixture, RequestPairingSelectsDevicesThenRaisesTheFlag) {
  router.setSelectedSection(HostSection::diagnostics);
  // Moving to diagnostics was itself reported; clearing leaves only what requestPairing causes.
  told.clear();
  router.requestPairing();
  EXPECT_EQ(router.selectedSection(), HostSection::devices);
  EXPECT_TRUE(router.pendingPairingRequest());
  // The section comes first, so whoever hears of the pairing flag has already been told of the
  // move to devices.
  EXPECT_EQ(told, (std::vector<Field>{Field::selectedSection, Field::pendingPairingRequest}));

  told.clear();
  router.requestPairing();
  EXPECT_TRUE(told.empty()) << "devices already selected and the flag already set: nobody is told";
}

TEST_F(RouterFixture, AnObserverRemovedIsNoLongerTold) {
  std::vector<Field> second;
  const auto token = router.addObserver([&](Field field) { second.push_back(field); });
  router.setPendingPairingRequest(true);
  router.removeObserver(token);
  router.setPendingPairingRequest(false);
  EXPECT_EQ(second.size(), 1u);
  // The fixture's own observer stays registered and hears both changes, so removing one token
  // leaves the others alone.
  EXPECT_EQ(told.size(), 2u);
}

TEST(HostSectionTest, RawValuesRoundTripExactlyAndInOrder) {
  const std::vector<std::string_view> expected = {"devices", "displayAudio", "security", "diagnostics"};
  ASSERT_EQ(allHostSections.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(rawValue(allHostSections[i]), expected[i]);
    EXPECT_EQ(hostSection(expected[i]), allHostSections[i]);
  }
  // Names are matched exactly: different case, a leading space, an empty text and an unknown name
  // each give no section rather than a default.
  for (const auto* text : {"displayaudio", "DisplayAudio", "Devices", "", " devices", "settings"}) {
    EXPECT_EQ(hostSection(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace kestrune
