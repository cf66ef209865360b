#pragma once

#include <string_view>

#include "core/base/ThisComputerWords.hpp"
#include "host/reach/TailscaleState.hpp"

namespace kestrune {

// What the Tailscale card shows and lets the owner press for the Tailscale
// model's state and the host model's enabling flow.
struct TailscaleCardState {
  // The inputs.
  TailscaleState::Kind state = TailscaleState::Kind::starting;
  bool isChecking = false;
  bool isPerformingAction = false;
  bool isEnablingExternal = false;

  // "Tailscale 주소 적용 및 대기 시작".
  bool applyAndWaitEnabled() const { return !isEnablingExternal && !isPerformingAction; }
  // "Tailscale 열기" is always there to press.
  bool openAppEnabled() const { return true; }
  // "새로고침".
  bool refreshEnabled() const { return !isChecking && !isPerformingAction; }
  // "IP만 복사" and "집 밖 주소로 적용".
  bool addressActionsEnabled() const {
    return state == TailscaleState::Kind::ready && !isChecking && !isPerformingAction;
  }
  bool showsCheckingIndicator() const { return isChecking; }
  bool showsEnablingIndicator() const { return isEnablingExternal; }
  bool showsAddressRow() const { return state == TailscaleState::Kind::ready; }

  // The one line that tells the state.
  static std::string_view stateText(TailscaleState::Kind kind);
};

// The notices the card itself leaves under its buttons.
namespace TailscaleCardTexts {
inline constexpr const char* openFailed =
    core::thisComputerText<"Tailscale 앱을 {installer}으로 설치했는지 확인해 주세요.">;
inline constexpr const char* copied = "IP를 복사했습니다. iPad의 주소 칸에 붙여 넣고 포트는 따로 입력하세요.";
}  // namespace TailscaleCardTexts

}  // namespace kestrune
