#pragma once

#include <cstdint>

#include "platform/ScreenFrame.hpp"

namespace kestrune {

// Turns a BGRA grab into a frame of the stream's size and format: the picture
// fits inside keeping its aspect, the bars around it are black. Keeps scratch
// buffers between frames, so one per capture thread.
class FrameScaler {
 public:
  void compose(const std::uint8_t* bgra, int stride, int width, int height, FrameImage& out);

  struct Fit {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
  };
  // The centred rectangle of the target that the source fills; even coordinates.
  static Fit fit(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight);

 private:
  std::shared_ptr<FrameImage> scratch_;
};

}  // namespace kestrune
