/*
 * Puts a shared HostModel in front of QML with two kinds of getter. Those for plain fields ask the
 * model at each call, while those for derived values read derived_ and are as fresh as the last
 * notification. Setters write into the model and emit nothing themselves, so a change travels from
 * setter to model, observer callback, fieldChanged and signal, and then the binding reads again.
 * The object shares ownership of the model and stays registered as its observer from construction
 * to destruction.
 */
#pragma once

#include <array>
#include <cstddef>
#include <memory>

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include "host/model/HostField.hpp"
#include "host/model/HostModel.hpp"
#include "host/model/HostStatusTexts.hpp"

namespace kestrune {

// The host model as the windows see it: one property with its own change
// signal per observed field, fed by the model's change notifications; the
// status texts as properties re-notified through their dependency table; the
// owner's settings writable; the model's operations invokable. QML reads the
// model only through this object. Optional texts are empty when absent.
class HostModelObject final : public QObject {
  Q_OBJECT

  // Serving and identity.
  Q_PROPERTY(bool isServing READ isServing NOTIFY isServingChanged)
  Q_PROPERTY(QString status READ status NOTIFY statusChanged)
  Q_PROPERTY(QString error READ error NOTIFY errorChanged)
  Q_PROPERTY(QString hostName READ hostName NOTIFY hostNameChanged)
  Q_PROPERTY(int port READ port NOTIFY portChanged)
  Q_PROPERTY(QString address READ address WRITE setAddress NOTIFY addressChanged)
  Q_PROPERTY(QString listenerPhase READ listenerPhase NOTIFY listenerPhaseChanged)
  // Devices, pairing and the session.
  Q_PROPERTY(QVariantList devices READ devices NOTIFY devicesChanged)
  Q_PROPERTY(QString pendingName READ pendingName NOTIFY pendingNameChanged)
  Q_PROPERTY(QString pendingModelLabel READ pendingModelLabel NOTIFY pendingModelLabelChanged)
  Q_PROPERTY(QString activeName READ activeName NOTIFY activeNameChanged)
  Q_PROPERTY(QString activeRoute READ activeRoute NOTIFY activeRouteChanged)
  Q_PROPERTY(QString streamSize READ streamSize NOTIFY streamSizeChanged)
  Q_PROPERTY(bool curtainEnabled READ curtainEnabled NOTIFY curtainEnabledChanged)
  // Settings.
  Q_PROPERTY(bool allowControl READ allowControl WRITE setAllowControl NOTIFY allowControlChanged)
  Q_PROPERTY(bool allowClipboard READ allowClipboard WRITE setAllowClipboard NOTIFY allowClipboardChanged)
  Q_PROPERTY(
      bool allowSystemAudio READ allowSystemAudio WRITE setAllowSystemAudio NOTIFY allowSystemAudioChanged)
  Q_PROPERTY(bool muteSpeakerDuringAudio READ muteSpeakerDuringAudio WRITE setMuteSpeakerDuringAudio NOTIFY
                 muteSpeakerDuringAudioChanged)
  Q_PROPERTY(bool allowCurtain READ allowCurtain WRITE setAllowCurtain NOTIFY allowCurtainChanged)
  Q_PROPERTY(bool keepAwake READ keepAwake WRITE setKeepAwake NOTIFY keepAwakeChanged)
  Q_PROPERTY(bool autoExternalEnabled READ autoExternalEnabled WRITE setAutoExternalEnabled NOTIFY
                 autoExternalEnabledChanged)
  // Permissions and reachability.
  Q_PROPERTY(bool screenAllowed READ screenAllowed NOTIFY screenAllowedChanged)
  Q_PROPERTY(bool controlAllowed READ controlAllowed NOTIFY controlAllowedChanged)
  Q_PROPERTY(bool loginEnabled READ loginEnabled NOTIFY loginEnabledChanged)
  Q_PROPERTY(QString externalHost READ externalHost NOTIFY externalHostChanged)
  Q_PROPERTY(QString externalPort READ externalPort NOTIFY externalPortChanged)
  Q_PROPERTY(QString updateActionNotice READ updateActionNotice NOTIFY updateActionNoticeChanged)
  // Status texts, computed from the fields above.
  Q_PROPERTY(QVariantMap localPathStatus READ localPathStatus NOTIFY localPathStatusChanged)
  Q_PROPERTY(QVariantMap externalPathStatus READ externalPathStatus NOTIFY externalPathStatusChanged)
  Q_PROPERTY(QString permissionStatusText READ permissionStatusText NOTIFY permissionStatusTextChanged)
  Q_PROPERTY(bool permissionsReady READ permissionsReady NOTIFY permissionsReadyChanged)
  Q_PROPERTY(QString externalMappingLabel READ externalMappingLabel NOTIFY externalMappingLabelChanged)
  Q_PROPERTY(QString autoMappingShortLabel READ autoMappingShortLabel NOTIFY autoMappingShortLabelChanged)
  Q_PROPERTY(QString signalingStatusLabel READ signalingStatusLabel NOTIFY signalingStatusLabelChanged)
  Q_PROPERTY(QVariant natBehaviorLabel READ natBehaviorLabel NOTIFY natBehaviorLabelChanged)
  Q_PROPERTY(QString sessionSummary READ sessionSummary NOTIFY sessionSummaryChanged)
  Q_PROPERTY(bool hasActiveSession READ hasActiveSession NOTIFY hasActiveSessionChanged)
  Q_PROPERTY(bool hasUpdateToShow READ hasUpdateToShow NOTIFY hasUpdateToShowChanged)

