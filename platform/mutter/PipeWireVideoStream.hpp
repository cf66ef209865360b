#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/Expected.hpp"
#include "platform/PlatformError.hpp"

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;
struct spa_hook;
struct spa_pod;

namespace kestrune {

// Receives a video node of the PipeWire daemon as 32-bit BGRx pictures in
// shared memory (the compositor's screen casts without a GPU), on PipeWire's
// own thread. Only the newest picture is kept: a slow reader skips pictures
// rather than holding the compositor's buffers.
class PipeWireVideoStream {
 public:
  struct Picture {
    std::vector<std::uint8_t> pixels;
    int width = 0;
    int height = 0;
    int stride = 0;
  };

  static core::Expected<std::unique_ptr<PipeWireVideoStream>, PlatformError> connect(std::uint32_t node);
  ~PipeWireVideoStream();
  PipeWireVideoStream(const PipeWireVideoStream&) = delete;
  PipeWireVideoStream& operator=(const PipeWireVideoStream&) = delete;

  // Swaps in the picture that came since the last call, if one did; the
  // previous contents of `into` are reused as the next receiving buffer.
  bool takeNewPicture(Picture& into);
  // Why the stream stopped working, once it has.
  std::optional<std::string> failure() const;

 private:
  PipeWireVideoStream();
  static void onProcess(void* self);
  static void onParamChanged(void* self, std::uint32_t id, const spa_pod* param);
  static void onStateChanged(void* self, int old, int state, const char* error);

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  std::unique_ptr<spa_hook> listener_;
  int width_ = 0;
  int height_ = 0;

  mutable std::mutex mutex_;
  Picture latest_;
  bool fresh_ = false;
  std::optional<std::string> failure_;
};

}  // namespace kestrune
