// The update sheet in a test window of the app's own engine, state by state:
// screenshots under Xvfb, checked by pixel probes of the tones the state shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <vector>

#include <unistd.h>

#include <QDir>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include "app/gui/QtMainQueue.hpp"
#include "app/gui/adapter/UpdateSheetObject.hpp"
#include "app/gui/windows/DesktopAppearance.hpp"
#include "app/gui/windows/KestruneHostApp.hpp"
#include "core/base/Crypto.hpp"
#include "core/base/LowercaseHex.hpp"
#include "tests/gui/GuiProbes.hpp"
#include "tests/support/fakes/HostModelTestAccess.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using Download = UpdateDownloadState;
using test::blend;
using test::near;
using test::srgb;

// One set for each look, so that a check takes its tones from the look the screenshot was made in.
struct Tones {
  QColor canvas, accent, success, warning, secondary;
};
const Tones light{srgb(0.957, 0.969, 0.988), srgb(0.031, 0.341, 0.808), srgb(0.024, 0.451, 0.306),
                  srgb(0.706, 0.325, 0.035), srgb(0.24, 0.33, 0.45)};
const Tones dark{srgb(0.09, 0.095, 0.105), srgb(0.22, 0.741, 0.973), srgb(0.204, 0.827, 0.54),
                 srgb(0.984, 0.749, 0.141), srgb(0.73, 0.8, 0.89)};

// Plays the engine: the model asks it for a download, the test answers.
class ScriptedDownloader final : public UpdateDownloading {
 public:
  struct Control final : UpdateTransferControl {
    void cancel() override {}
  };
  // Starts no transfer: it keeps the callbacks, and the test then plays progress, verification and
  // the end through them. Only the latest download can be answered, and only after one was asked
  // for.
  std::shared_ptr<UpdateTransferControl> download(const MacReleaseManifest&, Callbacks callbacks) override {
    last = std::move(callbacks);
    return std::make_shared<Control>();
  }
  Callbacks last;
};

// The window is larger than the sheet's offset needs, and its mid grey is far from both the light
// and the dark canvas, so a probe that misses the sheet fails.
constexpr const char* harness = R"(
import QtQuick
import QtQuick.Window
Window {
    width: 520
    height: 860
    visible: true
    color: "#7f7f7f"
    Loader { objectName: "sheetLoader"; x: 24; y: 24; source: "qrc:/qt/qml/Kestrune/Ui/UpdateSheet.qml" }
}
)";

// Of the pixels within `radius` of `centre`: the share drawn in `tone`, and the
// share clearly in another colour (a glyph or the ground showing through).
struct Shares {
  double tone = 0, other = 0;
};
// Pixels between the two tolerances, such as softened edges, count in neither share, so the two
// need not add up to 1. The centre is always within the radius, so the division never meets zero.
// A radius of 12 covers 441 pixels.
Shares toneShares(const QImage& image, QPoint centre, int radius, const QColor& tone) {
  int all = 0, inTone = 0, other = 0;
  for (int y = -radius; y <= radius; ++y) {
    for (int x = -radius; x <= radius; ++x) {
      if (x * x + y * y > radius * radius) continue;
      const QColor c = image.pixelColor(centre + QPoint(x, y));
      ++all;
      if (near(c, tone, 24)) {
        ++inTone;
      } else if (!near(c, tone, 90)) {
        ++other;
      }
    }
  }
  return {double(inTone) / all, double(other) / all};
}

// Whether each of 72 points on a circle around `centre` is drawn in `tone`.
std::vector<bool> ringSamples(const QImage& image, QPoint centre, double radius, const QColor& tone) {
  std::vector<bool> samples;
  for (int i = 0; i < 72; ++i) {
    // Steps of 5 degrees. Image rows grow downwards, so i = 18, at 90 degrees, is the point
    // straight below the centre.
    const double angle = i * 2 * M_PI / 72;
    const QPoint at(centre.x() + static_cast<int>(std::lround(radius * std::cos(angle))),
                    centre.y() + static_cast<int>(std::lround(radius * std::sin(angle))));
    // A wider tolerance than for filled areas, as a thin arc is mostly edge and blends with its
    // ground.
    samples.push_back(near(image.pixelColor(at), tone, 40));
  }
  return samples;
}

