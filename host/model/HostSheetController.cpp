#include "host/model/HostSheetController.hpp"

#include <algorithm>

#include "core/trust/DeviceModelCatalog.hpp"
#include "host/model/HostModel.hpp"

namespace kestrune {

HostSheetController::HostSheetController(HostModel& model, HostAppRouter& router, core::MainQueue& queue,
                                         std::function<void()> refreshTailscale)
    : model_(model),
      router_(router),
      queue_(queue),
      refreshTailscale_(std::move(refreshTailscale)),
      self_(std::make_shared<HostSheetController*>(this)) {
  notify_ = [this](Field field) {
    // An observer may remove itself (or another) while being told.
    std::vector<Observer> current;
    current.reserve(observers_.size());
    for (const auto& entry : observers_) current.push_back(entry.second);
    for (const auto& observer : current) observer(field);
  };
  // The handlers react to changes from here on, never to the values found now.
  lastPendingName_ = model_.pendingName();
  lastDeviceIDs_ = deviceIDs();
  lastInviteID_ = inviteID();
  lastServing_ = model_.isServing();
  lastError_ = model_.error();
  modelToken_ = model_.addObserver([this](HostField field) { modelChanged(field); });
  routerToken_ = router_.addObserver([this](HostAppRouter::Field field) { routerChanged(field); });
}

HostSheetController::~HostSheetController() {
  model_.removeObserver(modelToken_);
  router_.removeObserver(routerToken_);
}

std::optional<HostSheetController::Sheet> HostSheetController::presentedSheet() const {
  if (showPairingSheet_.get()) return Sheet::pairing;
  if (showUpdateSheet_.get()) return Sheet::update;
  if (showSupportSheet_.get()) return Sheet::support;
  return std::nullopt;
}

bool HostSheetController::approvalPending() const {
  return model_.pendingName().has_value() || approvingDevice_.get();
}

std::vector<core::Uuid> HostSheetController::deviceIDs() const {
  std::vector<core::Uuid> ids;
  for (const auto& device : model_.devices()) ids.push_back(device.id);
  return ids;
}

std::optional<core::Uuid> HostSheetController::inviteID() const {
  const auto& invite = model_.invite();
  if (!invite) return std::nullopt;
  return invite->credentialID;
}

void HostSheetController::appear() {
  const bool pairing = router_.pendingPairingRequest();
  const bool update = router_.pendingUpdateSheetRequest();
  const bool support = router_.pendingSupportSheetRequest();
  if (pairing) router_.setPendingPairingRequest(false);
  if (update) router_.setPendingUpdateSheetRequest(false);
  if (support) router_.setPendingSupportSheetRequest(false);
  if (approvalPending()) {
    setShowPairingSheet(true);
  } else if (pairing) {
    setShowUpdateSheet(false);
    setShowSupportSheet(false);
    startPairing();
  } else if (update) {
    requestUpdateSheet();
  } else if (support) {
    requestSupportSheet();
  }
  if (router_.selectedSection() == HostSection::diagnostics && refreshTailscale_) refreshTailscale_();
  model_.performInitialUpdateCheckIfNeeded();
}

void HostSheetController::startPairing() {
  if (!model_.isServing()) return;
  if (approvalPending()) {
    // The sheet comes back on the device that waits; no new invitation.
    setShowPairingSheet(true);
    return;
  }
  setAddedDeviceName(std::nullopt);
  setApprovingDevice(false);
  setSawInvite(false);
  setShowPairingSheet(true);
  model_.beginPairing();
}

void HostSheetController::retryInvite() {
  setAddedDeviceName(std::nullopt);
  setApprovingDevice(false);
  setSawInvite(false);
  model_.beginPairing();
}

void HostSheetController::requestUpdateSheet() {
  if (approvalPending()) return;
  if (!showPairingSheet_.get() && !showSupportSheet_.get()) {
    setShowUpdateSheet(true);
    return;
  }
  setShowPairingSheet(false);
  setShowSupportSheet(false);
  openDeferred(Sheet::update);
}

void HostSheetController::requestSupportSheet() {
  if (approvalPending()) return;
  if (!showPairingSheet_.get() && !showUpdateSheet_.get()) {
    setShowSupportSheet(true);
    return;
  }
  setShowPairingSheet(false);
  setShowUpdateSheet(false);
  openDeferred(Sheet::support);
}

void HostSheetController::openDeferred(Sheet sheet) {
  // Not kept: nothing cancels it, but it does nothing once the content is gone.
  queue_.postAfter(core::seconds(deferredOpeningDelay), [weak = std::weak_ptr(self_), sheet] {
    const auto alive = weak.lock();
    if (!alive) return;
    auto& self = **alive;
    const bool other = sheet == Sheet::update ? self.showSupportSheet_.get() : self.showUpdateSheet_.get();
    if (self.showPairingSheet_.get() || other || self.model_.pendingName() || self.approvingDevice_.get())
      return;
    if (sheet == Sheet::update) {
      self.setShowUpdateSheet(true);
    } else {
      self.setShowSupportSheet(true);
    }
  });
}

void HostSheetController::selectSection(HostSection section) {
  router_.setSelectedSection(section);
}

void HostSheetController::applicationBecameActive() {
  model_.refreshPermissions();
  if (router_.selectedSection() == HostSection::diagnostics && refreshTailscale_) refreshTailscale_();
}

void HostSheetController::setShowPairingSheet(bool value) {
  if (showPairingSheet_.set(value, notify_) && !value) pairingSheetChanged();
}

void HostSheetController::setShowUpdateSheet(bool value) {
  showUpdateSheet_.set(value, notify_);
}

void HostSheetController::setShowSupportSheet(bool value) {
  showSupportSheet_.set(value, notify_);
}

void HostSheetController::setAddedDeviceName(std::optional<std::string> value) {
  addedDeviceName_.set(std::move(value), notify_);
}

void HostSheetController::setApprovingDevice(bool value) {
  approvingDevice_.set(value, notify_);
}

void HostSheetController::setSawInvite(bool value) {
  sawInvite_.set(value, notify_);
}

// The pairing sheet went away.
void HostSheetController::pairingSheetChanged() {
  if (approvalPending()) {
    // It cannot go while a device waits or is being registered.
    setShowPairingSheet(true);
    return;
  }
  setAddedDeviceName(std::nullopt);
  setSawInvite(false);
  model_.cancelPairing();
}

void HostSheetController::routerChanged(HostAppRouter::Field field) {
  switch (field) {
    case HostAppRouter::Field::pendingPairingRequest:
      if (!router_.pendingPairingRequest()) return;
      router_.setPendingPairingRequest(false);
      setShowUpdateSheet(false);
      setShowSupportSheet(false);
      startPairing();
      return;
    case HostAppRouter::Field::pendingUpdateSheetRequest:
      if (!router_.pendingUpdateSheetRequest()) return;
      router_.setPendingUpdateSheetRequest(false);
      requestUpdateSheet();
      return;
    case HostAppRouter::Field::pendingSupportSheetRequest:
      if (!router_.pendingSupportSheetRequest()) return;
      router_.setPendingSupportSheetRequest(false);
      requestSupportSheet();
      return;
    case HostAppRouter::Field::selectedSection:
      if (router_.selectedSection() == HostSection::diagnostics && refreshTailscale_) refreshTailscale_();
      return;
  }
}

void HostSheetController::modelChanged(HostField field) {
  switch (field) {
    case HostField::pendingName: {
      auto name = model_.pendingName();
      const bool changed = name != lastPendingName_;
      lastPendingName_ = name;
      if (!changed || !name) return;
      setShowUpdateSheet(false);
      setShowSupportSheet(false);
      setShowPairingSheet(true);
      return;
    }
    case HostField::devices: {
      auto ids = deviceIDs();
      if (ids == lastDeviceIDs_) return;
      auto before = std::exchange(lastDeviceIDs_, ids);
      showAddedDevice(before, ids);
      return;
    }
    case HostField::invite: {
      const auto id = inviteID();
      if (id == lastInviteID_) return;
      lastInviteID_ = id;
      if (id) {
        setSawInvite(true);
      } else {
        setApprovingDevice(false);
      }
      return;
    }
    case HostField::isServing: {
      const bool serving = model_.isServing();
      if (serving == lastServing_) return;
      lastServing_ = serving;
      if (serving) return;
      setApprovingDevice(false);
      setShowPairingSheet(false);
      return;
    }
    case HostField::error: {
      auto error = model_.error();
      const bool changed = error != lastError_;
      lastError_ = error;
      if (changed && error) setApprovingDevice(false);
      return;
    }
    default:
      return;
  }
}

void HostSheetController::showAddedDevice(const std::vector<core::Uuid>& before,
                                          const std::vector<core::Uuid>& after) {
  if (after.empty()) return;
  // The newest registration is the last identifier the old list lacks.
  const auto added = std::find_if(after.rbegin(), after.rend(), [&](const core::Uuid& id) {
    return std::find(before.begin(), before.end(), id) == before.end();
  });
  if (added == after.rend()) return;
  const auto& devices = model_.devices();
  const auto device = std::find_if(devices.begin(), devices.end(),
                                   [&](const core::TrustedDevice& d) { return d.id == *added; });
  if (device == devices.end()) return;
  const std::optional<std::string> name = device->name;
  const auto shown =
      core::DeviceModelCatalog::prefersDeviceName(name, device->modelName, device->modelIdentifier)
          ? device->name
          : core::DeviceModelCatalog::modelLabel(device->modelName, device->modelIdentifier, device->name);
  setAddedDeviceName(shown);
  setApprovingDevice(false);
  setShowPairingSheet(true);
}

std::size_t HostSheetController::addObserver(Observer observer) {
  const auto token = nextToken_++;
  observers_.emplace(token, std::move(observer));
  return token;
}

void HostSheetController::removeObserver(std::size_t token) {
  observers_.erase(token);
}

}  // namespace kestrune
