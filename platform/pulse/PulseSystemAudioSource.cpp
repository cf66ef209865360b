#include "platform/pulse/PulseSystemAudioSource.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

namespace kestrune {

namespace {
constexpr std::size_t bytesPerFrame = 8;  // two 32-bit float channels
constexpr std::size_t maximumFramesInFlight = static_cast<std::size_t>(
    PulseSystemAudioSource::maximumSecondsInFlight * PulseSystemAudioSource::sampleRate);
constexpr auto firstReopenDelay =
    static_cast<pa_usec_t>(PulseSystemAudioSource::firstReopenSeconds * PA_USEC_PER_SEC);
constexpr auto longestReopenDelay =
    static_cast<pa_usec_t>(PulseSystemAudioSource::longestReopenSeconds * PA_USEC_PER_SEC);
}  // namespace

// What the loop thread and the main thread share for one recording. Only the
// main thread reads the handlers and `active`; the recorded sound waits in
// `pending` under the mutex until the one drain task posted for it takes all
// of it.
struct PulseSystemAudioSource::Delivery {
  BufferHandler onBuffer;
  EndHandler onEnded;
  bool active = true;

  std::mutex mutex;
  core::Bytes pending;
  bool drainPosted = false;
};

PulseSystemAudioSource::PulseSystemAudioSource(core::MainQueue& queue)
    : queue_(queue), connection_("KestruneHost"), reopenDelay_(firstReopenDelay) {
  PulseConnection::Lock lock(connection_);
  connect();
}

PulseSystemAudioSource::~PulseSystemAudioSource() {
  stop();
  {
    PulseConnection::Lock lock(connection_);
    shuttingDown_ = true;
    if (reconnectTimer_) {
      pa_threaded_mainloop_get_api(connection_.loop())->time_free(reconnectTimer_);
      reconnectTimer_ = nullptr;
    }
    closeStream();
  }
  // Joins the loop thread before the members its callbacks use go away.
  connection_.shutdown();
}

bool PulseSystemAudioSource::start(BufferHandler onBuffer, EndHandler onEnded) {
  return begin(std::move(onBuffer), std::move(onEnded), true);
}

bool PulseSystemAudioSource::startAgain(BufferHandler onBuffer, EndHandler onEnded) {
  return begin(std::move(onBuffer), std::move(onEnded), false);
}

bool PulseSystemAudioSource::begin(BufferHandler onBuffer, EndHandler onEnded, bool outrunReopenWait) {
  stop();
  auto delivery = std::make_shared<Delivery>();
  delivery->onBuffer = std::move(onBuffer);
  delivery->onEnded = std::move(onEnded);
  PulseConnection::Lock lock(connection_);
  const auto state = connection_.state();
  if (!connection_.loop() || !PA_CONTEXT_IS_GOOD(state) || state == PA_CONTEXT_UNCONNECTED) {
    // Gone: this run goes without sound; a later one finds the server again.
    if (!reconnectTimer_) {
      closeStream();
      connect();
    }
    return false;
  }
  loopDelivery_ = delivery;
  delivery_ = std::move(delivery);
  // A refused recording lingers until the reopen timer lets it go; a new
  // run's sound does not wait for that timer, as the server that refused a
  // while ago may well take it now. The timer stays: should this one be
  // refused too, the wait goes on from there.
  if (outrunReopenWait && stream_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) closeStream();
  if (stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY && !resumesPaused_) {
    // The paused recording still holds a moment from before its pause (or
    // from the sink it left, when the speakers were isolated meanwhile),
    // which no flush drops: the run would open with a seam. A fresh one
    // records the run; made before the paused one goes, the short latency
    // stays in force all along. (PipeWire's Pulse server keeps no such
    // moment, and links a fresh recording of a sink made for the isolation
    // only after a second or more: there the paused one resumes.)
    pa_stream* paused = std::exchange(stream_, nullptr);
    openStream();
    if (stream_) {
      release(paused);
    } else {
      stream_ = paused;
      if (auto* operation = pa_stream_flush(stream_, nullptr, nullptr)) pa_operation_unref(operation);
      if (auto* operation = pa_stream_cork(stream_, 0, nullptr, nullptr)) pa_operation_unref(operation);
    }
  } else if (stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY) {
    if (auto* operation = pa_stream_flush(stream_, nullptr, nullptr)) pa_operation_unref(operation);
    if (auto* operation = pa_stream_cork(stream_, 0, nullptr, nullptr)) pa_operation_unref(operation);
  } else if (!stream_ && state == PA_CONTEXT_READY && (!reconnectTimer_ || outrunReopenWait)) {
    openStream();
  }
  // Otherwise the stream is on its way, or a reopen waits out its back-off
  // (a run that lost its recording asks again at once, and would otherwise
  // ask a server with nothing to record as fast as it refuses), and it opens
  // running.
  return true;
}

void PulseSystemAudioSource::stop() {
  if (delivery_) {
    delivery_->active = false;
    delivery_.reset();
  }
  PulseConnection::Lock lock(connection_);
  loopDelivery_.reset();
  partialFrame_.clear();
  if (!keptReady_) {
    closeStream();
  } else if (stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY) {
    if (auto* operation = pa_stream_cork(stream_, 1, nullptr, nullptr)) pa_operation_unref(operation);
  }
}

void PulseSystemAudioSource::keepReady(bool ready) {
  PulseConnection::Lock lock(connection_);
  keptReady_ = ready;
  // A run keeps its recording until stop(), which pauses or closes it then.
  if (loopDelivery_) return;
  if (!ready) {
    closeStream();
  } else if (!stream_ && !reconnectTimer_ && connection_.state() == PA_CONTEXT_READY) {
    openStream();
  }
  // Otherwise the connection or a reopen is on its way and makes it.
}

bool PulseSystemAudioSource::waitUntilStandby(core::MainQueue::Duration limit) {
  const auto deadline = PulseConnection::Clock::now() + limit;
  while (PulseConnection::Clock::now() < deadline) {
    {
      PulseConnection::Lock lock(connection_);
      if (stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY) return true;
    }
    connection_.waitUntil([] { return false; },
                          std::min(deadline, PulseConnection::Clock::now() + std::chrono::milliseconds(10)));
  }
  return false;
}

void PulseSystemAudioSource::connect() {
  if (shuttingDown_) return;
  if (!connection_.beginConnect([this](pa_context_state_t state) { onContextState(state); }))
    scheduleReconnect();
}

void PulseSystemAudioSource::onContextState(pa_context_state_t state) {
  if (shuttingDown_) return;
  if (state == PA_CONTEXT_READY) {
    pa_context* context = connection_.context();
    pa_context_set_subscribe_callback(context, &PulseSystemAudioSource::onServerEvent, this);
    if (auto* operation = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr))
      pa_operation_unref(operation);
    // Which server this is decides how a run starts (see start()).
    if (auto* operation = pa_context_get_server_info(context, &PulseSystemAudioSource::onServerInfo, this))
      pa_operation_unref(operation);
    if (!stream_ && wantsRecording()) openStream();
    return;
  }
  if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
    const int error = pa_context_errno(connection_.context());
    endDelivery(error ? pa_strerror(error) : "the sound server went away");
    // The context and its stream are let go by the timer, outside this
    // callback of theirs.
    scheduleReconnect();
  }
}

