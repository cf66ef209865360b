/*
 * Receives raw 32-bit pictures from one PipeWire node and keeps just the latest for a caller that
 * polls. Connecting starts a loop thread, on which the callbacks then run: the agreed format sets
 * the size, and each batch of buffers has its newest one copied into the kept picture. The size is
 * used on that thread alone and needs no lock, while the picture, its fresh flag and the failure
 * text are shared with the caller under one mutex. A stream that breaks after connecting shows
 * only through the failure text, so a caller has to poll that too.
 */
#include "platform/mutter/PipeWireVideoStream.hpp"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace kestrune {

namespace {

constexpr int largestSide = 16384;

void initialiseOnce() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// The returned pod lies in the builder's buffer, which must outlive its use. The first id of the
// enum is the default, so BGRx stands twice and the count is 3 for two formats. Both take 4 bytes
// a pixel, which onProcess relies on.
const spa_pod* formatOffer(spa_pod_builder& builder) {
  const spa_rectangle smallest = SPA_RECTANGLE(1, 1);
  const spa_rectangle usual = SPA_RECTANGLE(1920, 1080);
  const spa_rectangle largest = SPA_RECTANGLE(largestSide, largestSide);
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
      SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
      SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&usual, &smallest, &largest)));
}

}  // namespace

PipeWireVideoStream::PipeWireVideoStream() : listener_(std::make_unique<spa_hook>()) {
  std::memset(listener_.get(), 0, sizeof(spa_hook));
}

core::Expected<std::unique_ptr<PipeWireVideoStream>, PlatformError> PipeWireVideoStream::connect(
    std::uint32_t node) {
  initialiseOnce();
  // Each early return below destroys this object, and the destructor takes down whatever has been
  // made so far.
  std::unique_ptr<PipeWireVideoStream> stream(new PipeWireVideoStream());
  stream->loop_ = pw_thread_loop_new("kestrune-pipewire", nullptr);
  if (!stream->loop_) return core::Unexpected{PlatformError{"PipeWire cannot be started"}};
  stream->context_ = pw_context_new(pw_thread_loop_get_loop(stream->loop_), nullptr, 0);
  if (!stream->context_) return core::Unexpected{PlatformError{"PipeWire cannot be started"}};
  if (pw_thread_loop_start(stream->loop_) < 0)
    return core::Unexpected{PlatformError{"PipeWire cannot be started"}};

  // The loop's thread is running from here on, so PipeWire calls made on this thread need its
  // lock.
  pw_thread_loop_lock(stream->loop_);
  stream->core_ = pw_context_connect(stream->context_, nullptr, 0);
  if (!stream->core_) {
    // Unlocked before returning: the destructor joins the loop's thread, which could not finish
    // while this lock is held.
    pw_thread_loop_unlock(stream->loop_);
    return core::Unexpected{PlatformError{"The PipeWire daemon cannot be reached"}};
  }
  stream->stream_ = pw_stream_new(stream->core_, "kestrune-screen",
                                  pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                    "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (!stream->stream_) {
    pw_thread_loop_unlock(stream->loop_);
    return core::Unexpected{PlatformError{"The PipeWire stream cannot be made"}};
  }
  // Static because the listener keeps a pointer to this table and not a copy.
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = [](void* self, pw_stream_state old, pw_stream_state state, const char* error) {
      onStateChanged(self, old, state, error);
    };
    e.param_changed = &PipeWireVideoStream::onParamChanged;
    e.process = &PipeWireVideoStream::onProcess;
    return e;
  }();
  // Added before connecting so that no state or format event is missed.
  pw_stream_add_listener(stream->stream_, stream->listener_.get(), &events, stream.get());
  std::uint8_t buffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  const spa_pod* params[] = {formatOffer(builder)};
  // MAP_BUFFERS has shared memory mapped, so that onProcess finds a readable pointer in the
  // buffer's data.
  const int connected = pw_stream_connect(
      stream->stream_, PW_DIRECTION_INPUT, node,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
  pw_thread_loop_unlock(stream->loop_);
  if (connected < 0)
    return core::Unexpected{PlatformError{"The screen's PipeWire stream cannot be connected"}};
  return stream;
}

