#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/audio/AudioCodec.hpp"
#include "core/audio/AudioPacket.hpp"
#include "core/protocol/RemoteDisplay.hpp"
#include "core/protocol/StreamDescription.hpp"
#include "core/video/VideoPacket.hpp"
#include "host/capture/CaptureEngine.hpp"

namespace kestrune {

// What the host model asks of the capture engine while serving a session and
// ending it. Completions and outputs run on the main thread.
class ScreenCapturing {
 public:
  virtual ~ScreenCapturing() = default;

  // Deactivates the current run at once and forgets the encoder ceilings.
  virtual void invalidate() = 0;
  // Stops and discards the current run; the completion runs once it has stopped.
  virtual void stop(std::function<void()> completion) = 0;
  virtual void updateExcludedWindows(const std::set<std::uint32_t>& windows,
                                     std::function<void()> completion) = 0;
  // The shareable displays; an empty list with an error text when they cannot be read.
  virtual void displays(
      std::function<void(std::vector<core::RemoteDisplay>, std::string error)> completion) = 0;

  // ---- Capture runs of a session ------------------------------------------
  // Where a run's products go; installed once by the host model.
  struct Outputs {
    std::function<void(const core::StreamDescription&)> configuration;
    std::function<void(const core::VideoPacket&)> frame;
    std::function<void(const core::AudioPacket&)> audio;
    std::function<void(const std::string&)> error;
  };
  virtual void setOutputs(Outputs outputs) = 0;
  // Starts a new run; the completion carries the failure's text, or none once
  // the run is running (also when a later start, stop or invalidate overtook it).
  virtual void start(const CaptureStartRequest& request,
                     std::function<void(std::optional<std::string> failure)> completion) = 0;
  // Whether a paused recording of the desktop's sound waits between runs, so
  // that a run's sound starts with its picture; it costs the sound server
  // wake-ups, so it is kept only while sound may be forwarded.
  virtual void keepSoundReady(bool ready) = 0;
  // While held, runs that ask for sound start recording only once the hold is
  // let go (the speakers are switched first); letting go starts the current
  // run's recording.
  virtual void holdSound(bool held) = 0;
  // Forces the current run's next encoded frame to be a keyframe.
  virtual void requestKeyframe() = 0;
  // A delivered video packet's send time, for the delivery-based bitrate control.
  virtual void reportDelivery(double seconds) = 0;
  // The current run's generation and display, and the sound codec it installed.
  virtual std::uint32_t generation() const = 0;
  virtual std::uint32_t displayID() const = 0;
  virtual core::AudioCodec activeAudioCodec() const = 0;
};

}  // namespace kestrune
