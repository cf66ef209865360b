// The diagnostics page and the support sheet, each loaded by file name into a
// window of its own as the main window loads them: the page on a fake-backed
// host model, the sheet against an HTTPS server on 127.0.0.1 that the test
// runs, with a certificate authority that only the sheet's web profile trusts.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <QClipboard>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include "app/gui/QtMainQueue.hpp"
#include "app/gui/adapter/DiagnosticsObject.hpp"
#include "app/gui/adapter/HostAppRouterObject.hpp"
#include "app/gui/adapter/HostModelObject.hpp"
#include "app/gui/adapter/SupportWebObject.hpp"
#include "app/gui/windows/DesktopAppearance.hpp"
#include "app/gui/windows/KestruneHostApp.hpp"
#include "host/model/ExternalAddressTexts.hpp"
#include "host/model/HostAppRouter.hpp"
#include "host/reach/TailscaleStatus.hpp"
#include "tests/gui/GuiProbes.hpp"
#include "tests/support/fakes/FakeTailscaleRunner.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using test::blend;
using test::near;
using test::srgb;

// These colours are compared with pixels read from the window, so a change to the app's light
// theme needs the same change here.
const QColor lightCard(255, 255, 255);
const QColor lightSuccess = srgb(0.024, 0.451, 0.306);
const QColor lightWarning = srgb(0.706, 0.325, 0.035);
const QColor lightAccent = srgb(0.031, 0.341, 0.808);
const QColor lightSecondary = srgb(0.24, 0.33, 0.45);

// The harness is a QML window that shows the file named by its "page" property; both fixtures load
// it and differ in the page they name.
QString harnessURL() {
  return QStringLiteral(KESTRUNE_SOURCE_DIR "/tests/gui/SectionHarness.qml");
}

// Returns the very image it saved, so the pixel checks and the picture on disk show the same
// frame.
QImage saveScreenshot(QQuickWindow& window, const QString& name) {
  auto image = test::grab(window);
  QDir().mkpath("screenshots");
  image.save(QStringLiteral("screenshots/%1.png").arg(name));
  return image;
}

// ---- The diagnostics page -----------------------------------------------------

// A fake-backed host with one registered device and a Tailscale status model
// whose tool the test answers by hand.
struct DiagnosticsHost {
  // Shared between the vault that writes the device and the store the model is made with, so both
  // see the same secrets.
  std::shared_ptr<test::InMemorySecretStore> secrets = std::make_shared<test::InMemorySecretStore>();
  test::HostModelRig rig;
  std::shared_ptr<test::FakeTailscaleRunner> runner = std::make_shared<test::FakeTailscaleRunner>();
  std::shared_ptr<TailscaleStatus> tailscale;
  std::shared_ptr<HostModel> model;

  // The queue must outlive this host. The device is saved before the model is made, and the
  // Tailscale model goes into the parameters before they are moved away.
  explicit DiagnosticsHost(core::MainQueue& queue) {
    core::TrustedDevice device;
    std::array<std::uint8_t, 16> bytes{};
    bytes[0] = 9;
    device.id = core::Uuid(bytes);
    device.name = "내 아이패드";
    device.secret = core::Bytes(32, 9);
    // Written under HostStore's own account name, the place where the model's store keeps its
    // devices.
    core::LocalVault(*secrets).save(std::vector<core::TrustedDevice>{device}, HostStore::devicesAccount);
    auto parameters = rig.parameters(HostStore::live(secrets));
    // Kept here as well as in the parameters, so that a test can speak to the same Tailscale model
    // the page listens to.
    tailscale = TailscaleStatus::make(queue, runner);
    parameters.tailscale = tailscale;
    model = HostModel::make(queue, std::move(parameters));
  }
};

struct DiagnosticsFixture : ::testing::Test {
  QtMainQueue queue;
  DiagnosticsHost host{queue};
  HostAppRouter router;
  DesktopAppearance appearance;
  std::unique_ptr<HostModelObject> hostObject;
  std::unique_ptr<HostAppRouterObject> routerObject;
  std::unique_ptr<QQmlApplicationEngine> engine;
  // Belongs to the engine as its root object, so it must not be used once the engine is reset.
  QQuickWindow* window = nullptr;

  void SetUp() override {
    appearance.setDark(false);
    appearance.setReduceMotion(true);
    hostObject = std::make_unique<HostModelObject>(host.model);
    routerObject = std::make_unique<HostAppRouterObject>(router);
    engine = std::make_unique<QQmlApplicationEngine>();
    KestruneHostApp::registerTypes();
    // Types and objects have to be in place before the load, because the page's bindings are
    // evaluated while it loads.
    KestruneHostApp::expose(*engine, &appearance, hostObject.get(), routerObject.get(), nullptr);
    engine->setInitialProperties({{QStringLiteral("page"), QStringLiteral("DiagnosticsSection.qml")}});
    engine->load(QUrl::fromLocalFile(harnessURL()));
    // A QML error does not throw: load() just leaves the list of root objects empty.
    ASSERT_FALSE(engine->rootObjects().isEmpty());
    window = qobject_cast<QQuickWindow*>(engine->rootObjects().first());
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(test::spinUntil([&] { return window->isExposed(); }, 5s));
    ASSERT_NE(item("diagnosticsSection"), nullptr);
    // The listener opens: the mapper starts and its reports reach the model.
    host.rig.listeners.last()->report(NetworkListener::State::ready);
    // The tests report mapping states through this mapper, so they begin only once the model has
    // started it.
    ASSERT_TRUE(test::spinUntil([&] { return !host.rig.mapper->starts.empty(); }, 2s));
  }
  void TearDown() override {
    // The engine and its page go first, while the objects they are bound to still exist; then the
    // events left over are run.
    engine.reset();
    QCoreApplication::processEvents();
  }