PipeWireVideoStream::~PipeWireVideoStream() {
  // Stopping joins the loop's thread, so no callback runs on it during the teardown; the rest goes
  // in reverse order of making, each object before the one it depends on.
  if (loop_) pw_thread_loop_stop(loop_);
  if (stream_) pw_stream_destroy(stream_);
  if (core_) pw_core_disconnect(core_);
  if (context_) pw_context_destroy(context_);
  if (loop_) pw_thread_loop_destroy(loop_);
}

void PipeWireVideoStream::onStateChanged(void* self, int, int state, const char* error) {
  auto* stream = static_cast<PipeWireVideoStream*>(self);
  if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
    std::lock_guard lock(stream->mutex_);
    // The first reason is kept: an error followed by a disconnect still reports the error.
    if (!stream->failure_) {
      stream->failure_ =
          std::string("The screen's PipeWire stream ended") + (error ? std::string(": ") + error : "");
    }
  }
}

void PipeWireVideoStream::onParamChanged(void* self, std::uint32_t id, const spa_pod* param) {
  auto* stream = static_cast<PipeWireVideoStream*>(self);
  if (id != SPA_PARAM_Format || !param) return;
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) return;
  stream->width_ = static_cast<int>(info.size.width);
  stream->height_ = static_cast<int>(info.size.height);
  // Shared memory only: without a GPU there is nothing to import a DMA buffer into.
  std::uint8_t buffer[256];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  const auto* buffers = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
      SPA_POD_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
  const spa_pod* params[] = {buffers};
  pw_stream_update_params(stream->stream_, params, 1);
}

void PipeWireVideoStream::onProcess(void* self) {
  auto* stream = static_cast<PipeWireVideoStream*>(self);
  // Only the newest buffer is read; older ones go straight back.
  pw_buffer* newest = nullptr;
  // With three buffers waiting, the first two are queued back unread and the third is copied.
  while (pw_buffer* next = pw_stream_dequeue_buffer(stream->stream_)) {
    if (newest) pw_stream_queue_buffer(stream->stream_, newest);
    newest = next;
  }
  if (!newest) return;
  const spa_buffer* buffer = newest->buffer;
  const int width = stream->width_;
  const int height = stream->height_;
  if (buffer->n_datas > 0 && buffer->datas[0].data && buffer->datas[0].chunk && width > 0 && height > 0 &&
      width <= largestSide && height <= largestSide) {
    const spa_data& data = buffer->datas[0];
    // The divisor is at least 1, so a maxsize of 0 cannot divide by zero; the size check below
    // then turns the buffer down.
    const auto offset =
        static_cast<std::size_t>(data.chunk->offset) % std::max<std::uint32_t>(data.maxsize, 1);
    const int stride = data.chunk->stride > 0 ? data.chunk->stride : width * 4;
    // The last row needs no padding: 100 by 10 pixels at stride 448 need 448 * 9 + 400 = 4432
    // bytes, not 4480.
    const std::size_t needed = static_cast<std::size_t>(stride) * static_cast<std::size_t>(height - 1) +
                               static_cast<std::size_t>(width) * 4;
    // An empty chunk carries no new picture (a pointer-only update).
    const bool complete = data.chunk->size > 0 && (data.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) == 0 &&
                          stride >= width * 4 && offset + needed <= data.maxsize;
    // Otherwise the previous picture and its flag stay as they were.
    if (complete) {
      const auto* source = static_cast<const std::uint8_t*>(data.data) + offset;
      std::lock_guard lock(stream->mutex_);
      auto& picture = stream->latest_;
      picture.width = width;
      picture.height = height;
      picture.stride = width * 4;
      picture.pixels.resize(static_cast<std::size_t>(width) * 4 * static_cast<std::size_t>(height));
      // Copied row by row to drop the source's padding.
      for (int row = 0; row < height; ++row) {
        std::memcpy(picture.pixels.data() + static_cast<std::size_t>(row) * picture.stride,
                    source + static_cast<std::size_t>(row) * stride, static_cast<std::size_t>(width) * 4);
      }
      stream->fresh_ = true;
    }
  }
  // Reached for unusable buffers too, since one kept back would be lost to the stream.
  pw_stream_queue_buffer(stream->stream_, newest);
}

bool PipeWireVideoStream::takeNewPicture(Picture& into) {
  std::lock_guard lock(mutex_);
  if (!fresh_) return false;
  // The swap avoids a copy and leaves the caller's old pixel storage here for the next picture to
  // reuse.
  std::swap(into, latest_);
  fresh_ = false;
  return true;
}

std::optional<std::string> PipeWireVideoStream::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

}  // namespace kestrune
