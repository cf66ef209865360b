// The pairing sheet and the devices, display-and-audio and security pages,
// each loaded alone into a test window on the GUI tests' Xvfb: the QR code is
// read back from a screenshot by zbarimg, a device registers through the
// sheet with the owner's click posted by XTest, and each page is checked by
// pixel probes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTest>

#include "app/gui/QtMainQueue.hpp"
#include "app/gui/adapter/HostAppRouterObject.hpp"
#include "app/gui/adapter/HostHomeObject.hpp"
#include "app/gui/adapter/HostModelObject.hpp"
#include "app/gui/adapter/PairingSheetObject.hpp"
#include "app/gui/windows/DesktopAppearance.hpp"
#include "app/gui/windows/KestruneHostApp.hpp"
#include "app/linux/HostModelFactory.hpp"
#include "core/channel/Authentication.hpp"
#include "core/channel/SecureChannel.hpp"
#include "core/runtime/IoRuntime.hpp"
#include "core/trust/LocalVault.hpp"
#include "core/trust/PairingInvite.hpp"
#include "host/capture/CaptureEngine.hpp"
#include "host/capture/CaptureEngineCapturing.hpp"
#include "host/model/HostAppRouter.hpp"
#include "host/model/HostPopoverActions.hpp"
#include "platform/ffmpeg/FFmpegVideoEncoderFactory.hpp"
#include "platform/x11/X11ScreenCapturer.hpp"
#include "tests/gui/GuiProbes.hpp"
#include "tests/gui/XTestClick.hpp"
#include "tests/support/fakes/ChannelRecorder.hpp"
#include "tests/support/fakes/HostModelTestAccess.hpp"
#include "tests/support/interop/FreePort.hpp"
#include "tests/support/interop/ScreenPainter.hpp"
#include "tests/support/interop/UnderCI.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using Kind = core::MessageKind;
using test::near;
using test::srgb;

// The pages here are loaded in the light appearance only, so the light colours are enough. They
// are matched within a tolerance, and the amber also serves as a tint blended over white.
const QColor lightCanvas = srgb(0.957, 0.969, 0.988);
const QColor lightAccent = srgb(0.031, 0.341, 0.808);
const QColor lightSuccess = srgb(0.024, 0.451, 0.306);
const QColor lightWarning = srgb(0.706, 0.325, 0.035);

// One page or sheet in a window of its own, on the app's adapters over `model`.
struct PageWindow {
  // The appearance and the router are handed on by address or reference to the adapters and the
  // engine, so they live as direct members and go after all of those.
  DesktopAppearance appearance;
  HostAppRouter router;
  std::unique_ptr<HostModelObject> host;
  std::unique_ptr<HostAppRouterObject> routerObject;
  std::unique_ptr<QQmlApplicationEngine> engine;
  // Belongs to the engine as its root object. It is null until load() has got that far, and the
  // lookups below use it without checking, so a test asserts load() first.
  QQuickWindow* window = nullptr;

  // A sheet: the window takes the sheet's own size. A section fills the window.
  bool load(const std::shared_ptr<HostModel>& model, const QString& file, bool sheet) {
    // The types have to be registered before any QML that imports them is read.
    KestruneHostApp::registerTypes();
    appearance.setDark(false);
    appearance.setReduceMotion(true);
    host = std::make_unique<HostModelObject>(model);
    routerObject = std::make_unique<HostAppRouterObject>(router);
    engine = std::make_unique<QQmlApplicationEngine>();
    // The adapters are exposed before the QML is loaded, so that the names the page's bindings use
    // resolve on their first evaluation.
    KestruneHostApp::expose(*engine, &appearance, host.get(), routerObject.get(), nullptr);
    // A sheet's window follows the implicit size of the loaded item, with 564 × 300 standing in
    // until there is one. A section gets a fixed 900 × 760.
    const QString size = sheet ? QStringLiteral(
                                     "width: loader.item ? loader.item.implicitWidth : 564\n"
                                     "height: loader.item ? loader.item.implicitHeight : 300\n")
                               : QStringLiteral("width: 900\nheight: 760\n");
    // Only a section is stretched to the window. The window takes its size from a sheet, so the
    // sheet must not take its size from the window in turn.
    const QString fill = sheet ? QString() : QStringLiteral("anchors.fill: parent\n");
    // The three texts are put in by one call of arg(), so a percent sign inside one of them is not
    // taken for a further placeholder.
    const QString qml = QStringLiteral(
                            "import QtQuick\nimport QtQuick.Window\nimport Kestrune.Ui\n"
                            "Window {\nvisible: true\nx: 0\ny: 0\ncolor: Theme.canvas\n%1"
                            "Loader { id: loader\nobjectName: \"pageLoader\"\n%2"
                            "source: \"qrc:/qt/qml/Kestrune/Ui/%3\" }\n}\n")
                            .arg(size, fill, file);
    engine->loadData(qml.toUtf8());
    // QML that does not compile leaves no root object, and load() then returns false instead of
    // touching a window.
    if (engine->rootObjects().isEmpty()) return false;
    window = qobject_cast<QQuickWindow*>(engine->rootObjects().first());
    return window && test::spinUntil([&] { return window->isExposed(); }, 5s);
  }

  ~PageWindow() {
    // The engine takes the window and its bindings down while the adapters they read still exist.
    // The adapters follow, and the router and the appearance go last as plain members.
    engine.reset();
    routerObject.reset();
    host.reset();
  }

