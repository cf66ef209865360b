#include "app/gui/windows/DesktopAppearance.hpp"

#include <optional>

#include <QGuiApplication>
#include <QPalette>
#include <QProcess>
#include <QStandardPaths>

namespace kestrune {

namespace {

// One key of the GNOME interface settings, when the desktop has them.
std::optional<QString> gnomeInterfaceSetting(const QString& key) {
  const auto program = QStandardPaths::findExecutable(QStringLiteral("gsettings"));
  if (program.isEmpty()) return std::nullopt;
  QProcess process;
  process.start(program, {QStringLiteral("get"), QStringLiteral("org.gnome.desktop.interface"), key});
  if (!process.waitForFinished(1000) || process.exitStatus() != QProcess::NormalExit ||
      process.exitCode() != 0) {
    process.kill();
    process.waitForFinished(200);
    return std::nullopt;
  }
  return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

}  // namespace

DesktopAppearance::DesktopAppearance(QObject* parent) : QObject(parent) {}

void DesktopAppearance::readFromDesktop() {
  if (const auto scheme = gnomeInterfaceSetting(QStringLiteral("color-scheme"));
      scheme && *scheme != "'default'") {
    setDark(scheme->contains(QLatin1String("dark")));
  } else {
    const auto window = QGuiApplication::palette().color(QPalette::Window);
    setDark(window.lightness() < 128);
  }
  if (const auto animations = gnomeInterfaceSetting(QStringLiteral("enable-animations"))) {
    setReduceMotion(*animations == QLatin1String("false"));
  }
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
