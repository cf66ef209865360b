/*
 * Keeps a tray icon whose symbol follows the model's listener phase, and turns clicks and menu
 * choices into signals for others to act on. The constructor subscribes to phase changes and also
 * calls follow() once, so the icon has a picture before it is shown.
 */
#include "app/gui/tray/HostTrayIcon.hpp"

#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QPalette>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "app/gui/adapter/HostModelObject.hpp"
#include "app/gui/symbols/SymbolPainter.hpp"

namespace kestrune {

namespace {

QIcon symbolIcon(const QString& name) {
  // Tray hosts draw on their own panel colour; the symbol takes the panel's text colour.
  const QColor ink = QApplication::palette().color(QPalette::WindowText);
  QIcon icon;
  // Drawing each size from the vectors keeps small icons sharper than scaling one picture.
  for (int size : {16, 22, 24, 32, 48, 64}) {
    icon.addPixmap(QPixmap::fromImage(SymbolPainter::image(name, size, ink)));
  }
  return icon;
}

}  // namespace

HostTrayIcon::HostTrayIcon(HostModelObject& model, QObject* parent) : QObject(parent), model_(model) {
  menu_ = std::make_unique<QMenu>();
  connect(menu_->addAction(QStringLiteral("Kestrune 열기")), &QAction::triggered, this,
          &HostTrayIcon::openMainWindowRequested);
  menu_->addSeparator();
  connect(menu_->addAction(QStringLiteral("종료")), &QAction::triggered, this, &HostTrayIcon::quitRequested);

  icon_ = std::make_unique<QSystemTrayIcon>();
  icon_->setToolTip(QStringLiteral("Kestrune"));
  // The tray icon does not own its menu. menu_ does, and as it is declared before icon_ it is
  // destroyed after it.
  icon_->setContextMenu(menu_.get());
  connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) emit popoverRequested(icon_->geometry());
    if (reason == QSystemTrayIcon::DoubleClick) emit openMainWindowRequested();
  });
  connect(&model_, &HostModelObject::listenerPhaseChanged, this, &HostTrayIcon::follow);
  follow();
  icon_->show();
}

// Defaulted here, where QMenu and QSystemTrayIcon are complete types that unique_ptr can delete.
HostTrayIcon::~HostTrayIcon() = default;

bool HostTrayIcon::isShown() const {
  return icon_->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

QRect HostTrayIcon::geometry() const {
  return icon_->geometry();
}

void HostTrayIcon::follow() {
  const auto symbol = model_.listenerPhase() == QLatin1String("ready")
                          ? QStringLiteral("display.badge.checkmark")
                          : QStringLiteral("display");
  // symbol_ starts empty, so the first call sets an icon; phase changes that keep the symbol
  // render nothing.
  if (symbol == symbol_) return;
  symbol_ = symbol;
  icon_->setIcon(symbolIcon(symbol_));
}

}  // namespace kestrune
