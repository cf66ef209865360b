/*
 * Recycles pictures through a shelf that the deleters of handed-out pictures refer to weakly.
 * take() pops a free picture or makes one, and the deleter puts it back when the last holder lets
 * go, unless the pool is gone or the shelf is full.
 */
#include "platform/FrameImagePool.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace kestrune {

struct FrameImagePool::Shelf {
  std::mutex mutex;
  std::vector<std::unique_ptr<FrameImage>> free;
  std::size_t kept = 0;
  std::size_t made = 0;
};

FrameImagePool::FrameImagePool(FramePixelFormat format, int width, int height, std::size_t kept)
    : format_(format), width_(width), height_(height), shelf_(std::make_shared<Shelf>()) {
  shelf_->kept = kept;
  shelf_->free.reserve(kept);
}

FrameImagePool::~FrameImagePool() {
  // Pictures still held find the shelf gone and free themselves.
  std::vector<std::unique_ptr<FrameImage>> releasing;
  // Declared after releasing, so the mutex is unlocked before the pictures are freed.
  std::lock_guard lock(shelf_->mutex);
  releasing.swap(shelf_->free);
}

std::shared_ptr<FrameImage> FrameImagePool::take() {
  std::unique_ptr<FrameImage> image;
  {
    std::lock_guard lock(shelf_->mutex);
    if (!shelf_->free.empty()) {
      image = std::move(shelf_->free.back());
      shelf_->free.pop_back();
    } else {
      ++shelf_->made;
    }
  }
  // Made outside the lock, so an allocation does not hold up a thread giving a picture back.
  if (!image) image = FrameImage::makeOwned(format_, width_, height_);
  auto* picture = image.release();
  return std::shared_ptr<FrameImage>(picture, [weak = std::weak_ptr<Shelf>(shelf_)](FrameImage* returned) {
    std::unique_ptr<FrameImage> owned(returned);
    const auto shelf = weak.lock();
    if (!shelf) return;
    std::lock_guard lock(shelf->mutex);
    // With kept = 4 and four already free, a fifth stays in owned and is freed after the unlock.
    if (shelf->free.size() < shelf->kept) shelf->free.push_back(std::move(owned));
  });
}

std::size_t FrameImagePool::made() const {
  std::lock_guard lock(shelf_->mutex);
  return shelf_->made;
}

std::size_t FrameImagePool::free() const {
  std::lock_guard lock(shelf_->mutex);
  return shelf_->free.size();
}

}  // namespace kestrune
