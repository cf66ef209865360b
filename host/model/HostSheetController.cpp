/*
 * Three sources drive the window's sheets: the model's pending name, the router's request flags
 * and the pairing presentation's events. Their handlers end in the show flags, whose changes reach
 * observers through notify_. A router request is used up by clearing its flag before acting on it,
 * in appear() for those made earlier and in routerChanged() for later ones. A device awaiting
 * approval outranks an update or support request, which then only brings the pairing sheet up.
 * Otherwise such a request opens at once, or closes the other sheets and goes through
 * openDeferred, which checks the state again after the delay.
 */
#include "host/model/HostSheetController.hpp"

#include <algorithm>

#include "host/model/HostModel.hpp"

namespace kestrune {

// notify_ is set before the three registrations because the handlers registered there pass it to
// the show flags.
HostSheetController::HostSheetController(HostModel& model, HostAppRouter& router,
                                         PairingPresentation& pairing, core::MainQueue& queue,
                                         std::function<void()> refreshTailscale)
    : model_(model),
      router_(router),
      pairing_(pairing),
      queue_(queue),
      refreshTailscale_(std::move(refreshTailscale)),
      self_(std::make_shared<HostSheetController*>(this)) {
  notify_ = [this](Field field) {
    // An observer may remove itself (or another) while being told.
    std::vector<Observer> current;
    current.reserve(observers_.size());
    for (const auto& entry : observers_) current.push_back(entry.second);
    // The loop runs over copies, so an observer removed during this round is still called in it,
    // and one added is first told of the next change.
    for (const auto& observer : current) observer(field);
  };
  // The handler reacts to changes from here on, never to the value found now.
  lastPendingName_ = model_.pendingName();
  modelToken_ = model_.addObserver([this](HostField field) { modelChanged(field); });
  routerToken_ = router_.addObserver([this](HostAppRouter::Field field) { routerChanged(field); });
  pairingToken_ = pairing_.addObserver([this](PairingPresentation::Event event) { pairingChanged(event); });
}

// The registered handlers capture this, so they must be gone before the members are. The model,
// router and pairing presentation therefore have to outlive the controller.
HostSheetController::~HostSheetController() {
  model_.removeObserver(modelToken_);
  router_.removeObserver(routerToken_);
  pairing_.removeObserver(pairingToken_);
}

// The setters do not exclude one another, so two flags can be true at once; with pairing and
// update both set, this answers pairing.
std::optional<HostSheetController::Sheet> HostSheetController::presentedSheet() const {
  if (showPairingSheet_.get()) return Sheet::pairing;
  if (showUpdateSheet_.get()) return Sheet::update;
  if (showSupportSheet_.get()) return Sheet::support;
  return std::nullopt;
}

bool HostSheetController::approvalPending() const {
  return model_.holdsPairingDevice();
}

// All three requests are read and cleared before any is acted on, so just one takes effect. With
// pairing and update both pending, the invitation is started and the update request is dropped.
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
  // The callback is optional, and calling an empty std::function throws, hence the second test.
  if (router_.selectedSection() == HostSection::diagnostics && refreshTailscale_) refreshTailscale_();
  model_.performInitialUpdateCheckIfNeeded();
}

// This does not close the other sheets; appear() and routerChanged() do that before they call it.
void HostSheetController::startPairing() {
  // An invitation on screen is the one a device may be scanning: another add
  // shows it again instead of replacing it (which would close its listener).
  if (showPairingSheet_.get() && pairing_.panel() == PairingSheetState::Panel::invitation) return;
  // The presentation decides whether this is a new invitation; a device that
  // waits or registers only brings the sheet back.
  if (!pairing_.requestPairing()) return;
  setShowPairingSheet(true);
}

void HostSheetController::retryInvite() {
  pairing_.retry();
}

// With no other sheet up the update sheet opens at once. With the support sheet up, both others
// are told to close and the update sheet follows 0.15 seconds later.
void HostSheetController::requestUpdateSheet() {
  if (approvalPending()) return setShowPairingSheet(true);
  if (!showPairingSheet_.get() && !showSupportSheet_.get()) {
    setShowUpdateSheet(true);
    return;
  }
  // This close can be refused while a device waits or registers. The pairing sheet then stays up,
  // and the deferred opening finds it there and gives up.
  setShowPairingSheet(false);
  setShowSupportSheet(false);
  openDeferred(Sheet::update);
}

// The mirror of requestUpdateSheet(): here the update sheet is the one that has to make way.
void HostSheetController::requestSupportSheet() {
  if (approvalPending()) return setShowPairingSheet(true);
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
    // The lock keeps only the shared pointer cell alive, not the controller. That is enough
    // because destruction and this callback both happen on the main queue and cannot overlap.
    const auto alive = weak.lock();
    if (!alive) return;
    auto& self = **alive;
    const bool other = sheet == Sheet::update ? self.showSupportSheet_.get() : self.showUpdateSheet_.get();
    // Something else may have come up during the delay. The request is then dropped, not queued
    // again.
    if (self.showPairingSheet_.get() || other || self.approvalPending()) return;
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

// sheetHidden() is asked only when a sheet that is up is to go, since asking has effects on the
// invitation; true means the sheet must stay. Opening, or closing what is already closed, skips
// it.
void HostSheetController::setShowPairingSheet(bool value) {
  // The sheet cannot go while a device waits or is being registered; otherwise
  // its going withdraws what is left of the invitation.
  if (!value && showPairingSheet_.get() && pairing_.sheetHidden()) return;
  showPairingSheet_.set(value, notify_);
}

void HostSheetController::setShowUpdateSheet(bool value) {
  showUpdateSheet_.set(value, notify_);
}

void HostSheetController::setShowSupportSheet(bool value) {
  showSupportSheet_.set(value, notify_);
}

void HostSheetController::pairingChanged(PairingPresentation::Event event) {
  switch (event) {
    case PairingPresentation::Event::showRequested:
      setShowPairingSheet(true);
      return;
    case PairingPresentation::Event::hideRequested:
      // The flag is written directly because the presentation itself asks for this. Going through
      // setShowPairingSheet(false) would call sheetHidden() back, which could refuse.
      showPairingSheet_.set(false, notify_);
      return;
    case PairingPresentation::Event::changed:
      return;
  }
}

void HostSheetController::routerChanged(HostAppRouter::Field field) {
  switch (field) {
    case HostAppRouter::Field::pendingPairingRequest:
      // Clearing the flag below changes the same field again; this test ends the nested call that
      // such a change brings.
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

// Only a new, present name opens the pairing sheet: none to "A" or "A" to "B" does, "A" to "A"
// does not. A name that goes away is remembered but closes nothing, so the same name coming back
// counts as new.
void HostSheetController::modelChanged(HostField field) {
  if (field != HostField::pendingName) return;
  auto name = model_.pendingName();
  const bool changed = name != lastPendingName_;
  // Stored before the sheets change, so a nested call compares against the current name.
  lastPendingName_ = name;
  if (!changed || !name) return;
  setShowUpdateSheet(false);
  setShowSupportSheet(false);
  setShowPairingSheet(true);
}

// Tokens count up from 1 and are not reused. The map is ordered by token, so observers are told in
// the order they were added.
std::size_t HostSheetController::addObserver(Observer observer) {
  const auto token = nextToken_++;
  observers_.emplace(token, std::move(observer));
  return token;
}

void HostSheetController::removeObserver(std::size_t token) {
  observers_.erase(token);
}

}  // namespace kestrune