void PulseSystemAudioSource::openStream() {
  ++recordingsOpened_;
  pa_context* context = connection_.context();
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, sampleRate, 2};
  pa_channel_map map;
  pa_channel_map_init_stereo(&map);
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_MEDIA_NAME, "System sound for a remote session");
  stream_ = pa_stream_new_with_proplist(context, "Kestrune system sound", &spec, &map, properties);
  pa_proplist_free(properties);
  if (!stream_) return scheduleReconnect();
  pa_stream_set_state_callback(stream_, &PulseSystemAudioSource::onStreamState, this);
  pa_stream_set_read_callback(stream_, &PulseSystemAudioSource::onRead, this);
  pa_buffer_attr attributes;
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.tlength = static_cast<std::uint32_t>(-1);
  attributes.prebuf = static_cast<std::uint32_t>(-1);
  attributes.minreq = static_cast<std::uint32_t>(-1);
  attributes.fragsize = static_cast<std::uint32_t>(framesPerBuffer * bytesPerFrame);
  // Not keeping an idle sink awake: with nothing playing there is nothing to
  // send. Paused, the recording still holds its short latency in force.
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
  if (!loopDelivery_) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_START_CORKED);
  if (pa_stream_connect_record(stream_, "@DEFAULT_MONITOR@", &attributes, flags) < 0) {
    closeStream();
    scheduleReconnect();
  }
}

