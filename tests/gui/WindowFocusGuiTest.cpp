// The main window as a keyboard-only owner meets it, on desktops with and
// without a tray host: a sheet holds the whole window (the no-tray strip and
// the Help menu too), the focus ring can be seen on filled buttons, the focus
// stays put when the device list changes, and opening the window never
// un-maximises it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <QDir>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>

#include "app/gui/QtMainQueue.hpp"
#include "app/gui/adapter/HostHomeObject.hpp"
#include "app/gui/adapter/HostModelObject.hpp"
#include "app/gui/tray/HostTrayIcon.hpp"
#include "app/gui/windows/DesktopAppearance.hpp"
#include "app/gui/windows/HostPopover.hpp"
#include "app/gui/windows/KestruneHostApp.hpp"
#include "core/channel/Authentication.hpp"
#include "core/trust/LocalVault.hpp"
#include "host/model/HostPopoverActions.hpp"
#include "tests/gui/GuiProbes.hpp"
#include "tests/gui/TrayHost.hpp"
#include "tests/gui/XTestClick.hpp"
#include "tests/support/fakes/FakeChannel.hpp"
#include "tests/support/interop/UnderCI.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using test::srgb;

// WCAG contrast ratio of two opaque colours.
double luminance(const QColor& c) {
  auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}
