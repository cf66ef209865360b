/*
 * Fixed Korean messages for the outcomes of saving, removing or enabling an external address, held
 * as compile-time constants without any state.
 */
#pragma once

#include "core/base/ThisComputerWords.hpp"

namespace kestrune {

// What saving an external address tells the owner.
struct ExternalAddressTexts {
  // Carries the {keyring} placeholder, so it goes through thisComputerText; the other texts are
  // plain literals.
  static constexpr const char* storageNotReady =
      core::thisComputerText<"{keyring} 상태를 확인한 뒤 앱을 다시 열어 주세요.">;
  static constexpr const char* invalidManual =
      "외부 IP·도메인·개인 VPN 주소와 1~65535 포트를 입력하세요. URL은 입력하지 마세요.";
  static constexpr const char* manualSaved =
      "저장했습니다. 새 QR에 포함되며, 기존 기기에서는 외부 주소를 직접 업데이트하세요.";
  static constexpr const char* manualRemoved =
      "외부 주소를 지웠습니다. 기존 iPhone·iPad의 설정은 각 기기에서 변경하세요.";
  static constexpr const char* invalidTailscale = "Tailscale 주소 또는 저장 상태를 확인해 주세요.";
  static constexpr const char* tailscaleSaved =
      "집 밖 주소를 저장했습니다. 새 QR에 포함됩니다. 기존 iPad에서는 IP와 포트를 한 번 직접 입력하세요.";
  static constexpr const char* registerFirst =
      "먼저 같은 Wi-Fi에서 새 기기를 QR로 등록해 주세요. 외부 연결 대기는 아직 준비되지 않았습니다.";
  // Tells the owner that the earlier address and QR remain, so it fits only a failure that left
  // both untouched.
  static constexpr const char* tailscaleSaveFailed =
      "집 밖 주소 저장에 실패했습니다. 기존 저장 주소와 QR은 유지됩니다.";
  // States that waiting for connections has stopped, so show it only after that stop.
  static constexpr const char* readinessTimedOut =
      "연결 포트 준비 시간이 초과되어 연결 대기를 중지했습니다. 저장된 주소는 유지됩니다.";
};

}  // namespace kestrune
