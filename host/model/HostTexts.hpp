#pragma once

#include "core/base/ThisComputerWords.hpp"

namespace kestrune {

// The texts the host model shows the owner and sends to devices.
struct HostTexts {
  static constexpr const char* statusStopped = "연결 대기가 꺼져 있습니다";
  static constexpr const char* statusOpening = "연결 포트를 여는 중";
  static constexpr const char* statusAwaitingDevice = "기기 등록 대기 중";
  static constexpr const char* statusReady = "연결 대기 중";
  static constexpr const char* statusWaitingForNetwork = "네트워크 대기 중";
  static constexpr const char* statusListenerFailed = "연결 포트를 열지 못했습니다";
  static constexpr const char* statusStreaming = "화면 공유 중";
  static constexpr const char* storageNotReadyError = core::thisComputerText<
      "저장된 연결 정보를 읽지 못했습니다. {keyring} 상태를 확인한 뒤 앱을 다시 열어 주세요.">;
  static constexpr const char* mappingUnavailableText =
      "이 실행 환경에서는 자동 포트 매핑을 사용할 수 없습니다.";
  static constexpr const char* mappingNotPublicText = "공유기가 유효한 공인 IPv4 주소를 제공하지 않았습니다.";
  static constexpr const char* stoppedNotice =
      "Kestrune 연결을 중지했습니다. 같은 Wi-Fi와 집 밖 연결이 모두 끊어지며 Tailscale과 저장된 주소는 "
      "유지됩니다.";
  static constexpr const char* busyText = "다른 기기에서 사용 중입니다.";
  static constexpr const char* connectedSuffix = " 연결됨";
  static constexpr const char* pairedStatus = "기기를 연결했습니다";
  static constexpr const char* unfinishedPairingError =
      "기기에서 등록을 마치지 못했어요. 기존 등록은 유지됩니다. 새 QR 코드로 다시 시도해 주세요.";
  // Answers to clipboard requests that carry no text of the clipboard.
  static constexpr const char* clipboardNotAllowedText =
      core::thisComputerText<"{computer}에서 클립보드 허용을 켜고 잠시 후 다시 시도하세요.">;
  static constexpr const char* clipboardDuplicateText = "이미 처리한 클립보드 요청입니다.";
  static constexpr const char* clipboardReadFailedText = "복사할 텍스트가 없거나 8KB를 초과했습니다.";
  static constexpr const char* clipboardWriteTooLongText = "텍스트는 8KB까지 보낼 수 있습니다.";
  static constexpr const char* pairingAddressError =
      core::thisComputerText<"{thisComputer}의 로컬 IP 주소 또는 개인 VPN 주소를 입력하세요.">;
  static constexpr const char* removalStorageNotReadyError =
      "저장된 연결 정보를 읽지 못해 변경하지 않았습니다. 앱을 다시 열어 주세요.";
  static constexpr const char* removalSaveFailedPrefix =
      "연결을 모두 중지했습니다. 기기 삭제 저장에 실패했습니다: ";
  // The reason the sleep inhibitor gives the system for the keep-awake hold.
  static constexpr const char* keepAwakeReason = "Keep the display awake while Kestrune is running";
  // The autostart entry could not be written or removed.
  static constexpr const char* loginItemFailed =
      "로그인 시 자동 실행 설정을 바꾸지 못했습니다. 자동 시작 폴더(~/.config/autostart)의 쓰기 권한을 "
      "확인해 "
      "주세요.";
};

}  // namespace kestrune