  // Searches all descendants by object name and finds hidden items too, so visibility is a
  // separate check. Null when there is no such item.
  QQuickItem* item(const char* name) { return window->findChild<QQuickItem*>(name); }
  // A missing item reads as an empty text, so a comparison fails with a message instead of a
  // crash.
  QString textOf(const char* name) {
    return item(name) ? item(name)->property("text").toString() : QString();
  }
  // Runs the event loop for 120 ms so that bindings, scrolling and drawing catch up before the
  // next step.
  void settle() {
    test::spinUntil([] { return false; }, 120ms);
  }
  // Brings an item of the scrolled page into view and clicks its middle.
  void click(const char* name) {
    auto* target = item(name);
    ASSERT_NE(target, nullptr) << name;
    auto* scroller = item("diagnosticsScroller");
    // The place within the scrolled content, not within the window: it stays the same however far
    // the page is scrolled now.
    const QPointF inContent =
        target->mapToItem(scroller->property("contentItem").value<QQuickItem*>(), QPointF());
    // A page shorter than its view would give a negative limit, and std::clamp needs its upper
    // bound not below the lower one.
    const double maxY = std::max(0.0, scroller->property("contentHeight").toDouble() - scroller->height());
    // Puts the item 40 pixels below the view's top where the page allows it. With 1500 of content
    // in a view of 600, maxY is 900: an item at 700 scrolls to 660, one at 1200 stops at 900 and
    // one at 10 stays at 0.
    scroller->setProperty("contentY", std::clamp(inContent.y() - 40, 0.0, maxY));
    settle();
    // Worked out after the scroll has settled; taken earlier, the point would be where the item
    // used to be.
    const QPointF at = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, at.toPoint());
    settle();
  }
  // Types text as keystrokes into the focused field.
  void typeText(const char* text) {
    // Each byte becomes one key, so the text has to be ASCII. Keys are added at the cursor, which
    // is why the tests empty a filled field first.
    for (const char* c = text; *c; ++c) QTest::keyClick(window, *c);
  }
  void scrollToTop() {
    item("diagnosticsScroller")->setProperty("contentY", 0);
    settle();
  }
};

// The fill of a capsule pill, inside its border at its end.
QColor pillFill(const QImage& image, QQuickItem& pill) {
  const auto box = test::boxOf(pill);
  // At mid height the capsule reaches its full width, so 4 pixels in from the right is past the
  // border and not yet at the title.
  return image.pixelColor(box.right() - 4, box.center().y());
}

// What one look should show: its plain colours, and how strongly a state's colour is laid over the
// card in each kind of panel.
struct Appearance {
  const char* name;
  bool dark;
  QColor card, accent, success, warning, secondary;
  // Shares of the state's colour over the card: the header's symbol square, the mapped row and the
  // unavailable row. The dark look uses larger ones.
  double squareOpacity, mappedOpacity, unavailableOpacity;
};

const Appearance lightLook{"light",      false,          lightCard, lightAccent, lightSuccess,
                           lightWarning, lightSecondary, 0.09,      0.07,        0.08};
const Appearance darkLook{"dark",
                          true,
                          srgb(0.122, 0.129, 0.145),
                          srgb(0.22, 0.741, 0.973),
                          srgb(0.204, 0.827, 0.54),
                          srgb(0.984, 0.749, 0.141),
                          srgb(0.73, 0.8, 0.89),
                          0.14,
                          0.12,
                          0.12};

TEST_F(DiagnosticsFixture, MappingStatesScreenshotsShowTheirColoursPillsAndRows) {
  // One expected state. The colour is a pointer to a member of Appearance, so a single table
  // serves both looks.
  struct State {
    const char* name;
    DirectMappingStatus status;
    QColor Appearance::*colour;
    const char* pillText;
  };
  // The samples carry their own data: the address and the message given here are the texts
  // expected in the rows below.
  const std::vector<State> states = {
      {"idle", DirectMappingStatus::idle(), &Appearance::secondary, "대기"},
      {"checking", DirectMappingStatus::checking(), &Appearance::accent, "확인 중"},
      {"mapped", DirectMappingStatus::mapped({"121.134.5.6", 40000}), &Appearance::success, "매핑됨"},
      {"unavailable", DirectMappingStatus::unavailable("공유기가 응답하지 않습니다."), &Appearance::warning,
       "미지원"},
  };
  for (const auto* look : {&lightLook, &darkLook}) {
    // The window stays the same across all eight combinations, so each pass also checks that the
    // previous look and state have been left behind.
    appearance.setDark(look->dark);
    for (const auto& state : states) {
      SCOPED_TRACE(std::string(look->name) + " " + state.name);
      // Picks the state's colour from the current look: for "mapped" that is the success green of
      // whichever look is on.
      const QColor colour = look->*state.colour;
      // The report travels from the mapper through the model to the page, so the page is given
      // time before the picture is taken. The page is also scrolled up, as pixels can be read only
      // from what is in view.
      host.rig.mapper->report(state.status);
      settle();
      scrollToTop();
      const auto image =
          saveScreenshot(*window, QStringLiteral("diagnostics-mapping-%1-%2").arg(state.name, look->name));
      auto* header = item("mappingHeader");
      ASSERT_NE(header, nullptr);
      auto* pill = header->findChild<QQuickItem*>("pill");
      ASSERT_NE(pill, nullptr);
      EXPECT_EQ(pill->findChild<QQuickItem*>("pillTitle")->property("text").toString(),
                QString::fromUtf8(state.pillText));
      // The pill pulses while a check runs and in no other state, so the three settled states have
      // to read false.
      EXPECT_EQ(pill->property("isPulsing").toBool(), std::string(state.name) == "checking");
      // The pill's capsule: its colour at 11 % on the card.
      const auto fill = pillFill(image, *pill);
      // For idle in the light look, the secondary (61, 84, 115) at 11 % on white gives about (234,
      // 236, 240). The tolerance of 5 allows for rounding.
      EXPECT_TRUE(near(fill, blend(colour, 0.11, look->card), 5))
          << test::describe(fill) << " wanted " << test::describe(blend(colour, 0.11, look->card));
      // The header's symbol square carries the same colour.
      auto* square = header->findChild<QQuickItem*>("symbolSquare");
      ASSERT_NE(square, nullptr);
      const auto squareBox = test::boxOf(*square);
      // Four pixels in from the left edge at mid height, beside the symbol and not on it.
      const auto squareFill = image.pixelColor(squareBox.left() + 4, squareBox.center().y());
      EXPECT_TRUE(near(squareFill, blend(colour, look->squareOpacity, look->card), 5))
          << test::describe(squareFill);

      auto* mapped = item("mappedRow");
      auto* unavailable = item("unavailableRow");
      const bool isMapped = std::string(state.name) == "mapped";
      const bool isUnavailable = std::string(state.name) == "unavailable";
      // Both rows are checked in every state, so a row left over from the state before is caught.
      EXPECT_EQ(mapped->isVisible(), isMapped);
      EXPECT_EQ(unavailable->isVisible(), isUnavailable);
      if (isMapped) {
        EXPECT_EQ(textOf("mappedEndpoint"), QStringLiteral("매핑 주소: 121.134.5.6:40000"));
        const auto box = test::boxOf(*mapped);
        // In the light look, success at 7 % on white comes to about (238, 245, 243). It is read 3
        // pixels in from the left, before the text begins.
        const auto panel = blend(look->success, look->mappedOpacity, look->card);
        EXPECT_TRUE(near(image.pixelColor(box.left() + 3, box.center().y()), panel, 4))
            << test::describe(image.pixelColor(box.left() + 3, box.center().y())) << " wanted "
            << test::describe(panel);
        // The text property could be right while nothing is drawn, so more than 40 pixels must
        // also stand out from the panel's colour.
        EXPECT_GT(test::inkPixels(image, box, panel), 40) << "the endpoint is drawn";
      }
      if (isUnavailable) {
        EXPECT_EQ(textOf("mappingMessage"), QStringLiteral("공유기가 응답하지 않습니다."));
        const auto box = test::boxOf(*unavailable);
        // The same check as for the mapped row, with the warning colour and the share this row
        // uses.
        const auto panel = blend(look->warning, look->unavailableOpacity, look->card);
        EXPECT_TRUE(near(image.pixelColor(box.left() + 3, box.center().y()), panel, 4));
        EXPECT_GT(test::inkPixels(image, box, panel), 40) << "the message is drawn";
      }
    }
  }
}

