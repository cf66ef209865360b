#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/base/Uuid.hpp"
#include "core/runtime/MainQueue.hpp"
#include "host/model/HostField.hpp"
#include "host/model/PairingSheetState.hpp"

namespace kestrune {

class HostModel;

// What the main window keeps for the pairing sheet between its
// presentations: the name of a device just added, whether the owner's
// approval is being carried out, whether an invitation was seen, and the
// sheet's "copied" feedback. It follows the model (new invitations, errors,
// serving, new devices) and asks the window to show or hide the sheet.
// Main thread only.
class PairingPresentation {
 public:
  PairingPresentation(core::MainQueue& queue, std::shared_ptr<HostModel> model);
  ~PairingPresentation();
  PairingPresentation(const PairingPresentation&) = delete;
  PairingPresentation& operator=(const PairingPresentation&) = delete;

  // Told after any change of what the sheet shows.
  std::function<void()> onChange;
  // The sheet must be shown (a device was just added) or hidden (serving stopped).
  std::function<void()> onShowRequested;
  std::function<void()> onHideRequested;

  const std::optional<std::string>& addedDeviceName() const { return addedDeviceName_; }
  bool approvingDevice() const { return approvingDevice_; }
  bool sawInvite() const { return sawInvite_; }
  bool invitationCopied() const { return invitationCopied_; }
  PairingSheetState::Panel panel() const;
  bool refusesDismissal() const;
  // Seconds until the open invitation expires, on the monotonic clock from
  // when it appeared; 0 without one.
  double secondsLeft() const;

  // The owner asks to add a device. Not serving: nothing, false. A device
  // waiting or registering: only show (true). Otherwise the remembered state
  // is cleared, an invitation is asked for, and the sheet is shown (true).
  bool requestPairing();
  // The sheet came on screen; it asks for an invitation unless one is open,
  // asked for, or the sheet shows a device.
  void sheetAppeared();
  // The sheet was hidden. True when it must be shown again at once (a device
  // waits or registers); otherwise the open invitation is withdrawn.
  bool sheetHidden();

  void trust();
  void reject();
  void retry();
  // The link was (or was not) written to the clipboard.
  void copyFinished(bool written);

 private:
  void fieldChanged(HostField field);
  void clearCopied();
  void changed() {
    if (onChange) onChange();
  }

  core::MainQueue& queue_;
  std::shared_ptr<HostModel> model_;
  std::size_t token_ = 0;
  std::optional<std::string> addedDeviceName_;
  bool approvingDevice_ = false;
  bool sawInvite_ = false;
  bool invitationCopied_ = false;
  bool invitationAsked_ = false;
  core::ScopedTimer copyReset_;
  std::optional<core::Uuid> credentialID_;
  core::MainQueue::TimePoint deadline_{};
  std::set<core::Uuid> knownDevices_;
  bool wasServing_ = false;
  bool hadError_ = false;
};

}  // namespace kestrune
