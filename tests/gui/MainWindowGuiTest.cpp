#include <gtest/gtest.h>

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
#include "host/model/HostTexts.hpp"
#include "tests/gui/GuiProbes.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using test::near;
using test::srgb;

const QColor lightCanvas = srgb(0.957, 0.969, 0.988);
const QColor darkCanvas = srgb(0.09, 0.095, 0.105);
const QColor lightSidebar = srgb(0.902, 0.925, 0.961);
const QColor darkSidebar = srgb(0.086, 0.094, 0.11);
const QColor lightAccent = srgb(0.031, 0.341, 0.808);
const QColor darkAccent = srgb(0.22, 0.741, 0.973);
const QColor lightWarning = srgb(0.706, 0.325, 0.035);
const QColor lightUpdate = srgb(0.788, 0.29, 0.039);

struct MainWindowFixture : ::testing::Test {
  QtMainQueue queue;
  test::FakeHost host{queue};
  std::unique_ptr<KestruneHostApp> app;

  void SetUp() override {
    host.rig.permissions->screen = true;
    host.rig.permissions->control = true;
    host.model->refreshPermissions();
    app = std::make_unique<KestruneHostApp>(host.model);
    app->appearance().setDark(false);
    app->appearance().setReduceMotion(true);
    app->openMainWindow();
    ASSERT_NE(app->mainWindow(), nullptr);
    ASSERT_TRUE(test::spinUntil([&] { return app->mainWindow()->isExposed(); }, 5s));
    // The screen probe answers: nothing is missing.
    ASSERT_TRUE(test::spinUntil([&] { return !host.rig.probe->pending.empty(); }, 2s));
    for (auto& answer : std::exchange(host.rig.probe->pending, {})) answer(ScreenCaptureProbeState::ready());
    settle();
  }
  void TearDown() override {
    app.reset();
    QCoreApplication::processEvents();
  }
  void settle() {
    test::spinUntil([] { return false; }, 250ms);
  }

  QQuickWindow& window() { return *app->mainWindow(); }
  QQuickItem* item(const char* name) { return test::findItem(window().contentItem(), name); }
  QString loaded(const char* loader) {
    auto* found = item(loader);
    if (!found || found->childItems().isEmpty()) return {};
    return found->childItems().first()->objectName();
  }
  QImage screenshot(const QString& name) {
    auto image = test::grab(window());
    QDir().mkpath("screenshots");
    image.save(QString("screenshots/%1.png").arg(name));
    return image;
  }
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

  auto* command = window().findChild<QObject*>("supportCommand");
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command->property("text").toString(), QString::fromUtf8("개선 요청 / 오류 문의…"));

  // The Help command asks the open window for the support form, which it shows at once.
  QMetaObject::invokeMethod(command, "trigger");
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
      EXPECT_EQ(app->model().property("isServing").isValid(), true);
      EXPECT_EQ(rawValue(app->router().selectedSection()), section.id);
      settle();
      EXPECT_EQ(loaded("sectionLoader"), section.page);
      const auto image = screenshot(QString("main-%1-%2").arg(section.id, dark ? "dark" : "light"));

      // The sidebar's colour, the canvas beside it, and the selection under the row.
      const QColor side = image.pixelColor(4, image.height() / 2);
      EXPECT_TRUE(near(side, sidebar)) << test::describe(side);
      const QColor detail = image.pixelColor(image.width() - 8, image.height() - 8);
      EXPECT_TRUE(near(detail, canvas)) << test::describe(detail);
      const auto rowBox = test::boxOf(*row);
      const QColor selected = image.pixelColor(rowBox.left() + 8, rowBox.center().y());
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
  EXPECT_EQ(count->childItems().first()->property("text").toString(), "1");
  auto* securityDot = item("securityDot");
  ASSERT_NE(securityDot, nullptr);
  EXPECT_FALSE(securityDot->isVisible());
  EXPECT_FALSE(item("devicesDot")->isVisible());

  // Control goes on without the permission: the security row gets its amber dot.
  host.rig.permissions->control = false;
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
    host.rig.updateChecker->setState(c.state);
    settle();
    for (const char* control : {"updateChecking", "updateFooterButton", "updateBadge"}) {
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
  EXPECT_EQ(app->router().selectedSection(), HostSection::devices);

  app->home().requestUpdateSheet();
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
  QTest::keyClick(&window(), Qt::Key_Return);
  EXPECT_EQ(app->router().selectedSection(), HostSection::diagnostics);
}

TEST_F(MainWindowFixture, EveryButtonOfTheWindowsHasAnAccessibleName) {
  app->popover().show(QRect());
  ASSERT_TRUE(test::spinUntil([&] { return app->popover().window()->isExposed(); }, 5s));
  int buttons = 0;
  for (auto* root : {window().contentItem(), app->popover().window()->contentItem()}) {
    std::function<void(QQuickItem*)> visit = [&](QQuickItem* node) {
      const auto name = node->property("accessibleName");
      if (name.isValid()) {
        ++buttons;
        EXPECT_FALSE(name.toString().isEmpty()) << node->objectName().toStdString();
      }
      for (auto* child : node->childItems()) visit(child);
    };
    visit(root);
  }
  EXPECT_GT(buttons, 20);
}

TEST_F(MainWindowFixture, ClosingTheWindowKeepsTheAppAndReopeningBuildsItAfresh) {
  app->home().requestSupportSheet();
  auto* first = app->mainWindow();
  first->close();
  ASSERT_TRUE(test::spinUntil([&] { return app->mainWindow() == nullptr; }, 2s));
  EXPECT_FALSE(QGuiApplication::quitOnLastWindowClosed());
  EXPECT_EQ(app->home().presentedSheet(), "") << "no window, no sheet";
  app->openMainWindow();
  ASSERT_NE(app->mainWindow(), nullptr);
  EXPECT_TRUE(app->mainWindow()->isVisible());
  EXPECT_EQ(app->home().presentedSheet(), "") << "the new window starts with no sheet";
}

}  // namespace
}  // namespace kestrune