TEST_F(DiagnosticsFixture, TheLocalAddressIsTakenOnlyWhenEditingEndsAndOnlyWhenValid) {
  const auto original = host.model->address();
  click("addressField");
  auto* field = item("addressField");
  ASSERT_TRUE(field->hasActiveFocus());
  // Setting the property empties the field without ending the edit, so the focus stays where the
  // typing needs it.
  field->setProperty("text", QString());
  typeText("10.0.0.");
  settle();
  // "10.0.0." is where an owner pauses halfway through an address; the model must still hold the
  // old one.
  EXPECT_EQ(host.model->address(), original) << "nothing is published while the owner types";
  typeText("42");
  QTest::keyClick(window, Qt::Key_Return);
  settle();
  EXPECT_EQ(host.model->address(), "10.0.0.42");

  // Not a host: refused, and the field shows the model's address again.
  field->setProperty("text", QString());
  typeText("10.0.0.1/24");
  QTest::keyClick(window, Qt::Key_Return);
  settle();
  // The "/24" makes it a network and not a host. The model keeps the last valid address, and the
  // field goes back to it instead of showing text that was not taken.
  EXPECT_EQ(host.model->address(), "10.0.0.42");
  EXPECT_EQ(field->property("text").toString(), QStringLiteral("10.0.0.42"));

  // The copy button copies address and port and then says so.
  click("copyAddressButton");
  // The port comes from the model and not from a fixed number, so the check holds whatever port
  // the rig uses.
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("10.0.0.42:%1").arg(host.model->port()));
  EXPECT_EQ(item("copyAddressButton")->property("text").toString(), QStringLiteral("복사됨"));
}

TEST_F(DiagnosticsFixture, TheManualAddressIsSavedByTheButtonAndShownWithTheModelsResult) {
  click("externalHostField");
  typeText("home.example.net");
  // The focus is still in the host field here. The click on the port field below is what ends the
  // edit.
  EXPECT_EQ(host.model->externalHost(), "") << "the field reaches the model when editing ends";
  click("externalPortField");
  // The model offers the listener's port; the owner replaces it.
  item("externalPortField")->setProperty("text", QString());
  typeText("40123");
  click("saveExternalButton");
  // Asserted before the endpoint is read, since an empty optional must not be dereferenced. The
  // message lists the model's fields, which tell whether typing, checking or saving went wrong.
  ASSERT_TRUE(host.model->externalEndpoint().has_value())
      << host.model->externalHost() << " / " << host.model->externalPort() << " / "
      << host.model->externalStatus().value_or("-") << " / " << host.model->error().value_or("-");
  EXPECT_EQ(host.model->externalEndpoint()->host, "home.example.net");
  EXPECT_EQ(host.model->externalEndpoint()->port, 40123);
  EXPECT_TRUE(item("externalStatusLine")->isVisible());
  EXPECT_EQ(textOf("externalStatusLine"), QString::fromUtf8(ExternalAddressTexts::manualSaved));
  EXPECT_EQ(textOf("savedExternalLine"), QStringLiteral("저장된 외부 주소: home.example.net:40123"));

  // A URL is refused by the model; its words appear on the result line.
  click("externalHostField");
  auto* hostField = item("externalHostField");
  hostField->setProperty("text", QString());
  typeText("https://home.example.net/");
  click("saveExternalButton");
  // The refusal shows on the line that carried the success before, so the old words must not
  // linger.
  EXPECT_EQ(textOf("externalStatusLine"), QString::fromUtf8(ExternalAddressTexts::invalidManual));
  // A refused entry leaves the saved address as it was; it is not cleared.
  EXPECT_EQ(host.model->externalEndpoint()->host, "home.example.net");
}

