#pragma once

namespace kestrune {

// The keys the owner's settings are stored under; the version suffix changes
// when a value's meaning does.
struct HostSettingsKeys {
  static constexpr const char* keepAwake = "host.keepAwake.v1";
  static constexpr const char* autoExternalEnabled = "host.autoExternalEnabled.v1";
  static constexpr const char* allowControl = "host.allowControl.v1";
  static constexpr const char* allowClipboard = "host.allowClipboard.v1";
  static constexpr const char* allowCurtain = "host.allowCurtain.v1";
  static constexpr const char* muteSpeakerDuringAudio = "host.muteSpeakerDuringAudio.v1";
  static constexpr const char* explicitlyStopped = "host.explicitlyStopped.v1";

  // Every key above: what a settings file keeps; anything else in it is dropped.
  static constexpr const char* all[] = {keepAwake,        autoExternalEnabled, allowControl,
                                        allowClipboard,   allowCurtain,        muteSpeakerDuringAudio,
                                        explicitlyStopped};
};

}  // namespace kestrune
