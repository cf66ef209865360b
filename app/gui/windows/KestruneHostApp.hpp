#pragma once

#include <memory>

#include <QObject>
#include <QPointer>
#include <QQuickWindow>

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
// forward whenever a device waits for the owner's approval.
class KestruneHostApp final : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* mainWindowID = "kestrune-host-main";
  static constexpr int defaultWidth = 980;
  static constexpr int defaultHeight = 680;
  static constexpr int minimumContentWidth = 840;
  static constexpr int minimumContentHeight = 580;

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
  // The Help command: the support form in the main window.
  Q_INVOKABLE void requestSupport();
  // Stops serving (not as the owner's stop), lets the final offline presence
  // record go out within its bound, then asks for the end (quitRequested).
  Q_INVOKABLE void quit();

 signals:
  void quitRequested();
  void mainWindowChanged();

 private:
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
};

}  // namespace kestrune