TEST_F(DiagnosticsFixture, TheTailscaleCardFollowsTheCheckAndAppliesTheAddress) {
  // Showing the page reads the state; while that check runs there is no second
  // one and the small indicator turns.
  ASSERT_EQ(host.runner->pending.size(), 1u);
  EXPECT_EQ(textOf("tailscaleStateText"),
            QStringLiteral("Tailscale 연결을 준비 중입니다. 잠시 후 새로고침하세요."));
  EXPECT_FALSE(item("tailscaleRefreshButton")->isEnabled());
  EXPECT_TRUE(item("tailscaleCheckingIndicator")->isVisible());
  EXPECT_TRUE(item("tailscaleOpenButton")->isEnabled());
  EXPECT_FALSE(item("tailscaleCopyButton")->isEnabled());
  EXPECT_FALSE(item("tailscaleAddressRow")->isVisible());
  // The backend answers but is stopped: the card explains that, and with no address there is
  // nothing to copy or show.
  host.runner->completeWithStatus(R"({"BackendState":"Stopped","Self":{"ID":"n1"}})");
  // The refresh button coming back is the sign that the answer has been worked in; the texts are
  // read after that.
  ASSERT_TRUE(test::spinUntil([&] { return item("tailscaleRefreshButton")->isEnabled(); }, 2s));
  EXPECT_EQ(textOf("tailscaleStateText"),
            QStringLiteral("Tailscale 연결이 꺼져 있습니다. 앱에서 켜 주세요."));
  EXPECT_FALSE(item("tailscaleCopyButton")->isEnabled());
  EXPECT_FALSE(item("tailscaleAddressRow")->isVisible());

  click("tailscaleRefreshButton");
  ASSERT_EQ(host.runner->pending.size(), 1u);
  // Running, online and with an address: all three are given here, and the card now shows the
  // address and offers to copy it.
  host.runner->completeWithStatus(
      R"({"BackendState":"Running","Self":{"ID":"n1","Online":true,"TailscaleIPs":["100.101.102.103"]}})");
  ASSERT_TRUE(test::spinUntil([&] { return item("tailscaleAddressRow")->isVisible(); }, 2s));
  EXPECT_EQ(textOf("tailscaleStateText"),
            QStringLiteral("이 컴퓨터의 Tailscale 주소를 확인했습니다. 외부 접속은 별도 점검이 필요합니다."));
  EXPECT_EQ(textOf("tailscaleIP"), QStringLiteral("IP: 100.101.102.103"));
  EXPECT_TRUE(item("tailscaleCopyButton")->isEnabled());
  EXPECT_TRUE(item("tailscaleRefreshButton")->isEnabled());
  EXPECT_FALSE(item("tailscaleCheckingIndicator")->isVisible());

  // "집 밖 주소로 적용" reads the state afresh and saves what that check finds.
  click("tailscaleApplyButton");
  ASSERT_EQ(host.runner->pending.size(), 1u);
  // Ends in 104 where the card still shows 103, so a saved 104 proves that the fresh check was
  // used and not the address on screen.
  host.runner->completeWithStatus(
      R"({"BackendState":"Running","Self":{"ID":"n1","Online":true,"TailscaleIPs":["100.101.102.104"]}})");
  ASSERT_TRUE(test::spinUntil([&] { return host.model->externalEndpoint().has_value(); }, 2s));
  settle();
  EXPECT_EQ(host.model->externalEndpoint()->host, "100.101.102.104");
  // The tool reports no port, so the saved address takes the model's own.
  const auto saved = QStringLiteral("100.101.102.104:%1").arg(host.model->port());
  EXPECT_EQ(textOf("tailscaleActionMessage"), QString::fromUtf8(ExternalAddressTexts::tailscaleSaved));
  // The saved address is one value shown on two cards, so the manual card's result line, saved
  // line and host field have to follow as well.
  EXPECT_EQ(textOf("externalStatusLine"), QString::fromUtf8(ExternalAddressTexts::tailscaleSaved));
  EXPECT_EQ(textOf("tailscaleSavedLine"), QStringLiteral("저장된 보조 외부 주소: ") + saved);
  EXPECT_EQ(textOf("savedExternalLine"), QStringLiteral("저장된 외부 주소: ") + saved);
  EXPECT_EQ(item("externalHostField")->property("text").toString(), QStringLiteral("100.101.102.104"));
  {
    // The prominent button's label is drawn in the ink on the accent.
    auto* scroller = item("diagnosticsScroller");
    // Scrolls to the very end, content height less view height, to bring the button into the
    // picture.
    scroller->setProperty("contentY", scroller->property("contentHeight").toDouble() - scroller->height());
    settle();
    const auto image = saveScreenshot(*window, QStringLiteral("diagnostics-tailscale-ready"));
    // Drawn in by 6 pixels at the sides and 4 above and below, so that the rounded corners and the
    // card behind them are not counted as ink.
    const auto box = test::boxOf(*item("tailscaleApplyButton")).adjusted(6, 4, -6, -4);
    EXPECT_GT(test::inkPixels(image, box, lightAccent), 40);
    // The ink count shows that something is drawn on the accent; counting near-white pixels shows
    // that it is the label in its proper colour. The wide tolerance of 40 takes in smoothed edges
    // of the letters.
    int white = 0;
    for (int y = box.top(); y <= box.bottom(); ++y)
      for (int x = box.left(); x <= box.right(); ++x)
        white += near(image.pixelColor(x, y), QColor(255, 255, 255), 40);
    EXPECT_GT(white, 20) << "white label on the accent";
  }

  // Offline since: "IP만 복사" copies nothing and says there is no address.
  QGuiApplication::clipboard()->setText(QStringLiteral("untouched"));
  click("tailscaleCopyButton");
  // Copying starts a check of its own too, so the card does not rely on the address it showed
  // before.
  ASSERT_EQ(host.runner->pending.size(), 1u);
  // The address is still listed but Online is false. That alone has to be enough to treat the
  // machine as having none.
  host.runner->completeWithStatus(
      R"({"BackendState":"Running","Self":{"ID":"n1","Online":false,"TailscaleIPs":["100.101.102.104"]}})");
  ASSERT_TRUE(test::spinUntil(
      [&] { return textOf("tailscaleActionMessage") == QString::fromUtf8(TailscaleTexts::noAddress); }, 2s));
  // The marker text set before the click is still there, so nothing was written to the clipboard,
  // not even an empty text.
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("untouched"));
  EXPECT_FALSE(item("tailscaleCopyButton")->isEnabled());

  // The guide opens and closes.
  EXPECT_FALSE(item("tailscaleGuide")->isVisible());
  click("tailscaleGuideToggle");
  EXPECT_TRUE(item("tailscaleGuide")->isVisible());
}

// ---- The support sheet ---------------------------------------------------------

// A certificate authority and a server certificate for 127.0.0.1, made by the
// openssl tool for this run only.
struct TestCertificates {
  QTemporaryDir dir;
  QByteArray caPEM;
  QSslCertificate leaf;
  QSslKey key;
  // Holds the failed command and what it wrote to its error output; the fixture prints it when
  // make() fails.
  QString failure;