  // Inside the sheet's current panel first: the panels it left may linger
  // hidden until they are deleted.
  template <class T = QQuickItem>
  T* item(const char* name) const {
    // Searches in three steps: the loader's current panel, the window's object tree, then its item
    // tree. Sections have no panel loader and begin at the second step. A name that an old, hidden
    // panel shares with the current one thus resolves to the one on screen.
    auto* loader = window->findChild<QObject*>("panelLoader");
    auto* panel = loader ? loader->property("item").value<QObject*>() : nullptr;
    if (panel) {
      // findChild() looks below an object and never at the object itself, so the panel's own name
      // is compared here.
      if (panel->objectName() == QLatin1String(name)) return qobject_cast<T*>(panel);
      if (auto* found = panel->findChild<T*>(name)) return found;
    }
    if (auto* found = window->findChild<T*>(name)) return found;
    // Delegates of a repeater hang only in the item tree.
    return qobject_cast<T*>(inItems(window->contentItem(), name));
  }
  // Depth first, with the root included. The first match wins, so a name used twice gives the
  // earlier item in the tree.
  static QQuickItem* inItems(QQuickItem* root, const char* name) {
    if (!root) return nullptr;
    if (root->objectName() == QLatin1String(name)) return root;
    for (auto* child : root->childItems()) {
      if (auto* found = inItems(child, name)) return found;
    }
    return nullptr;
  }
  // False for an item that is missing as well as for one that is hidden, directly or through a
  // parent. A test that needs the item to exist has to look it up itself.
  bool visible(const char* name) const {
    auto* found = item(name);
    return found && found->isVisible();
  }
  // The sheet's panel now on screen.
  bool showsPanel(const char* name) const {
    // Asks the loader for its present item and does not search by name, so a former panel waiting
    // for deletion is not taken for the one shown.
    auto* loader = window->findChild<QObject*>("panelLoader");
    auto* shown = loader ? loader->property("item").value<QQuickItem*>() : nullptr;
    return shown && shown->objectName() == QLatin1String(name) && shown->isVisible();
  }
  // Looks for any QObject, not just visual items. A missing object reads as empty text, so a
  // comparison with an expected text fails without a crash.
  QString text(const char* name) const {
    auto* found = item<QObject>(name);
    return found ? found->property("text").toString() : QString();
  }
  // A screenshot from the X server, in device pixels.
  QImage screenshot(const QString& name) const {
    // What the last changes drew must have reached the X server.
    window->update();
    // update() only asks for a frame. The event loop has to run for a while for that frame to be
    // drawn and sent to the server.
    test::spinUntil([] { return false; }, 200ms);
    // Read back from the server, so it holds what a person would see at the real pixel size, the
    // scale factor included.
    const auto pixmap = window->screen()->grabWindow(window->winId());
    auto image = pixmap.toImage().convertToFormat(QImage::Format_RGB32);
    QDir().mkpath("screenshots");
    image.save(QString("screenshots/%1.png").arg(name));
    return image;
  }
  // An item's box in the screenshot's device pixels.
  QRect deviceBox(const QQuickItem& target) const {
    // Scene coordinates are in logical pixels. At a ratio of 1.5 an item at (10, 20) sized 100 ×
    // 30 becomes (15, 30) sized 150 × 45. Fractions are rounded outwards, so the box covers the
    // whole item.
    const qreal ratio = window->devicePixelRatio();
    const QRectF box = target.mapRectToScene(QRectF(0, 0, target.width(), target.height()));
    return QRectF(box.x() * ratio, box.y() * ratio, box.width() * ratio, box.height() * ratio)
        .toAlignedRect();
  }
};

// zbarimg's reading of an image, or empty. A camera held close enough sees
// every module over several sensor pixels; the screenshot is magnified the
// same way, by a whole factor without smoothing, so no pixel is invented.
QString decodeQr(const QImage& image, const QString& name, int modulePixels) {
  QDir().mkpath("screenshots");
  const QString path = QDir::current().absoluteFilePath(QString("screenshots/%1.png").arg(name));
  // Four divided by the module size, rounded up: modules of 1 pixel are magnified 4 times, of 2 or
  // 3 pixels twice, and from 4 pixels on the image stays as it is. The inner max keeps a size of 0
  // from dividing by zero.
  const int factor = std::max(1, (4 + modulePixels - 1) / std::max(1, modulePixels));
  image.scaled(image.size() * factor, Qt::IgnoreAspectRatio, Qt::FastTransformation).save(path);
  QProcess zbar;
  // In raw mode the program prints the content alone, without the name of the code's type in
  // front, so the output can be compared with the link directly.
  zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), path});
  // A program that did not start, ran past 20 seconds or found no code all give an empty string,
  // which the callers treat as a failure.
  if (!zbar.waitForFinished(20000) || zbar.exitCode() != 0) return {};
  auto out = QString::fromUtf8(zbar.readAllStandardOutput());
  // The program ends its output with a newline that is not part of the link. Exactly one is taken
  // off.
  if (out.endsWith('\n')) out.chop(1);
  return out;
}

bool zbarAvailable() {
  QProcess probe;
  probe.start(QStringLiteral("zbarimg"), {QStringLiteral("--version")});
  // The exit status is checked along with the code, because the exit code of a crashed process
  // means nothing.
  return probe.waitForFinished(5000) && probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0;
}

// A model on the fakes whose invitations carry the longest texts the host can
// put into them: a 60-character Korean name, a 253-byte address and external
// host, and a 512-byte signaling address.
struct LongestLinkHost {
  // The model is declared last and so destroyed first, while the rig and the secret store it was
  // made from are still there.
  std::shared_ptr<test::InMemorySecretStore> secrets = std::make_shared<test::InMemorySecretStore>();
  test::HostModelRig rig;
  std::shared_ptr<HostModel> model;

  // Builds a name at the DNS limits: three labels of 63 letters, one of 61 and three dots, 189 +
  // 61 + 3 = 253. The letter tells the three long names in a link apart.
  static std::string longHost(char letter) {
    std::string host;
    for (int label = 0; label < 4; ++label) {
      if (!host.empty()) host += '.';
      host += std::string(label < 3 ? 63 : 61, letter);
    }
    return host;  // 253 bytes
  }

  explicit LongestLinkHost(core::MainQueue& queue) {
    // The scheme's 8 bytes and the host's 253 make 261, and the slash 262. The size is read after
    // the slash has been added, so 250 letters fill the address up to exactly 512.
    std::string url = "https://" + longHost('s');
    url += "/";
    url += std::string(512 - url.size(), 'p');
    rig.signalingURL = url;
    rig.addresses = {"192.168.1.20"};
    auto parameters = rig.parameters(HostStore::live(secrets));
    std::string name;
    // Each of these syllables takes three bytes in UTF-8, so the 60 characters come to 180 bytes.
    for (int i = 0; i < 60; ++i) name += "맥";
    // The name is captured by value, as the function is kept in the model's parameters and called
    // after this constructor's locals are gone.
    parameters.computerName = [name] { return std::optional<std::string>(name); };
    model = HostModel::make(queue, std::move(parameters));
    model->setAddress(longHost('a'));
    model->setExternalHost(longHost('e'));
    model->setExternalPort("65535");
    // Comes after both the host and the port have been set, so that the pair is saved together.
    model->saveManualExternalEndpoint();
  }
};

// ---- The QR code ---------------------------------------------------------------

struct QrCase {
  // Becomes part of the test's name and of the screenshot's file name. GoogleTest accepts only
  // letters, digits and underscores there.
  const char* name;
  bool longest;
};

struct PairingSheetQr : ::testing::TestWithParam<QrCase> {};

