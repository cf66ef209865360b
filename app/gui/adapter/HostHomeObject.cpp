/*
 * Joins the sheet controller, the pairing presentation and the model for the main window's QML.
 * Sheet values and actions go to the controller, which exists only between attach and detach, so
 * the methods that forward to it check for null first. Update, probe and pending-device values are
 * read from the model on demand, and the model's observer only tells QML when to read again. The
 * pairing presentation is created once in the constructor and lent to each new controller.
 */
#include "app/gui/adapter/HostHomeObject.hpp"

#include <QGuiApplication>

#include "host/model/HostStatusTexts.hpp"
#include "host/reach/TailscaleStatus.hpp"
#include "host/system/BuildInfo.hpp"

namespace kestrune {

HostHomeObject::HostHomeObject(HostModel& model, HostAppRouter& router, core::MainQueue& queue,
                               QObject* parent)
    : QObject(parent), model_(model), router_(router), queue_(queue) {
  // shared_from_this needs a model that a shared_ptr already owns; otherwise it throws
  // std::bad_weak_ptr here.
  pairing_ = std::make_unique<PairingPresentation>(queue_, model_.shared_from_this());
  modelToken_ = model_.addObserver([this](HostField field) {
    switch (field) {
      // Both fields feed availableUpdateVersion, so they share one signal.
      case HostField::updateState:
      case HostField::updateDownloadState:
        emit updateChanged();
        break;
      case HostField::screenProbeState:
        emit relaunchRequiredChanged();
        break;
      // The signal follows the name, not the yes or no: a reported change from one waiting name to
      // another emits it too, though hasPendingDevice stays true.
      case HostField::pendingName:
        emit hasPendingDeviceChanged();
        break;
      default:
        break;
    }
  });
  // Passing this as the context ends the connection together with this object. The controller is
  // checked because the application can become active with no window open.
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive && controller_) controller_->applicationBecameActive();
  });
}

HostHomeObject::~HostHomeObject() {
  // The controller was given a reference to the pairing presentation, so it has to go first.
  controller_.reset();
  pairing_.reset();
  model_.removeObserver(modelToken_);
}

void HostHomeObject::attach() {
  auto refresh = [&model = model_] {
    // A refresh started while another runs joins it; none while Tailscale is busy.
    const auto status = std::dynamic_pointer_cast<TailscaleStatus>(model.tailscale());
    // The cast gives null when the model has no Tailscale object or one of another type, and then
    // nothing is refreshed.
    if (status && !status->isPerformingAction()) status->refresh();
  };
  controller_ = std::make_unique<HostSheetController>(model_, router_, *pairing_, queue_, refresh);
  // No token is kept: this object owns the controller and destroys it first, so the captured
  // pointer stays valid for as long as the controller can call it.
  controller_->addObserver([this](HostSheetController::Field field) { controllerChanged(field); });
  emitAll();
}

void HostHomeObject::detach() {
  if (!controller_) return;
  controller_.reset();
  // Emitted after the reset, so that bindings read again without a controller and get false or an
  // empty name.
  emitAll();
}

void HostHomeObject::emitAll() {
  emit sheetsChanged();
}

// The field is ignored because the four sheet properties share one change signal.
void HostHomeObject::controllerChanged(HostSheetController::Field) {
  emit sheetsChanged();
}

// With no controller the value is dropped, not stored for the next window.
void HostHomeObject::setShowPairingSheet(bool value) {
  if (controller_) controller_->setShowPairingSheet(value);
}
void HostHomeObject::setShowUpdateSheet(bool value) {
  if (controller_) controller_->setShowUpdateSheet(value);
}
void HostHomeObject::setShowSupportSheet(bool value) {
  if (controller_) controller_->setShowSupportSheet(value);
}

QString HostHomeObject::presentedSheet() const {
  const auto sheet = controller_ ? controller_->presentedSheet() : std::nullopt;
  if (!sheet) return {};
  switch (*sheet) {
    case HostSheetController::Sheet::pairing:
      return QStringLiteral("pairing");
    case HostSheetController::Sheet::update:
      return QStringLiteral("update");
    case HostSheetController::Sheet::support:
      return QStringLiteral("support");
  }
  return {};
}

QString HostHomeObject::availableUpdateVersion() const {
  // The checker's release wins over a downloaded installer.
  if (const auto manifest = model_.updateState().manifest()) return QString::fromStdString(manifest->version);
  // get_if gives null unless the download state holds ReadyToInstall, so a download still in
  // progress shows no version here.
  if (const auto* ready =
          std::get_if<UpdateDownloadState::ReadyToInstall>(&model_.updateDownloadState().value))
    return QString::fromStdString(ready->version);
  return {};
}

QString HostHomeObject::updateStateName() const {
  const auto& value = model_.updateState().value;
  if (std::holds_alternative<UpdateState::Checking>(value)) return QStringLiteral("checking");
  if (std::holds_alternative<UpdateState::UpToDate>(value)) return QStringLiteral("upToDate");
  if (std::holds_alternative<UpdateState::Available>(value)) return QStringLiteral("available");
  if (std::holds_alternative<UpdateState::DeferredDuringSession>(value))
    return QStringLiteral("deferredDuringSession");
  if (std::holds_alternative<UpdateState::Failed>(value)) return QStringLiteral("failed");
  if (std::holds_alternative<UpdateState::Unconfigured>(value)) return QStringLiteral("unconfigured");
  // An alternative not tested above is reported as idle, so a new state needs its own line to be
  // told apart.
  return QStringLiteral("idle");
}

bool HostHomeObject::updateDownloadBusy() const {
  const auto& value = model_.updateDownloadState().value;
  return std::holds_alternative<UpdateDownloadState::Downloading>(value) ||
         std::holds_alternative<UpdateDownloadState::Verifying>(value);
}

bool HostHomeObject::relaunchRequired() const {
  return model_.screenProbeState().kind == ScreenCaptureProbeState::Kind::relaunchRequired;
}

// A version of 1.2 with build 34 gives "v1.2 (34)".
QString HostHomeObject::versionText() const {
  return QStringLiteral("v%1 (%2)")
      .arg(QString::fromStdString(HostStatusTexts::currentAppVersion()))
      .arg(hostBuild());
}

void HostHomeObject::appear() {
  if (controller_) controller_->appear();
}
void HostHomeObject::startPairing() {
  if (controller_) controller_->startPairing();
}
// Only shows the sheet again and does not go through startPairing.
void HostHomeObject::resumePairing() {
  if (controller_) controller_->setShowPairingSheet(true);
}
void HostHomeObject::retryInvite() {
  if (controller_) controller_->retryInvite();
}
void HostHomeObject::requestUpdateSheet() {
  if (controller_) controller_->requestUpdateSheet();
}
void HostHomeObject::requestSupportSheet() {
  if (controller_) controller_->requestSupportSheet();
}
// Goes through the controller, not straight to the router, so unlike the router object's property
// it has no effect while no window is open.
void HostHomeObject::selectSection(const QString& raw) {
  const auto section = hostSection(raw.toStdString());
  if (section && controller_) controller_->selectSection(*section);
}

// The names are those presentedSheet returns; an unknown or empty one closes nothing.
void HostHomeObject::closeSheet(const QString& name) {
  if (!controller_) return;
  if (name == QLatin1String("pairing")) controller_->setShowPairingSheet(false);
  if (name == QLatin1String("update")) controller_->setShowUpdateSheet(false);
  if (name == QLatin1String("support")) controller_->setShowSupportSheet(false);
}

}  // namespace kestrune
