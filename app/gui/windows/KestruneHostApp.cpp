/*
 * Builds the application's objects, hands them to QML and runs the main window, the popover and
 * the tray from them. Each object is stored as a property of the engine under a fixed key, and the
 * singleton callbacks registered with QML look it up there when a singleton is first used. Tray
 * signals, popover hooks and a pending device name lead to openMainWindow(), which builds a window
 * or brings the present one forward. Hiding the window discards it, while the model, the router
 * and the engine live on. Construction and destruction follow a strict order, because the objects
 * hold references to one another.
 */
#include "app/gui/windows/KestruneHostApp.hpp"

#include "app/gui/adapter/UpdateSheetObject.hpp"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickWindow>
#include <QSystemTrayIcon>
#include <QtQml>

#include "app/gui/adapter/DevicesHubObject.hpp"
#include "app/gui/adapter/DiagnosticsObject.hpp"
#include "app/gui/adapter/HostAppRouterObject.hpp"
#include "app/gui/adapter/HostHomeObject.hpp"
#include "app/gui/adapter/HostModelObject.hpp"
#include "app/gui/adapter/PairingSheetObject.hpp"
#include "app/gui/adapter/SettingsPanelObject.hpp"
#include "app/gui/adapter/SupportWebObject.hpp"
#include "app/gui/adapter/ThisComputerWordsObject.hpp"
#include "app/gui/pairing/QrCodeItem.hpp"
#include "app/gui/symbols/SymbolItem.hpp"
#include "app/gui/tray/HostTrayIcon.hpp"
#include "app/gui/windows/DesktopAppearance.hpp"
#include "app/gui/windows/HostPopover.hpp"