double contrast(const QColor& a, const QColor& b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Qt's warnings while a test runs.
QStringList* capturedWarnings = nullptr;
void captureWarning(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (capturedWarnings && type == QtWarningMsg) capturedWarnings->append(message);
}

core::TrustedDevice registered(std::uint8_t tag, const char* name) {
  core::TrustedDevice device;
  std::array<std::uint8_t, 16> bytes{};
  bytes[0] = tag;
  device.id = core::Uuid(bytes);
  device.name = name;
  device.secret = core::Bytes(32, tag);
  return device;
}

// The app with its main window on a host with two registered devices, serving;
// the parameter says whether a tray host runs.
struct WindowFocus : ::testing::TestWithParam<bool> {
  QtMainQueue queue;
  test::FakeHost host{queue};
  std::unique_ptr<test::ChildProcess> trayer;
  std::unique_ptr<KestruneHostApp> app;
  std::shared_ptr<test::FakeNetworkListener> serving;
  QStringList warnings;

  void SetUp() override {
    if (GetParam()) {
      if (!test::trayHostInstalled()) {
        if (test::underCI()) FAIL() << "trayer is not installed";
        GTEST_SKIP() << "trayer is not installed";
      }
      trayer = test::startTrayHost(QRect(0, 0, 240, 32));
      ASSERT_TRUE(test::spinUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10s));
    } else {
      ASSERT_TRUE(test::spinUntil([] { return !QSystemTrayIcon::isSystemTrayAvailable(); }, 10s));
    }
    core::LocalVault(*host.secrets)
        .save(std::vector<core::TrustedDevice>{registered(7, "내 아이패드"), registered(8, "Mina의 iPhone")},
              HostStore::devicesAccount);
    host.model = HostModel::make(queue, host.rig.parameters(HostStore::live(host.secrets)));
    host.rig.permissions->screen = true;
    host.rig.permissions->control = true;
    host.model->refreshPermissions();
    serving = host.listener();
    serving->report(NetworkListener::State::ready);
    ASSERT_TRUE(host.model->isServing());

    app = std::make_unique<KestruneHostApp>(host.model);
    app->appearance().setDark(false);
    app->appearance().setReduceMotion(true);
    ASSERT_EQ(app->trayAvailable(), GetParam());
    app->openMainWindow();
    ASSERT_NE(app->mainWindow(), nullptr);
    ASSERT_TRUE(test::spinUntil([&] { return app->mainWindow()->isExposed(); }, 5s));
    ASSERT_TRUE(test::spinUntil([&] { return !host.rig.probe->pending.empty(); }, 2s));
    for (auto& answer : std::exchange(host.rig.probe->pending, {})) answer(ScreenCaptureProbeState::ready());
    window().requestActivate();
    ASSERT_TRUE(test::spinUntil([&] { return window().isActive(); }, 3s));
    settle();
    capturedWarnings = &warnings;
    qInstallMessageHandler(captureWarning);
  }
  void TearDown() override {
    qInstallMessageHandler(nullptr);
    capturedWarnings = nullptr;
    app.reset();
    QCoreApplication::processEvents();
    if (trayer) trayer->stop();
  }
  void settle() {
    test::spinUntil([] { return false; }, 250ms);
  }

  QQuickWindow& window() { return *app->mainWindow(); }
  QQuickItem* root() {
    return window().contentItem()->parentItem() ? window().contentItem()->parentItem()
                                                : window().contentItem();
  }
  QQuickItem* item(const char* name) { return test::findItem(root(), name); }
  QQuickItem* focused() { return window().activeFocusItem(); }
  // The title of the device card holding `control`.
  static QString cardOf(QQuickItem* control) {
    for (auto* up = control; up; up = up->parentItem()) {
      if (up->objectName() == "deviceCard")
        return test::findItem(up, "cardTitle")->property("text").toString();
    }
    return {};
  }
  QQuickItem* visibleItem(const char* name, QQuickItem* under = nullptr) {
    if (!under) under = root();
    if (under->objectName() == name && under->isVisible()) return under;
    for (auto* child : under->childItems()) {
      if (auto* found = visibleItem(name, child)) return found;
    }
    return nullptr;
  }
  QString focusedName() { return test::focusedName(window()); }
  bool tabTo(const QString& name) { return test::tabTo(window(), name); }
  QImage screenshot(const QString& name) {
    auto image = test::grab(window());
    QDir().mkpath("screenshots");
    image.save(QString("screenshots/%1-%2.png").arg(name, GetParam() ? "tray" : "no-tray"));
    return image;
  }
  // A point of the window on the X screen.
  QPoint onScreen(const QPointF& scenePoint) { return window().mapToGlobal(scenePoint.toPoint()); }

  // Begins an invitation as the devices page's button does and waits for its QR.
  std::shared_ptr<test::FakeNetworkListener> showInvitation() {
    app->home().startPairing();
    auto invitation = host.rig.listeners.last();
    if (invitation == serving) return nullptr;
    invitation->boundPort = 50123;
    invitation->report(NetworkListener::State::ready);
    if (!test::spinUntil([&] { return item("invitationPanel") != nullptr; }, 3s)) return nullptr;
    settle();
    return invitation;
  }
  // A device on `listener` proves `secret` for `credential`.
  std::shared_ptr<test::FakeChannel> logIn(test::FakeNetworkListener& listener, const core::Uuid& credential,
                                           const core::Bytes& secret, std::uint8_t tag) {
    auto device = std::make_shared<test::FakeChannel>(tag);
    listener.offer({device, "192.168.1.40"});
    device->becomeReady();
    const auto challenge = device->lastOf(core::MessageKind::challenge);
    if (!challenge) return nullptr;
    core::Message login(core::MessageKind::authenticate);
    login.credentialID = credential;
    login.proof = core::Authentication::makeProof(
        secret,
        core::Authentication::digest(*challenge->challenge,
                                     device->channelBinding.value_or(core::Bytes(32, 0))),
        credential);
    login.name = "Mina의 iPhone";
    login.deviceModelIdentifier = "iPhone15,2";
    device->receive(login);
    return device;
  }
};

// ---- A sheet holds the whole window -----------------------------------------------------