void PulseSystemAudioSource::closeStream() {
  partialFrame_.clear();
  if (!stream_) return;
  release(std::exchange(stream_, nullptr));
}

void PulseSystemAudioSource::release(pa_stream* stream) {
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
}

void PulseSystemAudioSource::scheduleReconnect() {
  if (shuttingDown_ || !connection_.loop()) return;
  const bool connected = connection_.state() == PA_CONTEXT_READY;
  pa_usec_t delay = static_cast<pa_usec_t>(reconnectSeconds * PA_USEC_PER_SEC);
  if (connected) {
    delay = reopenDelay_;
    reopenDelay_ = std::min(reopenDelay_ * 2, longestReopenDelay);
  }
  timeval when;
  pa_gettimeofday(&when);
  pa_timeval_add(&when, delay);
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(connection_.loop());
  if (reconnectTimer_) {
    api->time_restart(reconnectTimer_, &when);
  } else {
    reconnectTimer_ = api->time_new(api, &when, &PulseSystemAudioSource::onReconnectTimer, this);
  }
}

void PulseSystemAudioSource::onReconnectTimer(pa_mainloop_api* api, pa_time_event* event, const timeval*,
                                              void* self) {
  auto* source = static_cast<PulseSystemAudioSource*>(self);
  api->time_free(event);
  source->reconnectTimer_ = nullptr;
  if (source->shuttingDown_) return;
  if (source->stream_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(source->stream_))) source->closeStream();
  if (source->connection_.state() != PA_CONTEXT_READY) {
    source->closeStream();
    source->connect();
  } else if (!source->stream_ && source->wantsRecording()) {
    source->openStream();
  }
}

void PulseSystemAudioSource::endDelivery(const std::string& reason) {
  if (!loopDelivery_) return;
  auto delivery = std::exchange(loopDelivery_, nullptr);
  queue_.post([delivery, reason] {
    if (!delivery->active) return;
    delivery->active = false;
    if (delivery->onEnded) delivery->onEnded(reason);
  });
}

void PulseSystemAudioSource::onStreamState(pa_stream* stream, void* self) {
  auto* source = static_cast<PulseSystemAudioSource*>(self);
  const auto state = pa_stream_get_state(stream);
  source->connection_.notify();
  if (state == PA_STREAM_READY) {
    source->reopenDelay_ = firstReopenDelay;
    // A run may have started or stopped while the stream was on its way.
    if (auto* operation = pa_stream_cork(stream, source->loopDelivery_ ? 0 : 1, nullptr, nullptr))
      pa_operation_unref(operation);
    return;
  }
  if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;
  const int error = pa_context_errno(pa_stream_get_context(stream));
  source->endDelivery(error ? pa_strerror(error) : "the sound server ended the recording");
  source->scheduleReconnect();
}

void PulseSystemAudioSource::onRead(pa_stream* stream, std::size_t, void* self) {
  auto* source = static_cast<PulseSystemAudioSource*>(self);
  while (pa_stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    std::size_t size = 0;
    if (pa_stream_peek(stream, &data, &size) < 0 || size == 0) return;
    if (!source->loopDelivery_) {
      source->partialFrame_.clear();  // paused, or between runs: nobody wants it
    } else if (data) {
      source->collect(static_cast<const std::uint8_t*>(data), size);
    } else {
      source->partialFrame_.clear();  // a hole: the next data starts a new frame
    }
    pa_stream_drop(stream);
  }
}