 public:
  // The model must not be null: the constructor uses it at once to fill the cache and to register
  // the observer.
  explicit HostModelObject(std::shared_ptr<HostModel> model, QObject* parent = nullptr);
  ~HostModelObject() override;

  // The reference does not keep the model alive; hostModel gives the shared pointer to a caller
  // that has to hold on to it.
  HostModel& model() const { return *model_; }

  // Read straight from the model, with no copy here that could go stale.
  bool isServing() const { return model_->isServing(); }
  QString status() const;
  QString error() const;
  QString hostName() const;
  int port() const { return model_->port(); }
  QString address() const;
  // Passes the text on as UTF-8 without checking it here.
  void setAddress(const QString& value);
  // Gives stopped, starting, waiting, ready or failed. The strings are written out in the
  // implementation, so renaming one there changes what bindings receive.
  QString listenerPhase() const;
  // Each entry is a map with the keys id, name, modelName and modelIdentifier.
  QVariantList devices() const;
  QString pendingName() const;
  QString pendingModelLabel() const;
  QString activeName() const;
  // Empty without an active route, otherwise the route's wire name.
  QString activeRoute() const;
  QString streamSize() const;
  // Read-only for QML, unlike allowCurtain below, which has a setter.
  bool curtainEnabled() const { return model_->curtainEnabled(); }
  bool allowControl() const { return model_->allowControl(); }
  // As with the other settings, the value is handed over and the signal follows only when the
  // model notifies its observers.
  void setAllowControl(bool value) { model_->setAllowControl(value); }
  bool allowClipboard() const { return model_->allowClipboard(); }
  void setAllowClipboard(bool value) { model_->setAllowClipboard(value); }
  bool allowSystemAudio() const { return model_->allowSystemAudio(); }
  void setAllowSystemAudio(bool value) { model_->setAllowSystemAudio(value); }
  bool muteSpeakerDuringAudio() const { return model_->muteSpeakerDuringAudio(); }
  void setMuteSpeakerDuringAudio(bool value) { model_->setMuteSpeakerDuringAudio(value); }
  bool allowCurtain() const { return model_->allowCurtain(); }
  void setAllowCurtain(bool value) { model_->setAllowCurtain(value); }
  bool keepAwake() const { return model_->keepAwake(); }
  void setKeepAwake(bool value) { model_->setKeepAwake(value); }
  bool autoExternalEnabled() const { return model_->autoExternalEnabled(); }
  void setAutoExternalEnabled(bool value) { model_->setAutoExternalEnabled(value); }
  // This value and the next two have no setter, so QML can show them but not change them through
  // the property.
  bool screenAllowed() const { return model_->screenAllowed(); }
  bool controlAllowed() const { return model_->controlAllowed(); }
  bool loginEnabled() const { return model_->loginEnabled(); }
  QString externalHost() const;
  QString externalPort() const;
  QString updateActionNotice() const;

