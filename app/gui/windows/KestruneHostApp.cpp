#include "app/gui/windows/KestruneHostApp.hpp"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickWindow>
#include <QSystemTrayIcon>
#include <QtQml>

#include "app/gui/adapter/DiagnosticsObject.hpp"
#include "app/gui/adapter/HostAppRouterObject.hpp"
#include "app/gui/adapter/HostModelObject.hpp"
#include "app/gui/adapter/SupportWebObject.hpp"
#include "app/gui/symbols/SymbolItem.hpp"
#include "app/gui/tray/HostTrayIcon.hpp"
#include "app/gui/windows/DesktopAppearance.hpp"

namespace kestrune {

namespace {

constexpr const char* mainWindowURL = "qrc:/qt/qml/Kestrune/Ui/MainWindow.qml";

// Each singleton is the object its engine was given: several engines (tests)
// can live in one process.
template <const char* Key>
QObject* engineObject(QQmlEngine* engine, QJSEngine*) {
  auto* object = engine->property(Key).value<QObject*>();
  if (object) QJSEngine::setObjectOwnership(object, QJSEngine::CppOwnership);
  return object;
}

constexpr char appearanceKey[] = "kestruneAppearance";
constexpr char modelKey[] = "kestruneHost";
constexpr char routerKey[] = "kestruneRouter";
constexpr char appKey[] = "kestruneApp";

}  // namespace

void KestruneHostApp::registerTypes() {
  static bool registered = false;
  if (registered) return;
  registered = true;
  qmlRegisterType<SymbolItem>("Kestrune.Native", 1, 0, "SymbolImage");
  qmlRegisterType<DiagnosticsObject>("Kestrune.Native", 1, 0, "Diagnostics");
  qmlRegisterType<SupportWebObject>("Kestrune.Native", 1, 0, "SupportWeb");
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
    return static_cast<KestruneHostApp*>(engineObject<appKey>(e, j));
  });
}

void KestruneHostApp::expose(QQmlApplicationEngine& engine, DesktopAppearance* appearance,
                             HostModelObject* model, HostAppRouterObject* router, QObject* app) {
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  engine.setProperty(appearanceKey, QVariant::fromValue<QObject*>(appearance));
  engine.setProperty(modelKey, QVariant::fromValue<QObject*>(model));
  engine.setProperty(routerKey, QVariant::fromValue<QObject*>(router));
  engine.setProperty(appKey, QVariant::fromValue<QObject*>(app));
}

KestruneHostApp::KestruneHostApp(std::shared_ptr<HostModel> model, QObject* parent)
    : QObject(parent), model_(std::move(model)) {
  registerTypes();
  appearance_ = new DesktopAppearance(this);
  appearance_->readFromDesktop();
  modelObject_ = new HostModelObject(model_, this);
  routerObject_ = new HostAppRouterObject(router_, this);
  engine_ = std::make_unique<QQmlApplicationEngine>();
  expose(*engine_, appearance_, modelObject_, routerObject_, this);

  // Closing the window leaves the app running in the tray.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  tray_ = std::make_unique<HostTrayIcon>(*modelObject_);
  connect(tray_.get(), &HostTrayIcon::openMainWindowRequested, this, [this] {
    router_.setSelectedSection(HostSection::devices);
    openMainWindow();
  });
  connect(tray_.get(), &HostTrayIcon::quitRequested, this, &KestruneHostApp::quitRequested);

  // A device waiting for approval: the owner must see the pairing sheet even
  // with the window closed or the app in the background. A name going to
  // another name counts too; going away does nothing.
  connect(modelObject_, &HostModelObject::pendingNameChanged, this, [this] {
    if (!modelObject_->pendingName().isEmpty()) openMainWindow();
  });
}

KestruneHostApp::~KestruneHostApp() {
  if (window_) delete window_.data();
  tray_.reset();
  engine_.reset();
  // The adapters observe the router and the model held here: they go first.
  delete routerObject_;
  delete modelObject_;
  delete appearance_;
}

void KestruneHostApp::openMainWindow() {
  if (!window_) {
    QQmlComponent component(engine_.get(), QUrl(QString::fromLatin1(mainWindowURL)));
    auto* object = component.create();
    auto* window = qobject_cast<QQuickWindow*>(object);
    if (!window) {
      qWarning("%s", qPrintable(component.errorString()));
      delete object;
      return;
    }
    QJSEngine::setObjectOwnership(window, QJSEngine::CppOwnership);
    window_ = window;
    // The next opening builds the window anew, with fresh view state.
    connect(window, &QWindow::visibleChanged, this, [this, window](bool visible) {
      if (visible) return;
      if (window_ == window) window_ = nullptr;
      window->deleteLater();
      emit mainWindowChanged();
    });
    window->show();
    emit mainWindowChanged();
  }
  window_->show();
  window_->raise();
  window_->requestActivate();
}

void KestruneHostApp::requestSupport() {
  router_.setPendingSupportSheetRequest(true);
  openMainWindow();
}

}  // namespace kestrune
