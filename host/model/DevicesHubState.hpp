#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/Uuid.hpp"
#include "core/trust/TrustedDevice.hpp"
#include "host/capture/ScreenCaptureProbeState.hpp"
#include "host/model/HostPathStatus.hpp"

namespace kestrune {

// The words and states of the devices page, from the model's values alone:
// the header, the power and add-device buttons, the permission row of the
// status card, one card per trusted device and the removal question.
struct DevicesHubState {
  struct DeviceCard {
    std::string title;
    std::optional<std::string> subtitle;
    std::string symbol;
    bool inSession = false;
    std::string registeredAt;
    std::string lastConnectedAt;
    friend bool operator==(const DeviceCard&, const DeviceCard&) = default;
  };

  static std::string headerSubtitle(std::string_view hostName, bool isServing);
  static std::string_view powerButtonTitle(bool isServing);
  static std::string_view powerButtonHelp(bool isServing);
  static std::string_view addDeviceHelp(bool isServing);
  static std::string_view emptyHint(bool isServing);
  // "신뢰한 기기", with the count once there is a device.
  static std::string trustedDevicesTitle(std::size_t count);

  static std::string sessionBannerTitle(std::string_view activeName);
  static std::string approvalBannerTitle(std::string_view pendingName);

  // The status card's third row: checking first, then ready, then "see the permissions".
  static HostPathStatus permissionRow(const ScreenCaptureProbeState& probe, bool permissionsReady,
                                      std::string permissionStatusText);

  static DeviceCard card(const core::TrustedDevice& device, const std::optional<core::Uuid>& activeDeviceID);

  static std::string removalMessage(const core::TrustedDevice& device);
};

}  // namespace kestrune
