#pragma once

#include <memory>

#include <QObject>
#include <QString>

class QMenu;
class QSystemTrayIcon;

namespace kestrune {

class HostModelObject;

// The app's item in the desktop's tray: "Kestrune" with a screen symbol that
// carries a check mark while the listener is ready. Clicking it opens the main
// window; its menu opens the window or quits. Where the desktop has no tray it
// shows nothing and the app runs with its main window only.
class HostTrayIcon final : public QObject {
  Q_OBJECT

 public:
  HostTrayIcon(HostModelObject& model, QObject* parent = nullptr);
  ~HostTrayIcon() override;

  // The symbol shown now: "display.badge.checkmark" or "display".
  QString symbolName() const { return symbol_; }
  bool isShown() const;

 signals:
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
