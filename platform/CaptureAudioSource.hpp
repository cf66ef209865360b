#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/AudioCodec.hpp"
#include "core/AudioPacket.hpp"

namespace kestrune {

// The sound side of one capture run, fed by the system-audio component: it
// captures what the desktop plays, packetizes it for the run's generation and
// hands the packets over on the main queue.
class CaptureAudioRun {
 public:
  virtual ~CaptureAudioRun() = default;
  // aacELD only when its encoder could be made, else pcm16.
  virtual core::AudioCodec codec() const = 0;
  // Deactivation: no packet is handed over afterwards and the sound encoder is reset.
  virtual void stop() = 0;
};

class CaptureAudioSource {
 public:
  using PacketSink = std::function<void(std::vector<core::AudioPacket>)>;

  virtual ~CaptureAudioSource() = default;
  virtual std::unique_ptr<CaptureAudioRun> startRun(core::AudioCodec preferred, std::uint32_t generation,
                                                    PacketSink sink) = 0;
};

}  // namespace kestrune
