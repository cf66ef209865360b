#pragma once

#include <cstdint>

#include "platform/ScreenFrame.hpp"

namespace kestrune {

// What a screen stream delivers: frames of this size and format, at most one
// every 1/fps second, no more than queueDepth of them waiting on the main queue.
struct ScreenStreamConfiguration {
  int width = 0;
  int height = 0;
  FramePixelFormat pixelFormat = FramePixelFormat::i420;
  int fps = 30;
  int queueDepth = 2;
  bool showsCursor = true;
  // The picture is scaled into width x height keeping its aspect; the rest is black.
  bool scalesToFit = true;
  bool preservesAspectRatio = true;
  bool capturesAudio = false;
};

}  // namespace kestrune
