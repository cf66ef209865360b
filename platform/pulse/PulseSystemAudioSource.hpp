#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <memory>
#include <string>

#include "core/runtime/MainQueue.hpp"
#include "platform/SystemAudioSource.hpp"
#include "platform/pulse/PulseConnection.hpp"

namespace kestrune {

// Records the monitor of the sink the desktop plays to, as 48 kHz stereo float,
// through libpulse (PulseAudio or pipewire-pulse). When the default sink
// changes (also when the speaker isolation points it at its private sink) the
// recording follows it.
class PulseSystemAudioSource final : public SystemAudioSource {
 public:
  static constexpr std::size_t framesPerBuffer = 1024;
  // Buffers posted to the main queue and not yet handled; past this the newest
  // are dropped, so a stalled main thread cannot pile up sound.
  static constexpr int maximumBuffersInFlight = 32;

  explicit PulseSystemAudioSource(core::MainQueue& queue,
                                  core::MainQueue::Duration timeout = std::chrono::milliseconds(500));
  ~PulseSystemAudioSource() override;

  bool start(BufferHandler onBuffer, EndHandler onEnded) override;
  void stop() override;
  bool isRunning() const override { return delivery_ != nullptr; }

 private:
  struct Delivery;

  static void onStreamState(pa_stream* stream, void* self);
  static void onRead(pa_stream* stream, std::size_t bytes, void* self);
  static void onServerEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                            void* self);
  static void onServerInfo(pa_context* context, const pa_server_info* info, void* self);
  static void onDefaultSinkInfo(pa_context* context, const pa_sink_info* info, int last, void* self);

  void collect(const std::uint8_t* data, std::size_t size);
  void emit(const std::uint8_t* data, std::size_t frames);
  void closeStream();

  core::MainQueue& queue_;
  core::MainQueue::Duration timeout_;
  PulseConnection connection_;
  std::shared_ptr<Delivery> delivery_;  // main thread

  // Loop-thread state, touched under the loop lock.
  pa_stream* stream_ = nullptr;
  std::shared_ptr<Delivery> loopDelivery_;
  core::Bytes partialFrame_;
  // Start handshake, under connection_.mutex().
  bool streamReady_ = false;
  bool streamFailed_ = false;
};

}  // namespace kestrune
