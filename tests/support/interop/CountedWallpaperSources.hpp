#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "platform/WallpaperDecodeResult.hpp"
#include "platform/WallpaperPicture.hpp"

namespace kestrune::test {

// Real wallpaper sources, counted: the root pixmap reads and picture decodes
// that ran, and the most root pixmap reads that ran at one moment.
class CountedWallpaperSources final : public WallpaperSourcing {
 public:
  explicit CountedWallpaperSources(std::shared_ptr<WallpaperSourcing> sources) : real_(std::move(sources)) {}

  std::optional<WallpaperRootPixmap> rootPixmap() override { return real_->rootPixmap(); }
  std::optional<WallpaperPicture> rootPicture(const WallpaperRootPixmap& pixmap) override {
    ++rootReads;
    const int now = ++readsNow_;
    int most = mostReadsAtOnce;
    while (now > most && !mostReadsAtOnce.compare_exchange_weak(most, now)) {
    }
    auto picture = real_->rootPicture(pixmap);
    --readsNow_;
    return picture;
  }
  std::optional<WallpaperFile> pictureFile() override { return real_->pictureFile(); }
  WallpaperDecodeResult loadPicture(const WallpaperFile& file) override {
    ++loads;
    return real_->loadPicture(file);
  }
  void stopLoading() override { real_->stopLoading(); }

  std::atomic<int> rootReads{0};
  std::atomic<int> mostReadsAtOnce{0};
  std::atomic<int> loads{0};

 private:
  std::shared_ptr<WallpaperSourcing> real_;
  std::atomic<int> readsNow_{0};
};

}  // namespace kestrune::test
