#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/ThisComputerWords.hpp"
#include "host/capture/ScreenCaptureProbeState.hpp"
#include "host/model/HostPathStatus.hpp"

namespace kestrune {

// The switch states of the display-and-audio page and the permission states
// of the security page, from the model's values alone. On this desktop the
// permissions stand for what the host can actually use: screen = the X
// display reachable with shared-memory grabs and RandR; control = XTEST; and
// the keyring (Secret Service) reachable and unlocked, which holds every key.
struct SettingsPanelState {
  // ---- Display and audio ----
  // The Accessibility warning: control allowed by the owner but not possible.
  static bool showsControlWarning(bool allowControl, bool controlAllowed) {
    return allowControl && !controlAllowed;
  }
  // The speaker-muting switch only means something while sound is forwarded.
  static bool muteSwitchEnabled(bool allowSystemAudio) { return allowSystemAudio; }
  // The curtain card is tinted and carries its pulsing pill while the curtain is up.
  static bool curtainShown(bool curtainEnabled) { return curtainEnabled; }

  // ---- Security and permissions ----
  struct Facts {
    bool permissionsReady = false;
    bool screenAllowed = false;
    bool controlAllowed = false;
    ScreenCaptureProbeState probe = ScreenCaptureProbeState::unknown();
    bool keyringReady = false;
  };
  // What a permission row shows at its end: the progress, the action, or "허용됨".
  enum class RowEnd { checking, action, granted };
  struct Pill {
    std::string_view title;
    HostPathStatus::Tone tone;  // active: green, attention: amber
    friend bool operator==(const Pill&, const Pill&) = default;
  };

  static std::optional<std::string> relaunchMessage(const ScreenCaptureProbeState& probe);
  // Allowed and effective: a relaunch request counts as not granted.
  static bool screenGranted(const Facts& facts);
  static bool screenChecking(const Facts& facts);
  static Pill pill(const Facts& facts);
  static RowEnd screenRow(const Facts& facts);
  static RowEnd controlRow(const Facts& facts);
  static RowEnd keyringRow(const Facts& facts);

  // What is missing on this desktop, shown under a row that is not granted
  // (there is no system pane to open here). GNOME on Wayland is served
  // through the compositor's own interfaces; other Wayland desktops are not.
  static constexpr std::string_view screenMissing =
      "X 세션에서는 X 디스플레이에 연결되고 MIT-SHM(공유 메모리)과 RandR 확장을 쓸 수 있어야, GNOME Wayland "
      "세션에서는 GNOME 화면 캐스트를 쓸 수 있어야 화면을 보여줄 수 있어요. 다른 Wayland 데스크톱이라면 X "
      "세션(Xorg)으로 로그인한 뒤 다시 확인을 눌러 주세요.";
  static constexpr std::string_view controlMissing =
      "X 세션에서는 X 서버의 XTEST 확장이, GNOME Wayland 세션에서는 GNOME 원격 데스크톱이 원격 입력을 "
      "받아요. 둘 중 하나를 쓸 수 있는 세션에서 다시 확인을 눌러 주세요.";
  static constexpr std::string_view keyringMissing =
      "키링(Secret Service)에 연결할 수 없거나 잠겨 있어요. 로그인 키링을 잠금 해제한 뒤 앱을 다시 열어 "
      "주세요.";
  static constexpr std::string_view keyringTitle = "키링 (Secret Service)";
  static constexpr std::string_view keyringDetail =
      core::thisComputerText<"등록한 기기의 키와 {thisComputer}의 식별 정보를 안전하게 보관해요">;
};

}  // namespace kestrune
