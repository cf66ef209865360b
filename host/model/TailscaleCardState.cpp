/*
 * Chooses the Tailscale card's one status sentence for each state; the views returned point at
 * constant text, so they stay valid after the call.
 */
#include "host/model/TailscaleCardState.hpp"

namespace kestrune {

std::string_view TailscaleCardState::stateText(TailscaleState::Kind kind) {
  using Kind = TailscaleState::Kind;
  switch (kind) {
    // Ready vouches for the address alone, so the text still asks for a separate check of outside
    // access.
    case Kind::ready:
      return core::thisComputerText<
          "{thisComputer}의 Tailscale 주소를 확인했습니다. 외부 접속은 별도 점검이 필요합니다.">;
    case Kind::missingApp:
      return core::thisComputerText<"Tailscale 앱을 {installer}으로 설치해 주세요.">;
    case Kind::needsLogin:
      return "Tailscale에서 로그인해 주세요.";
    case Kind::stopped:
    case Kind::stoppedAuthenticated:
      return "Tailscale 연결이 꺼져 있습니다. 앱에서 켜 주세요.";
    case Kind::starting:
      return "Tailscale 연결을 준비 중입니다. 잠시 후 새로고침하세요.";
    case Kind::offline:
      return "Tailscale이 오프라인입니다. 앱에서 연결 상태를 확인하세요.";
    case Kind::error:
      return "현재 주소를 확인하지 못했습니다. Tailscale을 확인하고 다시 시도하세요.";
  }
  // A value outside the enum gives an empty line.
  return {};
}

}  // namespace kestrune
