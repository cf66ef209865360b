/*
 * Derives the settings pages' texts, flags and row names from the host model through the
 * SettingsPanelState rules. Nothing is cached: each getter reads the model afresh, and a single
 * changed signal makes QML read all the non-constant properties again. The actions go straight to
 * the model, whose field notifications then come back through the observer set up in the
 * constructor. The model must not be null, as it is used unchecked from construction to
 * destruction.
 */
#include "app/gui/adapter/SettingsPanelObject.hpp"

#include "host/model/HostModel.hpp"
#include "host/model/HostStatusTexts.hpp"
#include "host/model/SettingsPanelState.hpp"

namespace kestrune {

namespace {

QString text(std::string_view value) {
  // The length is passed explicitly because a string_view need not end in a null character.
  return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

// These names are the values QML receives for a row, so changing one means changing the bindings
// that compare it.
QString rowName(SettingsPanelState::RowEnd end) {
  switch (end) {
    case SettingsPanelState::RowEnd::checking:
      return QStringLiteral("checking");
    case SettingsPanelState::RowEnd::action:
      return QStringLiteral("action");
    case SettingsPanelState::RowEnd::granted:
      return QStringLiteral("granted");
  }
  // Reached only by a value outside the enumerators. Leaving out a default case lets compiler
  // switch warnings point to an enumerator added later.
  return QStringLiteral("action");
}

// Collects one snapshot for the pill and the three rows, so that they are all judged from the same
// set of inputs.
SettingsPanelState::Facts factsOf(const HostModel& model) {
  SettingsPanelState::Facts facts;
  facts.permissionsReady = HostStatusTexts::permissionsReady(HostStatusTexts::Facts::of(model));
  facts.screenAllowed = model.screenAllowed();
  facts.controlAllowed = model.controlAllowed();
  facts.probe = model.screenProbeState();
  facts.keyringReady = model.storageReady();
  return facts;
}

}  // namespace

SettingsPanelObject::SettingsPanelObject(std::shared_ptr<HostModel> model, QObject* parent)
    : QObject(parent), model_(std::move(model)) {
  token_ = model_->addObserver([this](HostField field) {
    // Must list the model fields that the getters read. A getter that starts to use another field
    // needs its case here, or QML keeps showing the old value.
    switch (field) {
      case HostField::allowControl:
      case HostField::controlAllowed:
      case HostField::screenAllowed:
      case HostField::screenProbeState:
      case HostField::allowSystemAudio:
      case HostField::curtainEnabled:
      case HostField::storageReady:
        emit changed();
        break;
      default:
        break;
    }
  });
}

SettingsPanelObject::~SettingsPanelObject() {
  // The observer captures this, and the shared model may live on after this object.
  model_->removeObserver(token_);
}

bool SettingsPanelObject::showsControlWarning() const {
  return SettingsPanelState::showsControlWarning(model_->allowControl(), model_->controlAllowed());
}
bool SettingsPanelObject::muteSwitchEnabled() const {
  return SettingsPanelState::muteSwitchEnabled(model_->allowSystemAudio());
}
bool SettingsPanelObject::curtainShown() const {
  return SettingsPanelState::curtainShown(model_->curtainEnabled());
}
QString SettingsPanelObject::pillTitle() const {
  return text(SettingsPanelState::pill(factsOf(*model_)).title);
}
QString SettingsPanelObject::pillTone() const {
  // Any tone other than active is shown as "attention", so a new tone would land there too.
  return SettingsPanelState::pill(factsOf(*model_)).tone == HostPathStatus::Tone::active
             ? QStringLiteral("active")
             : QStringLiteral("attention");
}
QString SettingsPanelObject::relaunchMessage() const {
  const auto message = SettingsPanelState::relaunchMessage(model_->screenProbeState());
  // Having no message is passed on as an empty string, since the property has no separate value
  // for absence.
  return message ? text(*message) : QString();
}
QString SettingsPanelObject::screenRow() const {
  return rowName(SettingsPanelState::screenRow(factsOf(*model_)));
}
QString SettingsPanelObject::controlRow() const {
  return rowName(SettingsPanelState::controlRow(factsOf(*model_)));
}
QString SettingsPanelObject::keyringRow() const {
  return rowName(SettingsPanelState::keyringRow(factsOf(*model_)));
}
QString SettingsPanelObject::screenMissing() const {
  return text(SettingsPanelState::screenMissing);
}
QString SettingsPanelObject::controlMissing() const {
  return text(SettingsPanelState::controlMissing);
}
QString SettingsPanelObject::keyringMissing() const {
  return text(SettingsPanelState::keyringMissing);
}
QString SettingsPanelObject::keyringTitle() const {
  return text(SettingsPanelState::keyringTitle);
}
QString SettingsPanelObject::keyringDetail() const {
  return text(SettingsPanelState::keyringDetail);
}

void SettingsPanelObject::setLaunchAtLogin(bool enabled) {
  model_->setLaunchAtLogin(enabled);
}

void SettingsPanelObject::requestAccessibilityPermission() {
  model_->requestAccessibilityPermission();
}

void SettingsPanelObject::requestScreenRecording() {
  model_->refreshPermissions();
  model_->refreshDisplays();
}

void SettingsPanelObject::recheck() {
  model_->refreshPermissions();
  // Read after the refresh, so the decision rests on the permission as the model holds it then.
  // Without the permission no capture check is started.
  if (model_->screenAllowed()) model_->probeScreenCapture();
}

void SettingsPanelObject::probeScreenCapture() {
  model_->probeScreenCapture();
}

}  // namespace kestrune
