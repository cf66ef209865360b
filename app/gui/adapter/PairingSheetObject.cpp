/*
 * Turns the pairing presentation and the host model into strings, flags and signals for QML.
 * Getters hold no copy: each read asks the presentation or the model again, so a signal is enough
 * to refresh the sheet. Two observers, one on each source, raise these signals, and a timer raises
 * countdownChanged while at least one sheet is shown. Both sources are called without a null check
 * on the model, and a shared presentation must outlive this object, because the destructor still
 * unregisters from it.
 */
#include "app/gui/adapter/PairingSheetObject.hpp"

#include <QClipboard>
#include <QGuiApplication>

#include "host/model/HostModel.hpp"
#include "host/model/HostStatusTexts.hpp"

namespace kestrune {

namespace {

QString text(const std::optional<std::string>& value) {
  return value ? QString::fromStdString(*value) : QString();
}

}  // namespace

PairingSheetObject::PairingSheetObject(std::shared_ptr<HostModel> model, PairingPresentation* shared,
                                       QObject* parent)
    : QObject(parent), model_(std::move(model)), presentation_(shared) {
  if (!presentation_) {
    // Uses model_, not the parameter, which has been moved from by now. The queue is already
    // built, since members are initialised before this body runs.
    own_ = std::make_unique<PairingPresentation>(queue_, model_);
    presentation_ = own_.get();
  }
  presentationToken_ = presentation_->addObserver([this](PairingPresentation::Event event) {
    switch (event) {
      case PairingPresentation::Event::changed:
        // Both signals are needed: countdownText is bound to countdownChanged alone and would not
        // be read again on changed.
        emit changed();
        emit countdownChanged();
        return;
      case PairingPresentation::Event::showRequested:
        return emit showRequested();
      case PairingPresentation::Event::hideRequested:
        return emit hideRequested();
    }
  });
  // The texts that come from the model directly.
  token_ = model_->addObserver([this](HostField field) {
    if (field == HostField::devices || field == HostField::listenerPhase || field == HostField::address ||
        field == HostField::activeRoute || field == HostField::isServing) {
      emit changed();
    }
  });
  // The countdown reads the monotonic clock; a few ticks a second keep the
  // seconds in step without drawing more than needed, and only while a sheet
  // shows them.
  ticker_.setInterval(250);
  connect(&ticker_, &QTimer::timeout, this, &PairingSheetObject::countdownChanged);
}

PairingSheetObject::~PairingSheetObject() {
  // The observers capture this, so they go first. A private presentation is released only after
  // its observer is removed, and while the queue it was built on still exists.
  model_->removeObserver(token_);
  presentation_->removeObserver(presentationToken_);
  own_.reset();
}

void PairingSheetObject::sheetAppeared() {
  // Counts sheets, so that with two shown the timer starts at 0 to 1 and stops only at 1 to 0.
  if (sheetsShown_++ == 0) ticker_.start();
  emit countdownChanged();
  presentation_->sheetAppeared();
}

void PairingSheetObject::sheetDisappeared() {
  // The check for a positive count keeps an unmatched call from driving it below zero, after which
  // the next sheet would not start the timer.
  if (sheetsShown_ > 0 && --sheetsShown_ == 0) ticker_.stop();
}

QString PairingSheetObject::panel() const {
  const auto name = PairingSheetState::panelName(presentation_->panel());
  return QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
}

QString PairingSheetObject::inviteText() const {
  return text(model_->inviteText());
}

QString PairingSheetObject::countdownText() const {
  return QString::fromStdString(PairingSheetState::countdownText(presentation_->secondsLeft()));
}

QString PairingSheetObject::pendingName() const {
  return text(model_->pendingName());
}

QString PairingSheetObject::pendingModelLabel() const {
  return text(model_->pendingModelLabel());
}

bool PairingSheetObject::showsModelRow() const {
  const auto& label = model_->pendingModelLabel();
  // Without a label there is no row. Otherwise it appears only if it adds something to the name:
  // "é" as one code point and as "e" plus a combining accent compare equal, "Phone" and "phone" do
  // not.
  if (!label) return false;
  // Canonically equivalent spellings are the same text; letter case is not.
  return QString::fromStdString(*label).normalized(QString::NormalizationForm_C) !=
         pendingName().normalized(QString::NormalizationForm_C);
}

QString PairingSheetObject::modelSymbol() const {
  return QString::fromStdString(
      HostStatusTexts::deviceSymbolName(model_->pendingModelLabel().value_or(std::string()), std::nullopt));
}

QString PairingSheetObject::addedDeviceName() const {
  return text(presentation_->addedDeviceName());
}

QString PairingSheetObject::localDetail() const {
  return QString::fromStdString(HostStatusTexts::localPathStatus(HostStatusTexts::Facts::of(*model_)).detail);
}

bool PairingSheetObject::showsReregistrationNote() const {
  return model_->devices().size() >= 2;
}

QString PairingSheetObject::error() const {
  return text(model_->error());
}

void PairingSheetObject::copyInvitation() {
  const auto link = inviteText();
  auto* clipboard = QGuiApplication::clipboard();
  bool written = false;
  // With no link the clipboard keeps its contents, and the copy is reported as not written.
  if (clipboard && !link.isEmpty()) {
    // Clearing first gives the read-back meaning: the same link left by an earlier copy could
    // otherwise match although this write failed.
    clipboard->clear(QClipboard::Clipboard);
    clipboard->setText(link, QClipboard::Clipboard);
    written = clipboard->text(QClipboard::Clipboard) == link;
  }
  presentation_->copyFinished(written);
}

}  // namespace kestrune