namespace kestrune {

namespace {

constexpr const char* mainWindowURL = "qrc:/qt/qml/Kestrune/Ui/MainWindow.qml";

// Each singleton is the object its engine was given: several engines (tests)
// can live in one process.
template <const char* Key>
QObject* engineObject(QQmlEngine* engine, QJSEngine*) {
  // A key that was not set gives an invalid QVariant and so a null object, which is returned as it
  // is.
  auto* object = engine->property(Key).value<QObject*>();
  // The engine takes ownership of what a singleton callback returns unless it is marked as owned
  // by C++; without this it would delete an object that its C++ owner deletes too.
  if (object) QJSEngine::setObjectOwnership(object, QJSEngine::CppOwnership);
  return object;
}

// The keys are arrays with static storage because engineObject takes them as template arguments,
// where a pointer to a string literal is not allowed.
constexpr char appearanceKey[] = "kestruneAppearance";
constexpr char modelKey[] = "kestruneHost";
constexpr char routerKey[] = "kestruneRouter";
constexpr char appKey[] = "kestruneApp";
constexpr char homeKey[] = "kestruneHome";
constexpr char popoverKey[] = "kestrunePopover";

// A page's adapter over the model this engine was given, owned by the engine.
template <class Adapter>
QObject* pageObject(QQmlEngine* engine, QJSEngine*) {
  auto* host = qobject_cast<HostModelObject*>(engine->property(modelKey).value<QObject*>());
  if (!host) return nullptr;
  return new Adapter(host->model().shared_from_this(), engine);
}

}  // namespace

void KestruneHostApp::registerTypes() {
  static bool registered = false;
  if (registered) return;
  registered = true;
  qmlRegisterType<SymbolItem>("Kestrune.Native", 1, 0, "SymbolImage");
  qmlRegisterType<QrCodeItem>("Kestrune.Native", 1, 0, "QrCode");
  // The app's engine shows the pairing presentation its window acts on.
  qmlRegisterSingletonType<PairingSheetObject>(
      "Kestrune.Native", 1, 0, "Pairing", [](QQmlEngine* e, QJSEngine*) -> QObject* {
        auto* host = qobject_cast<HostModelObject*>(e->property(modelKey).value<QObject*>());
        if (!host) return nullptr;
        // An engine set up by expose() alone has no home property: the pairing sheet is then made
        // with a null presentation.
        auto* home = qobject_cast<HostHomeObject*>(e->property(homeKey).value<QObject*>());
        return new PairingSheetObject(host->model().shared_from_this(), home ? &home->pairing() : nullptr, e);
      });
  qmlRegisterSingletonType<DevicesHubObject>("Kestrune.Native", 1, 0, "DevicesHub",
                                             pageObject<DevicesHubObject>);
  qmlRegisterSingletonType<SettingsPanelObject>("Kestrune.Native", 1, 0, "SettingsPanels",
                                                pageObject<SettingsPanelObject>);
  qmlRegisterType<DiagnosticsObject>("Kestrune.Native", 1, 0, "Diagnostics");
  qmlRegisterType<SupportWebObject>("Kestrune.Native", 1, 0, "SupportWeb");
  qmlRegisterSingletonType<ThisComputerWordsObject>(
      "Kestrune.Native", 1, 0, "Words",
      [](QQmlEngine* e, QJSEngine*) -> QObject* { return new ThisComputerWordsObject(e); });
  qmlRegisterSingletonType<DesktopAppearance>(
      "Kestrune.Native", 1, 0, "Appearance", [](QQmlEngine* e, QJSEngine* j) {
        return static_cast<DesktopAppearance*>(engineObject<appearanceKey>(e, j));
      });
  qmlRegisterSingletonType<HostModelObject>("Kestrune.Native", 1, 0, "Host", [](QQmlEngine* e, QJSEngine* j) {
    return static_cast<HostModelObject*>(engineObject<modelKey>(e, j));
  });
  qmlRegisterSingletonType<HostAppRouterObject>(
      "Kestrune.Native", 1, 0, "Router", [](QQmlEngine* e, QJSEngine* j) {
        return static_cast<HostAppRouterObject*>(engineObject<routerKey>(e, j));
      });
  qmlRegisterSingletonType<KestruneHostApp>("Kestrune.Native", 1, 0, "App", [](QQmlEngine* e, QJSEngine* j) {
    // The cast is unchecked and expose() takes the app as a plain QObject, so QML that uses App
    // needs a real KestruneHostApp there.
    return static_cast<KestruneHostApp*>(engineObject<appKey>(e, j));
  });
  qmlRegisterSingletonType<UpdateSheetObject>(
      "Kestrune.Native", 1, 0, "UpdateSheetModel", [](QQmlEngine* e, QJSEngine* j) -> QObject* {
        auto* host = static_cast<HostModelObject*>(engineObject<modelKey>(e, j));
        // Made for this engine without a parent or an ownership mark, so the engine owns it,
        // unlike the model object it reads from.
        return host ? new UpdateSheetObject(host->hostModel()) : nullptr;
      });
  qmlRegisterSingletonType<HostHomeObject>("Kestrune.Native", 1, 0, "Home", [](QQmlEngine* e, QJSEngine* j) {
    return static_cast<HostHomeObject*>(engineObject<homeKey>(e, j));
  });
  qmlRegisterSingletonType<HostPopover>("Kestrune.Native", 1, 0, "Popover", [](QQmlEngine* e, QJSEngine* j) {
    return static_cast<HostPopover*>(engineObject<popoverKey>(e, j));
  });
}

// Call this before loading QML that uses these singletons, since the callbacks read the properties
// at that time. Only raw pointers are stored: the objects must outlive their use by the engine.
// The home and the popover are not among them; the constructor adds those itself.
void KestruneHostApp::expose(QQmlApplicationEngine& engine, DesktopAppearance* appearance,
                             HostModelObject* model, HostAppRouterObject* router, QObject* app) {
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  engine.setProperty(appearanceKey, QVariant::fromValue<QObject*>(appearance));
  engine.setProperty(modelKey, QVariant::fromValue<QObject*>(model));
  engine.setProperty(routerKey, QVariant::fromValue<QObject*>(router));
  engine.setProperty(appKey, QVariant::fromValue<QObject*>(app));
}

// The adapters come first, then the engine that exposes them, then the home and the popover's
// actions, and last the popover, which needs both the engine and the actions. No QML window is
// loaded here, so the properties set after expose() are still in place before the first one is.
KestruneHostApp::KestruneHostApp(std::shared_ptr<HostModel> model, QObject* parent)
    : QObject(parent), model_(std::move(model)) {
  registerTypes();
  appearance_ = new DesktopAppearance(this);
  appearance_->followDesktop();
  modelObject_ = new HostModelObject(model_, this);
  routerObject_ = new HostAppRouterObject(router_, this);
  engine_ = std::make_unique<QQmlApplicationEngine>();
  expose(*engine_, appearance_, modelObject_, routerObject_, this);
  home_ = std::make_unique<HostHomeObject>(*model_, router_, viewQueue_);
  HostPopoverActions::Hooks hooks;
  hooks.openMainWindow = [this] { openMainWindow(); };
  // Brings forward only a window that exists; unlike openMainWindow, it builds none.
  hooks.activate = [this] {
    if (!window_) return;
    window_->raise();
    window_->requestActivate();
  };
  // popover_ is still null when this hook is made. The lambda reads the member when it is called,
  // so the hook must not run before the popover is assigned below.
  hooks.dismiss = [this] { popover_->dismiss(); };
  hooks.terminate = [this] { emit quitRequested(); };
  popoverActions_ = std::make_unique<HostPopoverActions>(*model_, router_, viewQueue_, std::move(hooks));
  popover_ = std::make_unique<HostPopover>(*engine_, *model_, *popoverActions_);
  engine_->setProperty(homeKey, QVariant::fromValue<QObject*>(home_.get()));
  engine_->setProperty(popoverKey, QVariant::fromValue<QObject*>(popover_.get()));

  // Closing the window leaves the app running in the tray.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  tray_ = std::make_unique<HostTrayIcon>(*modelObject_);
  connect(tray_.get(), &HostTrayIcon::popoverRequested, this,
          [this](const QRect& anchor) { popover_->toggle(anchor); });
  connect(tray_.get(), &HostTrayIcon::openMainWindowRequested, this, [this] {
    // The section is chosen before the window opens, so that a newly built window already finds it
    // in the router.
    router_.setSelectedSection(HostSection::devices);
    openMainWindow();
  });
  connect(tray_.get(), &HostTrayIcon::quitRequested, this, &KestruneHostApp::quit);
  // The first state is taken without a signal; checkTray() reports only differences from it.
  trayAvailable_ = QSystemTrayIcon::isSystemTrayAvailable();
  trayCheck_.setInterval(trayCheckMilliseconds);
  connect(&trayCheck_, &QTimer::timeout, this, &KestruneHostApp::checkTray);
  trayCheck_.start();

  // A device waiting for approval: the owner must see the pairing sheet even
  // with the window closed or the app in the background. A name going to
  // another name counts too; going away does nothing.
  connect(modelObject_, &HostModelObject::pendingNameChanged, this, [this] {
    if (!modelObject_->pendingName().isEmpty()) openMainWindow();
  });
}

// The windows go before the engine that runs their QML, and the popover before the actions it
// refers to. The engine goes before the home and the adapters, because its singletons point to
// them.
KestruneHostApp::~KestruneHostApp() {
  if (window_) delete window_.data();
  popover_.reset();
  home_->detach();
  tray_.reset();
  engine_.reset();
  popoverActions_.reset();
  home_.reset();
  // The adapters observe the router and the model held here: they go first.
  delete routerObject_;
  delete modelObject_;
  delete appearance_;
}

// Without a window, one is built and shown; in both cases the code at the end restores, raises and
// activates it. If the QML fails to load, the error is logged, window_ stays null and the next
// call tries again.
void KestruneHostApp::openMainWindow() {
  if (!window_) {
    // The window's presentation state starts over with each opening.
    home_->attach();
    QQmlComponent component(engine_.get(), QUrl(QString::fromLatin1(mainWindowURL)));
    auto* object = component.create();
    auto* window = qobject_cast<QQuickWindow*>(object);
    if (!window) {
      qWarning("%s", qPrintable(component.errorString()));
      delete object;
      // Takes back the attach() above, as no window will close to do it.
      home_->detach();
      return;
    }
    QJSEngine::setObjectOwnership(window, QJSEngine::CppOwnership);
    window_ = window;
    // The next opening builds the window anew, with fresh view state.
    connect(window, &QWindow::visibleChanged, this, [this, window](bool visible) {
      // The show() below also fires this signal, with true; only hiding tears the window down.
      if (visible) return;
      // Cleared before the rest, so that an opening from here on builds a new window. The
      // comparison keeps a window that is no longer the current one from detaching the home of its
      // successor.
      if (window_ == window) {
        window_ = nullptr;
        home_->detach();
        mainWindowClosed();
      }
      // The window is still emitting this signal, so it can only be deleted once control is back
      // in the event loop.
      window->deleteLater();
      emit mainWindowChanged();
    });
    window->show();
    emit mainWindowChanged();
  }
  // show() would also un-maximise the window (it shows it normal): a window
  // on screen is only brought forward, a minimised one comes back in the
  // state it had before.
  const auto states = window_->windowStates();
  // A window minimised while maximised carries both flags; removing only the minimised one brings
  // it back maximised.
  if (states.testFlag(Qt::WindowMinimized)) window_->setWindowStates(states & ~Qt::WindowMinimized);
  window_->setVisible(true);
  window_->raise();
  window_->requestActivate();
}

void KestruneHostApp::checkTray() {
  const bool available = QSystemTrayIcon::isSystemTrayAvailable();
  if (available == trayAvailable_) return;
  // The notice depends on trayAvailable_, so it is compared before and after the change. If the
  // tray vanishes before the notice was seen, it goes from false to true and is signalled; once
  // seen, it stays false and only the tray change is.
  const bool notice = showsCloseNotice();
  trayAvailable_ = available;
  emit trayAvailableChanged();
  if (notice != showsCloseNotice()) emit showsCloseNoticeChanged();
}

void KestruneHostApp::mainWindowClosed() {
  // Told once: the window the owner closed has shown the note.
  if (!showsCloseNotice()) return;
  closeNoticeSeen_ = true;
  emit showsCloseNoticeChanged();
}

void KestruneHostApp::showQuickControls(const QRect& anchor) {
  // Uses show rather than toggle: a repeated call moves an open popover to the new anchor instead
  // of closing it.
  popover_->show(anchor);
}

void KestruneHostApp::quit() {
  // Goes through the same action table as the popover; quitRequested is emitted by the terminate
  // hook set in the constructor, not here.
  popoverActions_->quit();
}

void KestruneHostApp::requestSupport() {
  // Set before opening, so that a window built by this call can already find the request in the
  // router.
  router_.setPendingSupportSheetRequest(true);
  openMainWindow();
}

}  // namespace kestrune
