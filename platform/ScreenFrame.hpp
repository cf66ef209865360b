#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kestrune {

enum class FramePixelFormat {
  // 8-bit planar 4:2:0, BT.601 video range.
  i420,
  // 32-bit B, G, R, A bytes.
  bgra,
};

// Frees a picture's storage: frame-sized storage is mapped pages of its own,
// so that freeing it gives the memory back to the system whatever the
// allocator keeps; small pictures come from the heap.
struct FrameStorageRelease {
  std::size_t mappedBytes = 0;
  void operator()(std::uint8_t* bytes) const;
};

// The picture of one captured frame, already scaled to the stream's size.
struct FrameImage {
  static constexpr std::size_t mappedStorageFrom = 256 * 1024;

  FramePixelFormat format = FramePixelFormat::i420;
  int width = 0;
  int height = 0;
  // Left uninitialised: every pixel is written by whoever fills the frame.
  std::unique_ptr<std::uint8_t[], FrameStorageRelease> storage;
  std::size_t storageSize = 0;
  std::uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  int strides[3] = {0, 0, 0};

  // Allocates storage and plane pointers for the size; even sizes only for i420.
  static std::shared_ptr<FrameImage> make(FramePixelFormat format, int width, int height);
  // The same, for an owner that hands the picture out itself (a pool).
  static std::unique_ptr<FrameImage> makeOwned(FramePixelFormat format, int width, int height);
};

// Why a frame was delivered; only complete and started frames carry a new picture.
enum class FrameStatus : std::uint8_t {
  complete = 0,
  idle = 1,
  blank = 2,
  suspended = 3,
  started = 4,
  stopped = 5
};

struct ScreenFrame {
  FrameStatus status = FrameStatus::complete;
  // Seconds on the monotonic clock; NaN when the service had no time for the frame.
  double pts = 0;
  // Absent when the frame carries no picture.
  std::shared_ptr<const FrameImage> image;
};

}  // namespace kestrune