TEST_P(WindowFocus, ASheetHoldsTheStripAndTheHelpMenuAndAnAddKeepsTheInvitationOnScreen) {
  auto* menu = window().findChild<QQuickItem*>("menuBar");
  ASSERT_NE(menu, nullptr);
  auto* strip = item("noTrayBar");
  ASSERT_NE(strip, nullptr);
  EXPECT_EQ(strip->isVisible(), !GetParam()) << "the strip stands in for the tray";
  const auto menuBox = test::boxOf(*menu);
  const auto stripBox = test::boxOf(*strip);
  // Spots with nothing drawn on them: right of "도움말", and the strip's bottom-left corner.
  const QPoint menuSpot(menuBox.right() - 20, menuBox.center().y());
  const QPoint stripSpot(stripBox.left() + 4, stripBox.bottom() - 3);
  const auto before = screenshot("sheet-before");

  auto invitation = showInvitation();
  ASSERT_NE(invitation, nullptr);
  const auto link = host.model->inviteText();
  ASSERT_TRUE(link);
  const auto shown = screenshot("sheet-invitation");

  // Dimmed like the rest of the window under the sheet.
  const QColor menuUnder = before.pixelColor(menuSpot);
  EXPECT_TRUE(test::near(shown.pixelColor(menuSpot), test::blend(Qt::black, 0.25, menuUnder), 4))
      << "menu " << test::describe(shown.pixelColor(menuSpot)) << " over " << test::describe(menuUnder);
  if (!GetParam()) {
    const QColor stripUnder = before.pixelColor(stripSpot);
    EXPECT_TRUE(test::near(shown.pixelColor(stripSpot), test::blend(Qt::black, 0.25, stripUnder), 4))
        << "strip " << test::describe(shown.pixelColor(stripSpot)) << " over " << test::describe(stripUnder);
  }

  // Out of the Tab chain: a whole round stays in the sheet.
  auto* sheet = item("pairingSheet");
  ASSERT_NE(sheet, nullptr);
  QStringList outside;
  for (int i = 0; i < 12; ++i) {
    QTest::keyClick(&window(), Qt::Key_Tab);
    auto* at = focused();
    if (!at || !sheet->isAncestorOf(at)) outside << (at ? at->objectName() : QStringLiteral("(none)"));
  }
  EXPECT_TRUE(outside.isEmpty()) << "Tab left the sheet for " << outside.join(",").toStdString();

  // Not clickable, as a person clicks: "도움말" opens no menu; the strip's buttons do nothing.
  QSignalSpy quits(app.get(), &KestruneHostApp::quitRequested);
  ASSERT_TRUE(test::xtestClick(onScreen(QPointF(menuBox.left() + 24, menuBox.center().y())).x(),
                               onScreen(QPointF(menuBox.left() + 24, menuBox.center().y())).y()))
      << "the X server has no XTEST";
  settle();
  bool menuOpened = false;
  for (auto* object : window().findChildren<QObject*>()) {
    if (object->inherits("QQuickMenu") && object->property("opened").toBool()) menuOpened = true;
  }
  EXPECT_FALSE(menuOpened) << "the Help menu opened under the sheet";
  if (!GetParam()) {
    for (const char* name : {"quickControlsButton", "windowQuitButton"}) {
      auto* button = item(name);
      ASSERT_NE(button, nullptr);
      const auto at = onScreen(button->mapToScene(QPointF(button->width() / 2, button->height() / 2)));
      ASSERT_TRUE(test::xtestClick(at.x(), at.y()));
      settle();
    }
    EXPECT_FALSE(app->popover().window() && app->popover().window()->isVisible())
        << "the quick controls opened under the sheet";
    EXPECT_EQ(quits.count(), 0);
    EXPECT_TRUE(host.model->isServing());
  }
  QTest::keyClick(&window(), Qt::Key_Escape, Qt::NoModifier);
  settle();
  ASSERT_EQ(app->home().presentedSheet().toStdString(), "") << "Esc closes the invitation";

  // An add while an invitation is on screen (the tray's quick controls, or the
  // strip's) shows that invitation: its listener stays, the link stays valid.
  invitation = showInvitation();
  ASSERT_NE(invitation, nullptr);
  const auto shownLink = *host.model->inviteText();
  const auto credential = host.model->invite()->credentialID;
  const auto listenersBefore = host.rig.listeners.made.size();
  app->popoverActions().perform(PopoverControl::addDevice);
  settle();
  EXPECT_EQ(app->home().presentedSheet().toStdString(), "pairing");
  EXPECT_NE(item("invitationPanel"), nullptr);
  EXPECT_FALSE(invitation->cancelled) << "the invitation's listener was closed";
  EXPECT_EQ(host.rig.listeners.made.size(), listenersBefore) << "a second invitation was made";
  ASSERT_TRUE(host.model->inviteText());
  EXPECT_EQ(*host.model->inviteText(), shownLink);
  EXPECT_EQ(host.model->invite()->credentialID, credential);
  // The device that scanned the code on screen is let in.
  auto device = logIn(*invitation, credential, host.model->invite()->secret, 9);
  ASSERT_NE(device, nullptr);
  EXPECT_TRUE(test::spinUntil([&] { return item("approvalPanel") != nullptr; }, 3s))
      << "the link on screen was refused";
}

