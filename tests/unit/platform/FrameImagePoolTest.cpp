#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/FrameImagePool.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

void fill(FrameImage& image, std::uint8_t value) {
  std::memset(image.storage.get(), value, image.storageSize);
}

bool allEqual(const FrameImage& image, std::uint8_t value) {
  return std::all_of(image.storage.get(), image.storage.get() + image.storageSize,
                     [value](std::uint8_t byte) { return byte == value; });
}

TEST(FrameImagePool, GivesAPictureBackOnlyAfterItsLastHolderLetGo) {
  // 1920x1080 pictures are mapped pages of their own, 64x32 ones heap memory.
  for (const auto& [width, height] : {std::pair{64, 32}, std::pair{1920, 1080}}) {
    SCOPED_TRACE(width);
    FrameImagePool pool(FramePixelFormat::i420, width, height, 2);
    auto first = pool.take();
    ASSERT_EQ(first->width, width);
    ASSERT_EQ(first->storageSize, static_cast<std::size_t>(width * height * 3 / 2));
    const auto* storage = first->storage.get();
    std::shared_ptr<const FrameImage> reader = first;  // the encoder's reference, say
    first.reset();
    auto second = pool.take();
    EXPECT_NE(second->storage.get(), storage) << "handed out while still read";
    reader.reset();
    second.reset();
    EXPECT_EQ(pool.free(), 2u);
    auto third = pool.take();
    EXPECT_EQ(pool.made(), 2u) << "a free picture is taken again instead of a new one";
    EXPECT_EQ(pool.free(), 1u);
  }
}

TEST(FrameImagePool, KeepsAtMostItsShareAndOutlivesNoHolder) {
  auto pool = std::make_unique<FrameImagePool>(FramePixelFormat::bgra, 640, 360, 2);
  std::vector<std::shared_ptr<FrameImage>> held;
  for (int i = 0; i < 5; ++i) {
    held.push_back(pool->take());
    fill(*held.back(), static_cast<std::uint8_t>(i));
  }
  EXPECT_EQ(pool->made(), 5u);
  held.resize(2);
  EXPECT_EQ(pool->free(), 2u);
  // The run ends with two pictures still held: they stay readable and are
  // freed by their holder.
  pool.reset();
  EXPECT_TRUE(allEqual(*held[0], 0));
  EXPECT_TRUE(allEqual(*held[1], 1));
  held.clear();
}

// A capture thread draws each frame into a pooled picture while a slow reader
// on another thread holds several at once and lets them go late: no picture
// it holds is ever written again.
TEST(FrameImagePool, ASlowReaderNeverSeesItsPictureRewritten) {
  FrameImagePool pool(FramePixelFormat::i420, 320, 180, FrameImagePool::keptForQueueDepth(2));
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::pair<std::shared_ptr<const FrameImage>, std::uint8_t>> queue;
  bool finished = false;
  std::atomic<int> rewritten{0};
  std::thread reader([&] {
    std::deque<std::pair<std::shared_ptr<const FrameImage>, std::uint8_t>> held;
    for (;;) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return finished || !queue.empty(); });
      if (queue.empty()) break;
      held.push_back(std::move(queue.front()));
      queue.pop_front();
      lock.unlock();
      for (const auto& [image, value] : held) rewritten += allEqual(*image, value) ? 0 : 1;
      if (held.size() > 6) held.pop_front();
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int frame = 0; frame < 300; ++frame) {
    auto image = pool.take();
    const auto value = static_cast<std::uint8_t>(frame);
    fill(*image, value);
    {
      std::lock_guard lock(mutex);
      queue.emplace_back(std::move(image), value);
    }
    changed.notify_all();
    // Bounded like a stream: no more than two waiting for the reader.
    for (;;) {
      std::lock_guard lock(mutex);
      if (queue.size() < 2) break;
      std::this_thread::yield();
    }
  }
  {
    std::lock_guard lock(mutex);
    finished = true;
  }
  changed.notify_all();
  reader.join();
  EXPECT_EQ(rewritten.load(), 0);
  EXPECT_LT(pool.made(), 20u) << "pictures were not taken again";
}

}  // namespace
}  // namespace kestrune
