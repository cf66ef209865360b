// The tray popover as the owner sees it, on Xvfb: one screenshot per main
// state checked by pixel probes and the texts of the QML scene, real pointer
// clicks (XTest) on its controls, and the main window coming forward.
#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>

#include "app/gui/QtMainQueue.hpp"
#include "app/gui/adapter/HostHomeObject.hpp"
#include "app/gui/adapter/HostModelObject.hpp"
#include "app/gui/windows/DesktopAppearance.hpp"
#include "app/gui/windows/HostPopover.hpp"
#include "app/gui/windows/KestruneHostApp.hpp"
#include "core/channel/Authentication.hpp"
#include "host/model/HostSettingsKeys.hpp"
#include "tests/gui/GuiProbes.hpp"
#include "tests/gui/XTestClick.hpp"
#include "tests/support/fakes/FakeChannel.hpp"
#include "tests/support/fakes/HostModelTestAccess.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using test::near;
using test::srgb;

// Expected colours of the light look; start() turns the dark look off, so one palette is enough.
// The tinted cards have no constant of their own: their checks blend accent, success or warning
// over background.
const QColor background = srgb(0.98, 0.982, 0.986);
const QColor card = QColor(255, 255, 255);
const QColor accent = srgb(0.031, 0.341, 0.808);
const QColor success = srgb(0.024, 0.451, 0.306);
const QColor warning = srgb(0.706, 0.325, 0.035);
const QColor updateOrange = srgb(0.788, 0.29, 0.039);

// Holds one fake host and one app built on its model. The queue is declared first, so it is
// destroyed after both of them, and a test can call start() again to get a fresh pair on the same
// queue.
struct PopoverFixture : ::testing::Test {
  QtMainQueue queue;
  std::unique_ptr<test::FakeHost> host;
  std::unique_ptr<KestruneHostApp> app;

  void SetUp() override { start(); }
  void TearDown() override {
    // The app goes before the host whose model it was built on. Events that the teardown left
    // posted are then handled while the queue member still exists.
    app.reset();
    host.reset();
    QCoreApplication::processEvents();
  }

  // Serves both SetUp() and the state loop, which calls it again mid-test. The old app is dropped
  // first, so that it never runs on beside a replaced host.
  void start() {
    app.reset();
    host = std::make_unique<test::FakeHost>(queue);
    // The model is already built inside FakeHost when these values are set, so the
    // refreshPermissions() call at the end of start() has to come after them.
    host->rig.permissions->screen = true;
    host->rig.permissions->control = true;
    host->rig.capture->displayList = {{1, "Display 1", 1920, 1080, 60.0}};
    app = std::make_unique<KestruneHostApp>(host->model);
    app->appearance().setDark(false);
    // With reduced motion a grab taken after settle() is less likely to catch an animation
    // halfway.
    app->appearance().setReduceMotion(true);
    host->model->refreshPermissions();
  }
  void serve() {
    // The fake listener becomes ready only when told to. The ASSERT below leaves this helper
    // alone: a calling test carries on with the failure recorded.
    host->listener()->report(NetworkListener::State::ready);
    ASSERT_TRUE(test::spinUntil([&] { return host->model->isServing(); }, 2s));
  }
  void showPopover() {
    // The icon box handed in is the one of the first PopoverPlacement case, a 24 by 24 box at the
    // top edge of the screen.
    app->popover().show(QRect(600, 0, 24, 24));
    ASSERT_NE(app->popover().window(), nullptr);
    // Grabs and pointer clicks need a window that is on the screen, so exposure is awaited before
    // anything is probed.
    ASSERT_TRUE(test::spinUntil([&] { return popover().isExposed(); }, 5s));
    settle();
  }
  // Lets bindings, the layout and a frame catch up.
  void settle() {
    // The condition is never true, so the wait always lasts its full 150 ms and its result means
    // nothing.
    test::spinUntil([] { return false; }, 150ms);
  }

