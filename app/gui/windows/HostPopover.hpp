#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QQuickWindow>
#include <QRect>
#include <QSize>
#include <QString>

class QQmlEngine;

namespace kestrune {

class HostModel;
class HostPopoverActions;

// The tray popover (QML singleton `Popover`): a frameless tool window shown
// next to the tray icon, or near the pointer where the tray gives no place.
// It draws the model and forwards each click to the popover's action table;
// it goes away when it loses the focus or a control navigates elsewhere.
class HostPopover final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool shown READ isShown NOTIFY shownChanged)

 public:
  static constexpr int width = 344;
  static constexpr int gap = 6;

  HostPopover(QQmlEngine& engine, HostModel& model, HostPopoverActions& actions, QObject* parent = nullptr);
  ~HostPopover() override;

  // Where a popover of `size` goes: centred under (or over, near the bottom
  // edge) the `anchor`, or by the `pointer` when the anchor is empty; always
  // inside `screen`.
  static QPoint placement(const QRect& anchor, const QSize& size, const QRect& screen, const QPoint& pointer);

  void show(const QRect& anchor);
  void toggle(const QRect& anchor);
  Q_INVOKABLE void dismiss();
  bool isShown() const;
  QQuickWindow* window() const { return window_; }

  // The QML controls' clicks, by the control's name; an unknown name does nothing.
  Q_INVOKABLE void perform(const QString& control);

 signals:
  void shownChanged();

 private:
  bool ensureWindow();
  void place();

  QQmlEngine& engine_;
  HostModel& model_;
  HostPopoverActions& actions_;
  QPointer<QQuickWindow> window_;
  QRect anchor_;
  bool wasActive_ = false;
};

}  // namespace kestrune