TEST_P(PairingSheetQr, TheScreenshotDecodesToExactlyTheModelsLink) {
  if (!zbarAvailable()) {
    // Under CI a missing decoder is a failure, so the check cannot drop out unnoticed. On a
    // developer's machine the test is skipped.
    if (test::underCI()) FAIL() << "zbarimg is not installed";
    GTEST_SKIP() << "zbarimg is not installed";
  }
  QtMainQueue queue;
  test::FakeHost typical(queue);
  // Declared before the page, so that the page and its adapters are gone before the host behind
  // the model is destroyed.
  std::unique_ptr<LongestLinkHost> longest;
  std::shared_ptr<HostModel> model = typical.model;
  test::HostModelRig* rig = &typical.rig;
  if (GetParam().longest) {
    longest = std::make_unique<LongestLinkHost>(queue);
    model = longest->model;
    rig = &longest->rig;
  }
  ASSERT_TRUE(model->isServing()) << model->error().value_or("");

  // Counted before the sheet is loaded, since showing it is what asks for the invitation.
  const auto before = rig->listeners.made.size();
  PageWindow page;
  ASSERT_TRUE(page.load(model, "PairingSheet.qml", true));
  // Showing the sheet asked for an invitation; its listener comes up.
  ASSERT_TRUE(test::spinUntil([&] { return rig->listeners.made.size() > before; }, 2s))
      << model->error().value_or("");
  // The port has to be in place before ready is reported, as the invitation names the port a
  // device connects to.
  rig->listeners.last()->boundPort = 50123;
  rig->listeners.last()->report(NetworkListener::State::ready);
  ASSERT_TRUE(test::spinUntil([&] { return page.showsPanel("invitationPanel"); }, 3s))
      << model->error().value_or("");
  const auto link = QString::fromStdString(*model->inviteText());
  if (GetParam().longest) {
    // The link must still parse at its longest. The length check below then makes sure that the
    // long name and addresses really went into it.
    ASSERT_TRUE(core::PairingInvite::parseLink(link.toStdString(), core::Date::now()))
        << "the host made a link a device refuses";
    EXPECT_GT(link.size(), 1900) << "not the longest link the host can make";
  }

  // The same test can be run at several scales. Where a scale is set, the window must have taken
  // it up, or the run would repeat the unscaled case.
  const char* scale = std::getenv("QT_SCALE_FACTOR");
  const qreal ratio = page.window->devicePixelRatio();
  if (scale) {
    EXPECT_EQ(ratio, std::atof(scale));
  }

  auto* code = page.item("qrCode");
  ASSERT_NE(code, nullptr);
  // The module size stays at 0 until the code has been made and laid out.
  ASSERT_TRUE(test::spinUntil([&] { return code->property("modulePixels").toInt() > 0; }, 3s));
  const int modules = code->property("moduleCount").toInt();
  // The 8 added modules are the quiet zone, 4 on each side. At ratio 1, 65 modules give min(210 /
  // 73, 186 / 65) = 2 pixels in whole numbers. 177 modules, the most a QR code has, give min(210 /
  // 185, 186 / 177) = 1.
  const int pixels = code->property("modulePixels").toInt();
  // The largest whole number of device pixels a module at which the code
  // fits 186 points and, with its quiet zone, the card's white inside.
  EXPECT_EQ(pixels, std::max(1, std::min(static_cast<int>(210 * ratio) / (modules + 8),
                                         static_cast<int>(186 * ratio) / modules)));
  // A lower bound on the density, so that a link that lost most of its content does not pass as an
  // easy code.
  EXPECT_GE(modules, GetParam().longest ? 150 : 60);

  // The case and the ratio are in the name, so runs at different scales do not overwrite each
  // other's pictures.
  const QString shot = QString("pairing-qr-%1-x%2").arg(GetParam().name).arg(ratio);
  const auto image = page.screenshot(shot);
  auto* card = page.item("qrCard");
  ASSERT_NE(card, nullptr);
  const QRect cardBox = page.deviceBox(*card);
  // Cut to the card, so the decoder gets the code with the white around it and nothing else of the
  // window.
  const auto cropped = image.copy(cardBox);

  // Sharp modules: only black and white inside the code's own square.
  const QRect itemBox = page.deviceBox(*code).translated(-cardBox.topLeft());
  // The side of the code with its quiet zone, which is drawn centred in its item. 65 modules of 2
  // pixels make 73 × 2 = 146, so in an item 210 wide the square starts 32 in.
  const int drawn = (modules + 8) * pixels;
  const QRect codeBox(itemBox.left() + (itemBox.width() - drawn) / 2,
                      itemBox.top() + (itemBox.height() - drawn) / 2, drawn, drawn);
  int grey = 0;
  for (int y = codeBox.top(); y <= codeBox.bottom(); ++y) {
    for (int x = codeBox.left(); x <= codeBox.right(); ++x) {
      const QColor c = cropped.pixelColor(x, y);
      // Eight steps of tolerance at either end still count as black or white. A module edge that
      // falls between two pixels gives a middle grey, and one such pixel fails the test.
      if (c.lightness() > 8 && c.lightness() < 247) ++grey;
    }
  }
  EXPECT_EQ(grey, 0) << "smoothed or misaligned module edges";

  // The whole text must match, so a single character lost between the model, the drawing and the
  // screen shows up here.
  EXPECT_EQ(decodeQr(cropped, shot + "-card", pixels), link);
}

