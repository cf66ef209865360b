#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/runtime/WorkerLanes.hpp"
#include "platform/ScreenFrame.hpp"
#include "platform/posix/UsableCores.hpp"

namespace kestrune {

// Turns a BGRA grab into a frame of the stream's size and format: the picture
// fits inside keeping its aspect, the bars around it are black. Keeps scratch
// buffers and its conversion helpers between frames, so one per capture thread.
// Large grabs are converted in bands on several threads: at 4K one thread
// alone takes a good part of a 60 Hz frame.
class FrameScaler {
 public:
  // The most threads one conversion uses, the calling one included.
  explicit FrameScaler(int threads = frameWorkThreads());
  ~FrameScaler();

  void compose(const std::uint8_t* bgra, int stride, int width, int height, FrameImage& out);

  struct Fit {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
  };
  // The centred rectangle of the target that the source fills; even coordinates.
  static Fit fit(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight);

  // Grabs smaller than this are converted on the calling thread alone: the
  // hand-over would cost about what the split saves.
  static constexpr long minimumPixelsToSplit = 1280L * 720;

 private:
  // Calls work(firstRow, rows) over [0, height) in bands of even first rows.
  void forEachBand(int width, int height, const std::function<void(int, int)>& work);

  int threads_;
  std::unique_ptr<core::WorkerLanes> bands_;
  std::shared_ptr<FrameImage> scratch_;
};

}  // namespace kestrune