  // Dereferences without a check, so showPopover() has to come first.
  QQuickWindow& popover() { return *app->popover().window(); }
  QQuickItem* item(const char* name) { return popover().findChild<QQuickItem*>(name); }
  // A missing item gives a text such as "<no hostName>", so a comparison fails with a readable
  // message instead of a crash.
  QString text(const char* name) {
    auto* found = item(name);
    return found ? found->property("text").toString() : QString("<no %1>").arg(name);
  }
  // An item that was never created and one that is hidden, itself or through a parent, both count
  // as not shown. EXPECT_FALSE(shown(...)) therefore also passes on a misspelt name.
  bool shown(const char* name) {
    auto* found = item(name);
    return found && found->isVisible();
  }
  // Saves below the working directory, replacing the picture of an earlier run; the state "off"
  // gives screenshots/popover-off.png. The checks use the returned image, not the saved file.
  QImage screenshot(const QString& name) {
    auto image = test::grab(popover());
    QDir().mkpath("screenshots");
    image.save(QString("screenshots/%1.png").arg(name));
    return image;
  }
  // A pixel inside the item's box, `inset` from its top-left corner.
  QColor pixel(const QImage& image, const char* name, QPoint inset = {4, 4}) {
    // A missing item gives an invalid QColor. Callers choose the inset to miss rounded corners and
    // content: {30, 3} reads just under the top edge, past the corner.
    auto* found = item(name);
    if (!found) return {};
    const auto box = test::boxOf(*found);
    return image.pixelColor(box.topLeft() + inset);
  }
  // The colour of the text item showing exactly `shown`.
  QColor textColour(const QString& shown) {
    // Stays invalid when no item matches, and so differs from any valid colour it is compared
    // with. With several matches the last one visited wins.
    QColor found;
    // A std::function rather than auto, because the lambda has to call itself by name. The text
    // item is recognised by its class name, which needs no private Qt header.
    std::function<void(QQuickItem*)> visit = [&](QQuickItem* node) {
      if (node->inherits("QQuickText") && node->property("text").toString() == shown)
        found = node->property("color").value<QColor>();
      for (auto* child : node->childItems()) visit(child);
    };
    visit(popover().contentItem());
    return found;
  }
  // The XTEST pointer moves in screen coordinates, so the centre of the item's box is mapped from
  // the window to the screen. The item must exist.
  QPoint centreOnScreen(const char* name) {
    auto* found = item(name);
    const auto box = test::boxOf(*found);
    return popover().mapToGlobal(box.center());
  }
  // A person's click (XTEST) on the named control.
  bool click(const char* name) {
    // The return value covers sending the click only. What the click causes arrives later through
    // the event loop, so callers wait for it with spinUntil.
    const auto at = centreOnScreen(name);
    return test::xtestClick(at.x(), at.y());
  }

  // A new device logged in on an invitation, waiting for the owner.
  std::shared_ptr<test::FakeChannel> waitingDevice(const std::string& name) {
    // The order matters: the invitation comes first because the login takes its credential and
    // secret from it, and the challenge can be read only once the channel is ready.
    host->model->beginPairing();
    // Read after beginPairing(), so this is the newest listener; activeSession() uses the first
    // one made.
    auto listener = host->rig.listeners.last();
    listener->boundPort = 50123;
    listener->report(NetworkListener::State::ready);
    auto channel = std::make_shared<test::FakeChannel>(7);
    listener->offer({channel, "192.168.1.40"});
    channel->becomeReady();
    core::Message login(core::MessageKind::authenticate);
    const auto challenge = channel->lastOf(core::MessageKind::challenge);
    // The digest takes in the challenge and the channel's binding, so the proof is computed for
    // this one connection attempt.
    const auto digest = core::Authentication::digest(*challenge->challenge,
                                                     channel->channelBinding.value_or(core::Bytes(32, 0)));
    login.credentialID = host->model->invite()->credentialID;
    login.proof = core::Authentication::makeProof(host->model->invite()->secret, digest, *login.credentialID);
    // The name given here is the one that the approval banner shows to the owner.
    login.name = name;
    login.deviceModelIdentifier = "iPhone15,2";
    channel->receive(login);
    return channel;
  }
  // The registered device logs in and holds the session.
  std::shared_ptr<test::FakeChannel> activeSession() {
    // Goes through the same challenge and proof as waitingDevice(), but with the id and secret of
    // a device the model already knows, so no invitation is involved. The model needs at least one
    // registered device, and callers run serve() first.
    auto channel = std::make_shared<test::FakeChannel>(9);
    host->rig.listeners.made.front()->offer({channel, "192.168.1.41"});
    channel->becomeReady();
    const auto& device = host->model->devices().front();
    core::Message login(core::MessageKind::authenticate);
    const auto challenge = channel->lastOf(core::MessageKind::challenge);
    const auto digest = core::Authentication::digest(*challenge->challenge,
                                                     channel->channelBinding.value_or(core::Bytes(32, 0)));
    login.credentialID = device.id;
    login.proof = core::Authentication::makeProof(device.secret, digest, device.id);
    login.name = device.name;
    channel->receive(login);
    // The result of the wait is dropped; a login that never becomes active shows up in the
    // caller's checks of the session card.
    test::spinUntil([&] { return host->model->activeName().has_value(); }, 2s);
    return channel;
  }
};

