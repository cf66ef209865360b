#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/runtime/MainQueue.hpp"
#include "host/capture/WallpaperThumbnail.hpp"
#include "platform/WallpaperPicture.hpp"

namespace kestrune {

// Finds the desktop picture and turns it into thumbnails: the root window's
// background picture first, then the configured picture file when it lies in
// an allowed place, and for the published thumbnail finally the placeholder.
// Lives on the main thread, as does its cache; reading, decoding and encoding
// run on the background runner and come back through the main queue.
class WallpaperThumbnailPublisher final : public WallpaperThumbnailPublishing,
                                          public std::enable_shared_from_this<WallpaperThumbnailPublisher> {
 public:
  using Job = std::function<void()>;
  // Runs a job off the main thread (the worker pool in production); false
  // when the job was refused and will not run. A refused job's completion
  // then gets no thumbnail, from the main queue.
  using BackgroundRunner = std::function<bool(Job)>;

  static std::shared_ptr<WallpaperThumbnailPublisher> make(core::MainQueue& queue,
                                                           std::shared_ptr<WallpaperSourcing> sources,
                                                           std::shared_ptr<WallpaperImaging> imaging,
                                                           BackgroundRunner runInBackground);

  void refreshThumbnail(const std::string& seed,
                        std::function<void(std::optional<WallpaperThumbnail>)> completion) override;
  void currentThumbnail(std::function<void(std::optional<WallpaperThumbnail>)> completion) override;
  WallpaperThumbnail fallbackThumbnail(const std::string& seed) override;

  // Where the last refresh came from: "root:" + hash, "sys:" + path + ":" +
  // size + ":" + modification time, or "fallback:" + seed.
  const std::optional<std::string>& cachedSourceKey() const { return cachedSourceKey_; }
  static std::string sourceKey(const std::optional<WallpaperFile>& file, const std::string& seed);

 private:
  WallpaperThumbnailPublisher(core::MainQueue& queue, std::shared_ptr<WallpaperSourcing> sources,
                              std::shared_ptr<WallpaperImaging> imaging, BackgroundRunner runInBackground);
  using Completion = std::function<void(std::optional<WallpaperThumbnail>)>;
  void refreshFromFile(const std::string& seed, const std::optional<WallpaperFile>& file,
                       Completion completion);
  void deviceThumbnailFromFile(const WallpaperFile& file, Completion completion);
  // Runs `job` in the background; when that is refused, `completion` (the
  // one the job holds, shared) hears of no thumbnail.
  void runOrFail(Job job, const std::shared_ptr<Completion>& completion);

  core::MainQueue& queue_;
  std::shared_ptr<WallpaperSourcing> sources_;
  std::shared_ptr<WallpaperImaging> imaging_;
  BackgroundRunner runInBackground_;
  std::optional<std::string> cachedSourceKey_;
  std::optional<WallpaperThumbnail> cachedThumbnail_;
  std::optional<WallpaperFile> cachedFile_;  // the file behind a "sys:" key, inode included
  // The device's thumbnail of the picture file as it was when last decoded
  // (nothing when it gave none): reused while the file is unchanged (same
  // path, size, modification time and inode), so a login decodes nothing.
  struct DeviceThumbnail {
    WallpaperFile file;
    std::optional<WallpaperThumbnail> thumbnail;
  };
  std::optional<DeviceThumbnail> deviceThumbnail_;
};

}  // namespace kestrune
