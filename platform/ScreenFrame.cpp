#include "platform/ScreenFrame.hpp"

namespace kestrune {

std::shared_ptr<FrameImage> FrameImage::make(FramePixelFormat format, int width, int height) {
  auto image = std::make_shared<FrameImage>();
  image->format = format;
  image->width = width;
  image->height = height;
  if (format == FramePixelFormat::bgra) {
    image->storage.resize(static_cast<std::size_t>(width) * height * 4);
    image->planes[0] = image->storage.data();
    image->strides[0] = width * 4;
    return image;
  }
  const std::size_t luma = static_cast<std::size_t>(width) * height;
  const int chromaWidth = (width + 1) / 2;
  const std::size_t chroma = static_cast<std::size_t>(chromaWidth) * ((height + 1) / 2);
  image->storage.resize(luma + 2 * chroma);
  image->planes[0] = image->storage.data();
  image->planes[1] = image->planes[0] + luma;
  image->planes[2] = image->planes[1] + chroma;
  image->strides[0] = width;
  image->strides[1] = chromaWidth;
  image->strides[2] = chromaWidth;
  return image;
}

}  // namespace kestrune