// Each row first brings a fresh host into its state, then checks one grab of the popover. The
// lambdas capture nothing and take the fixture as an argument; what holds in every state is
// checked once, in the loop below the table.
TEST_F(PopoverFixture, EachMainStateShowsItsTextsAndColours) {
  struct State {
    const char* name;
    std::function<void(PopoverFixture&)> arrange;
    std::function<void(PopoverFixture&, const QImage&)> check;
  };
  const State states[] = {
      {"off", [](PopoverFixture& f) { f.host->model->stop(true, HostAvailabilityState::offline, false); },
       [](PopoverFixture& f, const QImage& image) {
         EXPECT_EQ(f.text("headerSubtitle"), "꺼짐");
         EXPECT_FALSE(f.item("servingSwitch")->property("checked").toBool());
         // The accessible name tells what a press would do, not the present state: it ends in "켜기"
         // (turn on) while serving is off and in "끄기" (turn off) while it is on.
         EXPECT_EQ(f.item("servingSwitch")->property("accessibleName").toString(), "원격 접속 허용 켜기");
         EXPECT_FALSE(f.item("addDeviceButton")->property("available").toBool());
         // One expectation for four items: it fails as soon as any of them is shown.
         EXPECT_FALSE(f.shown("sessionCard") || f.shown("approvalBanner") || f.shown("updateBanner") ||
                      f.shown("errorBanner"));
         // Three pixels in from the corner of its box lies within the round dot. Black at 0.6
         // leaves 0.4 of the ground, so 0.4 x 250 = 100 per channel; over a white card it would be
         // 102, also inside the tolerance of 12.
         const QColor dot = f.pixel(image, "statusDot", {3, 3});
         // The secondary label's grey (black at 0.6 on the popover).
         EXPECT_TRUE(near(dot, QColor(100, 100, 100), 12)) << test::describe(dot);
       }},
      {"serving", [](PopoverFixture& f) { f.serve(); },
       [](PopoverFixture& f, const QImage& image) {
         EXPECT_EQ(f.text("headerSubtitle"), "접속 허용 켜짐");
         EXPECT_TRUE(f.item("servingSwitch")->property("checked").toBool());
         EXPECT_EQ(f.item("servingSwitch")->property("accessibleName").toString(), "원격 접속 허용 끄기");
         EXPECT_TRUE(f.item("addDeviceButton")->property("available").toBool());
         // Compared exactly, because this is the item's colour property and not a pixel softened
         // by antialiasing.
         EXPECT_EQ(f.textColour("새 기기 추가"), QColor(Qt::white)) << "light ink on the accent";
         const QColor dot = f.pixel(image, "statusDot", {3, 3});
         EXPECT_TRUE(near(dot, accent, 8)) << test::describe(dot);
         // The header card on the popover's background.
         EXPECT_TRUE(near(image.pixelColor(4, 4), background)) << test::describe(image.pixelColor(4, 4));
         EXPECT_TRUE(near(f.pixel(image, "headerCard", {6, 30}), card));
       }},
      {"device-waiting",
       [](PopoverFixture& f) {
         f.serve();
         f.waitingDevice("Mina의 iPhone");
       },
       [](PopoverFixture& f, const QImage& image) {
         EXPECT_TRUE(f.shown("approvalBanner"));
         EXPECT_EQ(f.text("approvalTitle"), "‘Mina의 iPhone’ 연결 승인 요청");
         const QColor fill = f.pixel(image, "approvalBanner", {30, 3});
         // A thin tint: 8% accent over the background takes the red channel from 250 to about 231,
         // while blue stays near 248. The narrow tolerance of 6 tells it from the untinted ground.
         EXPECT_TRUE(near(fill, test::blend(accent, 0.08, background), 6)) << test::describe(fill);
       }},
      {"session-active",
       [](PopoverFixture& f) {
         f.serve();
         f.activeSession();
       },
       [](PopoverFixture& f, const QImage& image) {
         EXPECT_TRUE(f.shown("sessionCard"));
         // Without an active session the name becomes "?", so the comparisons below fail instead
         // of reading an empty optional.
         const auto name = QString::fromStdString(f.host->model->activeName().value_or("?"));
         EXPECT_EQ(f.text("activeName"), name);
         EXPECT_EQ(f.text("headerSubtitle"), name + " 연결 중");
         EXPECT_TRUE(f.shown("disconnectButton"));
         const QColor dot = f.pixel(image, "statusDot", {3, 3});
         EXPECT_TRUE(near(dot, success, 8)) << test::describe(dot);
         const QColor fill = f.pixel(image, "sessionCard", {40, 3});
         EXPECT_TRUE(near(fill, test::blend(success, 0.06, background), 6)) << test::describe(fill);
       }},
      {"update-available",
       [](PopoverFixture& f) {
         f.serve();
         // Only the checker's state is set; no download is started for the banner to appear.
         f.host->rig.updateChecker->setState({UpdateState::Available{test::offeredRelease("1.4.0", 140)}});
       },
       [](PopoverFixture& f, const QImage& image) {
         EXPECT_TRUE(f.shown("updateBanner"));
         EXPECT_EQ(f.text("updateText"), "새 업데이트 v1.4.0");
         EXPECT_EQ(f.textColour("새 업데이트 v1.4.0"), QColor(Qt::white)) << "light ink on the orange";
         const QColor fill = f.pixel(image, "updateBanner", {4, 4});
         EXPECT_TRUE(near(fill, updateOrange, 6)) << test::describe(fill);
       }},
      {"error-banner", [](PopoverFixture& f) { f.host->listener()->report(NetworkListener::State::failed); },
       [](PopoverFixture& f, const QImage& image) {
         // Guards the dereference of the error two lines further down. This row never calls
         // serve(), so the listener fails before it was ever ready, and the header reads as off.
         ASSERT_TRUE(f.host->model->error());
         EXPECT_TRUE(f.shown("errorBanner"));
         EXPECT_EQ(f.text("errorText"), QString::fromStdString(*f.host->model->error()));
         EXPECT_EQ(f.text("headerSubtitle"), "꺼짐");
         const QColor fill = f.pixel(image, "errorBanner", {30, 3});
         EXPECT_TRUE(near(fill, test::blend(warning, 0.08, background), 6)) << test::describe(fill);
       }},
  };
  for (const auto& state : states) {
    // Names the state in each failure message, since all rows share the same lines.
    SCOPED_TRACE(state.name);
    start();
    // Arranged before the popover is shown, so it opens in the state already instead of changing
    // into it.
    state.arrange(*this);
    showPopover();
    EXPECT_EQ(popover().width(), 344);
    const auto image = screenshot(QString("popover-") + state.name);
    // Every state shows the host's name, both tiles, the toggles and the footer.
    EXPECT_EQ(text("hostName"), QString::fromStdString(host->model->hostName()));
    // Shown does not mean usable: addDeviceButton is in this list although the "off" state has it
    // unavailable.
    for (const char* always : {"localTile", "externalTile", "keepAwakeRow", "controlTile", "soundTile",
                               "curtainTile", "addDeviceButton", "openWindowButton", "quitButton"}) {
      EXPECT_TRUE(shown(always)) << always;
    }
    auto* content = item("popoverContent");
    ASSERT_NE(content, nullptr);
    // The cast drops the fraction before the fixed 28 is added: an implicit height of 472.6 gives
    // 472 + 28 = 500.
    EXPECT_EQ(popover().height(), static_cast<int>(content->implicitHeight()) + 28)
        << "height follows content";
    // Text was drawn in the header.
    EXPECT_GT(test::inkPixels(image, test::boxOf(*item("hostName")), card), 30);
    state.check(*this, image);
  }
}