INSTANTIATE_TEST_SUITE_P(Links, PairingSheetQr,
                         ::testing::Values(QrCase{"typical", false}, QrCase{"longest", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The sheet's panels and its refusal to close ------------------------------------

TEST(PairingSheetGui, PanelsFollowTheModelAndEscIsRefusedWhileADeviceWaits) {
  QtMainQueue queue;
  test::FakeHost host(queue);
  PageWindow page;
  ASSERT_TRUE(page.load(host.model, "PairingSheet.qml", true));
  auto* sheet = page.item("pairingSheet");
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->width(), 564);

  // Until the pairing listener is up: preparing.
  EXPECT_TRUE(page.showsPanel("preparingPanel"));
  // The first listener is the one the host serves on, and the second is made for this invitation.
  ASSERT_TRUE(test::spinUntil([&] { return host.rig.listeners.made.size() >= 2; }, 2s));
  host.rig.listeners.last()->boundPort = 50123;
  host.rig.listeners.last()->report(NetworkListener::State::ready);
  ASSERT_TRUE(test::spinUntil([&] { return page.showsPanel("invitationPanel"); }, 3s));

  // The countdown runs down from two minutes.
  const auto countdown = page.text("countdownText");
  // A second may pass between the start of the invitation and this reading, so both values are
  // right.
  EXPECT_TRUE(countdown == "2:00" || countdown == "1:59") << countdown.toStdString();

  // Copying: the link on the clipboard and "복사됨" on the button.
  QVariant refused;
  auto* copy = page.item("copyButton");
  ASSERT_NE(copy, nullptr);
  QTest::mouseClick(page.window, Qt::LeftButton, Qt::NoModifier,
                    copy->mapToScene(QPointF(copy->width() / 2, copy->height() / 2)).toPoint());
  ASSERT_TRUE(test::spinUntil([&] { return page.text("copyLabel") == QString::fromUtf8("복사됨"); }, 2s));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromStdString(*host.model->inviteText()));
  // Taken straight after the label has changed: the feedback lasts 2.5 seconds, and the screenshot
  // itself spends 200 ms of them.
  auto image = page.screenshot("pairing-copied");
  const auto copyBox = page.deviceBox(*copy);
  // Probed 4 pixels inside the left edge at mid height, beside the label, where the button's fill
  // shows.
  EXPECT_TRUE(near(image.pixelColor(copyBox.left() + 4, copyBox.center().y()), lightSuccess))
      << test::describe(image.pixelColor(copyBox.left() + 4, copyBox.center().y()));
  // The feedback lasts its 2.5 s, then the button reads as before.
  ASSERT_TRUE(
      test::spinUntil([&] { return page.text("copyLabel") == QString::fromUtf8("연결 코드 복사"); }, 4s));

  // Esc while the code shows: the sheet lets itself be closed.
  QMetaObject::invokeMethod(sheet, "escapePressed", Q_RETURN_ARG(QVariant, refused));
  // The function returns true when the sheet refuses to close. With no device waiting it has no
  // reason to.
  EXPECT_FALSE(refused.toBool());

  // The invitation withdrawn while shown: expired, with a new-code button.
  host.model->cancelPairing();
  // The sheet's state changes together with the model, before any event is processed. The panel on
  // screen follows through the loader, so the next check waits for it.
  EXPECT_EQ(sheet->property("panel").toString(), QStringLiteral("expired"));
  ASSERT_TRUE(test::spinUntil([&] { return page.showsPanel("expiredPanel"); }, 2s));
  page.screenshot("pairing-expired");
  EXPECT_TRUE(page.visible("newCodeButton"));
}

// ---- A device registers through the sheet ----------------------------------------------

struct DeviceEnd {
  // The device's side of a connection over a real socket. The recorder keeps what the host sends,
  // and the tests wait on its contents.
  std::shared_ptr<core::SecureChannel> channel;
  test::ChannelRecorder recorder;
  std::optional<core::Message> first(Kind kind) const {
    // In order of arrival, so a later message of the same kind does not hide the first. Returns a
    // copy, or nothing if none has come.
    for (const auto& message : recorder.messages) {
      if (message.kind == kind) return message;
    }
    return std::nullopt;
  }
  bool closed() const { return recorder.closeCount > 0; }
  // To be called once the challenge has arrived, since both it and the channel's binding go into
  // the proof. The same function serves the invitation's credential and the one the device is
  // given later.
  core::Message authenticate(const core::Uuid& credentialID, const core::Bytes& secret) const {
    core::Message message(Kind::authenticate);
    message.credentialID = credentialID;
    message.proof = core::Authentication::makeProof(
        secret, core::Authentication::digest(*first(Kind::challenge)->challenge, *channel->binding()),
        credentialID);
    message.name = "Mina의 iPad";
    message.deviceModelIdentifier = "iPad14,5";
    message.capabilities = std::vector<std::string>{"session-v2", "adaptive-video-v1"};
    return message;
  }
  // Logs in with the credential its registration gave, as the registered device does.
  void logIn(core::MainQueue& queue, core::IoRuntime& runtime, const core::Message& approved) {
    // Port, credential and secret come from the approval and not from the invitation. The caller
    // has checked that all three are there.
    channel = core::SecureChannel::connect(queue, runtime, "127.0.0.1", *approved.port,
                                           *approved.credentialID, *approved.secret, 5s);
    // Attached before the channel starts, so that no early message is missed.
    recorder.attach(channel);
    channel->start();
    ASSERT_TRUE(test::spinUntil([&] { return first(Kind::challenge) || closed(); }, 5s));
    channel->sendMessage(authenticate(*approved.credentialID, *approved.secret));
    // A closed channel ends the wait too, without using up the 5 seconds. Whether the login
    // succeeded is for the caller to check, by looking for the ready message.
    ASSERT_TRUE(test::spinUntil([&] { return first(Kind::ready) || closed(); }, 5s));
  }
};

TEST(PairingSheetGui, ADeviceRegistersWithTheScannedCodeAndTheOwnersClickThenStreams) {
  if (!zbarAvailable()) {
    if (test::underCI()) FAIL() << "zbarimg is not installed";
    GTEST_SKIP() << "zbarimg is not installed";
  }
  QtMainQueue queue;
  core::IoRuntime runtime(2);
  test::HostModelRig rig;
  auto secrets = std::make_shared<test::InMemorySecretStore>();
  const char* display = std::getenv("DISPLAY");
  ASSERT_NE(display, nullptr);
  std::unique_ptr<test::ScreenPainter> painter;
  // Real capture and real encoding on the tests' own display, in place of the rig's fakes, so that
  // the packets at the end carry what is on this screen.
  auto engine = CaptureEngine::make(queue, std::make_shared<X11ScreenCapturer>(queue, display),
                                    std::make_shared<FFmpegVideoEncoderFactory>(2));
  rig.addresses = {"127.0.0.1"};
  rig.permissions->screen = true;
  rig.permissions->control = true;
  auto parameters = rig.parameters(HostStore::live(secrets), true, true);
  // A port found free at run time, because this host listens on a real socket and a fixed number
  // could be in use.
  parameters.port = test::freePort();
  // Replaces the fake listeners, so the ports and handshakes below are real and no test code has
  // to report them ready.
  parameters.makeListener = HostModelFactory::listenerMaker(queue, runtime);
  parameters.capture = std::make_shared<CaptureEngineCapturing>(engine);
  auto model = HostModel::make(queue, std::move(parameters));
  ASSERT_TRUE(model->isServing()) << model->error().value_or("");
  // Both ends are declared outside the block, so their channels outlive the window and can be
  // closed in order at the bottom.
  std::unique_ptr<DeviceEnd> pairing;
  std::unique_ptr<DeviceEnd> trusted;

  {
    PageWindow page;
    ASSERT_TRUE(page.load(model, "PairingSheet.qml", true));
    ASSERT_TRUE(test::spinUntil([&] { return page.showsPanel("invitationPanel"); }, 5s))
        << model->error().value_or("");
    auto* card = page.item("qrCard");
    ASSERT_NE(card, nullptr);
    ASSERT_TRUE(
        test::spinUntil([&] { return page.item("qrCode")->property("modulePixels").toInt() > 0; }, 3s));

    // The device reads the code off the screen.
    const auto image = page.screenshot("pairing-e2e-invitation");
    // Decoded from the picture of the screen and not taken from the model, so everything the
    // device knows about the host has passed through the drawn code.
    const auto scanned = decodeQr(image.copy(page.deviceBox(*card)), "pairing-e2e-card",
                                  page.item("qrCode")->property("modulePixels").toInt());
    ASSERT_FALSE(scanned.isEmpty()) << "the QR code on screen did not decode";
    const auto invite = core::PairingInvite::parseLink(scanned.toStdString(), core::Date::now());
    ASSERT_TRUE(invite) << invite.error().message();

    pairing = std::make_unique<DeviceEnd>();
    pairing->channel = core::SecureChannel::connect(queue, runtime, invite->host, invite->port,
                                                    invite->credentialID, invite->secret, 5s);
    pairing->recorder.attach(pairing->channel);
    pairing->channel->start();
    ASSERT_TRUE(test::spinUntil([&] { return pairing->first(Kind::challenge) || pairing->closed(); }, 5s));
    // The wait above also ends when the host hangs up, and this tells the two outcomes apart
    // before the challenge is used.
    ASSERT_FALSE(pairing->closed());
    pairing->channel->sendMessage(pairing->authenticate(invite->credentialID, invite->secret));

    // The sheet asks the owner, naming the device and its model.
    ASSERT_TRUE(test::spinUntil([&] { return page.showsPanel("approvalPanel"); }, 5s));
    EXPECT_EQ(page.text("pendingNameText"), QString::fromUtf8("Mina의 iPad"));
    EXPECT_TRUE(page.visible("modelRow"));
    EXPECT_FALSE(page.text("modelLabelText").isEmpty());
    QVariant refused;
    QMetaObject::invokeMethod(page.item("pairingSheet"), "escapePressed", Q_RETURN_ARG(QVariant, refused));
    // The opposite of the answer while just the code shows: closing now would leave the waiting
    // device without a decision.
    EXPECT_TRUE(refused.toBool()) << "Esc must not close the sheet while a device waits";
    page.screenshot("pairing-e2e-approval");

    // The owner clicks "이 기기 신뢰".
    auto* trust = page.item("trustButton");
    ASSERT_NE(trust, nullptr);
    // Global coordinates, because the click is posted to the X server and not to the window.
    const QPoint at = trust->mapToGlobal(QPointF(trust->width() / 2, trust->height() / 2)).toPoint();
    // The server delivers this click as it would a real mouse's, so the window must really be on
    // screen with the button on top at that point.
    ASSERT_TRUE(test::xtestClick(at.x(), at.y())) << "the X server has no XTEST";
    ASSERT_TRUE(test::spinUntil([&] { return pairing->first(Kind::approved) || pairing->closed(); }, 5s));
    const auto approved = pairing->first(Kind::approved);
    // The device needs all three of these to log in by itself later, and they are dereferenced
    // below.
    ASSERT_TRUE(approved && approved->credentialID && approved->secret && approved->port);
    // The owner's approval is not the end: the sheet stays on this panel until the device confirms
    // with its own ready message, sent next.
    EXPECT_TRUE(page.showsPanel("registeringPanel"));
    pairing->channel->sendMessage(core::Message(Kind::ready));
    ASSERT_TRUE(test::spinUntil([&] { return page.showsPanel("addedPanel"); }, 5s));
    EXPECT_EQ(model->devices().size(), 1u);
    EXPECT_TRUE(page.text("addedTitle").contains(QString::fromUtf8("Mina의 iPad")));
    page.screenshot("pairing-e2e-added");

    // The device logs in with its own credential and streams; a moving
    // block keeps frames coming.
    painter = std::make_unique<test::ScreenPainter>(display);
    // The device can log in only once the host's lasting listener is up, so its phase is waited
    // for before the connection is made.
    ASSERT_TRUE(test::spinUntil([&] { return model->listenerPhase() == TrustedListener::Phase::ready; }, 5s));
    trusted = std::make_unique<DeviceEnd>();
    // An ASSERT that fails inside logIn() leaves only that function. This macro makes the test
    // stop as well.
    ASSERT_NO_FATAL_FAILURE(trusted->logIn(queue, runtime, *approved));
    const auto ready = trusted->first(Kind::ready);
    ASSERT_TRUE(ready && ready->displays && !ready->displays->empty());
    core::Message start(Kind::start);
    // The display is taken from the host's ready message, since the device can ask only for one it
    // has been offered.
    start.displayID = ready->displays->front().id;
    start.viewport = core::PixelSize{1280, 720};
    trusted->channel->sendMessage(start);
    // Three packets show that the stream goes on after its first picture.
    ASSERT_TRUE(test::spinUntil([&] { return trusted->recorder.videos.size() >= 3; }, 10s))
        << trusted->recorder.videos.size() << " video packets " << model->error().value_or("");
    // A decoder has nothing to build on at the start, so the first packet must be complete in
    // itself.
    EXPECT_TRUE(trusted->recorder.videos.front().keyframe);
  }

  // The order of the end matters: the devices hang up, the session ends, the model goes, callbacks
  // still queued are run, and only then does the runtime stop that the sockets use.
  for (auto* end : {&pairing, &trusted}) {
    if (*end && (*end)->channel) (*end)->channel->close();
  }
  model->endSession();
  // Gives the capture and encoding work time to finish before the model it reports to is
  // destroyed.
  test::spinUntil([&] { return !test::inside(*model).hasMediaTask(); }, 3s);
  model.reset();
  test::spinUntil([] { return false; }, 50ms);
  runtime.shutdown();
  painter.reset();
}

// The sheet inside the real main window, over real sockets: one add is one
// invitation; while the trusted device registers, the Help menu's support
// request, the popover's update banner and its add-device leave the sheet and
// the invitation alone; the device completes its registration and logs in.
TEST(PairingSheetGui, InTheMainWindowNoOtherRequestEndsARegistrationAndTheDeviceLogsIn) {
  QtMainQueue queue;
  core::IoRuntime runtime(2);
  test::HostModelRig rig;
  auto secrets = std::make_shared<test::InMemorySecretStore>();
  rig.addresses = {"127.0.0.1"};
  rig.permissions->screen = true;
  rig.permissions->control = true;
  auto parameters = rig.parameters(HostStore::live(secrets), true, true);
  parameters.port = test::freePort();
  int listenersMade = 0;
  // Counts the listeners and passes each call on to the real maker unchanged. The counter is
  // captured by reference, so it is declared before the model and outlives it.
  parameters.makeListener = [&listenersMade, real = HostModelFactory::listenerMaker(queue, runtime)](
                                const auto& keys, std::uint16_t port, bool loopbackOnly) {
    ++listenersMade;
    return real(keys, port, loopbackOnly);
  };
  auto model = HostModel::make(queue, std::move(parameters));
  // With real sockets the host may need the event loop to run before it serves, so this waits.
  ASSERT_TRUE(test::spinUntil([&] { return model->isServing(); }, 5s)) << model->error().value_or("");
  std::unique_ptr<DeviceEnd> pairing;
  std::unique_ptr<DeviceEnd> trusted;
  {
    KestruneHostApp app(model);
    app.appearance().setDark(false);
    app.appearance().setReduceMotion(true);
    app.openMainWindow();
    ASSERT_NE(app.mainWindow(), nullptr);
    auto& window = *app.mainWindow();
    ASSERT_TRUE(test::spinUntil([&] { return window.isExposed(); }, 5s));
    // Looked up anew on each call: the sheet replaces its panels, and a pointer kept from one
    // would not survive the change.
    const auto item = [&](const char* name) { return test::findItem(window.contentItem(), name); };
    // An empty name while no sheet or panel is there, so it can be polled before the sheet has
    // opened.
    const auto panel = [&] {
      auto* loader = item("panelLoader");
      auto* shown = loader ? loader->property("item").value<QQuickItem*>() : nullptr;
      return shown ? shown->objectName() : QString();
    };
    // Returns false for a missing item, so the ASSERT around the call reports it instead of a null
    // being dereferenced.
    const auto personClicks = [&](QQuickItem* target) {
      if (!target) return false;
      const auto at = target->mapToGlobal(QPointF(target->width() / 2, target->height() / 2)).toPoint();
      return test::xtestClick(at.x(), at.y());
    };
    // "새 기기 추가" on the devices page: one invitation.
    ASSERT_TRUE(test::spinUntil([&] { return item("addDeviceButton") != nullptr; }, 5s));
    // Taken after the host serves, so its own listener is already counted and the difference below
    // is due to the invitation alone.
    const int before = listenersMade;
    ASSERT_TRUE(personClicks(item("addDeviceButton"))) << "the X server has no XTEST";
    ASSERT_TRUE(test::spinUntil([&] { return panel() == "invitationPanel"; }, 5s)) << panel().toStdString();
    // Exactly one more: if the button and the opening sheet each asked for an invitation, this
    // would be two.
    EXPECT_EQ(listenersMade, before + 1) << "one add, one invitation";
    // Kept to check the countdown once the sheet has closed. It belongs to the app's engine, so it
    // is used only inside this block.
    auto* sheetObject = app.engine().findChild<PairingSheetObject*>();
    ASSERT_NE(sheetObject, nullptr);
    EXPECT_TRUE(sheetObject->countdownRunning());

    const auto invite = core::PairingInvite::parseLink(*model->inviteText(), core::Date::now());
    ASSERT_TRUE(invite) << invite.error().message();
    pairing = std::make_unique<DeviceEnd>();
    pairing->channel = core::SecureChannel::connect(queue, runtime, invite->host, invite->port,
                                                    invite->credentialID, invite->secret, 5s);
    pairing->recorder.attach(pairing->channel);
    pairing->channel->start();
    ASSERT_TRUE(test::spinUntil([&] { return pairing->first(Kind::challenge) || pairing->closed(); }, 5s));
    pairing->channel->sendMessage(pairing->authenticate(invite->credentialID, invite->secret));
    ASSERT_TRUE(test::spinUntil([&] { return panel() == "approvalPanel"; }, 5s));
    // The panel may be current a moment before its button is drawn, and a click on the screen
    // needs a button that is really there.
    ASSERT_TRUE(test::spinUntil([&] { return item("trustButton") && item("trustButton")->isVisible(); }, 2s));
    ASSERT_TRUE(personClicks(item("trustButton")));
    ASSERT_TRUE(test::spinUntil([&] { return pairing->first(Kind::approved) || pairing->closed(); }, 5s));
    const auto approved = pairing->first(Kind::approved);
    ASSERT_TRUE(approved && approved->credentialID && approved->secret && approved->port);
    // From here until the device confirms, the registration is half done: approved by the owner
    // but not yet complete. The three requests below are made in exactly this state.
    ASSERT_TRUE(test::spinUntil([&] { return panel() == "registeringPanel"; }, 2s));

    // Each entry pairs a description, shown if a check fails, with a request that would normally
    // bring up another sheet or a new invitation.
    const std::pair<const char*, std::function<void()>> requests[] = {
        {"the Help menu's support request", [&] { app.requestSupport(); }},
        {"the popover's update banner", [&] { app.popoverActions().perform(PopoverControl::updateBanner); }},
        {"the popover's add-device", [&] { app.popoverActions().perform(PopoverControl::addDevice); }},
    };
    for (const auto& [name, request] : requests) {
      SCOPED_TRACE(name);
      request();
      // Nothing is expected to change, so there is no condition to wait for. The fixed time gives
      // an unwanted effect the chance to appear.
      test::spinUntil([] { return false; }, 400ms);
      EXPECT_EQ(app.home().presentedSheet(), QStringLiteral("pairing"));
      EXPECT_EQ(panel(), QStringLiteral("registeringPanel"));
      EXPECT_FALSE(pairing->closed()) << "the approved device keeps its channel";
      EXPECT_EQ(listenersMade, before + 1) << "no new invitation";
      ASSERT_TRUE(model->invite());
      // The same credential shows that it is still the same invitation and not a new one put in
      // its place.
      EXPECT_EQ(model->invite()->credentialID, invite->credentialID);
    }
    const auto image = test::grab(window);
    QDir().mkpath("screenshots");
    image.save("screenshots/pairing-main-window-registering.png");

    // The device confirms and is added; then it logs in with its own credential.
    pairing->channel->sendMessage(core::Message(Kind::ready));
    // The confirmation just sent completes the registration, which shows that the three requests
    // did the device's channel no harm.
    ASSERT_TRUE(test::spinUntil([&] { return panel() == "addedPanel"; }, 5s));
    EXPECT_EQ(model->devices().size(), 1u);
    ASSERT_TRUE(test::spinUntil([&] { return model->listenerPhase() == TrustedListener::Phase::ready; }, 5s));
    trusted = std::make_unique<DeviceEnd>();
    ASSERT_NO_FATAL_FAILURE(trusted->logIn(queue, runtime, *approved));
    EXPECT_TRUE(trusted->first(Kind::ready)) << "the registered device logs in";

    // "완료" closes the sheet; the countdown stops with it.
    ASSERT_TRUE(personClicks(item("doneButton")));
    // The sheet state is waited for first and the countdown after it, as the object that counts
    // outlives the sheet's items.
    ASSERT_TRUE(test::spinUntil([&] { return app.home().presentedSheet().isEmpty(); }, 3s));
    EXPECT_TRUE(test::spinUntil([&] { return !sheetObject->countdownRunning(); }, 2s))
        << "no sheet, no countdown";
  }
  for (auto* end : {&pairing, &trusted}) {
    if (*end && (*end)->channel) (*end)->channel->close();
  }
  // As in the test above, but with no media work to wait for, since this device logs in without
  // starting a stream.
  model->endSession();
  model.reset();
  test::spinUntil([] { return false; }, 50ms);
  runtime.shutdown();
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

// ---- The pages ------------------------------------------------------------------------

// Scrolls the page so that the item is on screen.
void reveal(QQuickItem& target) {
  // Climbs to the nearest Flickable around the item and scrolls that one. An item with none around
  // it is left where it is.
  for (auto* up = target.parentItem(); up; up = up->parentItem()) {
    if (!up->inherits("QQuickFlickable")) continue;
    auto* content = up->property("contentItem").value<QQuickItem*>();
    // Measured against the scrolled content and not the window, so the result does not depend on
    // how far the page is scrolled already.
    const qreal y = target.mapToItem(content, QPointF(0, 0)).y();
    // Content shorter than the view would give a negative limit, and clamp() needs the upper bound
    // to be no less than the lower.
    const qreal limit = std::max<qreal>(0, up->property("contentHeight").toReal() - up->height());
    // Leaves 40 pixels above the item where the page allows it. With a limit of 140, an item at
    // 500 asks for 460 and gets 140, and one at 20 asks for -20 and gets 0.
    up->setProperty("contentY", std::clamp<qreal>(y - 40, 0, limit));
    QCoreApplication::processEvents();
    return;
  }
}

void click(PageWindow& page, QQuickItem& target) {
  // Has to come before the position is worked out below, because scrolling moves the item in the
  // window.
  reveal(target);
  QTest::mouseClick(page.window, Qt::LeftButton, Qt::NoModifier,
                    target.mapToScene(QPointF(target.width() / 2, target.height() / 2)).toPoint());
}

TEST(SettingsPagesGui, DevicesHubListsTheDeviceAndRemovesItAfterConfirmation) {
  QtMainQueue queue;
  test::FakeHost host(queue);
  PageWindow page;
  ASSERT_TRUE(page.load(host.model, "DevicesSection.qml", false));
  EXPECT_EQ(page.text("devicesTitle"), QString::fromUtf8("신뢰한 기기 (1대)"));
  EXPECT_TRUE(page.visible("deviceGrid"));
  EXPECT_FALSE(page.visible("emptyCard"));
  EXPECT_EQ(page.text("cardTitle"), QString::fromUtf8("내 아이패드"));
  // The fake host's device has never connected, so a dash stands where the time would be.
  EXPECT_EQ(page.text("lastConnected"), QStringLiteral("-"));
  EXPECT_EQ(page.text("pillText"), QString::fromUtf8("등록됨"));

  auto image = page.screenshot("devices-hub");
  // The power button on the accent fill, the card on the card surface.
  auto* power = page.item("powerButton");
  ASSERT_NE(power, nullptr);
  const auto powerBox = page.deviceBox(*power);
  // Three pixels inside the left edge, on the fill beside the text. The count below then finds the
  // text as pixels that differ from that fill.
  EXPECT_TRUE(near(image.pixelColor(powerBox.left() + 3, powerBox.center().y()), lightAccent))
      << test::describe(image.pixelColor(powerBox.left() + 3, powerBox.center().y()));
  EXPECT_GT(test::inkPixels(image, powerBox, lightAccent), 20) << "the button's text";
  auto* card = page.item("deviceCard");
  ASSERT_NE(card, nullptr);
  const auto cardBox = page.deviceBox(*card);
  EXPECT_TRUE(near(image.pixelColor(cardBox.center().x(), cardBox.bottom() - 4), QColor(255, 255, 255)));
  EXPECT_GT(test::inkPixels(image, cardBox, QColor(255, 255, 255)), 200);

  // The permission row leads to the security page.
  auto* permission = page.item("permissionRow");
  ASSERT_NE(permission, nullptr);
  click(page, *permission);
  // Just the router's choice changes. This window holds a single page and does not follow the
  // router, so the devices page is still there for the steps below.
  EXPECT_EQ(page.router.selectedSection(), HostSection::security);

  // Removal asks first; "취소" keeps the device.
  auto* revoke = page.item("revokeButton");
  ASSERT_NE(revoke, nullptr);
  click(page, *revoke);
  ASSERT_TRUE(test::spinUntil([&] { return page.visible("revokeDialog"); }, 2s));
  EXPECT_TRUE(page.text("revokeMessage").startsWith(QString::fromUtf8("‘내 아이패드’의 ")));
  page.screenshot("devices-hub-revoke");
  click(page, *page.item("revokeCancel"));
  // Checked without waiting: the click itself hides the dialog.
  EXPECT_FALSE(page.visible("revokeDialog"));
  EXPECT_EQ(host.model->devices().size(), 1u);

  // The same button as before. Cancelling kept the device, so its card and the pointer into it are
  // still good.
  click(page, *revoke);
  ASSERT_TRUE(test::spinUntil([&] { return page.visible("revokeDialog"); }, 2s));
  click(page, *page.item("revokeConfirm"));
  // The model and the page are waited for one after the other, as the page follows the model's
  // change.
  ASSERT_TRUE(test::spinUntil([&] { return host.model->devices().empty(); }, 2s));
  ASSERT_TRUE(test::spinUntil([&] { return page.visible("emptyCard"); }, 2s));
  // With no device left, the title drops the count in brackets and does not show a zero.
  EXPECT_EQ(page.text("devicesTitle"), QString::fromUtf8("신뢰한 기기"));
  EXPECT_EQ(page.text("emptyHint"),
            QString::fromUtf8("새 기기 추가를 누르고 iPhone 또는 iPad로 QR 코드를 스캔해 주세요."));
  page.screenshot("devices-hub-empty");
}

TEST(SettingsPagesGui, DisplayAndAudioSwitchesDriveTheModelAndTheLoginItem) {
  QtMainQueue queue;
  test::FakeHost host(queue);
  PageWindow page;
  ASSERT_TRUE(page.load(host.model, "DisplayAudioSection.qml", false));

  // XTEST missing while control is allowed: the amber warning.
  ASSERT_FALSE(host.model->controlAllowed());
  // Two separate things: the first check is about what the desktop permits, this one about the
  // owner's switch. The warning needs the switch on and the permission missing.
  ASSERT_TRUE(host.model->allowControl());
  EXPECT_TRUE(page.visible("controlWarning"));
  // Sound off: the muting switch is dimmed and does nothing.
  auto* mute = page.item("muteToggle");
  ASSERT_NE(mute, nullptr);
  EXPECT_DOUBLE_EQ(mute->opacity(), 0.5);
  const bool muteBefore = host.model->muteSpeakerDuringAudio();
  // Each toggle has a child named "switch", so it is looked for inside its own toggle; a search of
  // the whole page would give whichever comes first.
  click(page, *mute->findChild<QQuickItem*>("switch"));
  EXPECT_EQ(host.model->muteSpeakerDuringAudio(), muteBefore);

  // The login switch writes the autostart entry through the model.
  auto* login = page.item("loginToggle");
  ASSERT_NE(login, nullptr);
  auto* loginSwitch = login->findChild<QQuickItem*>("switch");
  click(page, *loginSwitch);
  // Both ends are checked: the login item the model writes to, and the state the model then
  // reports.
  EXPECT_TRUE(host.rig.loginItem->enabled);
  EXPECT_TRUE(host.model->loginEnabled());

  reveal(*loginSwitch);
  auto image = page.screenshot("display-audio");
  const auto switchBox = page.deviceBox(*loginSwitch);
  // Near the left end of the switch, where its track shows the success colour while it is on.
  EXPECT_TRUE(near(image.pixelColor(switchBox.left() + 4, switchBox.center().y()), lightSuccess))
      << test::describe(image.pixelColor(switchBox.left() + 4, switchBox.center().y()));
  auto* warning = page.item("controlWarning");
  reveal(*warning);
  image = page.screenshot("display-audio-warning");
  const auto warningBox = page.deviceBox(*warning);
  // Eight per cent amber over white is about (249, 241, 235). Probed 3 pixels in from the top
  // right corner, away from the text.
  EXPECT_TRUE(near(image.pixelColor(warningBox.right() - 3, warningBox.top() + 3),
                   test::blend(lightWarning, 0.08, QColor(255, 255, 255)), 4))
      << test::describe(image.pixelColor(warningBox.right() - 3, warningBox.top() + 3));

  // Control switched off: the warning goes.
  click(page, *page.item("controlToggle")->findChild<QQuickItem*>("switch"));
  EXPECT_FALSE(host.model->allowControl());
  EXPECT_FALSE(page.visible("controlWarning"));
  // Sound on: the muting switch comes to life.
  click(page, *page.item("audioToggle")->findChild<QQuickItem*>("switch"));
  EXPECT_TRUE(host.model->allowSystemAudio());
  // The opacity of the same item read as 0.5 before, so the page has followed the model without
  // being loaded again.
  EXPECT_DOUBLE_EQ(mute->opacity(), 1.0);
}

TEST(SettingsPagesGui, SecurityPageSaysWhatThisDesktopLacksAndFollowsARecheck) {
  QtMainQueue queue;
  test::FakeHost host(queue);
  PageWindow page;
  ASSERT_TRUE(page.load(host.model, "SecuritySection.qml", false));
  auto* pill = page.item("permissionPill");
  ASSERT_NE(pill, nullptr);
  // Looks the title up on each call, so the text is the current one after the permissions have
  // changed.
  auto pillTitle = [&] { return pill->findChild<QQuickItem*>("pillTitle")->property("text").toString(); };
  EXPECT_EQ(pillTitle(), QString::fromUtf8("권한 확인"));
  auto* screen = page.item("screenRow");
  ASSERT_NE(screen, nullptr);
  EXPECT_EQ(screen->property("rowState").toString(), QStringLiteral("action"));
  auto* missing = screen->findChild<QQuickItem*>("missingText");
  ASSERT_NE(missing, nullptr);
  EXPECT_TRUE(missing->isVisible());
  EXPECT_TRUE(missing->property("text").toString().contains(QStringLiteral("MIT-SHM")));
  // The keyring does not depend on the display's permissions, so its row is in order while the
  // screen's still asks for something.
  EXPECT_EQ(page.item("keyringRow")->property("rowState").toString(), QStringLiteral("granted"));
  auto image = page.screenshot("security-missing");
  auto* card = page.item("permissionsCard");
  const auto cardBox = page.deviceBox(*card);
  // Amber tint over the card's white.
  const QPoint inCard(cardBox.right() - 30, cardBox.top() + 5);
  // Four per cent amber over white is about (252, 248, 245). Blue then lies 10 below white, more
  // than the tolerance of 4, so a card without the tint would fail.
  EXPECT_TRUE(near(image.pixelColor(inCard), test::blend(lightWarning, 0.04, QColor(255, 255, 255)), 4))
      << test::describe(image.pixelColor(inCard));

  // The display becomes usable and XTEST appears; the footer's re-check reads them.
  host.rig.permissions->screen = true;
  // Changing the fakes alone does not reach the page. The button pressed next is what makes the
  // model read them again.
  host.rig.permissions->control = true;
  click(page, *page.item("recheckButton"));
  EXPECT_TRUE(host.model->screenAllowed());
  // The permission is known at once, but whether the screen can be captured is for the probe to
  // say, so the row passes through "checking" until it answers.
  ASSERT_TRUE(test::spinUntil(
      [&] { return host.model->screenProbeState().kind == ScreenCaptureProbeState::Kind::checking; }, 2s));
  EXPECT_EQ(screen->property("rowState").toString(), QStringLiteral("checking"));
  // The list is emptied before the answers run, so a probe started by one of them is not added to
  // the vector being walked.
  for (auto& pending : std::exchange(host.rig.probe->pending, {})) pending(ScreenCaptureProbeState::ready());
  // No waiting here or in the two checks below: the page's bindings follow the probe's answer
  // directly.
  EXPECT_EQ(pillTitle(), QString::fromUtf8("필수 권한 허용"));
  EXPECT_EQ(screen->property("rowState").toString(), QStringLiteral("granted"));
  EXPECT_EQ(page.item("controlRow")->property("rowState").toString(), QStringLiteral("granted"));
  reveal(*card);
  image = page.screenshot("security-ready");
  // Measured again, since the scrolling, and a change in the card's content, may have moved its
  // corner from where the first box had it.
  const auto readyBox = page.deviceBox(*card);
  const auto pillBox = page.deviceBox(*pill);
  EXPECT_GT(test::inkPixels(image, pillBox, QColor(255, 255, 255)), 20);
  const QPoint inReadyCard(readyBox.right() - 30, readyBox.top() + 5);
  EXPECT_TRUE(near(image.pixelColor(inReadyCard), QColor(255, 255, 255)))
      << "no tint once ready: " << test::describe(image.pixelColor(inReadyCard));
}

}  // namespace
}  // namespace kestrune
