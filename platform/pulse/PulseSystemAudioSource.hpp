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
//
// The recording is made once, paused, as soon as the source exists, and only
// resumed and paused by start() and stop(): a sink renders as far ahead as the
// recordings of its monitor let it, and one that rendered its whole buffer
// ahead before a recording asked for less has nothing new for it until that
// buffer has played, a second or more later. Held open, the short request is
// in force before anything plays.
class PulseSystemAudioSource final : public SystemAudioSource {
 public:
  static constexpr std::size_t framesPerBuffer = 1024;
  static constexpr std::uint32_t sampleRate = 48'000;
  // Sound recorded but not yet taken by the main thread, at most; what comes
  // past it is dropped and counted, so a stalled main thread cannot pile up
  // sound without end, and a short stall (a redraw, a slow reply) costs none.
  static constexpr double maximumSecondsInFlight = 1.0;
  // How long a lost server connection waits before it is tried again.
  static constexpr double reconnectSeconds = 2.0;

  explicit PulseSystemAudioSource(core::MainQueue& queue);
  ~PulseSystemAudioSource() override;

  // Never waits for the sound server: false only when it is known to be gone
  // (a reconnection is then under way for a later start).
  bool start(BufferHandler onBuffer, EndHandler onEnded) override;
  void stop() override;
  bool isRunning() const override { return delivery_ != nullptr; }

  // Frames dropped because the main thread had not taken the earlier ones,
  // over the source's life.
  std::uint64_t droppedFrames() const { return droppedFrames_.load(); }
  // Waits until the paused recording is ready on the server, at most until
  // the deadline: for benches and tests that measure from a settled state.
  bool waitUntilStandby(core::MainQueue::Duration limit);

 private:
  struct Delivery;

  static void onStreamState(pa_stream* stream, void* self);
  static void onRead(pa_stream* stream, std::size_t bytes, void* self);
  static void onServerEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                            void* self);
  static void onServerInfo(pa_context* context, const pa_server_info* info, void* self);
  static void onDefaultSinkInfo(pa_context* context, const pa_sink_info* info, int last, void* self);
  static void onReconnectTimer(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv,
                               void* self);

  // Loop-thread work, under the loop lock.
  void connect();
  void onContextState(pa_context_state_t state);
  void openStream();
  void closeStream();
  void scheduleReconnect();
  void endDelivery(const std::string& reason);
  void collect(const std::uint8_t* data, std::size_t size);
  void keep(const std::uint8_t* data, std::size_t frames);

  // Main thread: hands what was recorded to the run, in buffers of at most
  // framesPerBuffer frames.
  static void drain(const std::shared_ptr<Delivery>& delivery);

  core::MainQueue& queue_;
  PulseConnection connection_;
  std::shared_ptr<Delivery> delivery_;  // main thread
  std::atomic<std::uint64_t> droppedFrames_{0};

  // Loop-thread state, touched under the loop lock.
  pa_stream* stream_ = nullptr;
  pa_time_event* reconnectTimer_ = nullptr;
  std::shared_ptr<Delivery> loopDelivery_;
  core::Bytes partialFrame_;
  bool shuttingDown_ = false;
};

}  // namespace kestrune
