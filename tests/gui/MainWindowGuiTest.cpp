/*
 * Drives the app's real main window over a host built on fakes, and checks it by object names,
 * model state and pixels read from screenshots. The base fixture grants the permissions, opens the
 * window in the light appearance without motion and answers the first screen probe, so a test
 * starts from a window with nothing missing. Input goes in as Qt mouse and key events, the event
 * loop is then spun until the window has caught up, and the router, the sheet state or an image is
 * examined. The keyboard tests build on the same fixture, with accessibility switched on and the
 * window active.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include <QAccessible>
#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "app/gui/QtMainQueue.hpp"
#include "app/gui/adapter/HostHomeObject.hpp"
#include "app/gui/adapter/HostModelObject.hpp"
#include "app/gui/tray/HostTrayIcon.hpp"
#include "app/gui/windows/DesktopAppearance.hpp"
#include "app/gui/windows/HostPopover.hpp"
#include "app/gui/windows/KestruneHostApp.hpp"
#include "core/channel/Authentication.hpp"
#include "host/model/HostTexts.hpp"
#include "tests/gui/GuiProbes.hpp"
#include "tests/support/fakes/FakeChannel.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using test::near;
using test::srgb;

// Colours the theme is expected to draw, as fractions of full scale: 0.957 is about 244 of 255.
// The probes compare them within a small tolerance, so a change of palette has to be made here as
// well.
const QColor lightCanvas = srgb(0.957, 0.969, 0.988);
const QColor darkCanvas = srgb(0.09, 0.095, 0.105);
const QColor lightSidebar = srgb(0.902, 0.925, 0.961);
const QColor darkSidebar = srgb(0.086, 0.094, 0.11);
const QColor lightAccent = srgb(0.031, 0.341, 0.808);
const QColor darkAccent = srgb(0.22, 0.741, 0.973);
const QColor lightWarning = srgb(0.706, 0.325, 0.035);
const QColor lightUpdate = srgb(0.788, 0.29, 0.039);

// The order of the members matters: the host is built on the queue and the app on the host's
// model, so destruction has to run app, host, queue. The app stays null until SetUp, because the
// permissions must be in place before it is built.
struct MainWindowFixture : ::testing::Test {
  QtMainQueue queue;
  test::FakeHost host{queue};
  std::unique_ptr<KestruneHostApp> app;

  void SetUp() override {
    host.rig.permissions->screen = true;
    host.rig.permissions->control = true;
    // The fakes' flags are plain fields. The model takes them up on this call, so it comes after
    // both are set and before the app reads the model.
    host.model->refreshPermissions();
    app = std::make_unique<KestruneHostApp>(host.model);
    // Fixed before the window opens: the probes expect the light colours, and with motion a
    // screenshot would depend on how far an animation had run.
    app->appearance().setDark(false);
    app->appearance().setReduceMotion(true);
    app->openMainWindow();
    ASSERT_NE(app->mainWindow(), nullptr);
    ASSERT_TRUE(test::spinUntil([&] { return app->mainWindow()->isExposed(); }, 5s));
    // The screen probe answers: nothing is missing.
    ASSERT_TRUE(test::spinUntil([&] { return !host.rig.probe->pending.empty(); }, 2s));
    // The list is emptied before the answers run, so a probe begun by one of them lands in a fresh
    // list and not in the vector being walked.
    for (auto& answer : std::exchange(host.rig.probe->pending, {})) answer(ScreenCaptureProbeState::ready());
    settle();
  }
  // The app goes first, while the host and the queue it was built on still exist, and the events
  // it leaves behind are then run before those two are destroyed.
  void TearDown() override {
    app.reset();
    QCoreApplication::processEvents();
  }
  // The condition never holds, so this spins the event loop for the whole 250 ms. A plain sleep
  // would not do, since bindings, loaders and drawing advance on this thread.
  void settle() {
    test::spinUntil([] { return false; }, 250ms);
  }

  // Valid only while the main window is open: after a close the app's pointer turns null, so tests
  // that close the window ask the app for it instead.
  QQuickWindow& window() { return *app->mainWindow(); }
  QQuickItem* item(const char* name) { return test::findItem(window().contentItem(), name); }
  // Names what a Loader shows now, which is the first item under it. A missing or empty loader
  // gives an empty string, so a comparison with the expected page fails with a message instead of
  // dereferencing null.
  QString loaded(const char* loader) {
    auto* found = item(loader);
    if (!found || found->childItems().isEmpty()) return {};
    return found->childItems().first()->objectName();
  }
  // The image returned is the one the probes read; the file, under the working directory, is there
  // for a person to look at.
  QImage screenshot(const QString& name) {
    auto image = test::grab(window());
    QDir().mkpath("screenshots");
    image.save(QString("screenshots/%1.png").arg(name));
    return image;
  }
  // The click goes to a point of the window and not to the item, so whatever lies on top there
  // receives it. The sheet test relies on this. The null check leaves this helper only, not the
  // test that called it.
  void click(QQuickItem* target) {
    ASSERT_NE(target, nullptr);
    const auto centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
    QTest::mouseClick(&window(), Qt::LeftButton, Qt::NoModifier, centre);
  }
};

TEST_F(MainWindowFixture, OpensAsTheMainWindowAtItsDefaultSizeWithTheHelpCommand) {
  // No tray host runs here: the app runs with its main window alone.
  EXPECT_FALSE(app->tray().isShown());
  EXPECT_EQ(window().objectName(), "kestrune-host-main");
  EXPECT_EQ(window().width(), 980);
  EXPECT_EQ(window().height(), 680);
  EXPECT_GE(window().minimumWidth(), 840);
  auto* home = window().findChild<QQuickItem*>("home");
  ASSERT_NE(home, nullptr);
  EXPECT_GE(home->width(), 840);
  EXPECT_GE(home->height(), 580);
  EXPECT_GE(window().minimumHeight(), 580) << "the content never gets smaller than 840 × 580";
  EXPECT_EQ(item("sidebar")->width(), 214);

  // Looked up in the object tree as a plain QObject, since a command need not be a visual item and
  // item() returns only those.
  auto* command = window().findChild<QObject*>("supportCommand");
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command->property("text").toString(), QString::fromUtf8("개선 요청 / 오류 문의…"));

  // The Help command asks the open window for the support form, which it shows at once.
  QMetaObject::invokeMethod(command, "trigger");
  // Read before any event is processed, so the window must have taken the request during the
  // trigger itself.
  EXPECT_FALSE(app->router().pendingSupportSheetRequest()) << "the open window consumed the request";
  EXPECT_EQ(app->mainWindow(), &window()) << "an open window is brought forward, not made again";
  settle();
  EXPECT_EQ(loaded("sheetLoader"), "supportSheet");
}

TEST_F(MainWindowFixture, EachSectionLoadsItsPageAndTheSidebarHighlightsItsRow) {
  struct Section {
    const char* id;
    const char* page;
  };
  // With devices last, each click changes the page: the window opens on devices, and the dark
  // round begins where the light one ended.
  const Section sections[] = {{"displayAudio", "displayAudioSection"},
                              {"security", "securitySection"},
                              {"diagnostics", "diagnosticsSection"},
                              {"devices", "devicesSection"}};
  for (const bool dark : {false, true}) {
    app->appearance().setDark(dark);
    const QColor sidebar = dark ? darkSidebar : lightSidebar;
    const QColor canvas = dark ? darkCanvas : lightCanvas;
    const QColor accent = dark ? darkAccent : lightAccent;
    for (const auto& section : sections) {
      SCOPED_TRACE(std::string(section.id) + (dark ? " dark" : " light"));
      auto* row = item((std::string("sectionRow_") + section.id).c_str());
      click(row);
      // Tests that the adapter has the property at all, whatever its value; a misspelt or dropped
      // name would give an invalid variant.
      EXPECT_EQ(app->model().property("isServing").isValid(), true);
      EXPECT_EQ(rawValue(app->router().selectedSection()), section.id);
      settle();
      EXPECT_EQ(loaded("sectionLoader"), section.page);
      const auto image = screenshot(QString("main-%1-%2").arg(section.id, dark ? "dark" : "light"));

      // The sidebar's colour, the canvas beside it, and the selection under the row.
      const QColor side = image.pixelColor(4, image.height() / 2);
      EXPECT_TRUE(near(side, sidebar)) << test::describe(side);
      // Eight pixels in from the bottom right corner, away from the page's own content, so the
      // plain canvas shows.
      const QColor detail = image.pixelColor(image.width() - 8, image.height() - 8);
      EXPECT_TRUE(near(detail, canvas)) << test::describe(detail);
      const auto rowBox = test::boxOf(*row);
      const QColor selected = image.pixelColor(rowBox.left() + 8, rowBox.center().y());
      // The selection is the accent laid thinly over the sidebar. In light, red comes to 0.10 ×
      // 0.031 + 0.90 × 0.902 ≈ 0.815, about 208, where the bare sidebar has 230, well outside the
      // tolerance of 5.
      EXPECT_TRUE(near(selected, test::blend(accent, dark ? 0.16 : 0.10, sidebar), 5))
          << test::describe(selected);
      // The row's Korean title is drawn.
      EXPECT_GT(test::inkPixels(image, rowBox.adjusted(40, 8, -60, -8), selected), 20);
    }
  }
}

TEST_F(MainWindowFixture, TheSidebarShowsTheDeviceCountThePermissionDotAndTheUpdateControl) {
  auto* count = item("devicesCount");
  ASSERT_NE(count, nullptr);
  EXPECT_TRUE(count->isVisible());
  // The fake host starts with one registered device, and the badge's first child is the text that
  // shows the count.
  EXPECT_EQ(count->childItems().first()->property("text").toString(), "1");
  auto* securityDot = item("securityDot");
  ASSERT_NE(securityDot, nullptr);
  EXPECT_FALSE(securityDot->isVisible());
  EXPECT_FALSE(item("devicesDot")->isVisible());

  // Control goes on without the permission: the security row gets its amber dot.
  host.rig.permissions->control = false;
  // The owner's switch for control stays on and just the permission goes, which is the combination
  // the dot warns of. The refresh makes the model notice.
  host.model->refreshPermissions();
  settle();
  EXPECT_TRUE(securityDot->isVisible());
  const auto image = screenshot("main-permission-dot");
  const auto dotBox = test::boxOf(*securityDot);
  EXPECT_TRUE(near(image.pixelColor(dotBox.center()), lightWarning, 6))
      << test::describe(image.pixelColor(dotBox.center()));

  // The update footer follows the checker.
  struct Case {
    UpdateState state;
    const char* shown;
    QString label;
  };
  const Case cases[] = {
      {{UpdateState::Checking{}}, "updateChecking", ""},
      {{UpdateState::UpToDate{}}, "updateFooterButton", "최신 버전"},
      {{UpdateState::Failed{"x"}}, "updateFooterButton", "업데이트 확인"},
      {{UpdateState::Available{test::offeredRelease("2.0.0", 200)}}, "updateBadge", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    // The cases share one window, and the last one leaves an offered release in place. The badge's
    // screenshot and the click after the loop depend on that order.
    host.rig.updateChecker->setState(c.state);
    settle();
    for (const char* control : {"updateChecking", "updateFooterButton", "updateBadge"}) {
      // All three controls are checked for each state, so one left over from the state before
      // fails too. For UpToDate the footer button must show while the checking sign and the badge
      // must not.
      EXPECT_EQ(item(control)->isVisible(), std::string(control) == c.shown) << control;
    }
    if (!c.label.isEmpty()) {
      EXPECT_EQ(item("updateFooterButton")->property("accessibleName").toString(), c.label);
    }
  }
  const auto withBadge = screenshot("main-update-badge");
  const auto badgeBox = test::boxOf(*item("updateBadge"));
  EXPECT_TRUE(
      near(withBadge.pixelColor(badgeBox.left() + badgeBox.width() / 2, badgeBox.top() + 2), lightUpdate, 8));
  EXPECT_TRUE(item("versionText")->property("text").toString().startsWith("v"));

  // The badge opens the update sheet.
  click(item("updateBadge"));
  settle();
  EXPECT_EQ(loaded("sheetLoader"), "updateSheet");
}

TEST_F(MainWindowFixture, OneSheetAtATimeTheSecondAfterTheFirstHasGoneAndEscCloses) {
  click(item("supportRow"));
  settle();
  EXPECT_EQ(loaded("sheetLoader"), "supportSheet");
  auto* backdrop = item("sheetBackdrop");
  ASSERT_NE(backdrop, nullptr);
  EXPECT_TRUE(backdrop->isVisible());
  // Under the sheet the sidebar takes no clicks.
  click(item("sectionRow_security"));
  // The click fell on the row's centre, but the backdrop lies over it, so the section the window
  // opened with is still selected.
  EXPECT_EQ(app->router().selectedSection(), HostSection::devices);

  app->home().requestUpdateSheet();
  // Checked with no event processing in between: the request takes the first sheet down at once,
  // and the second is presented later. A settle() here would miss that gap.
  EXPECT_EQ(app->home().presentedSheet(), "");
  ASSERT_TRUE(test::spinUntil([&] { return app->home().presentedSheet() == "update"; }, 2s));
  settle();
  EXPECT_EQ(loaded("sheetLoader"), "updateSheet");

  QTest::keyClick(&window(), Qt::Key_Escape);
  settle();
  EXPECT_EQ(app->home().presentedSheet(), "");
  EXPECT_FALSE(item("sheetHost")->isVisible());
}

TEST_F(MainWindowFixture, EveryControlIsReachedByTabAndPressedBySpace) {
  window().requestActivate();
  test::spinUntil([&] { return window().isActive(); }, 2s);
  QStringList reached;
  // Twelve presses leave room for the six names wanted below and for other stops among them. Only
  // the membership is checked here, not the order.
  for (int i = 0; i < 12; ++i) {
    QTest::keyClick(&window(), Qt::Key_Tab);
    auto* focused = window().activeFocusItem();
    if (focused) reached << focused->objectName();
  }
  for (const char* name : {"sectionRow_devices", "sectionRow_displayAudio", "sectionRow_security",
                           "sectionRow_diagnostics", "supportRow", "updateFooterButton"}) {
    EXPECT_TRUE(reached.contains(name)) << name << " not reached: " << reached.join(",").toStdString();
  }
  // Space on a row selects its section.
  while (window().activeFocusItem() && window().activeFocusItem()->objectName() != "sectionRow_security") {
    QTest::keyClick(&window(), Qt::Key_Tab);
  }
  QTest::keyClick(&window(), Qt::Key_Space);
  EXPECT_EQ(app->router().selectedSection(), HostSection::security);
  QTest::keyClick(&window(), Qt::Key_Tab);
  // One Tab leads from the security row to the diagnostics row, and Return presses a row just as
  // Space does.
  QTest::keyClick(&window(), Qt::Key_Return);
  EXPECT_EQ(app->router().selectedSection(), HostSection::diagnostics);
  // Back to the devices page: the keyboard stays on the row it pressed.
  for (int i = 0; i < 6 && window().activeFocusItem() &&
                  window().activeFocusItem()->objectName() != "sectionRow_devices";
       ++i) {
    // Walks backwards for at most six steps. If the devices row is not met, the Space below
    // presses something else and the check of the section fails, where an open loop would hang.
    QTest::keyClick(&window(), Qt::Key_Tab, Qt::ShiftModifier);
  }
  QTest::keyClick(&window(), Qt::Key_Space);
  EXPECT_EQ(app->router().selectedSection(), HostSection::devices);
  settle();
  // Settled first, so that the newly loaded page has had its chance to take the focus away from
  // the row.
  ASSERT_NE(window().activeFocusItem(), nullptr);
  EXPECT_EQ(window().activeFocusItem()->objectName(), "sectionRow_devices");
}

TEST_F(MainWindowFixture, EveryButtonOfTheWindowsHasAnAccessibleName) {
  app->popover().show(QRect());
  ASSERT_TRUE(test::spinUntil([&] { return app->popover().window()->isExposed(); }, 5s));
  int buttons = 0;
  // The popover is a window of its own with its own item tree, so a walk from the main window
  // would not meet its buttons.
  for (auto* root : {window().contentItem(), app->popover().window()->contentItem()}) {
    // Held in a std::function because the lambda has to call itself by name, which it does through
    // the reference it captures.
    std::function<void(QQuickItem*)> visit = [&](QQuickItem* node) {
      const auto name = node->property("accessibleName");
      // An item that does not declare the property gives an invalid variant and is passed over.
      // One that declares it and leaves it empty is counted and fails. The walk goes on into the
      // children in both cases.
      if (name.isValid()) {
        ++buttons;
        EXPECT_FALSE(name.toString().isEmpty()) << node->objectName().toStdString();
      }
      for (auto* child : node->childItems()) visit(child);
    };
    visit(root);
  }
  // A walk that found no button would have had nothing to fail on, so a minimum count shows that
  // the trees were really searched.
  EXPECT_GT(buttons, 20);
}

TEST_F(MainWindowFixture, ClosingTheWindowKeepsTheAppAndReopeningBuildsItAfresh) {
  // A sheet is requested before the close, so that the empty sheet state afterwards shows a reset.
  app->home().requestSupportSheet();
  auto* first = app->mainWindow();
  first->close();
  // The window goes through the event loop, not during close(). From here on the old pointer must
  // not be used.
  ASSERT_TRUE(test::spinUntil([&] { return app->mainWindow() == nullptr; }, 2s));
  // Qt would otherwise end the application along with its last window.
  EXPECT_FALSE(QGuiApplication::quitOnLastWindowClosed());
  EXPECT_EQ(app->home().presentedSheet(), "") << "no window, no sheet";
  app->openMainWindow();
  ASSERT_NE(app->mainWindow(), nullptr);
  EXPECT_TRUE(app->mainWindow()->isVisible());
  EXPECT_EQ(app->home().presentedSheet(), "") << "the new window starts with no sheet";
}

// The secondary labels (the version, the device count, the popover's "종료")
// read at 4.5:1 or more against what they sit on, in both appearances: the
// clearest pixel of the text against the commonest colour of its box.
TEST_F(MainWindowFixture, SecondaryLabelsReadAtFourAndAHalfToOne) {
  // Relative luminance as WCAG defines it: each channel is turned from sRGB to linear light and
  // then weighted. The weights add up to 1, so white gives 1 and black 0.
  const auto luminance = [](const QColor& c) {
    auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
  };
  // Counts the colours in the box, takes the commonest as the ground and returns the best contrast
  // found against it. Black text on white gives (1 + 0.05) / (0 + 0.05) = 21. The box has to
  // overlap the image, or there is no commonest colour to take.
  const auto contrastIn = [&](const QImage& image, const QRect& box) {
    std::map<QRgb, int> counts;
    const auto area = box.intersected(image.rect());
    // The bottom and right of a QRect are its last pixels and not one past them: a top of 10 with
    // a height of 5 gives 14. Hence the inclusive comparison.
    for (int y = area.top(); y <= area.bottom(); ++y) {
      for (int x = area.left(); x <= area.right(); ++x) ++counts[image.pixel(x, y)];
    }
    const auto ground = QColor(std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                                 return a.second < b.second;
                               })->first);
    // 1 is the ratio of a colour to itself. The blended pixels at the edges of letters score lower
    // than their cores, so the maximum stands for the text's own colour.
    double best = 1;
    for (const auto& [rgb, count] : counts) {
      const double a = luminance(QColor(rgb));
      const double b = luminance(ground);
      // The lighter of the two always goes on top, so light text on dark and dark text on light
      // are measured alike.
      best = std::max(best, (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05));
    }
    return best;
  };
  // The devices row not selected: its count is then a secondary label.
  app->router().setSelectedSection(HostSection::security);
  app->popover().show(QRect());
  ASSERT_TRUE(test::spinUntil([&] { return app->popover().window()->isExposed(); }, 5s));
  auto& popover = *app->popover().window();
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    app->appearance().setDark(dark);
    settle();
    const auto image = screenshot(dark ? "secondary-dark" : "secondary-light");
    for (const char* name : {"versionText", "devicesCount"}) {
      auto* label = item(name);
      ASSERT_NE(label, nullptr);
      EXPECT_GE(contrastIn(image, test::boxOf(*label)), 4.5) << name;
    }
    // The popover is grabbed by itself, since the main window's screenshot does not contain it.
    const auto popoverImage = test::grab(popover);
    auto* quit = test::findItem(popover.contentItem(), "quitButton");
    ASSERT_NE(quit, nullptr);
    // Three pixels come off each side so that the button's edge is not mistaken for its text.
    EXPECT_GE(contrastIn(popoverImage, test::boxOf(*quit).adjusted(3, 3, -3, -3)), 4.5)
        << "the popover's 종료";
  }
}

// ---- The keyboard alone ------------------------------------------------------------------

// What a keyboard-only owner meets: Tab moves to each control, which says
// what it is (its accessible name and role) and shows the focus ring.
struct KeyboardFixture : MainWindowFixture {
  void SetUp() override {
    // With no assistive tool asking for it, Qt leaves accessibility off. It is switched on before
    // the base fixture builds the window whose controls are queried.
    QAccessible::setActive(true);
    MainWindowFixture::SetUp();
    window().requestActivate();
    ASSERT_TRUE(test::spinUntil([&] { return window().isActive(); }, 2s));
  }
  QQuickItem* focused() { return window().activeFocusItem(); }
  QString focusedName() { return test::focusedName(window()); }
  bool tabTo(const QString& name) { return test::tabTo(window(), name); }
  // The names of the controls one round of Tab passes, each checked on the way.
  QStringList tabRound() {
    // Follows Tab until it returns to the first stop met. With controls A, B and C and the focus
    // on B, the presses give C, A, B and then C again, which ends the round. Eighty presses are
    // the limit should the first stop never come back.
    QStringList reached;
    QQuickItem* first = nullptr;
    for (int i = 0; i < 80; ++i) {
      QTest::keyClick(&window(), Qt::Key_Tab);
      auto* item = focused();
      // A press that leaves nothing focused is skipped, though it still counts towards the eighty.
      if (!item) continue;
      if (item == first) break;
      if (!first) first = item;
      reached << item->objectName();
      expectNamedControlWithRing(*item);
    }
    return reached;
  }
  void expectNamedControlWithRing(QQuickItem& item) {
    SCOPED_TRACE(item.objectName().toStdString());
    // The role and name are read through Qt's accessibility interface, as a screen reader would
    // get them, and not from the QML properties.
    const auto* accessible = QAccessible::queryAccessibleInterface(&item);
    ASSERT_NE(accessible, nullptr);
    // Text fields are named by their label beside them; every other stop is a
    // control with its own name.
    if (accessible->role() == QAccessible::EditableText) return;
    EXPECT_FALSE(accessible->text(QAccessible::Name).isEmpty());
    EXPECT_TRUE(accessible->role() == QAccessible::Button || accessible->role() == QAccessible::Link ||
                accessible->role() == QAccessible::CheckBox || accessible->role() == QAccessible::PageTab)
        << accessible->role();
    auto* ring = test::findItem(&item, "focusRing");
    // The ring is checked where the control has an item of that name; a control without one passes
    // on its name and role.
    if (ring) {
      EXPECT_TRUE(ring->isVisible());
    }
  }
  void press(Qt::Key key = Qt::Key_Space) { QTest::keyClick(&window(), key); }
};

TEST_F(KeyboardFixture, AnOwnerAddsAndApprovesADeviceWithTheKeyboardAlone) {
  host.listener()->report(NetworkListener::State::ready);
  settle();
  // An invitation opens a listener of its own, so a higher count after the press shows that one
  // was begun.
  const auto listenersBefore = host.rig.listeners.made.size();
  ASSERT_TRUE(tabTo("addDeviceButton")) << focusedName().toStdString();
  press();
  ASSERT_GT(host.rig.listeners.made.size(), listenersBefore) << "the press began an invitation";
  auto invitation = host.rig.listeners.last();
  // The port is set before ready is reported, so that whatever reads it on that report finds
  // 50123.
  invitation->boundPort = 50123;
  invitation->report(NetworkListener::State::ready);
  ASSERT_TRUE(test::spinUntil([&] { return item("invitationPanel") != nullptr; }, 3s));

  // The sheet's controls: the close symbol, the copy button, the close button.
  const auto sheetStops = tabRound();
  for (const char* name : {"closeButton", "copyButton", "stepsCloseButton"}) {
    EXPECT_TRUE(sheetStops.contains(name)) << name << " not reached: " << sheetStops.join(",").toStdString();
  }
  EXPECT_FALSE(sheetStops.contains("addDeviceButton")) << "nothing under the sheet takes the keyboard";
  ASSERT_TRUE(tabTo("copyButton"));
  press(Qt::Key_Return);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromStdString(*host.model->inviteText()));

  // A device answers the code and waits for the owner.
  auto device = std::make_shared<test::FakeChannel>(7);
  invitation->offer({device, "192.168.1.40"});
  // Once its channel is ready the host sends the challenge, which the login below has to answer.
  device->becomeReady();
  core::Message login(core::MessageKind::authenticate);
  const auto challenge = device->lastOf(core::MessageKind::challenge);
  ASSERT_TRUE(challenge);
  const auto invite = *host.model->invite();
  login.credentialID = invite.credentialID;
  // The proof ties the invitation's secret to this challenge, this channel's binding and the
  // credential's ID, so it cannot be made before the challenge has come in.
  login.proof = core::Authentication::makeProof(
      invite.secret,
      core::Authentication::digest(*challenge->challenge,
                                   device->channelBinding.value_or(core::Bytes(32, 0))),
      invite.credentialID);
  login.name = "Mina의 iPhone";
  login.deviceModelIdentifier = "iPhone15,2";
  device->receive(login);
  ASSERT_TRUE(test::spinUntil([&] { return item("approvalPanel") != nullptr; }, 3s));

  ASSERT_TRUE(tabTo("trustButton"));
  expectNamedControlWithRing(*focused());
  const auto image = screenshot("keyboard-trust-focus");
  // For a button at x 100, y 200 and 90 wide, the strip probed below covers x 96 to 193 and the
  // two rows 196 and 197, wholly outside the button.
  const auto box = test::boxOf(*focused());
  // The ring lies just outside the button, in the accent, beyond a light band.
  EXPECT_GT(test::inkPixels(image, QRect(box.left() - 4, box.top() - 4, box.width() + 8, 2), lightCanvas),
            10);
  press();
  ASSERT_TRUE(device->lastOf(core::MessageKind::approved)) << "the press approved the device";
}

TEST_F(KeyboardFixture, TheDevicesPageIsReachedByTabAndItsRemovalDialogClosesWithEsc) {
  host.listener()->report(NetworkListener::State::ready);
  settle();
  const auto stops = tabRound();
  for (const char* name : {"powerButton", "localRow", "externalRow", "permissionRow", "addDeviceButton",
                           "revokeButton", "keepAwakeFooter"}) {
    EXPECT_TRUE(stops.contains(name)) << name << " not reached: " << stops.join(",").toStdString();
  }
  // A status row opens its section with Enter.
  ASSERT_TRUE(tabTo("permissionRow"));
  press(Qt::Key_Return);
  EXPECT_EQ(app->router().selectedSection(), HostSection::security);
  // The router brings the devices page back, and the settle lets it load before Tab looks for a
  // button on it.
  app->router().setSelectedSection(HostSection::devices);
  settle();

  // "등록 해제" asks first; the question takes the keyboard and Esc cancels it.
  ASSERT_TRUE(tabTo("revokeButton"));
  press();
  settle();
  auto* dialog = item("revokeDialog");
  ASSERT_TRUE(dialog && dialog->isVisible());
  // The keyboard starts on cancel, so a second press of the same key out of habit does not remove
  // the device.
  EXPECT_EQ(focusedName(), "revokeCancel");
  const auto dialogStops = tabRound();
  EXPECT_TRUE(dialogStops.contains("revokeConfirm"));
  EXPECT_FALSE(dialogStops.contains("addDeviceButton")) << "the page under the question is out of reach";
  press(Qt::Key_Escape);
  settle();
  // The dialog is hidden and not destroyed, so the pointer taken before Esc can still be asked.
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(host.model->devices().size(), 1u);
}

TEST_F(KeyboardFixture, TheUpdateSheetClosesAndRechecksFromTheKeyboard) {
  app->home().requestUpdateSheet();
  settle();
  ASSERT_EQ(loaded("sheetLoader"), "updateSheet");
  const auto stops = tabRound();
  // The close symbol and the close button are two separate stops, and the second is the one
  // pressed below.
  for (const char* name : {"closeSymbol", "webDownloadLink", "recheckButton", "closeButton"}) {
    EXPECT_TRUE(stops.contains(name)) << name << " not reached: " << stops.join(",").toStdString();
  }
  ASSERT_TRUE(tabTo("closeButton"));
  press();
  settle();
  EXPECT_EQ(app->home().presentedSheet(), "");
}

TEST_F(MainWindowFixture, TheAddDeviceButtonSaysWhyItCannotActWhileNotServing) {
  host.model->stop(true, HostAvailabilityState::offline, false);
  settle();
  auto* add = item("addDeviceButton");
  ASSERT_NE(add, nullptr);
  const auto centre = add->mapToScene(QPointF(add->width() / 2, add->height() / 2)).toPoint();
  QTest::mouseMove(&window(), centre);
  const auto tip = QString::fromUtf8("먼저 접속 허용을 켜 주세요.");
  // The button still follows the pointer, which is what shows its tip; a
  // button that stops hovering when it cannot act never says why.
  EXPECT_EQ(add->property("help").toString(), tip);
  // Finds the child that follows the pointer by the property it declares, whatever its type or
  // place among the children.
  QQuickItem* hover = nullptr;
  for (auto* child : add->childItems()) {
    if (child->property("containsMouse").isValid()) hover = child;
  }
  ASSERT_NE(hover, nullptr);
  // A second move to a slightly different point: moving to where the pointer already is may count
  // as no movement at all.
  QTest::mouseMove(&window(), centre + QPoint(2, 1));
  EXPECT_TRUE(test::spinUntil([&] { return hover->property("containsMouse").toBool(); }, 3s));
  // The press does nothing while not serving.
  const auto listenersBefore = host.rig.listeners.made.size();
  click(add);
  EXPECT_EQ(host.rig.listeners.made.size(), listenersBefore);
  EXPECT_EQ(app->home().presentedSheet(), "");
}

// ---- Dark mode and the smallest window ---------------------------------------------------

// The stock controls follow the theme: in the dark appearance no text field,
// menu strip or plain button keeps the light look (white fields with
// near-white text cannot be read).
TEST_F(MainWindowFixture, InTheDarkAppearanceTheFieldsTheMenuStripAndPlainButtonsAreDark) {
  app->appearance().setDark(true);
  app->router().setSelectedSection(HostSection::diagnostics);
  settle();
  ASSERT_EQ(loaded("sectionLoader"), "diagnosticsSection");
  // Integer brightness from 0 to 255, as the weights add up to 1000. The dark canvas, about (23,
  // 24, 27), gives 24, well below the limits of 60 and 70 used here.
  const auto luma = [](const QColor& c) { return (c.red() * 299 + c.green() * 587 + c.blue() * 114) / 1000; };
  for (const char* name : {"addressField", "externalHostField", "externalPortField"}) {
    SCOPED_TRACE(name);
    auto* field = item(name);
    ASSERT_NE(field, nullptr);
    // Focused, the page scrolls the field into view.
    field->forceActiveFocus();
    // The same text goes into each field, the port's included, because just its brightness is
    // probed.
    field->setProperty("text", QStringLiteral("192.168.1.20"));
    settle();
    const auto image = screenshot(QString("dark-%1").arg(name));
    const auto box = test::boxOf(*field);
    // A pixel outside the image comes back as an invalid colour, which reads as black and would
    // pass the darkness check below.
    ASSERT_TRUE(image.rect().contains(box)) << "the field is on screen";
    // The field's own fill, inside its border, left of the text.
    const QColor fill = image.pixelColor(box.left() + 3, box.top() + 3);
    EXPECT_LT(luma(fill), 60) << "field background " << test::describe(fill);
    // Its text is light on that fill.
    int brightest = 0;
    // The border is left out, and the first 120 pixels are enough as the text starts at the left.
    // One bright pixel suffices, since letter edges are blended with the fill.
    for (int y = box.top() + 2; y < box.bottom() - 2; ++y) {
      for (int x = box.left() + 4; x < std::min(box.right() - 4, box.left() + 120); ++x) {
        brightest = std::max(brightest, luma(image.pixelColor(x, y)));
      }
    }
    EXPECT_GT(brightest, 170) << "the field's text is drawn light";
  }

  const auto image = screenshot("dark-menu-strip");
  auto* strip = window().findChild<QQuickItem*>("menuBar");
  ASSERT_NE(strip, nullptr);
  const auto stripBox = test::boxOf(*strip);
  const QColor stripFill = image.pixelColor(stripBox.right() - 6, stripBox.center().y());
  EXPECT_LT(luma(stripFill), 70) << "menu strip " << test::describe(stripFill);

  app->router().setSelectedSection(HostSection::security);
  // The button belongs to the security page, so it can be found only after that page has loaded.
  settle();
  auto* recheck = item("recheckButton");
  ASSERT_NE(recheck, nullptr);
  const auto security = screenshot("dark-security");
  const auto recheckBox = test::boxOf(*recheck);
  const QColor buttonFill = security.pixelColor(recheckBox.left() + 4, recheckBox.top() + 4);
  EXPECT_LT(luma(buttonFill), 70) << "the recheck button " << test::describe(buttonFill);
}

TEST_F(MainWindowFixture, AtItsSmallestTheDevicesPageShowsItsScrollBarAndFollowsTheKeyboard) {
  // Enough devices that the cards run past the window's smallest size.
  for (int i = 0; i < 4; ++i) {
    core::TrustedDevice device;
    std::array<std::uint8_t, 16> bytes{};
    // Changes the first byte alone, 20 to 23 over the passes, so that the IDs differ.
    bytes[0] = static_cast<std::uint8_t>(20 + i);
    device.id = core::Uuid(bytes);
    device.name = "기기 " + std::to_string(i);
    device.secret = core::Bytes(32, 9);
    auto devices = host.model->devices();
    devices.push_back(device);
    core::LocalVault(*host.secrets).save(devices, HostStore::devicesAccount);
  }
  // The old app was built on the old model, so it goes before the model is replaced. The new model
  // is made over the same secret store.
  app.reset();
  host.model = HostModel::make(queue, host.rig.parameters(HostStore::live(host.secrets)));
  app = std::make_unique<KestruneHostApp>(host.model);
  app->appearance().setReduceMotion(true);
  app->openMainWindow();
  ASSERT_TRUE(test::spinUntil([&] { return app->mainWindow() && app->mainWindow()->isExposed(); }, 5s));
  // Its smallest: 840×620, taller by the strip a desktop without a tray adds.
  window().resize(840, std::max(620, window().minimumHeight()));
  settle();
  // Stops here if the window is held wider than 840, before the scroll checks run on a size they
  // were not meant for.
  ASSERT_EQ(window().width(), 840);
  auto* bar = item("devicesScrollBar");
  ASSERT_NE(bar, nullptr);
  const auto image = screenshot("devices-smallest");
  const auto barBox = test::boxOf(*bar);
  EXPECT_GT(test::inkPixels(image, barBox, lightCanvas), 30)
      << "the scroll bar is drawn while the cards run on";

  // Tab onto the footer below the fold: the page scrolls it into view.
  window().requestActivate();
  ASSERT_TRUE(test::spinUntil([&] { return window().isActive(); }, 2s));
  bool reached = false;
  // Ends as soon as the footer has the focus, or after 80 presses if Tab never gets there.
  for (int i = 0; i < 80 && !reached; ++i) {
    QTest::keyClick(&window(), Qt::Key_Tab);
    reached = window().activeFocusItem() && window().activeFocusItem()->objectName() == "keepAwakeFooter";
  }
  ASSERT_TRUE(reached);
  settle();
  const auto footer = test::boxOf(*window().activeFocusItem());
  // Together with the check of the top, this puts the whole footer inside the window and not just
  // a part of it.
  EXPECT_LE(footer.bottom(), window().height()) << "the focused footer is on screen";
  EXPECT_GE(footer.top(), 0);

  // The keys that scroll a page, for the text between the controls.
  auto* scroller = item("devicesScroll");
  ASSERT_NE(scroller, nullptr);
  const auto scrolled = [&] { return scroller->property("contentY").toDouble(); };
  QTest::keyClick(&window(), Qt::Key_Home, Qt::ControlModifier);
  EXPECT_TRUE(test::spinUntil([&] { return scrolled() == 0; }, 2s)) << "Ctrl+Home: " << scrolled();
  QTest::keyClick(&window(), Qt::Key_PageDown);
  EXPECT_TRUE(test::spinUntil([&] { return scrolled() > 0; }, 2s)) << "Page Down";
  QTest::keyClick(&window(), Qt::Key_End, Qt::ControlModifier);
  // The furthest a page can scroll is its content's height less the height of the view: 900 in a
  // view of 580 gives 320. The comparison allows one pixel for rounding.
  const double bottom = scroller->property("contentHeight").toDouble() - scroller->height();
  EXPECT_TRUE(test::spinUntil([&] { return std::abs(scrolled() - bottom) < 1; }, 2s))
      << "Ctrl+End: " << scrolled() << " of " << bottom;
  QTest::keyClick(&window(), Qt::Key_PageUp);
  EXPECT_TRUE(test::spinUntil([&] { return scrolled() < bottom; }, 2s)) << "Page Up";
}

}  // namespace
}  // namespace kestrune
