/*
 * Serves the model's values to QML in two ways: plain values are converted from the model at each
 * read, while the derived status values are computed ahead and kept in derived_. A model change
 * enters through fieldChanged, which first emits the field's own signal, then recomputes the
 * derived values that depend on it and emits only for those whose result differs. compute and
 * emitDerived must stay in step with the Derived enumeration, and the dependency table must name
 * each field a derived value reads, or the cached copy goes stale.
 */
#include "app/gui/adapter/HostModelObject.hpp"

#include <algorithm>

namespace kestrune {

namespace {

using Derived = HostStatusTexts::Derived;

QString text(const std::string& value) {
  return QString::fromStdString(value);
}

// An absent text becomes a null QString, which QML sees as an empty string, so absent and empty
// look the same there.
QString text(const std::optional<std::string>& value) {
  return value ? QString::fromStdString(*value) : QString();
}

QString toneName(HostPathStatus::Tone tone) {
  switch (tone) {
    case HostPathStatus::Tone::idle:
      return QStringLiteral("idle");
    case HostPathStatus::Tone::pending:
      return QStringLiteral("pending");
    case HostPathStatus::Tone::attention:
      return QStringLiteral("attention");
    case HostPathStatus::Tone::active:
      return QStringLiteral("active");
  }
  // A value outside the enumerators falls back to idle.
  return QStringLiteral("idle");
}

// Maps compare by content, which lets fieldChanged see that a recomputed status equals the cached
// one.
QVariantMap pathStatus(const HostPathStatus& status) {
  return {{QStringLiteral("title"), text(status.title)},
          {QStringLiteral("detail"), text(status.detail)},
          {QStringLiteral("tone"), toneName(status.tone)}};
}

}  // namespace

HostModelObject::HostModelObject(std::shared_ptr<HostModel> model, QObject* parent)
    : QObject(parent), model_(std::move(model)) {
  // The cache is filled before the observer is added, so that the getters have values from the
  // start and the first notification is compared with a real result, not with an empty QVariant.
  // The index doubles as the enumerator: i = 0 computes and stores the one whose value is 0.
  for (std::size_t i = 0; i < derived_.size(); ++i) derived_[i] = compute(static_cast<Derived>(i));
  observerToken_ = model_->addObserver([this](HostField field) { fieldChanged(field); });
}

HostModelObject::~HostModelObject() {
  // Others may share the model and keep it alive after this object, so the callback that captures
  // this has to be removed explicitly.
  model_->removeObserver(observerToken_);
}

QString HostModelObject::status() const {
  return text(model_->status());
}
QString HostModelObject::error() const {
  return text(model_->error());
}
QString HostModelObject::hostName() const {
  return text(model_->hostName());
}
QString HostModelObject::address() const {
  return text(model_->address());
}
void HostModelObject::setAddress(const QString& value) {
  model_->setAddress(value.toStdString());
}
QString HostModelObject::listenerPhase() const {
  switch (model_->listenerPhase()) {
    case TrustedListener::Phase::stopped:
      return QStringLiteral("stopped");
    case TrustedListener::Phase::starting:
      return QStringLiteral("starting");
    case TrustedListener::Phase::waiting:
      return QStringLiteral("waiting");
    case TrustedListener::Phase::ready:
      return QStringLiteral("ready");
    case TrustedListener::Phase::failed:
      return QStringLiteral("failed");
  }
  return QStringLiteral("stopped");
}
// Builds a new list of copies at each read, so QML has to read again after devicesChanged and
// cannot alter the model through an entry.
QVariantList HostModelObject::devices() const {
  QVariantList list;
  for (const auto& device : model_->devices()) {
    QVariantMap entry{{QStringLiteral("id"), text(device.id.uuidString())},
                      {QStringLiteral("name"), text(device.name)}};
    entry.insert(QStringLiteral("modelName"), text(device.modelName));
    entry.insert(QStringLiteral("modelIdentifier"), text(device.modelIdentifier));
    list.push_back(entry);
  }
  return list;
}
QString HostModelObject::pendingName() const {
  return text(model_->pendingName());
}
QString HostModelObject::pendingModelLabel() const {
  return text(model_->pendingModelLabel());
}
QString HostModelObject::activeName() const {
  return text(model_->activeName());
}
QString HostModelObject::activeRoute() const {
  const auto& route = model_->activeRoute();
  if (!route) return {};
  // Pointer and size are passed together, so the wire name need not end in a zero.
  return QString::fromUtf8(core::wireName(*route).data(),
                           static_cast<qsizetype>(core::wireName(*route).size()));
}
QString HostModelObject::streamSize() const {
  return text(model_->streamSize());
}
QString HostModelObject::externalHost() const {
  return text(model_->externalHost());
}
QString HostModelObject::externalPort() const {
  return text(model_->externalPort());
}
QString HostModelObject::updateActionNotice() const {
  return text(model_->updateActionNotice());
}

void HostModelObject::startServing() {
  model_->startServing(true);
}

void HostModelObject::stopServing() {
  // The model's stop is called only while it is serving; otherwise this call has no effect.
  if (model_->isServing()) model_->stop(true, HostAvailabilityState::offline, false);
}

void HostModelObject::endSession() {
  model_->endSession();
}

void HostModelObject::refreshPermissions() {
  model_->refreshPermissions();
}

void HostModelObject::performInitialUpdateCheckIfNeeded() {
  model_->performInitialUpdateCheckIfNeeded();
}

void HostModelObject::cancelPairing() {
  model_->cancelPairing();
}

QString HostModelObject::deviceSymbolName(const QString& primary, const QVariant& secondary) const {
  std::optional<std::string> second;
  // An undefined or null argument from QML means that there is no second name.
  if (secondary.isValid() && !secondary.isNull()) second = secondary.toString().toStdString();
  // The string_view only points into second, which is held as a local so that its characters last
  // through the call.
  return text(HostStatusTexts::deviceSymbolName(
      primary.toStdString(), second ? std::optional<std::string_view>(*second) : std::nullopt));
}

// Works from the model's present state, never from the cache. The facts are gathered anew at each
// call, so a notification that touches three derived values gathers them three times.
QVariant HostModelObject::compute(Derived value) const {
  const auto facts = HostStatusTexts::Facts::of(*model_);
  switch (value) {
    case Derived::localPathStatus:
      return pathStatus(HostStatusTexts::localPathStatus(facts));
    case Derived::externalPathStatus:
      return pathStatus(HostStatusTexts::externalPathStatus(facts));
    case Derived::permissionStatusText:
      return text(HostStatusTexts::permissionStatusText(facts));
    case Derived::permissionsReady:
      return HostStatusTexts::permissionsReady(facts);
    case Derived::externalMappingLabel:
      return text(HostStatusTexts::externalMappingLabel(facts));
    case Derived::autoMappingShortLabel:
      return text(HostStatusTexts::autoMappingShortLabel(facts));
    case Derived::signalingStatusLabel:
      return text(HostStatusTexts::signalingStatusLabel(facts));
    case Derived::natBehaviorLabel: {
      const auto label = HostStatusTexts::natBehaviorLabel(facts);
      // Having no label gives an invalid QVariant, which is undefined in QML, so a binding must
      // test the value before it reads label, warning or favourable.
      if (!label) return {};
      return QVariantMap{{QStringLiteral("label"), text(label->label)},
                         {QStringLiteral("warning"), label->warning},
                         {QStringLiteral("favourable"), label->favourable}};
    }
    case Derived::sessionSummary:
      return text(HostStatusTexts::sessionSummary(facts));
    case Derived::hasActiveSession:
      // This value and the next come from the model itself, not from the facts, but they are
      // cached and compared like the rest.
      return model_->hasActiveSession();
    case Derived::hasUpdateToShow:
      return model_->hasUpdateToShow();
  }
  return {};
}

// A new Derived enumerator needs a case here as well as in compute; without one the cache would
// change and no signal would go out. Signals return void, so each line emits and leaves in one
// statement.
void HostModelObject::emitDerived(Derived value) {
  switch (value) {
    case Derived::localPathStatus:
      return emit localPathStatusChanged();
    case Derived::externalPathStatus:
      return emit externalPathStatusChanged();
    case Derived::permissionStatusText:
      return emit permissionStatusTextChanged();
    case Derived::permissionsReady:
      return emit permissionsReadyChanged();
    case Derived::externalMappingLabel:
      return emit externalMappingLabelChanged();
    case Derived::autoMappingShortLabel:
      return emit autoMappingShortLabelChanged();
    case Derived::signalingStatusLabel:
      return emit signalingStatusLabelChanged();
    case Derived::natBehaviorLabel:
      return emit natBehaviorLabelChanged();
    case Derived::sessionSummary:
      return emit sessionSummaryChanged();
    case Derived::hasActiveSession:
      return emit hasActiveSessionChanged();
    case Derived::hasUpdateToShow:
      return emit hasUpdateToShowChanged();
  }
}

// While the field's own signal is being handled, the derived values are still the old ones. A
// handler that needs a derived value should therefore wait for that value's own signal.
void HostModelObject::fieldChanged(HostField field) {
  switch (field) {
    case HostField::isServing:
      emit isServingChanged();
      break;
    case HostField::status:
      emit statusChanged();
      break;
    case HostField::error:
      emit errorChanged();
      break;
    case HostField::hostName:
      emit hostNameChanged();
      break;
    case HostField::port:
      emit portChanged();
      break;
    case HostField::address:
      emit addressChanged();
      break;
    case HostField::listenerPhase:
      emit listenerPhaseChanged();
      break;
    case HostField::devices:
      emit devicesChanged();
      break;
    case HostField::pendingName:
      emit pendingNameChanged();
      break;
    case HostField::pendingModelLabel:
      emit pendingModelLabelChanged();
      break;
    case HostField::activeName:
      emit activeNameChanged();
      break;
    case HostField::activeRoute:
      emit activeRouteChanged();
      break;
    case HostField::streamSize:
      emit streamSizeChanged();
      break;
    case HostField::curtainEnabled:
      emit curtainEnabledChanged();
      break;
    case HostField::allowControl:
      emit allowControlChanged();
      break;
    case HostField::allowClipboard:
      emit allowClipboardChanged();
      break;
    case HostField::allowSystemAudio:
      emit allowSystemAudioChanged();
      break;
    case HostField::muteSpeakerDuringAudio:
      emit muteSpeakerDuringAudioChanged();
      break;
    case HostField::allowCurtain:
      emit allowCurtainChanged();
      break;
    case HostField::keepAwake:
      emit keepAwakeChanged();
      break;
    case HostField::autoExternalEnabled:
      emit autoExternalEnabledChanged();
      break;
    case HostField::screenAllowed:
      emit screenAllowedChanged();
      break;
    case HostField::controlAllowed:
      emit controlAllowedChanged();
      break;
    case HostField::loginEnabled:
      emit loginEnabledChanged();
      break;
    case HostField::externalHost:
      emit externalHostChanged();
      break;
    case HostField::externalPort:
      emit externalPortChanged();
      break;
    case HostField::updateActionNotice:
      emit updateActionNoticeChanged();
      break;
    // This leaves only the switch: the loop below still runs for such a field, because a derived
    // value may depend on a field that has no property.
    default:
      // Bookkeeping fields the windows do not show.
      break;
  }
  for (std::size_t i = 0; i < derived_.size(); ++i) {
    const auto value = static_cast<Derived>(i);
    const auto deps = HostStatusTexts::dependencies(value);
    // Values that do not depend on the field are passed over without being computed.
    if (std::find(deps.begin(), deps.end(), field) == deps.end()) continue;
    auto next = compute(value);
    // If permissionsReady was false and a permission changes without making it true, compute gives
    // false again, next equals the cached value and no signal goes out.
    if (next == derived_[i]) continue;
    // Stored before the signal, because handlers read the property straight back through cached
    // and would otherwise get the old value.
    derived_[i] = std::move(next);
    emitDerived(value);
  }
}

}  // namespace kestrune
