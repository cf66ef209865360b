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
// While kept ready, a recording waits paused between runs: a sink renders as
// far ahead as the recordings of its monitor let it, and one that rendered its
// whole buffer ahead before a recording asked for less has nothing new for it
// until that buffer has played, a second or more later. Held open, the short
// request is in force before anything plays; a run records on a fresh
// recording made just before the paused one goes, and stop() pauses the
// run's. The short request is also in force while nothing is sent, and keeps
// the sink waking up every few milliseconds: not kept ready, the recording
// exists only during a run.
class PulseSystemAudioSource final : public SystemAudioSource {
 public:
  static constexpr std::size_t framesPerBuffer = 1024;
  static constexpr std::uint32_t sampleRate = 48'000;
  // Sound recorded but not yet taken by the main thread, at most; what comes
  // past it is dropped and counted, so a stalled main thread cannot pile up
  // sound without end, and a short stall (a redraw, a slow reply) costs none.
  static constexpr double maximumSecondsInFlight = 1.0;
  // How long a lost server connection waits before it is tried again. A
  // server that restarts answers again within a moment: a run's sound comes
  // back a second after that at most, and a server that stays away is asked
  // once a second.
  static constexpr double reconnectSeconds = 1.0;
  // A recording that failed on a working connection (its sink went away) is
  // made again after the first wait, each failure in a row doubling it up to
  // the longest: a server with no sink at all is not asked ten times a second.
  static constexpr double firstReopenSeconds = 0.1;
  static constexpr double longestReopenSeconds = 5.0;

  explicit PulseSystemAudioSource(core::MainQueue& queue);
  ~PulseSystemAudioSource() override;

  // Never waits for the sound server: false only when it is known to be gone
  // (a reconnection is then under way for a later start).
  bool start(BufferHandler onBuffer, EndHandler onEnded) override;
  bool startAgain(BufferHandler onBuffer, EndHandler onEnded) override;
  void stop() override;
  bool isRunning() const override { return delivery_ != nullptr; }
  void keepReady(bool ready) override;

  // Frames dropped because the main thread had not taken the earlier ones,
  // over the source's life.
  std::uint64_t droppedFrames() const { return droppedFrames_.load(); }
  // Recordings asked of the server over the source's life, the ones it
  // refused included.
  std::uint64_t recordingsOpened() const { return recordingsOpened_.load(); }
  // Waits until the paused recording is ready on the server, at most until
  // the deadline: for benches and tests that measure from a settled state.
  bool waitUntilStandby(core::MainQueue::Duration limit);

 private:
  struct Delivery;

  // start() and startAgain(): whether a recording refused a moment ago is
  // asked for again before the wait between them is over.
  bool begin(BufferHandler onBuffer, EndHandler onEnded, bool outrunReopenWait);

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
  void release(pa_stream* stream);
  void scheduleReconnect();
  // A recording is wanted: kept ready, or a run is on.
  bool wantsRecording() const { return keptReady_ || loopDelivery_ != nullptr; }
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
  std::atomic<std::uint64_t> recordingsOpened_{0};

  // Loop-thread state, touched under the loop lock.
  pa_stream* stream_ = nullptr;
  pa_time_event* reconnectTimer_ = nullptr;
  std::shared_ptr<Delivery> loopDelivery_;
  core::Bytes partialFrame_;
  bool shuttingDown_ = false;
  bool keptReady_ = false;
  // The server is PipeWire's Pulse server: a run resumes the paused recording.
  bool resumesPaused_ = false;
  pa_usec_t reopenDelay_;
};

}  // namespace kestrune