// Puts the scripted downloader and the fake update checker under a model, the app on top of it and
// the sheet in a window of its own. Tests push states in from below and read the resulting items
// and pixels.
struct UpdateSheetFixture : ::testing::Test {
  QtMainQueue queue;
  std::shared_ptr<test::InMemorySecretStore> secrets = std::make_shared<test::InMemorySecretStore>();
  test::HostModelRig rig;
  std::shared_ptr<ScriptedDownloader> downloader = std::make_shared<ScriptedDownloader>();
  std::shared_ptr<HostModel> model;
  std::unique_ptr<KestruneHostApp> app;
  QQuickWindow* window = nullptr;
  std::filesystem::path dir;
  // Reaches the model only through offer(), so a test that needs other values changes them before
  // that call.
  MacReleaseManifest manifest;

  void SetUp() override {
    auto parameters = rig.parameters(HostStore::live(secrets));
    // Has to be set before the model is made from these parameters.
    parameters.updateDownloader = downloader;
    // Reports success without opening anything.
    parameters.openInstaller = [](const std::filesystem::path&) { return true; };
    model = HostModel::make(queue, parameters);
    app = std::make_unique<KestruneHostApp>(model);
    app->appearance().setReduceMotion(true);
    // Built on the app's own engine, so the sheet finds the same QML environment as in the app.
    // The created window belongs to the fixture and outlives this component.
    QQmlComponent component(&app->engine());
    component.setData(harness, QUrl(QStringLiteral("qrc:/update-sheet-harness.qml")));
    window = qobject_cast<QQuickWindow*>(component.create());
    ASSERT_NE(window, nullptr) << component.errorString().toStdString();
    // Exposure alone is not enough: the sheet comes in through a Loader and must be found too.
    ASSERT_TRUE(test::spinUntil([&] { return window->isExposed() && item("updateSheet"); }, 5s));

    // The process id keeps test processes running side by side out of each other's files.
    dir = std::filesystem::temp_directory_path() / ("update-sheet-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    manifest.version = "1.5.0";
    manifest.build = 12;
    manifest.minimumMacOS = "12";
    // The length of "twenty bytes of file", the content the tests write as the installer.
    manifest.sizeBytes = 20;
    // Far shorter than a SHA-256 in hex, so no file can match it. The verified-installer test puts
    // the computed digest here.
    manifest.sha256 = "a3f5";
    manifest.releaseNotesKo = "  \n";
    manifest.releaseNotesEn = "Faster screen sharing.";
  }
  void TearDown() override {
    // The window was created by the app's engine, so it goes before the app. If SetUp() stopped
    // early it is still null, which delete accepts.
    delete window;
    app.reset();
    QCoreApplication::processEvents();
    std::filesystem::remove_all(dir);
  }

  // The shown item of that name (the installer card exists in two places), else the first.
  QQuickItem* item(const char* name) {
    const auto all = window->findChildren<QQuickItem*>(name);
    for (auto* candidate : all) {
      if (candidate->isVisible()) return candidate;
    }
    return all.isEmpty() ? nullptr : all.first();
  }
  bool shown(const char* name) {
    auto* found = item(name);
    // An item that is visible but has collapsed to zero width counts as not shown.
    return found && found->isVisible() && found->width() > 0;
  }
  QImage screenshot(const char* name, bool darkAppearance) {
    // The look stays set after the call. The 60 ms after it let the new colours reach a frame
    // before the grab.
    app->appearance().setDark(darkAppearance);
    test::spinUntil([] { return false; }, 60ms);
    auto image = test::grab(*window);
    QDir().mkpath("screenshots");
    // Kept beside the test binary for a person to look at.
    image.save(QString("screenshots/update-sheet-%1.png").arg(name));
    return image;
  }
  // A pixel inside a filled control, away from its label and corners.
  QColor fillOf(const QImage& image, const char* name) {
    const auto box = test::boxOf(*item(name));
    return image.pixelColor(box.left() + 4, box.center().y());
  }
  void expectNear(const QColor& got, const QColor& wanted, const char* what) {
    EXPECT_TRUE(near(got, wanted, 5))
        << what << ": " << test::describe(got) << " wanted " << test::describe(wanted);
  }
  void offer() { rig.updateChecker->setState(UpdateState{UpdateState::Available{manifest}}); }
  void session(bool active) {
    // Sets the session inside the model directly, without a channel or login. Only its presence
    // matters to these tests, so a default id will do.
    test::inside(*model).setActiveSession(active ? std::optional<core::Uuid>(core::Uuid{}) : std::nullopt);
  }
  void click(const char* name) {
    auto* target = item(name);
    // Sent straight to the test window in its own coordinates, not through the screen's pointer.
    // The item must exist, and a disabled button can be clicked as well.
    const QPointF at = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, at.toPoint());
    QCoreApplication::processEvents();
  }
};

