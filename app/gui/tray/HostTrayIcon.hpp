#pragma once

#include <memory>

#include <QObject>
#include <QRect>
#include <QString>

class QMenu;
class QSystemTrayIcon;

namespace kestrune {

class HostModelObject;

// The app's item in the desktop's tray: "Kestrune" with a screen symbol that
// carries a check mark while the listener is ready. Clicking it shows the
// popover at the icon; its menu opens the window or quits. Where the desktop has no tray it
// shows nothing and the app runs with its main window only.
class HostTrayIcon final : public QObject {
  Q_OBJECT

 public:
  HostTrayIcon(HostModelObject& model, QObject* parent = nullptr);
  ~HostTrayIcon() override;

  // The symbol shown now: "display.badge.checkmark" or "display".
  QString symbolName() const { return symbol_; }
  bool isShown() const;
  // The icon's box on the screen; empty where the tray tells none.
  QRect geometry() const;

 signals:
  void popoverRequested(const QRect& anchor);
  void openMainWindowRequested();
  void quitRequested();

 private:
  void follow();

  HostModelObject& model_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  QString symbol_;
};

}  // namespace kestrune
