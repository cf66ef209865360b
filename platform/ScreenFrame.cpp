#include "platform/ScreenFrame.hpp"

namespace kestrune {

std::shared_ptr<FrameImage> FrameImage::make(FramePixelFormat format, int width, int height) {
  auto image = std::make_shared<FrameImage>();
  image->format = format;
  image->width = width;
  image->height = height;
  if (format == FramePixelFormat::bgra) {
    image->storageSize = static_cast<std::size_t>(width) * height * 4;
    image->storage.reset(new std::uint8_t[image->storageSize]);
    image->planes[0] = image->storage.get();
    image->strides[0] = width * 4;
    return image;
  }
  const std::size_t luma = static_cast<std::size_t>(width) * height;
  const int chromaWidth = (width + 1) / 2;
  const std::size_t chroma = static_cast<std::size_t>(chromaWidth) * ((height + 1) / 2);
  image->storageSize = luma + 2 * chroma;
  image->storage.reset(new std::uint8_t[image->storageSize]);
  image->planes[0] = image->storage.get();
  image->planes[1] = image->planes[0] + luma;
  image->planes[2] = image->planes[1] + chroma;
  image->strides[0] = width;
  image->strides[1] = chromaWidth;
  image->strides[2] = chromaWidth;
  return image;
}

}  // namespace kestrune
