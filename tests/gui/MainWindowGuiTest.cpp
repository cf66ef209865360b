#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include "app/gui/QtMainQueue.hpp"
#include "app/gui/adapter/HostModelObject.hpp"
#include "app/gui/tray/HostTrayIcon.hpp"
#include "app/gui/windows/DesktopAppearance.hpp"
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
const QColor lightCard = QColor(255, 255, 255);
const QColor darkCard = srgb(0.122, 0.129, 0.145);

struct MainWindowFixture : ::testing::Test {
  QtMainQueue queue;
  test::FakeHost host{queue};
  std::unique_ptr<KestruneHostApp> app;

  void SetUp() override {
    app = std::make_unique<KestruneHostApp>(host.model);
    app->appearance().setDark(false);
    app->appearance().setReduceMotion(true);
    app->openMainWindow();
    ASSERT_NE(app->mainWindow(), nullptr);
    ASSERT_TRUE(test::spinUntil([&] { return app->mainWindow()->isExposed(); }, 5s));
  }
  void TearDown() override {
    app.reset();
    QCoreApplication::processEvents();
  }

  QQuickWindow& window() { return *app->mainWindow(); }
  QQuickItem* item(const char* name) { return window().findChild<QQuickItem*>(name); }
  QImage screenshot(const char* name) {
    auto image = test::grab(window());
    QDir().mkpath("screenshots");
    image.save(QString("screenshots/%1.png").arg(name));
    return image;
  }
};

TEST_F(MainWindowFixture, OpensAsTheMainWindowAtItsDefaultSizeWithTheHelpCommand) {
  // No tray host runs here: the app runs with its main window alone.
  EXPECT_FALSE(app->tray().isShown());
  EXPECT_EQ(window().objectName(), "kestrune-host-main");
  EXPECT_EQ(window().width(), 980);
  EXPECT_EQ(window().height(), 680);
  EXPECT_GE(window().minimumWidth(), 840);
  auto* home = item("home");
  ASSERT_NE(home, nullptr);
  EXPECT_GE(home->width(), 840);
  EXPECT_GE(home->height(), 580);
  EXPECT_GE(window().minimumHeight(), 580) << "the content never gets smaller than 840 × 580";

  auto* command = window().findChild<QObject*>("supportCommand");
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command->property("text").toString(), QString::fromUtf8("개선 요청 / 오류 문의…"));
  EXPECT_TRUE(command->property("text").toString().endsWith(QChar(0x2026)));

  // The Help command asks the main window for the support form and brings it forward.
  QMetaObject::invokeMethod(command, "trigger");
  EXPECT_TRUE(app->router().pendingSupportSheetRequest());
  EXPECT_EQ(app->mainWindow(), &window()) << "an open window is brought forward, not made again";
}

TEST_F(MainWindowFixture, LightAndDarkScreenshotsShowTheThemeAndKoreanText) {
  struct Look {
    const char* name;
    bool dark;
    QColor canvas;
    QColor card;
  };
  for (const auto& look :
       {Look{"main-light", false, lightCanvas, lightCard}, Look{"main-dark", true, darkCanvas, darkCard}}) {
    app->appearance().setDark(look.dark);
    const auto image = screenshot(look.name);
    SCOPED_TRACE(look.name);

    // The canvas below the cards.
    const QColor corner = image.pixelColor(image.width() - 8, image.height() - 8);
    EXPECT_TRUE(near(corner, look.canvas)) << test::describe(corner);

    // The card fill, inside its border, below its header.
    auto* card = item("localCard");
    ASSERT_NE(card, nullptr);
    const auto cardBox = test::boxOf(*card);
    const QColor fill = image.pixelColor(cardBox.right() - 6, cardBox.bottom() - 6);
    EXPECT_TRUE(near(fill, look.card)) << test::describe(fill);

    // Korean text is drawn: the subtitle (the model's status) has ink in its box.
    auto* subtitle = item("sectionSubtitle");
    ASSERT_NE(subtitle, nullptr);
    ASSERT_FALSE(subtitle->property("text").toString().isEmpty());
    EXPECT_GT(test::inkPixels(image, test::boxOf(*subtitle), look.canvas), 30);
    // And the card's title "같은 네트워크".
    EXPECT_GT(
        test::inkPixels(image, cardBox.adjusted(16 + 32 + 11, 16, -16, -cardBox.height() / 2), look.card),
        30);
  }
}

TEST_F(MainWindowFixture, AModelChangeUpdatesTheBoundTextWithinOneEventLoopTurn) {
  auto* subtitle = item("sectionSubtitle");
  auto* pill = item("localPill");
  ASSERT_NE(subtitle, nullptr);
  ASSERT_NE(pill, nullptr);
  auto* pillTitle = pill->findChild<QQuickItem*>("pillTitle");
  ASSERT_NE(pillTitle, nullptr);
  EXPECT_EQ(pillTitle->property("text").toString(), QString::fromUtf8("준비 중"));

  // The listener becomes ready; the model sets its status on the main queue.
  host.listener()->report(NetworkListener::State::ready);
  ASSERT_TRUE(test::spinUntil([&] { return host.model->status() == HostTexts::statusReady; }, 2s));
  // Whatever turn set the field, the bound texts already show it.
  EXPECT_EQ(subtitle->property("text").toString(), QString::fromUtf8(HostTexts::statusReady));
  EXPECT_EQ(pillTitle->property("text").toString(), QString::fromUtf8("대기 중"));

  // A setting written directly: the permission sentence changes in the same call.
  auto* permission = item("permissionCard");
  ASSERT_NE(permission, nullptr);
  const auto before = app->model().permissionStatusText();
  host.model->setAllowControl(!host.model->allowControl());
  const auto after = app->model().permissionStatusText();
  EXPECT_NE(before, after);
  bool shown = false;
  for (auto* text : permission->findChildren<QQuickItem*>()) {
    shown = shown || text->property("text").toString() == after;
  }
  EXPECT_TRUE(shown);

  // And the next frame draws it: the status text's box changed.
  const auto image = screenshot("main-ready");
  EXPECT_GT(test::inkPixels(image, test::boxOf(*subtitle), lightCanvas), 30);
}

TEST_F(MainWindowFixture, ClosingTheWindowKeepsTheAppAndReopeningBuildsItAfresh) {
  auto* first = app->mainWindow();
  first->close();
  ASSERT_TRUE(test::spinUntil([&] { return app->mainWindow() == nullptr; }, 2s));
  EXPECT_FALSE(QGuiApplication::quitOnLastWindowClosed());
  app->openMainWindow();
  ASSERT_NE(app->mainWindow(), nullptr);
  EXPECT_TRUE(app->mainWindow()->isVisible());
}

TEST_F(MainWindowFixture, UntrustedTextIsShownAsPlainText) {
  // Every text of the window that can carry a device's name or an error is plain text.
  int texts = 0;
  for (auto* object : window().findChildren<QQuickItem*>()) {
    if (!object->inherits("QQuickText")) continue;
    ++texts;
    const auto name = object->objectName();
    if (name == "activeName" || name == "errorText" || name == "sectionSubtitle" || name == "pillTitle") {
      EXPECT_EQ(object->property("textFormat").toInt(), 0) << name.toStdString() << " is not Text.PlainText";
    }
  }
  EXPECT_GT(texts, 5);
}

}  // namespace
}  // namespace kestrune
