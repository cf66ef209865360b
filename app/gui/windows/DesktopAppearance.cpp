#include "app/gui/windows/DesktopAppearance.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QPalette>

namespace kestrune {

namespace {

const QString appearanceGroup = QStringLiteral("org.freedesktop.appearance");
const QString colorSchemeKey = QStringLiteral("color-scheme");
const QString reducedMotionKey = QStringLiteral("reduced-motion");
// Older portals have no reduced-motion key; GNOME's own switch comes through them.
const QString gnomeInterfaceGroup = QStringLiteral("org.gnome.desktop.interface");
const QString animationsKey = QStringLiteral("enable-animations");

// The portal's Read answers a variant that some versions wrap once more.
QVariant unwrapped(QVariant value) {
  for (int depth = 0; depth < 3 && value.canConvert<QDBusVariant>(); ++depth) {
    value = value.value<QDBusVariant>().variant();
  }
  return value;
}

}  // namespace

DesktopAppearance::DesktopAppearance(QObject* parent) : QObject(parent) {}

void DesktopAppearance::followDesktop() {
  followDesktop(QDBusConnection::sessionBus());
}

void DesktopAppearance::followDesktop(const QDBusConnection& bus) {
  const auto window = QGuiApplication::palette().color(QPalette::Window);
  setDark(window.lightness() < 128);
  if (!bus.isConnected()) return;
  auto connection = bus;
  // From any sender on the user's bus: a change of look is all a signal can cause.
  connection.connect(QString(), QString::fromLatin1(portalPath), QString::fromLatin1(settingsInterface),
                     QStringLiteral("SettingChanged"), this, SLOT(settingChanged(QDBusMessage)));
  read(bus, appearanceGroup, colorSchemeKey);
  read(bus, gnomeInterfaceGroup, animationsKey);
  read(bus, appearanceGroup, reducedMotionKey);
}

void DesktopAppearance::read(const QDBusConnection& bus, const QString& group, const QString& key) {
  auto call =
      QDBusMessage::createMethodCall(QString::fromLatin1(portalService), QString::fromLatin1(portalPath),
                                     QString::fromLatin1(settingsInterface), QStringLiteral("Read"));
  call << group << key;
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, group, key] {
    watcher->deleteLater();
    // No portal, or a key it does not know: the look stays as it is.
    const QDBusPendingReply<QDBusVariant> reply = *watcher;
    if (reply.isError()) return;
    apply(group, key, unwrapped(QVariant::fromValue(reply.value())));
  });
}

void DesktopAppearance::settingChanged(const QDBusMessage& message) {
  const auto arguments = message.arguments();
  if (arguments.size() != 3) return;
  apply(arguments[0].toString(), arguments[1].toString(), unwrapped(arguments[2]));
}

void DesktopAppearance::apply(const QString& group, const QString& key, const QVariant& value) {
  if (group == appearanceGroup && key == colorSchemeKey) {
    // 1 prefers dark, 2 prefers light, 0 states no preference: the palette's look.
    switch (value.toUInt()) {
      case 1:
        return setDark(true);
      case 2:
        return setDark(false);
      default:
        return setDark(QGuiApplication::palette().color(QPalette::Window).lightness() < 128);
    }
  }
  if (group == appearanceGroup && key == reducedMotionKey) return setReduceMotion(value.toUInt() == 1);
  if (group == gnomeInterfaceGroup && key == animationsKey) return setReduceMotion(!value.toBool());
}

void DesktopAppearance::setDark(bool value) {
  if (value == dark_) return;
  dark_ = value;
  emit darkChanged();
}

void DesktopAppearance::setReduceMotion(bool value) {
  if (value == reduceMotion_) return;
  reduceMotion_ = value;
  emit reduceMotionChanged();
}

}  // namespace kestrune
