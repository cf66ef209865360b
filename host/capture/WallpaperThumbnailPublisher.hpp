#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime/MainQueue.hpp"
#include "host/capture/WallpaperThumbnail.hpp"
#include "platform/WallpaperPicture.hpp"

namespace kestrune {

// Finds the desktop picture and turns it into thumbnails: the root window's
// background picture first, then the configured picture file when it lies in
// an allowed place, and for the published thumbnail finally the placeholder.
// Lives on the main thread, as does its cache; reading, decoding and encoding
// run on the background runner and come back through the main queue. A
// picture is read or decoded again only when it changed, or when its last
// decode gave no verdict on it (stopped at its deadline, or never started):
// that one is tried again, at most once a minute.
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

  // Stops the decoding of a picture file still running: the host is ending.
  ~WallpaperThumbnailPublisher() override;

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
  // How long a picture file whose decode gave no verdict waits for its next try.
  static constexpr core::MainQueue::Duration retryInterval = std::chrono::minutes(1);
  // Both thumbnails of one picture, made from one read of it.
  struct RootThumbnails {
    WallpaperRootPixmap pixmap;
    std::optional<WallpaperThumbnail> compact;
    std::optional<WallpaperThumbnail> device;
  };
  struct FileThumbnails {
    WallpaperFile file;
    std::optional<WallpaperThumbnail> compact;
    std::optional<WallpaperThumbnail> device;
    // Set when the decode gave no verdict on the file: until then it is not
    // decoded again, from then on the next request tries once more.
    std::optional<core::MainQueue::TimePoint> retryFrom;
  };
  // Hears of the root pixmap's thumbnails; nothing when its read was refused by the pool.
  using RootWaiter = std::function<void(const RootThumbnails*)>;
  struct RootRead {
    WallpaperRootPixmap pixmap;
    std::vector<RootWaiter> waiters;
    // Requests for another pixmap that came during the read: they ask again once it ends.
    std::vector<std::pair<WallpaperRootPixmap, RootWaiter>> later;
  };
  // What the desktop shows: its root pixmap (no pixels read yet), else the picture file.
  using Shown = std::function<void(std::optional<WallpaperRootPixmap>, std::optional<WallpaperFile>)>;
  // Hears of a file's thumbnails; nothing when its decode was refused by the pool.
  using FileWaiter = std::function<void(const FileThumbnails*)>;
  struct FileDecode {
    WallpaperFile file;
    std::vector<FileWaiter> waiters;
  };

  // Looks up, in the background, the root pixmap shown (and the picture file
  // when there is none), then calls `then` on the main thread; a refused job
  // completes `done` with nothing.
  void lookUpShown(const std::shared_ptr<Completion>& done, Shown then);
  void lookUpFile(const std::shared_ptr<Completion>& done,
                  std::function<void(std::optional<WallpaperFile>)> then);
  // The pixmap's thumbnails: those of its last read while it is still shown,
  // else those of the read running for it, else of a new one. One read runs
  // at a time: a large pixmap costs seconds of CPU and hundreds of megabytes.
  void withRootThumbnails(const WallpaperRootPixmap& pixmap, RootWaiter waiter);
  void finishRootRead(const RootThumbnails* made);
  void deviceFromFile(const std::optional<WallpaperFile>& file, const std::shared_ptr<Completion>& done);
  void refreshFromFile(const std::string& seed, const std::optional<WallpaperFile>& file,
                       Completion completion);
  void publishFallback(const std::string& seed, std::string key, const std::optional<WallpaperFile>& file,
                       Completion completion);
  // The file's thumbnails: those of its last decode while it is unchanged
  // (and, when that decode gave no verdict, for a minute), else those of the
  // decode running for it, else of a new one.
  void withFileThumbnails(const WallpaperFile& file, FileWaiter waiter);
  void finishDecode(const WallpaperFile& file, const FileThumbnails* made);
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
  // Reading the root pixmap costs seconds for a large one: its thumbnails are
  // kept while the desktop shows the same pixmap at the same size.
  std::optional<RootThumbnails> rootThumbnails_;
  // The read of the root pixmap under way; whoever asks during it waits for it.
  std::optional<RootRead> rootRead_;
  // The thumbnails of the picture file as it was when last decoded (none when
  // it gave no picture): reused while the file is unchanged (same path, size,
  // modification time and inode), so a login decodes nothing and a file the
  // decoder refused is not tried again.
  std::optional<FileThumbnails> fileThumbnails_;
  // One decode per file at a time: whoever asks during it waits for its result.
  std::vector<FileDecode> decodes_;
};

}  // namespace kestrune
