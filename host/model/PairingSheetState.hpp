#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// What the pairing sheet shows, decided from the model's values and the
// presenter's three flags, without any view: which panel, whether the owner
// may dismiss it, and the countdown's words.
struct PairingSheetState {
  enum class Panel { added, approval, registering, invitation, failed, expired, preparing };

  struct Facts {
    bool hasAddedDeviceName = false;
    bool hasPendingName = false;
    bool approvingDevice = false;
    bool hasError = false;
    bool hasInvite = false;
    bool hasInviteText = false;
    bool sawInvite = false;
  };

  // How long "복사됨" stays after a successful copy.
  static constexpr double copiedFeedbackSeconds = 2.5;

  // The first panel whose condition holds, in this order: added, approval,
  // registering (only without an error), invitation (record and link both
  // present), failed, expired (an invitation was seen), preparing.
  static Panel panel(const Facts& facts);
  static std::string_view panelName(Panel panel);

  // The owner cannot dismiss the sheet while a device waits for approval or
  // its registration runs.
  static bool refusesDismissal(bool hasPendingName, bool approvingDevice) {
    return hasPendingName || approvingDevice;
  }

  // Minutes and seconds to go, as a timer shows them ("1:59", "0:05");
  // rounded up so that the last second reads "0:01", never below "0:00".
  static std::string countdownText(double secondsLeft);
};

}  // namespace kestrune
