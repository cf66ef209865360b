/*
 * Makes the popover's QML window on the first show, keeps it hidden between uses and places it on
 * screen. Showing stores the anchor, positions the window and then asks for activation; a later
 * change of height positions it again from that stored anchor. A loss of focus hides the window
 * only if it has been active since the last show. Control names coming from QML are looked up
 * first, and only known ones reach the action table.
 */
#include "app/gui/windows/HostPopover.hpp"

#include <algorithm>

#include <QCursor>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QScreen>

#include "host/model/HostModel.hpp"
#include "host/model/HostPopoverActions.hpp"

namespace kestrune {

namespace {

constexpr const char* popoverURL = "qrc:/qt/qml/Kestrune/Ui/MenuPopover.qml";

}  // namespace

HostPopover::HostPopover(QQmlEngine& engine, HostModel& model, HostPopoverActions& actions, QObject* parent)
    : QObject(parent), engine_(engine), model_(model), actions_(actions) {}

HostPopover::~HostPopover() {
  if (window_) delete window_.data();
}

// A 24x24 anchor at (1800, 0) on a 1920x1080 screen with a 344x400 popover gives x = 1811 - 172 =
// 1639, clamped to 1576, and y = 23 + 1 + 6 = 30.
QPoint HostPopover::placement(const QRect& anchor, const QSize& size, const QRect& screen,
                              const QPoint& pointer) {
  const QRect box = anchor.isEmpty() ? QRect(pointer, QSize(1, 1)) : anchor;
  int x = box.center().x() - size.width() / 2;
  // Below a box in the upper half (a top panel), above one in the lower half.
  int y = box.center().y() < screen.center().y() ? box.bottom() + 1 + gap : box.top() - gap - size.height();
  // The inner max keeps the upper bound from falling below the lower one, which std::clamp does
  // not allow: a popover wider than the screen starts at its left edge.
  x = std::clamp(x, screen.left(), std::max(screen.left(), screen.right() + 1 - size.width()));
  y = std::clamp(y, screen.top(), std::max(screen.top(), screen.bottom() + 1 - size.height()));
  return {x, y};
}

bool HostPopover::ensureWindow() {
  if (window_) return true;
  QQmlComponent component(&engine_, QUrl(QString::fromLatin1(popoverURL)));
  auto* object = component.create();
  auto* window = qobject_cast<QQuickWindow*>(object);
  if (!window) {
    qWarning("%s", qPrintable(component.errorString()));
    // The root may be null or an object that is no window; either can be deleted, and the next
    // show tries again.
    delete object;
    return false;
  }
  QJSEngine::setObjectOwnership(window, QJSEngine::CppOwnership);
  window->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  window_ = window;
  // Like a menu: it goes once the owner clicks elsewhere.
  connect(window, &QWindow::activeChanged, this, [this] {
    if (!window_) return;
    if (window_->isActive()) {
      wasActive_ = true;
    } else if (wasActive_) {
      // dismiss() clears wasActive_ before hiding, so the focus change that hiding causes does not
      // come back here.
      dismiss();
    }
  });
  // The height follows the content: keep the popover on its anchor.
  connect(window, &QWindow::heightChanged, this, [this] {
    if (isShown()) place();
  });
  connect(window, &QWindow::visibleChanged, this, &HostPopover::shownChanged);
  return true;
}

void HostPopover::place() {
  auto* screen = window_->screen() ? window_->screen() : QGuiApplication::primaryScreen();
  const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
  window_->setPosition(placement(anchor_, window_->size(), area, QCursor::pos()));
}

void HostPopover::show(const QRect& anchor) {
  if (!ensureWindow()) return;
  anchor_ = anchor;
  wasActive_ = false;
  place();
  window_->show();
  window_->raise();
  window_->requestActivate();
  // The launch's first update check runs from the first window shown.
  model_.performInitialUpdateCheckIfNeeded();
}

void HostPopover::toggle(const QRect& anchor) {
  if (isShown()) {
    dismiss();
  } else {
    show(anchor);
  }
}

void HostPopover::dismiss() {
  wasActive_ = false;
  if (window_) window_->hide();
}

bool HostPopover::isShown() const {
  return window_ && window_->isVisible();
}

void HostPopover::perform(const QString& control) {
  if (const auto known = HostPopoverActions::control(control.toStdString())) actions_.perform(*known);
}

}  // namespace kestrune
