#pragma once

// Pixel probes for screenshots of the app's windows, and the fake-backed host
// model the GUI tests run the app on.

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <QColor>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRect>
#include <QTest>
#include <QThread>

#include "core/trust/LocalVault.hpp"
#include "core/update/MacReleaseManifest.hpp"
#include "host/model/HostModel.hpp"
#include "tests/support/fakes/HostModelFakes.hpp"
#include "tests/support/fakes/InMemorySecretStore.hpp"

namespace kestrune::test {

// A release on offer, as far as the windows show it.
inline core::MacReleaseManifest offeredRelease(std::string version, std::int64_t build) {
  core::MacReleaseManifest manifest;
  manifest.version = std::move(version);
  manifest.build = build;
  manifest.sha256 = "ab";
  return manifest;
}

// An sRGB colour from 0...1 components, as the theme gives them.
inline QColor srgb(double r, double g, double b) {
  return QColor(static_cast<int>(std::lround(r * 255)), static_cast<int>(std::lround(g * 255)),
                static_cast<int>(std::lround(b * 255)));
}

// `over` at `opacity` on `under`.
inline QColor blend(const QColor& over, double opacity, const QColor& under) {
  auto mix = [&](int a, int b) { return static_cast<int>(std::lround(a * opacity + b * (1 - opacity))); };
  return QColor(mix(over.red(), under.red()), mix(over.green(), under.green()),
                mix(over.blue(), under.blue()));
}

inline bool near(const QColor& a, const QColor& b, int tolerance = 3) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

inline std::string describe(const QColor& c) {
  return "(" + std::to_string(c.red()) + ", " + std::to_string(c.green()) + ", " + std::to_string(c.blue()) +
         ")";
}

// Pixels inside `box` that differ clearly from `background`: text or a symbol was drawn there.
inline int inkPixels(const QImage& image, const QRect& box, const QColor& background) {
  int count = 0;
  const auto area = box.intersected(image.rect());
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      const int distance = std::abs(c.red() - background.red()) + std::abs(c.green() - background.green()) +
                           std::abs(c.blue() - background.blue());
      if (distance > 60) ++count;
    }
  }
  return count;
}

// An item's box in window pixels (the screenshot's device pixel ratio is 1 under Xvfb).
inline QRect boxOf(const QQuickItem& item) {
  return item.mapRectToScene(QRectF(0, 0, item.width(), item.height())).toAlignedRect();
}

// Runs the event loop until the condition holds or the time runs out.
inline bool spinUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

// The object name of the item with the keyboard focus, empty when none has it.
inline QString focusedName(QQuickWindow& window) {
  auto* item = window.activeFocusItem();
  return item ? item->objectName() : QString();
}

// Tabs until the item named `name` has the focus; false when a whole round
// of the window's controls passed without it.
inline bool tabTo(QQuickWindow& window, const QString& name) {
  for (int i = 0; i < 80; ++i) {
    QTest::keyClick(&window, Qt::Key_Tab);
    if (focusedName(window) == name) return true;
  }
  return false;
}

// A host model on the fakes with one registered device, on the app's own main queue.
struct FakeHost {
  std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
  HostModelRig rig;
  std::shared_ptr<HostModel> model;

  explicit FakeHost(core::MainQueue& queue) {
    core::TrustedDevice device;
    std::array<std::uint8_t, 16> bytes{};
    bytes[0] = 7;
    device.id = core::Uuid(bytes);
    device.name = "내 아이패드";
    device.secret = core::Bytes(32, 7);
    core::LocalVault(*secrets).save(std::vector<core::TrustedDevice>{device}, HostStore::devicesAccount);
    model = HostModel::make(queue, rig.parameters(HostStore::live(secrets)));
  }
  std::shared_ptr<FakeNetworkListener> listener() { return rig.listeners.last(); }
};

// The first item named `name` in the visual tree under `root` (delegates of a
// Repeater are found too, which QObject::findChild misses).
inline QQuickItem* findItem(QQuickItem* root, const QString& name) {
  if (!root) return nullptr;
  if (root->objectName() == name) return root;
  for (auto* child : root->childItems()) {
    if (auto* found = findItem(child, name)) return found;
  }
  return nullptr;
}

inline QImage grab(QQuickWindow& window) {
  return window.grabWindow().convertToFormat(QImage::Format_RGB32);
}

}  // namespace kestrune::test