TEST_P(WindowFocus, TheApprovalPanelsFirstControlTakesTheFocus) {
  auto invitation = showInvitation();
  ASSERT_NE(invitation, nullptr);
  // The owner was on the sheet's copy button when the device answered.
  ASSERT_TRUE(tabTo("copyButton"));
  auto device = logIn(*invitation, host.model->invite()->credentialID, host.model->invite()->secret, 9);
  ASSERT_NE(device, nullptr);
  ASSERT_TRUE(test::spinUntil([&] { return item("approvalPanel") != nullptr; }, 3s));
  settle();
  EXPECT_EQ(focusedName().toStdString(), "rejectButton");
  QTest::keyClick(&window(), Qt::Key_Tab);
  EXPECT_EQ(focusedName().toStdString(), "trustButton") << "the next Tab stays in the panel";

  // Closed and opened again while the device waits: the panel has the focus again.
  app->mainWindow()->close();
  ASSERT_TRUE(test::spinUntil([&] { return app->mainWindow() == nullptr; }, 2s));
  app->openMainWindow();
  ASSERT_TRUE(test::spinUntil([&] { return app->mainWindow() && app->mainWindow()->isExposed(); }, 5s));
  ASSERT_TRUE(test::spinUntil([&] { return item("approvalPanel") != nullptr; }, 3s));
  window().requestActivate();
  ASSERT_TRUE(test::spinUntil([&] { return window().isActive(); }, 3s));
  settle();
  EXPECT_EQ(focusedName().toStdString(), "rejectButton");
}

// ---- The focus ring ----------------------------------------------------------------------

// The ring around a focused filled button, probed on a line out of the
// button's left edge: the pixels next to the fill stand out from the fill,
// and the ring further out stands out from what the button sits on.
TEST_P(WindowFocus, TheFocusRingStandsOutFromTheFillAndTheBackground) {
  const auto expectRing = [&](QQuickItem& control, const QString& shot) {
    control.forceActiveFocus(Qt::TabFocusReason);
    settle();
    ASSERT_TRUE(control.hasActiveFocus());
    const auto image = screenshot(shot);
    const auto box = test::boxOf(control);
    const int y = box.center().y();
    const QColor fill = image.pixelColor(box.left() + 3, y);
    const QColor background = image.pixelColor(box.left() - 12, y);
    double beside = 0;
    for (int x = box.left() - 2; x <= box.left() - 1; ++x) {
      beside = std::max(beside, contrast(image.pixelColor(x, y), fill));
    }
    double outside = 0;
    for (int x = box.left() - 6; x <= box.left() - 3; ++x) {
      outside = std::max(outside, contrast(image.pixelColor(x, y), background));
    }
    EXPECT_GE(beside, 3.0) << "the ring beside the fill " << test::describe(fill);
    EXPECT_GE(outside, 3.0) << "the ring on the background " << test::describe(background);
    control.setFocus(false);
  };
  for (const bool dark : {false, true}) {
    const QString look = dark ? "dark" : "light";
    app->appearance().setDark(dark);
    for (const char* name : {"powerButton", "addDeviceButton", "trustButton"}) {
      SCOPED_TRACE(std::string(name) + (dark ? " dark" : " light"));
      if (std::string(name) == "trustButton" && !item("approvalPanel")) {
        auto invitation = showInvitation();
        ASSERT_NE(invitation, nullptr);
        ASSERT_NE(logIn(*invitation, host.model->invite()->credentialID, host.model->invite()->secret, 9),
                  nullptr);
        ASSERT_TRUE(test::spinUntil([&] { return item("approvalPanel") != nullptr; }, 3s));
      }
      auto* button = visibleItem(name);
      ASSERT_NE(button, nullptr);
      expectRing(*button, QString("ring-%1-%2").arg(name, look));
    }
    if (item("approvalPanel")) {
      host.model->cancelPairing();
      app->home().closeSheet("pairing");
      settle();
    }
    // A switch that is on: its track is filled with the accent too.
    SCOPED_TRACE(std::string("keep-awake switch ") + (dark ? "dark" : "light"));
    app->router().setSelectedSection(HostSection::displayAudio);
    settle();
    auto* row = visibleItem("keepAwakeToggle");
    ASSERT_NE(row, nullptr);
    auto* toggle = test::findItem(row, "switch");
    ASSERT_NE(toggle, nullptr);
    ASSERT_TRUE(toggle->property("checked").toBool());
    expectRing(*toggle, "ring-switch-" + look);
    app->router().setSelectedSection(HostSection::devices);
    settle();
  }
}

