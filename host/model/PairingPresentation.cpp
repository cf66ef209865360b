/*
 * Keeps the pairing sheet's memory between showings and passes changes on to the views. Calls from
 * the views go through to the model, and its answers come back in fieldChanged, which updates the
 * flags here before telling the observers. The panel is worked out afresh from the model and those
 * flags at each call, so it needs no refreshing of its own. The model's observer captures this
 * object, so it is registered at the end of construction and removed in the destructor.
 */
#include "host/model/PairingPresentation.hpp"

#include <algorithm>
#include <vector>

#include "core/trust/DeviceModelCatalog.hpp"
#include "host/model/HostModel.hpp"

namespace kestrune {

namespace {

// The name the owner knows the device by: its own name when that says more
// than its model, else the model label.
std::string displayName(const core::TrustedDevice& device) {
  if (core::DeviceModelCatalog::prefersDeviceName(device.name, device.modelName, device.modelIdentifier)) {
    return device.name;
  }
  return core::DeviceModelCatalog::modelLabel(device.modelName, device.modelIdentifier, device.name);
}

}  // namespace

// The model's present state is the baseline: devices registered before this point are known
// already and are not announced as just added, and serving or registering counts as changed only
// against the values read here.
PairingPresentation::PairingPresentation(core::MainQueue& queue, std::shared_ptr<HostModel> model)
    : queue_(queue), model_(std::move(model)) {
  for (const auto& device : model_->devices()) knownDevices_.insert(device.id);
  wasServing_ = model_->isServing();
  wasRegistering_ = model_->isRegisteringDevice();
  if (const auto& invite = model_->invite()) {
    credentialID_ = invite->credentialID;
    // The expiry is a wall-clock date, so the time still to go is measured once and added to the
    // queue's clock. An invitation with 120 seconds left ends at now() + 120, and a later change
    // of the system time does not move the countdown.
    deadline_ = queue_.now() + core::seconds(invite->expiresAt.secondsSinceReferenceDate -
                                             core::Date::now().secondsSinceReferenceDate);
  }
  token_ = model_->addObserver([this](HostField field) { fieldChanged(field); });
}

PairingPresentation::~PairingPresentation() {
  model_->removeObserver(token_);
}

std::size_t PairingPresentation::addObserver(Observer observer) {
  const auto token = nextToken_++;
  observers_.emplace(token, std::move(observer));
  return token;
}

void PairingPresentation::removeObserver(std::size_t token) {
  observers_.erase(token);
}

void PairingPresentation::tell(Event event) {
  // An observer may remove itself (or another) while being told.
  std::vector<Observer> current;
  // An observer added while this round runs is not in the copy and first hears the next event.
  current.reserve(observers_.size());
  for (const auto& entry : observers_) current.push_back(entry.second);
  for (const auto& observer : current) observer(event);
}

bool PairingPresentation::approvingDevice() const {
  return model_->isRegisteringDevice();
}

PairingSheetState::Panel PairingPresentation::panel() const {
  PairingSheetState::Facts facts;
  facts.hasAddedDeviceName = addedDeviceName_.has_value();
  facts.hasPendingName = model_->pendingName().has_value();
  facts.approvingDevice = approvingDevice();
  facts.hasError = model_->error().has_value();
  facts.hasInvite = model_->invite().has_value();
  facts.hasInviteText = model_->inviteText().has_value();
  facts.sawInvite = sawInvite_;
  return PairingSheetState::panel(facts);
}

bool PairingPresentation::refusesDismissal() const {
  return model_->holdsPairingDevice();
}

double PairingPresentation::secondsLeft() const {
  if (!model_->invite()) return 0;
  const auto left = std::chrono::duration<double>(deadline_ - queue_.now()).count();
  // The deadline can pass while the model still holds the invitation, so a negative rest reads as
  // 0.
  return std::max(0.0, left);
}

// The flags are cleared and the observers told before the model is asked. Were the model to report
// the new invitation inside beginPairing, clearing afterwards would wipe the sawInvite_ that
// report had just set.
bool PairingPresentation::requestPairing() {
  if (!model_->isServing()) return false;
  if (refusesDismissal()) return true;
  addedDeviceName_.reset();
  sawInvite_ = false;
  invitationAsked_ = true;
  changed();
  model_->beginPairing();
  return true;
}

void PairingPresentation::sheetAppeared() {
  // invitationAsked_ stops a second request when requestPairing has already asked and the sheet
  // then appears. It stays set until forget() runs, so after a failure or an expiry a new code
  // comes through retry or requestPairing, not from the sheet reappearing.
  if (!model_->isServing() || invitationAsked_ || refusesDismissal() || addedDeviceName_) return;
  if (model_->invite()) return;
  requestPairing();
}

bool PairingPresentation::sheetHidden() {
  if (refusesDismissal()) return true;
  // Forgetting comes before the withdrawal: with sawInvite_ already false, an invitation that
  // vanishes in cancelPairing is not shown as expired.
  forget();
  changed();
  model_->cancelPairing();
  return false;
}

void PairingPresentation::trust() {
  model_->approvePendingDevice();
  changed();
}

void PairingPresentation::reject() {
  model_->cancelPairing();
  changed();
}

void PairingPresentation::retry() {
  if (refusesDismissal()) return;
  addedDeviceName_.reset();
  sawInvite_ = false;
  invitationAsked_ = true;
  changed();
  model_->beginPairing();
}

void PairingPresentation::copyFinished(bool written) {
  invitationCopied_ = written;
  // The earlier timer goes first, so each successful copy gets its full 2.5 seconds: copies at 0
  // and 2 seconds keep the feedback until 4.5. A failed copy ends it at once.
  copyReset_.cancel();
  if (written) {
    copyReset_ =
        core::ScopedTimer(queue_.postAfter(core::seconds(PairingSheetState::copiedFeedbackSeconds), [this] {
          invitationCopied_ = false;
          changed();
        }));
  }
  changed();
}

void PairingPresentation::forget() {
  addedDeviceName_.reset();
  sawInvite_ = false;
  invitationAsked_ = false;
  clearCopied();
}

void PairingPresentation::clearCopied() {
  copyReset_.cancel();
  invitationCopied_ = false;
}

// Cases that break end in one changed event. Those that return have either told the observers
// themselves or found nothing the sheet shows.
void PairingPresentation::fieldChanged(HostField field) {
  switch (field) {
    case HostField::invite: {
      const auto& invite = model_->invite();
      std::optional<core::Uuid> next;
      if (invite) next = invite->credentialID;
      // The same invitation written again keeps its first deadline and its copied feedback.
      if (next == credentialID_) break;
      // A code copied from an earlier invitation must not read as copied.
      if (credentialID_) clearCopied();
      credentialID_ = next;
      if (invite) {
        deadline_ = queue_.now() + core::seconds(invite->expiresAt.secondsSinceReferenceDate -
                                                 core::Date::now().secondsSinceReferenceDate);
        // Stays set after the invitation goes, which is how the panel tells an expired invitation
        // from one still being prepared.
        sawInvite_ = true;
      }
      break;
    }
    case HostField::isServing: {
      const bool serving = model_->isServing();
      // Only the step from serving to stopped hides the sheet; a start of serving just refreshes
      // it.
      const bool stopped = wasServing_ && !serving;
      wasServing_ = serving;
      if (stopped) {
        // The sheet goes with serving, and so does what it remembered.
        forget();
        changed();
        tell(Event::hideRequested);
        return;
      }
      break;
    }
    case HostField::devices: {
      std::set<core::Uuid> now;
      const core::TrustedDevice* added = nullptr;
      for (const auto& device : model_->devices()) {
        now.insert(device.id);
        // With several new devices in one change the last in the list is named: known {A} and a
        // list of A, B, C gives C. Replacing the known set afterwards also drops removed devices,
        // so one that is registered again counts as new.
        if (!knownDevices_.contains(device.id)) added = &device;
      }
      knownDevices_ = std::move(now);
      if (added) {
        addedDeviceName_ = displayName(*added);
        changed();
        tell(Event::showRequested);
        return;
      }
      break;
    }
    case HostField::peers: {
      const bool registering = model_->isRegisteringDevice();
      // Other changes to the peers do not touch the sheet, so they cause no redraw.
      if (registering == wasRegistering_) return;
      wasRegistering_ = registering;
      break;
    }
    case HostField::error:
    case HostField::inviteText:
    case HostField::pendingName:
    case HostField::pendingModelLabel:
      break;
    default:
      return;
  }
  changed();
}

}  // namespace kestrune