  // Holds the keys title, detail and tone, where tone is idle, pending, attention or active.
  QVariantMap localPathStatus() const { return cached(Derived::localPathStatus).toMap(); }
  QVariantMap externalPathStatus() const { return cached(Derived::externalPathStatus).toMap(); }
  QString permissionStatusText() const { return cached(Derived::permissionStatusText).toString(); }
  // toBool turns an invalid QVariant into false, so a slot without a value would read as not
  // ready.
  bool permissionsReady() const { return cached(Derived::permissionsReady).toBool(); }
  QString externalMappingLabel() const { return cached(Derived::externalMappingLabel).toString(); }
  QString autoMappingShortLabel() const { return cached(Derived::autoMappingShortLabel).toString(); }
  QString signalingStatusLabel() const { return cached(Derived::signalingStatusLabel).toString(); }
  // Handed out as a QVariant and not as a map, so that the absence of a label stays visible: toMap
  // would turn it into an empty map.
  QVariant natBehaviorLabel() const { return cached(Derived::natBehaviorLabel); }
  QString sessionSummary() const { return cached(Derived::sessionSummary).toString(); }
  // Reads the cache although the model has a method of the same name, so that value and signal
  // agree: the result changes only just before hasActiveSessionChanged goes out.
  bool hasActiveSession() const { return cached(Derived::hasActiveSession).toBool(); }
  bool hasUpdateToShow() const { return cached(Derived::hasUpdateToShow).toBool(); }

  // The owner's start and stop: both are remembered for the next launch.
  Q_INVOKABLE void startServing();
  // Reaches the model only while it is serving.
  Q_INVOKABLE void stopServing();
  Q_INVOKABLE void endSession();
  Q_INVOKABLE void refreshPermissions();
  Q_INVOKABLE void performInitialUpdateCheckIfNeeded();
  Q_INVOKABLE void cancelPairing();
  // The second argument is a QVariant so that QML can pass undefined or null when there is no
  // second name.
  Q_INVOKABLE QString deviceSymbolName(const QString& primary, const QVariant& secondary) const;
  // For the adapters of single sheets, which observe the same model.
  const std::shared_ptr<HostModel>& hostModel() const { return model_; }

 signals:
  // The signals carry no value, so a receiver reads the property again through its getter.
  void isServingChanged();
  void statusChanged();
  void errorChanged();
  void hostNameChanged();
  void portChanged();
  void addressChanged();
  void listenerPhaseChanged();
  void devicesChanged();
  void inviteTextChanged();
  void pendingNameChanged();
  void pendingModelLabelChanged();
  void activeNameChanged();
  void activeRouteChanged();
  void streamSizeChanged();
  void curtainEnabledChanged();
  void allowControlChanged();
  void allowClipboardChanged();
  void allowSystemAudioChanged();
  void muteSpeakerDuringAudioChanged();
  void allowCurtainChanged();
  void keepAwakeChanged();
  void autoExternalEnabledChanged();
  void screenAllowedChanged();
  void controlAllowedChanged();
  void loginEnabledChanged();
  void externalHostChanged();
  void externalPortChanged();
  void externalStatusChanged();
  void isEnablingExternalChanged();
  void updateActionNoticeChanged();
  // From here on the signals belong to the cached values, and each goes out after its slot in
  // derived_ has been updated.
  void localPathStatusChanged();
  void externalPathStatusChanged();
  void permissionStatusTextChanged();
  void permissionsReadyChanged();
  void externalMappingLabelChanged();
  void autoMappingShortLabelChanged();
  void signalingStatusLabelChanged();
  void natBehaviorLabelChanged();
  void sessionSummaryChanged();
  void hasActiveSessionChanged();
  void hasUpdateToShowChanged();

 private:
  using Derived = HostStatusTexts::Derived;

  // The single entry for the model's notifications; it emits the field's own signal before those
  // of the derived values.
  void fieldChanged(HostField field);
  // Leaves the cache alone; the constructor and fieldChanged store its result.
  QVariant compute(Derived value) const;
  // Indexes by the enumerator's number with no range check, so the enumerators must run from 0 to
  // derivedCount - 1 without gaps. The reference points into the array, whose slot a later change
  // overwrites, so the getters return copies.
  const QVariant& cached(Derived value) const { return derived_[static_cast<std::size_t>(value)]; }
  // To be called after the new value is in the cache, since receivers read it at once.
  void emitDerived(Derived value);

  // Shared ownership keeps the model alive at least until the destructor has removed the observer.
  std::shared_ptr<HostModel> model_;
  std::size_t observerToken_ = 0;
  // Slot i holds the last result for the enumerator whose value is i. It serves the getters and is
  // also what fieldChanged compares a new result with to decide whether to emit.
  std::array<QVariant, HostStatusTexts::derivedCount> derived_;
};

}  // namespace kestrune
