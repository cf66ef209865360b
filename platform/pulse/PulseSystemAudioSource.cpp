#include "platform/pulse/PulseSystemAudioSource.hpp"

#include <algorithm>
#include <cstring>

namespace kestrune {

namespace {
constexpr std::size_t bytesPerFrame = 8;  // two 32-bit float channels
}

// What the loop thread and the main-thread tasks share for one recording. Only
// the main thread reads the handlers and `active`; the counter is shared.
struct PulseSystemAudioSource::Delivery {
  BufferHandler onBuffer;
  EndHandler onEnded;
  bool active = true;
  std::atomic<int> inFlight{0};
};

PulseSystemAudioSource::PulseSystemAudioSource(core::MainQueue& queue, core::MainQueue::Duration timeout)
    : queue_(queue), timeout_(timeout), connection_("KestruneHost") {}

PulseSystemAudioSource::~PulseSystemAudioSource() {
  stop();
  // Joins the loop thread before the members its callbacks use go away.
  connection_.shutdown();
}

bool PulseSystemAudioSource::start(BufferHandler onBuffer, EndHandler onEnded) {
  stop();
  const auto deadline = PulseConnection::Clock::now() + timeout_;
  if (!connection_.ensureConnected(deadline)) return false;
  {
    PulseConnection::Lock lock(connection_);
    pa_context* context = connection_.context();
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48'000, 2};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_MEDIA_NAME, "System sound for a remote session");
    stream_ = pa_stream_new_with_proplist(context, "Kestrune system sound", &spec, &map, properties);
    pa_proplist_free(properties);
    if (!stream_) return false;
    {
      std::lock_guard guard(connection_.mutex());
      streamReady_ = false;
      streamFailed_ = false;
    }
    pa_stream_set_state_callback(stream_, &PulseSystemAudioSource::onStreamState, this);
    pa_stream_set_read_callback(stream_, &PulseSystemAudioSource::onRead, this);
    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(-1);
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(framesPerBuffer * bytesPerFrame);
    // Not keeping an idle sink awake: with nothing playing there is nothing to send.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
    if (pa_stream_connect_record(stream_, "@DEFAULT_MONITOR@", &attributes, flags) < 0) {
      closeStream();
      return false;
    }
    pa_context_set_subscribe_callback(context, &PulseSystemAudioSource::onServerEvent, this);
    if (auto* operation = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr))
      pa_operation_unref(operation);
  }
  const bool ready =
      connection_.waitUntil([this] { return streamReady_ || streamFailed_; }, deadline) && streamReady_;
  PulseConnection::Lock lock(connection_);
  if (!ready) {
    closeStream();
    return false;
  }
  auto delivery = std::make_shared<Delivery>();
  delivery->onBuffer = std::move(onBuffer);
  delivery->onEnded = std::move(onEnded);
  loopDelivery_ = delivery;
  delivery_ = std::move(delivery);
  return true;
}

void PulseSystemAudioSource::stop() {
  if (delivery_) {
    delivery_->active = false;
    delivery_.reset();
  }
  PulseConnection::Lock lock(connection_);
  loopDelivery_.reset();
  closeStream();
}

void PulseSystemAudioSource::closeStream() {
  partialFrame_.clear();
  if (connection_.context()) pa_context_set_subscribe_callback(connection_.context(), nullptr, nullptr);
  if (!stream_) return;
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

void PulseSystemAudioSource::onStreamState(pa_stream* stream, void* self) {
  auto* source = static_cast<PulseSystemAudioSource*>(self);
  const auto state = pa_stream_get_state(stream);
  const bool failed = state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
  {
    std::lock_guard guard(source->connection_.mutex());
    if (state == PA_STREAM_READY) source->streamReady_ = true;
    if (failed) source->streamFailed_ = true;
  }
  source->connection_.notify();
  if (!failed || !source->loopDelivery_) return;
  const int error = pa_context_errno(pa_stream_get_context(stream));
  std::string reason = error ? pa_strerror(error) : "the sound server ended the recording";
  auto delivery = std::exchange(source->loopDelivery_, nullptr);
  source->queue_.post([delivery, reason = std::move(reason)] {
    if (!delivery->active) return;
    delivery->active = false;
    if (delivery->onEnded) delivery->onEnded(reason);
  });
}

void PulseSystemAudioSource::onRead(pa_stream* stream, std::size_t, void* self) {
  auto* source = static_cast<PulseSystemAudioSource*>(self);
  while (pa_stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    std::size_t size = 0;
    if (pa_stream_peek(stream, &data, &size) < 0 || size == 0) return;
    if (data) {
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
    emit(partialFrame_.data(), 1);
    partialFrame_.clear();
  }
  std::size_t frames = size / bytesPerFrame;
  while (frames > 0) {
    const std::size_t take = std::min(frames, framesPerBuffer);
    emit(data, take);
    data += take * bytesPerFrame;
    frames -= take;
  }
  const std::size_t rest = size % bytesPerFrame;
  partialFrame_.assign(data, data + rest);
}

void PulseSystemAudioSource::emit(const std::uint8_t* data, std::size_t frames) {
  if (!loopDelivery_) return;
  if (loopDelivery_->inFlight.load() >= maximumBuffersInFlight) return;
  ++loopDelivery_->inFlight;
  AudioSampleBuffer buffer;
  buffer.format = AudioSampleBuffer::stereoFloat48k();
  buffer.frames = frames;
  buffer.planes.push_back({2, core::Bytes(data, data + frames * bytesPerFrame)});
  queue_.post([delivery = loopDelivery_, buffer = std::move(buffer)] {
    --delivery->inFlight;
    if (delivery->active && delivery->onBuffer) delivery->onBuffer(buffer);
  });
}

void PulseSystemAudioSource::onServerEvent(pa_context* context, pa_subscription_event_type_t type,
                                           std::uint32_t, void* self) {
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
  if (auto* operation = pa_context_get_server_info(context, &PulseSystemAudioSource::onServerInfo, self))
    pa_operation_unref(operation);
}

void PulseSystemAudioSource::onServerInfo(pa_context* context, const pa_server_info* info, void* self) {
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
