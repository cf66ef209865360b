#pragma once

#include <QObject>

namespace kestrune {

// What the desktop asks of the windows' look: the dark or light appearance and
// whether motion should be reduced. Read once at start; writable so that the
// owner of the app (and its tests) can switch it.
class DesktopAppearance final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY darkChanged)
  Q_PROPERTY(bool reduceMotion READ reduceMotion WRITE setReduceMotion NOTIFY reduceMotionChanged)

 public:
  explicit DesktopAppearance(QObject* parent = nullptr);

  // From the desktop settings (GNOME's colour scheme and animation switch when
  // present), else from the application palette.
  void readFromDesktop();

  bool dark() const { return dark_; }
  void setDark(bool value);
  bool reduceMotion() const { return reduceMotion_; }
  void setReduceMotion(bool value);

 signals:
  void darkChanged();
  void reduceMotionChanged();

 private:
  bool dark_ = false;
  bool reduceMotion_ = false;
};

}  // namespace kestrune
