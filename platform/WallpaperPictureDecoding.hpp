#pragma once

#include "core/base/ByteBuffer.hpp"
#include "platform/WallpaperDecodeResult.hpp"

namespace kestrune {

// Turns a wallpaper file's bytes into the picture its thumbnails are made
// from, where a crash or runaway work in an image library cannot reach the
// caller. decode blocks for at most a bounded time: call it off the main thread.
class WallpaperPictureDecoding {
 public:
  virtual ~WallpaperPictureDecoding() = default;
  // A picture only when the file decoded whole within its bounds; otherwise
  // why not, so that the caller tells a file at fault from a busy machine.
  virtual WallpaperDecodeResult decode(core::ByteView file) = 0;
  // Any thread: a running decode ends at once with nothing, and so does every later one.
  virtual void stop() = 0;
};

}  // namespace kestrune
