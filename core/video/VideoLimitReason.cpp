/*
 * Maps a limit reason to its Korean label. Labels that mention the computer go through
 * thisComputerText with a {computer} placeholder in the template argument; the others are plain
 * literals.
 */
#include "core/video/VideoLimitReason.hpp"

#include "core/base/ThisComputerWords.hpp"

namespace kestrune::core {

// Callers get a view and not a copy, so a label's text must outlive the call, as string literals
// do.
std::string_view videoLimitReasonLabel(VideoLimitReason reason) {
  // Leaving out a default lets compilers that warn about unhandled enumerators point at a reason
  // without a label.
  switch (reason) {
    case VideoLimitReason::legacyPeer:
      return "구형 호스트 호환";
    case VideoLimitReason::deviceRefresh:
      return "기기 화면 주사율";
    case VideoLimitReason::sourceRefresh:
      return thisComputerText<"{computer} 화면 주사율">;
    case VideoLimitReason::unknownDevice:
      return "기기 성능 정보 미확인 · 최대 60fps";
    case VideoLimitReason::unknownSource:
      return thisComputerText<"{computer} 주사율 미확인 · 최대 60fps">;
    case VideoLimitReason::pixelBudget:
      return "초당 픽셀 처리 상한";
    case VideoLimitReason::congestion:
      return "전송 지연";
    case VideoLimitReason::thermal:
      return "열 상태 제한";
    case VideoLimitReason::lowPower:
      return "저전력 모드";
    case VideoLimitReason::encoderFallback:
      return "하드웨어 인코더 제한";
    case VideoLimitReason::sourceSize:
      return thisComputerText<"{computer} 원본 크기">;
    case VideoLimitReason::viewportSize:
      return "기기 화면 크기";
    case VideoLimitReason::requestedDimension:
      return "요청 해상도 상한";
    case VideoLimitReason::responsiveProfile:
      return "반응 속도 프로필";
    case VideoLimitReason::safetyRecovery:
      return "기기 제한 회복 대기";
  }
  return {};
}

}  // namespace kestrune::core
