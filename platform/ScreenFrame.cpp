/*
 * Builds a frame's picture as one block of bytes with plane pointers into it. makeOwned sizes the
 * block by format and allocateStorage takes it from the heap or from mapped pages; the deleter
 * stored with the pointer records which, so that release matches allocation. make only turns the
 * unique owner into a shared one, and the deleter goes along.
 */
#include "platform/ScreenFrame.hpp"

#include <sys/mman.h>

#include <new>

namespace kestrune {

namespace {

std::unique_ptr<std::uint8_t[], FrameStorageRelease> allocateStorage(std::size_t size) {
  if (size < FrameImage::mappedStorageFrom) {
    return std::unique_ptr<std::uint8_t[], FrameStorageRelease>(new std::uint8_t[size]);
  }
  void* pages = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  return std::unique_ptr<std::uint8_t[], FrameStorageRelease>(static_cast<std::uint8_t*>(pages),
                                                              FrameStorageRelease{size});
}

}  // namespace

// A mappedBytes of 0 marks heap storage; any other value is the length munmap needs.
void FrameStorageRelease::operator()(std::uint8_t* bytes) const {
  if (mappedBytes == 0) {
    delete[] bytes;
  } else {
    munmap(bytes, mappedBytes);
  }
}

std::shared_ptr<FrameImage> FrameImage::make(FramePixelFormat format, int width, int height) {
  return makeOwned(format, width, height);
}

std::unique_ptr<FrameImage> FrameImage::makeOwned(FramePixelFormat format, int width, int height) {
  auto image = std::make_unique<FrameImage>();
  image->format = format;
  image->width = width;
  image->height = height;
  if (format == FramePixelFormat::bgra) {
    // Widened before multiplying, so that the product is not formed in int.
    image->storageSize = static_cast<std::size_t>(width) * height * 4;
    image->storage = allocateStorage(image->storageSize);
    image->planes[0] = image->storage.get();
    image->strides[0] = width * 4;
    return image;
  }
  const std::size_t luma = static_cast<std::size_t>(width) * height;
  const int chromaWidth = (width + 1) / 2;
  const std::size_t chroma = static_cast<std::size_t>(chromaWidth) * ((height + 1) / 2);
  // For 640 × 480, 307200 luma bytes and two chroma planes of 76800 make 460800, past the 262144
  // threshold and so mapped.
  image->storageSize = luma + 2 * chroma;
  image->storage = allocateStorage(image->storageSize);
  image->planes[0] = image->storage.get();
  image->planes[1] = image->planes[0] + luma;
  image->planes[2] = image->planes[1] + chroma;
  image->strides[0] = width;
  image->strides[1] = chromaWidth;
  image->strides[2] = chromaWidth;
  return image;
}

}  // namespace kestrune
