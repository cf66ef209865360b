#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/audio/AudioCodec.hpp"
#include "core/direct/ConnectionRoute.hpp"
#include "core/video/VideoCodec.hpp"
#include "host/capture/ScreenCaptureProbeState.hpp"
#include "host/model/HostField.hpp"
#include "host/model/HostPathStatus.hpp"
#include "host/reach/DirectPortMapping.hpp"
#include "host/reach/P2PSignalingResponding.hpp"
#include "host/serving/TrustedListener.hpp"

namespace kestrune {

class HostModel;

// The words every window uses to say how the host stands. Each helper reads
// only the facts below, so the windows, the tray and the tests get the same
// text for the same state; texts are exact.
namespace HostStatusTexts {

// What the helpers read of the model at the moment they are asked.
struct Facts {
  bool isServing = false;
  bool hasDevices = false;
  TrustedListener::Phase listenerPhase = TrustedListener::Phase::stopped;
  std::optional<core::ConnectionRoute> activeRoute;
  std::string address;
  bool autoExternalEnabled = true;
  DirectMappingStatus autoExternalStatus = DirectMappingStatus::idle();
  P2PSignalingState p2pSignalingState = P2PSignalingState::disabled();
  NATMappingBehavior natBehavior = NATMappingBehavior::unknown;
  bool screenAllowed = false;
  bool controlAllowed = false;
  bool allowControl = true;
  ScreenCaptureProbeState screenProbeState = ScreenCaptureProbeState::unknown();
  bool allowSystemAudio = false;
  core::VideoCodec activeVideoCodec = core::VideoCodec::h264;
  core::AudioCodec activeAudioCodec = core::AudioCodec::pcm16;
  std::string streamSize;
  bool hasSignalingURL = false;

  static Facts of(const HostModel& model);
};

struct NATBehaviorLabel {
  std::string label;
  bool warning = false;
  bool favourable = false;
  friend bool operator==(const NATBehaviorLabel&, const NATBehaviorLabel&) = default;
};

HostPathStatus localPathStatus(const Facts& facts);
HostPathStatus externalPathStatus(const Facts& facts);
std::string permissionStatusText(const Facts& facts);
bool permissionsReady(const Facts& facts);
std::string externalMappingLabel(const Facts& facts);
std::string autoMappingShortLabel(const Facts& facts);
std::string signalingStatusLabel(const Facts& facts);
std::optional<NATBehaviorLabel> natBehaviorLabel(const Facts& facts);
std::string sessionSummary(const Facts& facts);

// A symbol name for a device, from its model identifier or name and an
// optional model name.
std::string deviceSymbolName(std::string_view primary, std::optional<std::string_view> secondary);
// Local date and time as "yyyy.MM.dd HH:mm:ss".
std::string formattedTimestamp(std::chrono::system_clock::time_point date);
// The application's short version.
std::string currentAppVersion();
// Where the installer can be downloaded from the web.
std::string_view downloadPageURL();

// The values computed from the model that the windows observe, and the model
// fields each one reads: a change of any listed field may change the value.
enum class Derived {
  localPathStatus,
  externalPathStatus,
  permissionStatusText,
  permissionsReady,
  externalMappingLabel,
  autoMappingShortLabel,
  signalingStatusLabel,
  natBehaviorLabel,
  sessionSummary,
  hasActiveSession,
  hasUpdateToShow,
};
inline constexpr std::size_t derivedCount = 11;
std::span<const HostField> dependencies(Derived value);

}  // namespace HostStatusTexts

}  // namespace kestrune