// ---- Focus across a change of the device list --------------------------------------------

TEST_P(WindowFocus, TheFocusStaysOnItsDeviceWhenTheListChangesAndEscReturnsItFromTheQuestion) {
  // The second device's "등록 해제".
  QQuickItem* second = nullptr;
  for (int i = 0; i < 80 && !second; ++i) {
    QTest::keyClick(&window(), Qt::Key_Tab);
    if (focusedName() == "revokeButton" && cardOf(focused()).contains("Mina")) second = focused();
  }
  ASSERT_NE(second, nullptr) << "the second device's 등록 해제 was not reached";

  // That device logs in: the cards change (in session, last connection).
  auto device = logIn(*serving, registered(8, "").id, registered(8, "").secret, 3);
  ASSERT_NE(device, nullptr);
  ASSERT_TRUE(test::spinUntil([&] { return host.model->activeName().has_value(); }, 3s));
  settle();
  ASSERT_NE(focused(), nullptr);
  EXPECT_EQ(focusedName().toStdString(), "revokeButton");
  EXPECT_TRUE(cardOf(focused()).contains("Mina")) << cardOf(focused()).toStdString();
  // Space still presses it: the question for that device comes up.
  QTest::keyClick(&window(), Qt::Key_Space);
  settle();
  auto* dialog = item("revokeDialog");
  ASSERT_TRUE(dialog && dialog->isVisible());
  EXPECT_TRUE(item("revokeMessage")->property("text").toString().contains("Mina"));

  // Esc: the focus goes back to the button that asked.
  QTest::keyClick(&window(), Qt::Key_Escape);
  settle();
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(focusedName().toStdString(), "revokeButton");
  ASSERT_NE(focused(), nullptr);
  EXPECT_TRUE(cardOf(focused()).contains("Mina")) << cardOf(focused()).toStdString();
  // And the next Tab goes on from there, not from the top of the window.
  QTest::keyClick(&window(), Qt::Key_Tab);
  EXPECT_NE(focusedName().toStdString(), "quickControlsButton");
  EXPECT_NE(focusedName().toStdString(), "sectionRow_devices");
  for (const auto& warning : warnings) {
    EXPECT_FALSE(warning.contains("activeFocusOnTab")) << warning.toStdString();
  }
  EXPECT_EQ(host.model->devices().size(), 2u);
}

// ---- Opening the window ------------------------------------------------------------------

TEST_P(WindowFocus, OpeningTheWindowKeepsAMaximisedWindowMaximised) {
  window().showMaximized();
  ASSERT_TRUE(test::spinUntil([&] { return window().windowStates().testFlag(Qt::WindowMaximized); }, 3s));
  const std::vector<std::pair<const char*, std::function<void()>>> openings = {
      {"the Help command", [&] { app->requestSupport(); }},
      {"a second start", [&] { app->openMainWindow(); }},
      {"the tray's open", [&] { emit app->tray().openMainWindowRequested(); }},
  };
  for (const auto& [what, open] : openings) {
    SCOPED_TRACE(what);
    open();
    settle();
    ASSERT_NE(app->mainWindow(), nullptr);
    EXPECT_TRUE(window().isVisible());
    EXPECT_TRUE(window().windowStates().testFlag(Qt::WindowMaximized)) << window().windowStates();
  }
  // A minimised window comes back as it was before, maximised.
  window().setWindowStates(Qt::WindowMinimized | Qt::WindowMaximized);
  settle();
  app->openMainWindow();
  settle();
  EXPECT_FALSE(window().windowStates().testFlag(Qt::WindowMinimized));
  EXPECT_TRUE(window().windowStates().testFlag(Qt::WindowMaximized)) << window().windowStates();
}

INSTANTIATE_TEST_SUITE_P(Desktops, WindowFocus, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithATray" : "WithoutATray"; });

}  // namespace
}  // namespace kestrune
