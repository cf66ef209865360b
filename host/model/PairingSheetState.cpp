/*
 * Turns plain values into what the pairing sheet displays: which panel, its name and the countdown
 * text. It keeps no state, so equal inputs give equal answers.
 */
#include "host/model/PairingSheetState.hpp"

#include <cmath>
#include <string>

namespace kestrune {

// The order settles conflicts. An approval that ended in an error skips registering: it shows the
// invitation if one is complete, else failed. An invitation without its link does not count, so
// with no other fact set the sheet stays on preparing.
PairingSheetState::Panel PairingSheetState::panel(const Facts& facts) {
  if (facts.hasAddedDeviceName) return Panel::added;
  if (facts.hasPendingName) return Panel::approval;
  if (facts.approvingDevice && !facts.hasError) return Panel::registering;
  if (facts.hasInvite && facts.hasInviteText) return Panel::invitation;
  if (facts.hasError) return Panel::failed;
  if (facts.sawInvite) return Panel::expired;
  return Panel::preparing;
}

std::string_view PairingSheetState::panelName(Panel panel) {
  switch (panel) {
    case Panel::added:
      return "added";
    case Panel::approval:
      return "approval";
    case Panel::registering:
      return "registering";
    case Panel::invitation:
      return "invitation";
    case Panel::failed:
      return "failed";
    case Panel::expired:
      return "expired";
    case Panel::preparing:
      return "preparing";
  }
  return "preparing";
}

std::string PairingSheetState::countdownText(double secondsLeft) {
  // This comes before the cast below, because converting NaN to an integer is undefined.
  if (!std::isfinite(secondsLeft) || secondsLeft <= 0) return "0:00";
  // A whole day is far beyond any invitation; the cap only keeps the text short.
  const auto whole = static_cast<long>(std::ceil(std::fmin(secondsLeft, 86400.0)));
  // 59.2 seconds round up to 60, giving 1 and 0, so "1:00"; 4.1 become 5, so "0:05".
  const long minutes = whole / 60;
  const long seconds = whole % 60;
  return std::to_string(minutes) + (seconds < 10 ? ":0" : ":") + std::to_string(seconds);
}

}  // namespace kestrune