TEST_F(UpdateSheetFixture, CheckOutcomesShowTheirStatusCard) {
  struct Case {
    const char* name;
    UpdateState state;
    bool dark;
    QColor symbol;
    bool recheck;
  };
  const std::vector<Case> cases = {
      {"up-to-date-light", UpdateState{UpdateState::UpToDate{}}, false, light.success, true},
      {"unconfigured-dark", UpdateState{UpdateState::Unconfigured{}}, true, dark.secondary, true},
      {"check-failed-light", UpdateState{UpdateState::Failed{"업데이트 서명 검증에 실패했습니다."}}, false,
       light.warning, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows run on one app, each state replacing the last, so this also covers the sheet
    // changing from one outcome to another.
    rig.updateChecker->setState(c.state);
    const auto image = screenshot(c.name, c.dark);
    EXPECT_TRUE(shown("statusCard"));
    EXPECT_FALSE(shown("releaseContent"));
    // The state's symbol in its tone, with a glyph inside: not a plain disc.
    const auto symbol = test::boxOf(*item("statusSymbol"));
    const auto inDisc = toneShares(image, symbol.center(), 12, c.symbol);
    // Of the 441 pixels probed, at least 133 must have the tone and at least 31 must be clearly
    // different.
    EXPECT_GT(inDisc.tone, 0.3) << "status symbol in its tone";
    EXPECT_GT(inDisc.other, 0.07) << "a glyph inside the symbol";
    expectNear(image.pixelColor(test::boxOf(*item("updateSheet")).topLeft() + QPoint(8, 200)),
               c.dark ? dark.canvas : light.canvas, "sheet background");
    EXPECT_EQ(item("recheckButton")->property("enabledState").toBool(), c.recheck);
  }
  rig.updateChecker->setState(UpdateState{UpdateState::Checking{}});
  // While a check runs, a second one cannot be asked for.
  EXPECT_FALSE(item("recheckButton")->property("enabledState").toBool());
  // Checking: an arc in the accent, not a closed ring, and it turns.
  for (const bool darkLook : {false, true}) {
    SCOPED_TRACE(darkLook ? "checking dark" : "checking light");
    const auto& tones = darkLook ? dark : light;
    auto image = screenshot(darkLook ? "checking-dark" : "checking-light", darkLook);
    const auto box = test::boxOf(*item("statusSymbol"));
    const auto first = ringSamples(image, box.center(), 14.5, tones.accent);
    const double share = std::count(first.begin(), first.end(), true) / double(first.size());
    // Of 72 points, at least 26 and at most 64 must be lit, which rules out both a missing arc and
    // a full ring.
    EXPECT_GT(share, 0.35) << "the arc is drawn in the accent";
    EXPECT_LT(share, 0.9) << "a closed ring shows no turning";
    std::vector<bool> later;
    test::spinUntil(
        [&] {
          later = ringSamples(test::grab(*window), box.center(), 14.5, tones.accent);
          int moved = 0;
          for (std::size_t i = 0; i < first.size(); ++i) moved += first[i] != later[i] ? 1 : 0;
          // An arc turned by 15 degrees lights 3 new points at its head and clears 3 at its tail,
          // which makes 6.
          return moved >= 6;
        },
        2s);
    // Counted again outside the wait, so a failure reports the number of the last grab.
    int moved = 0;
    for (std::size_t i = 0; i < first.size(); ++i) moved += first[i] != later[i] ? 1 : 0;
    EXPECT_GE(moved, 6) << "the arc turns";
  }

  // The string form of the signal is used, as closeRequested is looked up by name on the item and
  // no C++ class is at hand.
  QSignalSpy closed(item("updateSheet"), SIGNAL(closeRequested()));
  click("closeButton");
  EXPECT_EQ(closed.count(), 1);
}

// One release is taken through the states in the order a download passes them. Each step relies on
// the one before, since the model's state carries over.
TEST_F(UpdateSheetFixture, AnOfferedReleaseWalksThroughDownloadVerificationAndTheVerifiedInstaller) {
  offer();
  auto image = screenshot("available-light", false);
  ASSERT_TRUE(shown("releaseContent"));
  EXPECT_TRUE(shown("releaseNotes"));  // blank Korean notes fall back to the English ones
  EXPECT_FALSE(shown("remoteSessionBlock"));
  expectNear(fillOf(image, "downloadButton"), light.accent, "download button");

  // With a device connected: the block, and a dimmed download button.
  session(true);
  image = screenshot("available-session-dark", true);
  EXPECT_TRUE(shown("remoteSessionBlock"));
  // A connected device blocks the download but not another check.
  EXPECT_FALSE(item("downloadButton")->property("enabledState").toBool());
  EXPECT_TRUE(item("recheckButton")->property("enabledState").toBool());
  const auto blockBox = test::boxOf(*item("remoteSessionBlock"));
  // Read near the right edge to stay clear of the text: 14% of the warning tone over the dark
  // canvas.
  expectNear(image.pixelColor(blockBox.right() - 6, blockBox.center().y()),
             blend(dark.warning, 0.14, dark.canvas), "remote-session block fill");
  session(false);

  click("downloadButton");
  ASSERT_EQ(model->updateDownloadState(), Download{Download::Downloading{0}});
  // An eighth is 12.5%, shown rounded up as 13%, while the bar keeps the exact share: 50 px on a
  // track of 400.
  downloader->last.onProgress(0.125);
  image = screenshot("downloading-light", false);
  EXPECT_TRUE(shown("downloadProgress"));
  EXPECT_EQ(item("percentText")->property("text").toString(), "13%");
  EXPECT_FALSE(item("recheckButton")->property("enabledState").toBool());
  const auto bar = test::boxOf(*item("progressBar"));
  const auto track = test::boxOf(*item("progressTrack"));
  EXPECT_NEAR(bar.width(), track.width() * 0.125, 2);
  expectNear(image.pixelColor(bar.left() + bar.width() / 2, bar.center().y()), light.accent, "progress bar");

  downloader->last.onVerifying();
  screenshot("verifying-dark", true);
  EXPECT_TRUE(shown("verifying"));
  EXPECT_FALSE(shown("downloadProgress"));

  const auto file = dir / "KestruneHost-1.5.0.deb";
  {
    // The inner scope closes the stream, so all the bytes are in the file before the model is told
    // of it.
    std::ofstream out(file, std::ios::binary);
    out << "twenty bytes of file";
  }
  downloader->last.onFinished(file);
  // The digest of the fake manifest does not match the file: the model refuses to open it.
  image = screenshot("download-failed-light", false);
  ASSERT_TRUE(shown("downloadFailure"));
  expectNear(fillOf(image, "retryButton"), light.accent, "retry button");
}

TEST_F(UpdateSheetFixture, TheVerifiedInstallerCardOffersItsOpenButtonAlsoAfterAFailedRecheck) {
  const std::string bytes = "twenty bytes of file";
  {
    std::ofstream out(dir / "KestruneHost-1.5.0.deb", std::ios::binary);
    out << bytes;
  }
  // The real digest, so the model opens (and accepts) the file.
  const auto digest =
      core::Crypto::sha256(core::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  // Set before offer(), because the manifest given there is the one that the file is checked
  // against.
  manifest.sha256 = core::hexString(digest);
  offer();
  click("downloadButton");
  downloader->last.onVerifying();
  // The device connects before the download ends, so the card appears with its button already
  // blocked.
  session(true);
  downloader->last.onFinished(dir / "KestruneHost-1.5.0.deb");
  auto image = screenshot("ready-session-light", false);
  ASSERT_TRUE(shown("installerCard"));
  EXPECT_TRUE(shown("installerNotice"));
  EXPECT_FALSE(item("openInstallerButton")->property("enabledState").toBool());

  // The session has to end first, or the click would meet a disabled button.
  session(false);
  click("openInstallerButton");
  image = screenshot("ready-opened-dark", true);
  EXPECT_FALSE(shown("installerNotice"));  // an empty notice shows no row
  expectNear(fillOf(image, "openInstallerButton"), dark.success, "open button");

  // A failed recheck must not cost the owner the installer already verified: the card stays with a
  // notice, and the plain status card does not replace it.
  rig.updateChecker->setState(UpdateState{UpdateState::Failed{"업데이트 정보를 확인하지 못했습니다."}});
  image = screenshot("ready-recheck-failed-light", false);
  EXPECT_TRUE(shown("keptInstallerContent"));
  EXPECT_TRUE(shown("recheckFailedNotice"));
  EXPECT_FALSE(shown("statusCard"));
  expectNear(fillOf(image, "openInstallerButton"), light.success, "open button");
}

// 12.5 becomes 13, and a fraction above 1 is held at 100%. Sizes count in millions of bytes:
// 48,213,000 is 48.213, shown with one decimal.
TEST(UpdateSheetTexts, PercentRoundsHalfAwayFromZero) {
  EXPECT_EQ(UpdateSheetObject::percentOf(0.125), "13%");
  EXPECT_EQ(UpdateSheetObject::percentOf(0.99), "99%");
  EXPECT_EQ(UpdateSheetObject::percentOf(0), "0%");
  EXPECT_EQ(UpdateSheetObject::percentOf(1.5), "100%");
  EXPECT_EQ(UpdateSheetObject::byteCount(48'213'000), "48.2 MB");
}

}  // namespace
}  // namespace kestrune
