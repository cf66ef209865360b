#include "platform/libyuv/FrameScaler.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace kestrune {
namespace {

std::vector<std::uint8_t> noiseGrab(int height, int stride) {
  std::vector<std::uint8_t> grab(static_cast<std::size_t>(stride) * height);
  std::uint32_t state = 12345;
  for (auto& byte : grab) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return grab;
}

bool samePicture(const FrameImage& a, const FrameImage& b) {
  return a.storageSize == b.storageSize && std::memcmp(a.storage.get(), b.storage.get(), a.storageSize) == 0;
}

// Converting in bands on several threads gives byte for byte the picture of
// one thread: band edges (odd rows, chroma rows shared by two luma rows, a
// last band shorter than the others) lose and repeat nothing.
TEST(FrameScalerTest, BandsOnSeveralThreadsGiveThePictureOfOne) {
  struct Case {
    int sourceWidth, sourceHeight, targetWidth, targetHeight;
    FramePixelFormat format;
  };
  const Case cases[] = {
      {1920, 1080, 1920, 1080, FramePixelFormat::i420},  // straight conversion
      {1282, 1001, 1282, 1000, FramePixelFormat::i420},  // odd source rows, scaled into a box with bars
      {2560, 1600, 1280, 800, FramePixelFormat::i420},   // converted in bands, then scaled
      {1600, 1202, 1600, 1202, FramePixelFormat::bgra},  // copied in bands
  };
  for (const auto& c : cases) {
    const int stride = c.sourceWidth * 4 + 64;
    const auto grab = noiseGrab(c.sourceHeight, stride);
    for (const int threads : {2, 3, 4}) {
      auto one = FrameImage::make(c.format, c.targetWidth, c.targetHeight);
      auto several = FrameImage::make(c.format, c.targetWidth, c.targetHeight);
      std::memset(one->storage.get(), 0, one->storageSize);
      std::memset(several->storage.get(), 0, several->storageSize);
      FrameScaler(1).compose(grab.data(), stride, c.sourceWidth, c.sourceHeight, *one);
      FrameScaler banded(threads);
      // Twice: the helper threads are kept and take the next frame as well.
      banded.compose(grab.data(), stride, c.sourceWidth, c.sourceHeight, *several);
      banded.compose(grab.data(), stride, c.sourceWidth, c.sourceHeight, *several);
      EXPECT_TRUE(samePicture(*one, *several))
          << c.sourceWidth << "x" << c.sourceHeight << " -> " << c.targetWidth << "x" << c.targetHeight
          << " on " << threads << " threads";
    }
  }
}

}  // namespace
}  // namespace kestrune
