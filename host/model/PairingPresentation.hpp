#pragma once

#include <cstddef>
#include <functional>
#include <map>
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
// presentations: the name of a device just added, whether an invitation was
// seen or asked for, and the sheet's "copied" feedback. Whether a device waits
// or is being registered is the model's to say (`holdsPairingDevice`): every
// view reads it there. It follows the model (new invitations, serving, new
// devices) and tells its observers to show or hide the sheet. The one place a
// pairing request of any view turns into an invitation. Main thread only.
class PairingPresentation {
 public:
  enum class Event {
    // Anything the sheet shows changed.
    changed,
    // The sheet must be shown (a device was just added) or hidden (serving stopped).
    showRequested,
    hideRequested
  };
  using Observer = std::function<void(Event)>;

  PairingPresentation(core::MainQueue& queue, std::shared_ptr<HostModel> model);
  ~PairingPresentation();
  PairingPresentation(const PairingPresentation&) = delete;
  PairingPresentation& operator=(const PairingPresentation&) = delete;

  std::size_t addObserver(Observer observer);
  void removeObserver(std::size_t token);

  const std::optional<std::string>& addedDeviceName() const { return addedDeviceName_; }
  // The owner trusted the waiting device and its registration runs.
  bool approvingDevice() const;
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
  // A new invitation, unless a device waits or registers.
  void retry();
  // The link was (or was not) written to the clipboard.
  void copyFinished(bool written);

 private:
  void fieldChanged(HostField field);
  void forget();
  void clearCopied();
  void tell(Event event);
  void changed() { tell(Event::changed); }

  core::MainQueue& queue_;
  std::shared_ptr<HostModel> model_;
  std::size_t token_ = 0;
  std::map<std::size_t, Observer> observers_;
  std::size_t nextToken_ = 1;
  std::optional<std::string> addedDeviceName_;
  bool sawInvite_ = false;
  bool invitationCopied_ = false;
  bool invitationAsked_ = false;
  core::ScopedTimer copyReset_;
  std::optional<core::Uuid> credentialID_;
  core::MainQueue::TimePoint deadline_{};
  std::set<core::Uuid> knownDevices_;
  bool wasServing_ = false;
  bool wasRegistering_ = false;
};

}  // namespace kestrune