  // False covers a tool that is not installed, one that runs over 20 seconds, a crash and an exit
  // code other than 0. The file names in the arguments are relative, so the working directory is
  // what puts them in dir.
  bool run(const QStringList& arguments) {
    QProcess process;
    process.setWorkingDirectory(dir.path());
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForFinished(20000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
      failure = QStringLiteral("openssl %1: %2")
                    .arg(arguments.join(' '), QString::fromUtf8(process.readAllStandardError()));
      return false;
    }
    return true;
  }
  // The steps build on each other's files: the authority with its key, then the server's key and
  // request, then the certificate signed from both. The first failure ends it with false.
  bool make() {
    QFile extensions(dir.filePath(QStringLiteral("leaf.ext")));
    if (!extensions.open(QIODevice::WriteOnly)) return false;
    extensions.write(
        "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
        "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    extensions.close();
    // Shared by both key-making calls. -nodes leaves the key files unencrypted, so that QSslKey
    // can read them without a passphrase.
    const QStringList ec = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                            QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    // -x509 makes a self-signed certificate instead of a request. It is marked as an authority
    // that may sign others, without which the chain to the server's certificate would not hold.
    if (!run(QStringList{"req", "-x509"} + ec +
             QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Kestrune Test CA",
                         "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                         "keyUsage=critical,keyCertSign,cRLSign"}))
      return false;
    // Just a request: the extensions are added at signing, from leaf.ext.
    if (!run(QStringList{"req"} + ec +
             QStringList{"-keyout", "leaf.key", "-out", "leaf.csr", "-subj", "/CN=127.0.0.1"}))
      return false;
    // Signs the request with the authority's key. -CAcreateserial makes the serial number file
    // that a new authority does not have yet.
    if (!run({"x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
              "-out", "leaf.pem", "-days", "2", "-extfile", "leaf.ext"}))
      return false;
    QFile ca(dir.filePath(QStringLiteral("ca.pem"))), leafFile(dir.filePath(QStringLiteral("leaf.pem"))),
        keyFile(dir.filePath(QStringLiteral("leaf.key")));
    if (!ca.open(QIODevice::ReadOnly) || !leafFile.open(QIODevice::ReadOnly) ||
        !keyFile.open(QIODevice::ReadOnly))
      return false;
    // The authority goes to the sheet as PEM text; the certificate and key go to the server. The
    // key is read as Ec to match the kind requested above.
    caPEM = ca.readAll();
    leaf = QSslCertificate(leafFile.readAll(), QSsl::Pem);
    key = QSslKey(keyFile.readAll(), QSsl::Ec, QSsl::Pem);
    // Data that cannot be parsed gives null objects and no error, so this is where a bad file is
    // noticed.
    return !leaf.isNull() && !key.isNull();
  }
};

// A small HTTPS server on 127.0.0.1: the contact page, a server failure, or
// an answer that never comes. It records every request line's target.
class TestHttpsServer final : public QTcpServer {
 public:
  enum class Mode { page, serverError, stall };
  // Read anew for each request, so a test can let the server fail first and recover later without
  // restarting it.
  Mode mode = Mode::page;
  // In order of arrival, with frames and icons among them. An empty list means that no request got
  // through at all.
  QStringList targets;
  QSslCertificate certificate;
  QSslKey key;

  // Meaningful once the server listens; before that serverPort() is 0.
  QString origin() const { return QStringLiteral("https://127.0.0.1:%1").arg(serverPort()); }

 protected:
  // Takes the raw connection over as a TLS socket instead of letting QTcpServer queue a plain one.
  // Encryption starts last, once the certificate, the key and the handlers are in place.
  void incomingConnection(qintptr descriptor) override {
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
      delete socket;
      return;
    }
    socket->setLocalCertificate(certificate);
    socket->setPrivateKey(key);
    // One buffer for each connection, kept alive by the handler that holds it, because a request
    // can arrive in several pieces.
    auto buffer = std::make_shared<QByteArray>();
    QObject::connect(socket, &QSslSocket::readyRead, socket, [this, socket, buffer] {
      buffer->append(socket->readAll());
      // A peer that sends more than 65536 bytes without finishing a request is cut off, so the
      // buffer cannot grow without end.
      if (buffer->size() > 64 * 1024) return socket->abort();
      // One read may bring several requests or part of one. Whole ones are answered in turn; after
      // "GET /a …", a blank line and "GE", the "GE" stays for the next read. Bodies are not
      // expected: one would be taken for the start of the next request.
      for (;;) {
        const auto end = buffer->indexOf("\r\n\r\n");
        if (end < 0) return;
        const auto head = buffer->left(end);
        buffer->remove(0, end + 4);
        respond(*socket, head);
      }
    });
    // Frees the socket as soon as its connection ends, instead of keeping it until the server
    // goes.
    QObject::connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    socket->startServerEncryption();
  }

 private:
  QByteArray page() const {
    const auto port = QByteArray::number(serverPort());
    // The tests rely on details of this text: the green (0, 160, 0) is looked for on screen, the
    // two links are clicked by their ids, and the frame paths are looked up among the targets.
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>contact</title></head>"
           "<body style=\"margin:0;background:rgb(0,160,0);min-height:100vh\">"
           "<a id=\"away\" href=\"https://localhost:" +
           port +
           "/elsewhere\">away</a> "
           "<a id=\"popup\" href=\"https://127.0.0.1:" +
           port +
           "/popup\" target=\"_blank\">popup</a>"
           "<iframe src=\"https://localhost:" +
           port +
           "/framed\" width=\"40\" height=\"20\"></iframe>"
           "<iframe src=\"https://127.0.0.1:" +
           port +
           "/allowed-frame\" width=\"40\" height=\"20\"></iframe>"
           "<script>window.addEventListener('load', function () {"
           "  var h = window.webkit && window.webkit.messageHandlers && "
           "window.webkit.messageHandlers.ombrelSupport;"
           "  document.title = h ? 'handler' : 'no handler';"
           "  if (!h) return;"
           "  h.postMessage({type: 'ready', pad: 'x'.repeat(20000)});"
           "  h.postMessage('ready');"
           "  h.postMessage({type: 'submitted', inquiryId: 'Q-7', category: 5});"
           "});</script></body></html>";
  }

  void respond(QSslSocket& socket, const QByteArray& head) {
    const auto line = head.left(head.indexOf("\r\n"));
    // The second word of the request line: "GET /popup HTTP/1.1" gives "/popup". value(1) yields
    // an empty text for a malformed line where an index would be out of range.
    const auto target = QString::fromLatin1(line.split(' ').value(1));
    // Recorded before the mode is looked at, so a request that is left without an answer still
    // counts as having arrived.
    targets << target;
    // The connection stays open without a byte of answer, so just the sheet's own time limit can
    // end the wait.
    if (mode == Mode::stall) return;
    QByteArray status = "200 OK";
    QByteArray body = page();
    // Comes before the failure mode, so an icon request gets a plain 404 with no body whatever the
    // mode is.
    if (target.startsWith(QStringLiteral("/favicon"))) {
      status = "404 Not Found";
      body.clear();
    } else if (mode == Mode::serverError) {
      status = "503 Service Unavailable";
      body = "<html><body style=\"background:rgb(200,0,0)\">down</body></html>";
    }
    // The exact length tells the browser where the answer ends, so the connection can serve
    // another request. no-store keeps the page out of the cache, so a retry has to ask the server
    // again.
    socket.write("HTTP/1.1 " + status + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                 QByteArray::number(body.size()) + "\r\nCache-Control: no-store\r\n\r\n" + body);
  }
};

struct SupportSheetFixture : ::testing::Test {
  TestCertificates certificates;
  TestHttpsServer server;
  // The web profile's folder, new for each test, so that no cookie or cache from another test
  // plays a part.
  QTemporaryDir storage;
  DesktopAppearance appearance;
  std::unique_ptr<QQmlApplicationEngine> engine;
  QQuickWindow* window = nullptr;
  // What the sheet passed on from the page, in order of arrival; messages it refused do not show
  // up here.
  std::vector<QVariantMap> events;

  void SetUp() override {
    appearance.setDark(false);
    appearance.setReduceMotion(true);
    // The certificates come first: the server needs them before its first connection.
    ASSERT_TRUE(certificates.make()) << certificates.failure.toStdString();
    server.certificate = certificates.leaf;
    server.key = certificates.key;
    // Port 0 lets the system choose a free one, so runs side by side do not collide; origin()
    // supplies the number afterwards.
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  }
  void TearDown() override {
    engine.reset();
    QCoreApplication::processEvents();
    // The web engine leaves some of its files read-only; the folder goes all the same.
    QDirIterator entries(storage.path(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    // The engine has to be gone before this, or it could still add files. storage deletes the
    // folder when the fixture is destroyed, which comes after TearDown.
    while (entries.hasNext())
      QFile::setPermissions(entries.next(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }

  // Takes a copy and fills it in: the address and the storage folder are always the fixture's,
  // while networkUp and lang are set only if the test did not choose them.
  void open(QVariantMap settings) {
    settings.insert(QStringLiteral("baseURL"), server.origin() + QStringLiteral("/contact"));
    settings.insert(QStringLiteral("storagePath"), storage.path());
    if (!settings.contains(QStringLiteral("networkUp"))) settings.insert(QStringLiteral("networkUp"), true);
    if (!settings.contains(QStringLiteral("lang")))
      settings.insert(QStringLiteral("lang"), QStringLiteral("ko-KR"));
    engine = std::make_unique<QQmlApplicationEngine>();
    KestruneHostApp::registerTypes();
    KestruneHostApp::expose(*engine, &appearance, nullptr, nullptr, nullptr);
    // The settings hang on the engine as a property and must be there before the load, since the
    // sheet's object is created during it.
    engine->setProperty(SupportWebObject::settingsKey, settings);
    engine->setInitialProperties({{QStringLiteral("page"), QStringLiteral("SupportSheet.qml")},
                                  {QStringLiteral("width"), 580},
                                  {QStringLiteral("height"), 680}});
    engine->load(QUrl::fromLocalFile(harnessURL()));
    ASSERT_FALSE(engine->rootObjects().isEmpty());
    window = qobject_cast<QQuickWindow*>(engine->rootObjects().first());
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(test::spinUntil([&] { return window->isExposed(); }, 5s));
    ASSERT_NE(support(), nullptr);
    // Connected through the fixture's own list, so events gather while a test waits for something
    // else.
    QObject::connect(support(), &SupportWebObject::pageEvent,
                     [this](const QVariantMap& event) { events.push_back(event); });
  }
  // Hands the sheet the authority made for this run, so the server's certificate is accepted.
  // Tests about refused certificates call open() directly.
  void openTrusting(double loadTimeout = 10) {
    open({{QStringLiteral("trustedCertificatePEM"), QString::fromLatin1(certificates.caPEM)},
          {QStringLiteral("loadTimeoutSeconds"), loadTimeout}});
  }

  // Found anew on each call, and through it state(); both need the window that open() has loaded.
  SupportWebObject* support() { return window->findChild<SupportWebObject*>(); }
  QString state() { return support()->state(); }
  QQuickItem* item(const char* name) { return window->findChild<QQuickItem*>(name); }
  bool waitForState(const char* wanted, std::chrono::milliseconds limit) {
    return test::spinUntil([&] { return state() == QLatin1String(wanted); }, limit);
  }
  // Called by name because the web view is a QML item without a C++ type here. The script runs
  // later in the page's own process, so tests wait for its effect. It needs a web view, which is
  // missing while the offline notice shows.
  void runScript(const QString& script) {
    auto* web = item("supportWebView");
    ASSERT_NE(web, nullptr);
    ASSERT_TRUE(QMetaObject::invokeMethod(web, "runJavaScript", Q_ARG(QString, script)));
  }
  void settle(std::chrono::milliseconds time) {
    test::spinUntil([] { return false; }, time);
  }
};

TEST_F(SupportSheetFixture, A200PageIsShownInTheOwnersLanguageAndItsMessageReachesTheHandler) {
  openTrusting();
  EXPECT_EQ(item("supportTitle")->property("text").toString(), QStringLiteral("문의하기"));
  EXPECT_EQ(item("supportCloseButton")->property("text").toString(), QStringLiteral("닫기"));
  // The long limit includes the start of the web engine itself, not just the page.
  ASSERT_TRUE(waitForState("ready", 20s)) << "state " << state().toStdString();
  ASSERT_FALSE(server.targets.isEmpty());
  // The page's own request comes first, as frames and icons are asked for once the page has
  // arrived.
  const auto& target = server.targets.first();
  // The versions of the app and the system differ between machines, so the address is checked by
  // its start, middle and end around them. The %20 is the encoded space after "Linux".
  EXPECT_TRUE(target.startsWith(QStringLiteral("/contact?app=kestrune&ver="))) << target.toStdString();
  EXPECT_TRUE(target.contains(QStringLiteral("&os=Linux%20"))) << target.toStdString();
  EXPECT_TRUE(target.endsWith(QStringLiteral("&device=PC&lang=ko-KR"))) << target.toStdString();

  // Of the three posts only the well-formed one arrives; the oversized one and
  // the bare string are refused.
  ASSERT_TRUE(test::spinUntil([&] { return !events.empty(); }, 10s));
  // The good message is the last of the three posted. The extra half second lets any wrongly
  // accepted one turn up before they are counted.
  settle(500ms);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].value(QStringLiteral("type")).toString(), QStringLiteral("submitted"));
  EXPECT_EQ(events[0].value(QStringLiteral("inquiryId")).toString(), QStringLiteral("Q-7"));
  // The page sent the number 5; the handler passes it on as a name.
  EXPECT_EQ(events[0].value(QStringLiteral("category")).toString(), QStringLiteral("other"));

  // The page is on screen at full opacity: its green fills the web view.
  auto* web = item("supportWebView");
  ASSERT_NE(web, nullptr);
  EXPECT_DOUBLE_EQ(web->opacity(), 1.0);
  // Grabs again until the green appears, since the state can turn ready before the page's first
  // frame is on screen.
  ASSERT_TRUE(test::spinUntil(
      [&] {
        const auto image = test::grab(*window);
        return near(image.pixelColor(test::boxOf(*web).center()), QColor(0, 160, 0), 6);
      },
      5s));
  saveScreenshot(*window, QStringLiteral("support-sheet-page"));
  EXPECT_FALSE(item("supportOffline")->isVisible());
}

TEST_F(SupportSheetFixture, A503ShowsTheOfflineNoticeAndRetryLoadsThePageAgain) {
  // Set before the sheet opens, so that the very first request meets the failure.
  server.mode = TestHttpsServer::Mode::serverError;
  openTrusting();
  ASSERT_TRUE(waitForState("networkOffline", 20s)) << "state " << state().toStdString();
  // A recorded request separates this case from a connection that never came about, which ends in
  // the same state.
  ASSERT_FALSE(server.targets.isEmpty()) << "the server answered the page with its failure";
  EXPECT_TRUE(server.targets.first().startsWith(QStringLiteral("/contact?")));
  EXPECT_EQ(item("supportWebView"), nullptr) << "the web view is gone behind the notice";
  EXPECT_TRUE(item("supportOffline")->isVisible());
  EXPECT_EQ(item("supportOfflineMessage")->property("text").toString(),
            QStringLiteral("네트워크 활성화 후 다시 시도해 주세요."));
  EXPECT_EQ(item("supportRetryButton")->property("text").toString(), QStringLiteral("다시 시도"));
  const auto image = saveScreenshot(*window, QStringLiteral("support-sheet-offline"));
  // The text property was checked above; this shows that the words are also drawn on the card.
  EXPECT_GT(test::inkPixels(image, test::boxOf(*item("supportOfflineMessage")), lightCard), 60);
  {
    // The retry button: the accent with a white label.
    const auto box = test::boxOf(*item("supportRetryButton")).adjusted(4, 4, -4, -4);
    // Two pixels inside the shrunken box, so 6 in from the button's edges: past the rounded corner
    // and before the label.
    EXPECT_TRUE(near(image.pixelColor(box.left() + 2, box.top() + 2), lightAccent, 4));
    int white = 0;
    for (int y = box.top(); y <= box.bottom(); ++y)
      for (int x = box.left(); x <= box.right(); ++x)
        white += near(image.pixelColor(x, y), QColor(255, 255, 255), 40);
    EXPECT_GT(white, 20);
  }

  // The server recovers before the click, so the same address now answers with the page.
  server.mode = TestHttpsServer::Mode::page;
  // Noted before the click: the first attempt left targets behind, so just a longer list proves a
  // new request.
  const auto requests = server.targets.size();
  auto* retry = item("supportRetryButton");
  QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier,
                    retry->mapToScene(QPointF(retry->width() / 2, retry->height() / 2)).toPoint());
  ASSERT_TRUE(waitForState("ready", 20s)) << "state " << state().toStdString();
  EXPECT_GT(server.targets.size(), requests) << "a new web view asked the server again";
}

TEST_F(SupportSheetFixture, AStalledServerRunsIntoTheLoadTimeOut) {
  server.mode = TestHttpsServer::Mode::stall;
  // Two seconds keep the test short, yet leave room to see the loading state before the limit
  // strikes.
  openTrusting(2.0);
  QElapsedTimer clock;
  clock.start();
  ASSERT_TRUE(waitForState("loading", 5s));
  EXPECT_TRUE(item("supportProgress")->isVisible());
  ASSERT_TRUE(waitForState("networkOffline", 10s)) << "state " << state().toStdString();
  // The clock starts after the window has opened, when part of the two seconds may already be
  // spent; the missing 100 ms allow for that. A much earlier notice would have had some other
  // cause.
  EXPECT_GE(clock.elapsed(), 1900);
  EXPECT_FALSE(server.targets.isEmpty()) << "the request reached the server, which never answered";
}

TEST_F(SupportSheetFixture, LinksToOtherHostsOrSchemesAndPopUpsAreRefused) {
  openTrusting();
  ASSERT_TRUE(waitForState("ready", 20s)) << "state " << state().toStdString();
  // The page's frame on the other host may have been counted while loading, so the checks compare
  // with this number and not with 0.
  const int refusedBefore = support()->refusedNavigationCount();

  // The same server under another host name.
  runScript(QStringLiteral("document.getElementById('away').click()"));
  // Each refusal is waited for before the next attempt, so that every attempt accounts for its own
  // step in the count.
  ASSERT_TRUE(test::spinUntil([&] { return support()->refusedNavigationCount() > refusedBefore; }, 5s));
  // Plain http to the allowed host, and a data URL.
  runScript(QStringLiteral("location.href = 'http://127.0.0.1:%1/plain'").arg(server.serverPort()));
  ASSERT_TRUE(test::spinUntil([&] { return support()->refusedNavigationCount() > refusedBefore + 1; }, 5s));
  // A pop-up to the allowed host itself opens nowhere.
  runScript(QStringLiteral("document.getElementById('popup').click(); window.open('%1/opened')")
                .arg(server.origin()));
  // There is no signal for a window that does not open, so the test gives a wrongly opened one 1.5
  // seconds to reach the server.
  settle(1500ms);

  // Sub-frames follow the same rule: the frame on the page's own host loads,
  // the one on another host never asks.
  EXPECT_TRUE(server.targets.contains(QStringLiteral("/allowed-frame")));
  // The frame that did load shows that frames work at all, so the absence of these paths comes
  // from refusal.
  for (const auto& target : server.targets) {
    EXPECT_FALSE(target.startsWith(QStringLiteral("/framed"))) << target.toStdString();
    EXPECT_FALSE(target.startsWith(QStringLiteral("/elsewhere"))) << target.toStdString();
    EXPECT_FALSE(target.startsWith(QStringLiteral("/popup"))) << target.toStdString();
    EXPECT_FALSE(target.startsWith(QStringLiteral("/opened"))) << target.toStdString();
  }
  EXPECT_EQ(state(), QStringLiteral("ready"));
  auto* web = item("supportWebView");
  ASSERT_NE(web, nullptr);
  // None of the attempts has replaced the page: the sheet still stands on the contact address.
  EXPECT_EQ(web->property("url").toUrl().path(), QStringLiteral("/contact"));
  EXPECT_EQ(engine->rootObjects().size(), 1) << "no second window";
}

TEST_F(SupportSheetFixture, TheTestAuthorityIsTrustedOnlyWhereItWasGiven) {
  // The same server without the authority in the profile: the certificate is refused.
  open({{QStringLiteral("loadTimeoutSeconds"), 10.0}});
  ASSERT_TRUE(waitForState("networkOffline", 20s)) << "state " << state().toStdString();
  // The TLS handshake fails before any HTTP is sent, so the running server sees no request line.
  EXPECT_TRUE(server.targets.isEmpty()) << "no request went over the refused connection";
}

TEST_F(SupportSheetFixture, AnotherAuthorityDoesNotVouchForTheServer) {
  // A second authority with the same subject name but a key of its own. Trust that went by the
  // name would let the server pass, so this checks that the signature decides.
  TestCertificates other;
  ASSERT_TRUE(other.make()) << other.failure.toStdString();
  open({{QStringLiteral("trustedCertificatePEM"), QString::fromLatin1(other.caPEM)},
        {QStringLiteral("loadTimeoutSeconds"), 10.0}});
  ASSERT_TRUE(waitForState("networkOffline", 20s)) << "state " << state().toStdString();
  EXPECT_TRUE(server.targets.isEmpty());
}

// Where the web engine cannot run (as root), the sheet says so in the app's
// own language, whatever the owner's locale, and gives the page's address;
// it blames no network and tries no page.
TEST_F(SupportSheetFixture, AsRootTheSheetSaysWhyAndGivesTheAddressInTheAppsLanguage) {
  // The locale "C" gives the title in English while the notice stays in Korean, so the two texts
  // are shown to choose their language separately.
  open({{QStringLiteral("runsAsRoot"), true}, {QStringLiteral("lang"), QStringLiteral("C")}});
  EXPECT_EQ(item("supportTitle")->property("text").toString(), QStringLiteral("Contact Support"));
  ASSERT_TRUE(test::spinUntil([&] { return item("supportOffline")->isVisible(); }, 2s));
  const auto message = item("supportOfflineMessage")->property("text").toString();
  EXPECT_TRUE(message.startsWith(QStringLiteral("Kestrune가 root(관리자) 계정으로 실행 중이라")))
      << message.toStdString();
  // The root notice takes the place of the usual offline text, so the word for network must not
  // appear in it.
  EXPECT_FALSE(message.contains(QStringLiteral("네트워크"))) << message.toStdString();
  auto* address = item("supportContactAddress");
  ASSERT_TRUE(address && address->isVisible());
  // The address shown is built from the configured base with the app's query, the same one the web
  // view would have asked for.
  EXPECT_TRUE(address->property("text").toString().startsWith(server.origin() +
                                                              QStringLiteral("/contact?app=kestrune")))
      << address->property("text").toString().toStdString();
  // Trying again cannot help while the app runs as root, so no retry is offered.
  EXPECT_FALSE(item("supportRetryButton")->isVisible());
  // Gives a web view that was wrongly created a moment later the time to appear before its absence
  // is checked.
  settle(300ms);
  EXPECT_EQ(item("supportWebView"), nullptr);
  EXPECT_TRUE(server.targets.isEmpty());
  const auto image = saveScreenshot(*window, QStringLiteral("support-sheet-as-root"));
  EXPECT_GT(test::inkPixels(image, test::boxOf(*item("supportOfflineMessage")), lightCard), 60)
      << "the notice is not drawn";
}

TEST_F(SupportSheetFixture, WithoutANetworkPathTheNoticeComesAtOnce) {
  // The authority is supplied although nothing should load: with the certificate in order, just
  // the missing network can be the cause of the notice.
  open({{QStringLiteral("networkUp"), false},
        {QStringLiteral("trustedCertificatePEM"), QString::fromLatin1(certificates.caPEM)}});
  ASSERT_TRUE(waitForState("networkOffline", 2s));
  settle(300ms);
  // The notice comes from the network setting alone; the server was up and was not asked.
  EXPECT_TRUE(server.targets.isEmpty());
  EXPECT_EQ(item("supportWebView"), nullptr);
}

// Two diagnostics pages alive at once each hear the Tailscale model, and
// either may go first: the one left keeps hearing, nothing calls a page that
// is gone.
TEST(DiagnosticsObjects, TwoPagesHearTheTailscaleModelAndLeaveInAnyOrder) {
  QtMainQueue queue;
  DiagnosticsHost host{queue};
  HostModelObject hostObject(host.model);
  // One host serves both rounds, so the second one also shows that the pages of the first left
  // nothing behind in the Tailscale model.
  for (const bool firstGoesFirst : {true, false}) {
    SCOPED_TRACE(firstGoesFirst ? "first page closed first" : "second page closed first");
    auto first = std::make_unique<DiagnosticsObject>();
    auto second = std::make_unique<DiagnosticsObject>();
    first->attach(&hostObject);
    second->attach(&hostObject);
    int heardByFirst = 0;
    int heardBySecond = 0;
    QObject::connect(first.get(), &DiagnosticsObject::changed, [&] { ++heardByFirst; });
    QObject::connect(second.get(), &DiagnosticsObject::changed, [&] { ++heardBySecond; });
    host.tailscale->setActionMessage(std::string("하나"));
    // Exactly one each: 0 would mean that the second page pushed the first one out, 2 that a page
    // had attached itself twice.
    EXPECT_EQ(heardByFirst, 1);
    EXPECT_EQ(heardBySecond, 1);

    // References to the owning pointers, so that one body covers both orders: resetting closed or
    // left destroys the page itself.
    auto& closed = firstGoesFirst ? first : second;
    auto& left = firstGoesFirst ? second : first;
    // The count has to follow the page that stays: when the first goes first, that is the second
    // page's.
    int& heardByLeft = firstGoesFirst ? heardBySecond : heardByFirst;
    closed.reset();
    host.tailscale->setActionMessage(std::string("둘"));
    // One message before the other page closed and one after make 2. Still 1 would mean that the
    // page that left took this one's registration with it.
    EXPECT_EQ(heardByLeft, 2);
    left.reset();
    // Nobody is left to tell; this must not reach a page that is gone.
    host.tailscale->setActionMessage(std::string("셋"));
    // Clears the message, so the next round does not start with the words of this one.
    host.tailscale->setActionMessage(std::nullopt);
  }
}

}  // namespace
}  // namespace kestrune
