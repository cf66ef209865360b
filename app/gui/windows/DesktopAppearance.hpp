#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

class QDBusConnection;
class QDBusMessage;

namespace kestrune {

// What the desktop asks of the windows' look: the dark or light appearance and
// whether motion should be reduced. It follows the desktop's settings portal
// live (its colour scheme and its animation or reduced-motion switch), read
// by asynchronous calls on the session bus so that nothing waits for them;
// without a portal the application palette decides the appearance. Writable
// so that the owner of the app (and its tests) can switch it.
class DesktopAppearance final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY darkChanged)
  Q_PROPERTY(bool reduceMotion READ reduceMotion WRITE setReduceMotion NOTIFY reduceMotionChanged)

 public:
  static constexpr const char* portalService = "org.freedesktop.portal.Desktop";
  static constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
  static constexpr const char* settingsInterface = "org.freedesktop.portal.Settings";

  explicit DesktopAppearance(QObject* parent = nullptr);

  // Takes the palette's appearance at once, then asks the portal on `bus`
  // (the session bus unless given) and follows its changes from then on.
  void followDesktop();
  void followDesktop(const QDBusConnection& bus);

  bool dark() const { return dark_; }
  void setDark(bool value);
  bool reduceMotion() const { return reduceMotion_; }
  void setReduceMotion(bool value);

 signals:
  void darkChanged();
  void reduceMotionChanged();

 private slots:
  void settingChanged(const QDBusMessage& message);

 private:
  void read(const QDBusConnection& bus, const QString& group, const QString& key);
  void apply(const QString& group, const QString& key, const QVariant& value);

  bool dark_ = false;
  bool reduceMotion_ = false;
};

}  // namespace kestrune
