#pragma once

#include <memory>

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QRect>
#include <QTimer>

#include "app/gui/QtMainQueue.hpp"
#include "host/model/HostAppRouter.hpp"
#include "host/model/HostModel.hpp"
#include "host/model/HostPopoverActions.hpp"

class QQmlApplicationEngine;

namespace kestrune {

class DesktopAppearance;
class HostAppRouterObject;
class HostHomeObject;
class HostModelObject;
class HostPopover;
class HostTrayIcon;

// The application: the model and the router made once for the whole run, the
// main window (made afresh each time it opens, so its view state starts
// over), the tray item, and the Help command. It brings the main window
// forward whenever a device waits for the owner's approval. Where the desktop
// shows no tray (and whenever that changes) the main window offers what the
// popover does, and says once that closing it leaves the host serving.
class KestruneHostApp final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool trayAvailable READ trayAvailable NOTIFY trayAvailableChanged)
  Q_PROPERTY(bool showsCloseNotice READ showsCloseNotice NOTIFY showsCloseNoticeChanged)

 public:
  static constexpr const char* mainWindowID = "kestrune-host-main";
  static constexpr int defaultWidth = 980;
  static constexpr int defaultHeight = 680;
  static constexpr int minimumContentWidth = 840;
  static constexpr int minimumContentHeight = 580;
  // How often the tray's presence is looked at: the desktop tells no change.
  static constexpr int trayCheckMilliseconds = 2000;

  // Registers the QML types of the app once per process; called by the
  // constructor, and by tests that load the design components alone.
  static void registerTypes();
  // Makes the objects below available to QML loaded by this engine.
  static void expose(QQmlApplicationEngine& engine, DesktopAppearance* appearance, HostModelObject* model,
                     HostAppRouterObject* router, QObject* app);

  explicit KestruneHostApp(std::shared_ptr<HostModel> model, QObject* parent = nullptr);
  ~KestruneHostApp() override;

  HostModelObject& model() const { return *modelObject_; }
  HostAppRouter& router() { return router_; }
  DesktopAppearance& appearance() const { return *appearance_; }
  HostTrayIcon& tray() const { return *tray_; }
  QQmlApplicationEngine& engine() const { return *engine_; }
  // The open main window, or none.
  QQuickWindow* mainWindow() const { return window_; }
  HostHomeObject& home() const { return *home_; }
  HostPopover& popover() const { return *popover_; }
  HostPopoverActions& popoverActions() const { return *popoverActions_; }

  // Opens the main window, or brings it forward, and activates the app.
  Q_INVOKABLE void openMainWindow();
  // The desktop shows the tray item (so the popover can be reached there).
  bool trayAvailable() const { return trayAvailable_; }
  // Without a tray: the window's note that closing it keeps the host serving,
  // until the owner has closed the window once.
  bool showsCloseNotice() const { return !trayAvailable_ && !closeNoticeSeen_; }
  // The popover's controls from the main window, under `anchor` (screen coordinates).
  Q_INVOKABLE void showQuickControls(const QRect& anchor);
  // The Help command: the support form in the main window.
  Q_INVOKABLE void requestSupport();
  // Stops serving (not as the owner's stop), lets the final offline presence
  // record go out within its bound, then asks for the end (quitRequested).
  Q_INVOKABLE void quit();

 signals:
  void quitRequested();
  void mainWindowChanged();
  void trayAvailableChanged();
  void showsCloseNoticeChanged();

 private:
  void checkTray();
  void mainWindowClosed();

  std::shared_ptr<HostModel> model_;
  HostAppRouter router_;
  std::unique_ptr<QQmlApplicationEngine> engine_;
  DesktopAppearance* appearance_ = nullptr;
  HostModelObject* modelObject_ = nullptr;
  HostAppRouterObject* routerObject_ = nullptr;
  std::unique_ptr<HostTrayIcon> tray_;
  QPointer<QQuickWindow> window_;
  // The windows' own timers (the deferred sheet, the quit's wait).
  QtMainQueue viewQueue_;
  std::unique_ptr<HostHomeObject> home_;
  std::unique_ptr<HostPopoverActions> popoverActions_;
  std::unique_ptr<HostPopover> popover_;
  QTimer trayCheck_;
  bool trayAvailable_ = false;
  bool closeNoticeSeen_ = false;
};

}  // namespace kestrune