void PulseSystemAudioSource::collect(const std::uint8_t* data, std::size_t size) {
  // The server hands out whole frames in practice; a split frame is carried over.
  if (!partialFrame_.empty()) {
    const std::size_t take = std::min(bytesPerFrame - partialFrame_.size(), size);
    partialFrame_.insert(partialFrame_.end(), data, data + take);
    data += take;
    size -= take;
    if (partialFrame_.size() < bytesPerFrame) return;
    keep(partialFrame_.data(), 1);
    partialFrame_.clear();
  }
  const std::size_t frames = size / bytesPerFrame;
  if (frames > 0) keep(data, frames);
  partialFrame_.assign(data + frames * bytesPerFrame, data + size);
}

void PulseSystemAudioSource::keep(const std::uint8_t* data, std::size_t frames) {
  const auto& delivery = loopDelivery_;
  bool post = false;
  {
    std::lock_guard guard(delivery->mutex);
    const std::size_t held = delivery->pending.size() / bytesPerFrame;
    const std::size_t room = held < maximumFramesInFlight ? maximumFramesInFlight - held : 0;
    const std::size_t take = std::min(frames, room);
    if (take < frames) droppedFrames_ += frames - take;
    delivery->pending.insert(delivery->pending.end(), data, data + take * bytesPerFrame);
    if (take > 0 && !delivery->drainPosted) {
      delivery->drainPosted = true;
      post = true;
    }
  }
  if (post) queue_.post([delivery] { drain(delivery); });
}

void PulseSystemAudioSource::drain(const std::shared_ptr<Delivery>& delivery) {
  core::Bytes taken;
  {
    std::lock_guard guard(delivery->mutex);
    taken.swap(delivery->pending);
    delivery->drainPosted = false;
  }
  const std::size_t frames = taken.size() / bytesPerFrame;
  for (std::size_t first = 0; first < frames && delivery->active; first += framesPerBuffer) {
    const std::size_t count = std::min(framesPerBuffer, frames - first);
    AudioSampleBuffer buffer;
    buffer.format = AudioSampleBuffer::stereoFloat48k();
    buffer.frames = count;
    const auto* begin = taken.data() + first * bytesPerFrame;
    buffer.planes.push_back({2, core::Bytes(begin, begin + count * bytesPerFrame)});
    if (delivery->onBuffer) delivery->onBuffer(buffer);
  }
}

void PulseSystemAudioSource::onServerEvent(pa_context* context, pa_subscription_event_type_t type,
                                           std::uint32_t, void* self) {
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
  if (auto* operation = pa_context_get_server_info(context, &PulseSystemAudioSource::onServerInfo, self))
    pa_operation_unref(operation);
}

void PulseSystemAudioSource::onServerInfo(pa_context* context, const pa_server_info* info, void* self) {
  if (info && info->server_name)
    static_cast<PulseSystemAudioSource*>(self)->resumesPaused_ = std::strstr(info->server_name, "PipeWire");
  if (!info || !info->default_sink_name) return;
  if (auto* operation = pa_context_get_sink_info_by_name(context, info->default_sink_name,
                                                         &PulseSystemAudioSource::onDefaultSinkInfo, self))
    pa_operation_unref(operation);
}

void PulseSystemAudioSource::onDefaultSinkInfo(pa_context* context, const pa_sink_info* info, int last,
                                               void* self) {
  auto* source = static_cast<PulseSystemAudioSource*>(self);
  if (last || !info || !info->monitor_source_name || !source->stream_) return;
  if (pa_stream_get_state(source->stream_) != PA_STREAM_READY) return;
  const char* current = pa_stream_get_device_name(source->stream_);
  if (current && std::strcmp(current, info->monitor_source_name) == 0) return;
  if (auto* operation = pa_context_move_source_output_by_name(context, pa_stream_get_index(source->stream_),
                                                              info->monitor_source_name, nullptr, nullptr))
    pa_operation_unref(operation);
}

}  // namespace kestrune