TEST_F(PopoverFixture, APointerClickOnTheSwitchStopsAndStartsServing) {
  serve();
  showPopover();
  ASSERT_TRUE(click("servingSwitch"));
  ASSERT_TRUE(test::spinUntil([&] { return !host->model->isServing(); }, 3s));
  // The owner's choice is stored. A missing key reads as false here and as true in the check after
  // switching back on, so both checks fail unless the key was really written.
  EXPECT_TRUE(host->rig.settings->boolValue(HostSettingsKeys::explicitlyStopped).value_or(false));
  // The model has already stopped, but the subtitle follows through bindings, which need a turn of
  // the event loop.
  settle();
  EXPECT_EQ(text("headerSubtitle"), "꺼짐");
  EXPECT_TRUE(app->popover().isShown()) << "switching leaves the popover open";

  ASSERT_TRUE(click("servingSwitch"));
  ASSERT_TRUE(test::spinUntil([&] { return host->model->isServing(); }, 3s));
  EXPECT_FALSE(host->rig.settings->boolValue(HostSettingsKeys::explicitlyStopped).value_or(true));
}

// Each case starts with no main window and ends with its sheet closed, so what is found can only
// come from the click of that case.
TEST_F(PopoverFixture, NavigatingControlsOpenTheMainWindowAtTheirPlaceAndCloseThePopover) {
  serve();
  struct Case {
    const char* control;
    const char* section;
    // Empty when the control opens a section without a sheet.
    const char* sheet;
  };
  const Case cases[] = {{"localTile", "diagnosticsSection", ""},
                        {"keepAwakeRow", "displayAudioSection", ""},
                        {"addDeviceButton", "devicesSection", "pairingSheet"},
                        {"supportRow", "devicesSection", "supportSheet"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    if (app->mainWindow()) app->mainWindow()->close();
    // Closing takes effect later. Without this wait the window of the previous case could satisfy
    // the exposure check below.
    ASSERT_TRUE(test::spinUntil([&] { return app->mainWindow() == nullptr; }, 2s));
    showPopover();
    ASSERT_TRUE(click(c.control));
    ASSERT_TRUE(test::spinUntil([&] { return app->mainWindow() && app->mainWindow()->isExposed(); }, 5s));
    EXPECT_TRUE(test::spinUntil([&] { return !app->popover().isShown(); }, 2s));
    settle();
    auto* loader = app->mainWindow()->findChild<QQuickItem*>("sectionLoader");
    ASSERT_NE(loader, nullptr);
    // A Loader holds what it loaded as its child item, so no children means that nothing was
    // loaded.
    auto* section = loader->childItems().isEmpty() ? nullptr : loader->childItems().first();
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(section->objectName(), c.section);
    auto* sheets = app->mainWindow()->findChild<QQuickItem*>("sheetLoader");
    ASSERT_NE(sheets, nullptr);
    // An empty loader gives an empty name, which is what the cases without a sheet expect.
    const auto sheet =
        sheets->childItems().isEmpty() ? QString() : sheets->childItems().first()->objectName();
    EXPECT_EQ(sheet, c.sheet);
    // Whatever opened is closed again for the next case.
    if (!app->home().presentedSheet().isEmpty()) app->home().closeSheet(app->home().presentedSheet());
  }
}

TEST_F(PopoverFixture, TheMainWindowComesForwardWithThePairingSheetWhenADeviceWaits) {
  serve();
  app->openMainWindow();
  ASSERT_NE(app->mainWindow(), nullptr);
  // Closed again on purpose: the wait further down is then met only by a window that the waiting
  // device brings up.
  app->mainWindow()->close();
  ASSERT_TRUE(test::spinUntil([&] { return app->mainWindow() == nullptr; }, 2s));
  showPopover();

  waitingDevice("Mina의 iPhone");
  ASSERT_TRUE(test::spinUntil([&] { return app->mainWindow() && app->mainWindow()->isExposed(); }, 5s));
  settle();
  // The sheet is known as "pairing" to the home object, while its QML item has the objectName
  // "pairingSheet".
  EXPECT_EQ(app->home().presentedSheet(), "pairing");
  auto* sheets = app->mainWindow()->findChild<QQuickItem*>("sheetLoader");
  ASSERT_NE(sheets, nullptr);
  ASSERT_FALSE(sheets->childItems().isEmpty());
  EXPECT_EQ(sheets->childItems().first()->objectName(), "pairingSheet");
  // The sidebar marks the devices row while the device waits.
  auto* dot = test::findItem(app->mainWindow()->contentItem(), "devicesDot");
  ASSERT_NE(dot, nullptr);
  EXPECT_TRUE(dot->isVisible());
}

TEST_F(PopoverFixture, QuitFromThePopoverStopsWithoutRememberingAndEnds) {
  serve();
  showPopover();
  bool ended = false;
  QObject::connect(app.get(), &KestruneHostApp::quitRequested, [&] { ended = true; });
  // Set before the click, so that the quit finds a record still being sent and has to hold back
  // its end.
  host->rig.presence->sendingFinalRecord = true;
  ASSERT_TRUE(click("quitButton"));
  ASSERT_TRUE(test::spinUntil([&] { return !host->model->isServing(); }, 3s));
  // Unlike the switch, quitting must not store an explicit stop. A key that was never written
  // passes here as well as a stored false.
  EXPECT_FALSE(host->rig.settings->boolValue(HostSettingsKeys::explicitlyStopped).value_or(false));
  settle();
  EXPECT_FALSE(ended) << "the final presence record is still on its way";
  // Nothing else is done after this line, so clearing the flag alone must let the quit finish.
  host->rig.presence->sendingFinalRecord = false;
  EXPECT_TRUE(test::spinUntil([&] { return ended; }, 1s));
}

// Checks the rule as plain arithmetic, with no window: centre on the anchor, keep a gap of 6 px
// and stay within the screen.
TEST(PopoverPlacement, NextToTheTrayIconOrThePointerAndAlwaysOnScreen) {
  const QRect screen(0, 0, 1280, 900);
  // QRect::center() of the icon at 600 with width 24 is (600 + 623) / 2 = 611, so x = 611 - 172 =
  // 439. The icon at 1260 would give 1269 - 172 = 1097 and is held at 1280 - 344 = 936. The
  // pointer at 100 would give -72 and is held at 0; it counts as a box one pixel high, hence 101 +
  // 6.
  const QSize size(344, 500);
  // A top panel: under the icon, centred.
  EXPECT_EQ(HostPopover::placement(QRect(600, 0, 24, 24), size, screen, {}), QPoint(611 - 172, 24 + 6));
  // A bottom panel: above it.
  EXPECT_EQ(HostPopover::placement(QRect(600, 876, 24, 24), size, screen, {}),
            QPoint(611 - 172, 876 - 6 - 500));
  // At the right edge it stays on the screen.
  EXPECT_EQ(HostPopover::placement(QRect(1260, 0, 20, 24), size, screen, {}).x(), 1280 - 344);
  // No icon box: by the pointer.
  EXPECT_EQ(HostPopover::placement(QRect(), size, screen, QPoint(100, 100)), QPoint(0, 101 + 6));
}

}  // namespace
}  // namespace kestrune
