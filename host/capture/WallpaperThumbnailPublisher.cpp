#include "host/capture/WallpaperThumbnailPublisher.hpp"

#include <algorithm>

#include "host/capture/WallpaperThumbnailEncoding.hpp"
#include "platform/WallpaperDecodeResult.hpp"

namespace kestrune {

namespace Encoding = WallpaperThumbnailEncoding;

std::shared_ptr<WallpaperThumbnailPublisher> WallpaperThumbnailPublisher::make(
    core::MainQueue& queue, std::shared_ptr<WallpaperSourcing> sources,
    std::shared_ptr<WallpaperImaging> imaging, BackgroundRunner runInBackground) {
  return std::shared_ptr<WallpaperThumbnailPublisher>(new WallpaperThumbnailPublisher(
      queue, std::move(sources), std::move(imaging), std::move(runInBackground)));
}

WallpaperThumbnailPublisher::WallpaperThumbnailPublisher(core::MainQueue& queue,
                                                         std::shared_ptr<WallpaperSourcing> sources,
                                                         std::shared_ptr<WallpaperImaging> imaging,
                                                         BackgroundRunner runInBackground)
    : queue_(queue),
      sources_(std::move(sources)),
      imaging_(std::move(imaging)),
      runInBackground_(std::move(runInBackground)) {}

WallpaperThumbnailPublisher::~WallpaperThumbnailPublisher() {
  // A decode still running holds a thread of the pool, which the host joins
  // as it ends: it is stopped now rather than at its deadline.
  if (sources_) sources_->stopLoading();
}

std::string WallpaperThumbnailPublisher::sourceKey(const std::optional<WallpaperFile>& file,
                                                   const std::string& seed) {
  if (!file) return "fallback:" + seed;
  return "sys:" + file->path.string() + ":" + std::to_string(file->size) + ":" +
         std::to_string(file->modified);
}

void WallpaperThumbnailPublisher::runOrFail(Job job, const std::shared_ptr<Completion>& completion) {
  if (runInBackground_(std::move(job))) return;
  queue_.post([weak = weak_from_this(), completion] {
    if (weak.lock()) (*completion)(std::nullopt);
  });
}

std::optional<WallpaperThumbnailPublisher::RootThumbnails> WallpaperThumbnailPublisher::rootThumbnails(
    WallpaperSourcing& sources, WallpaperImaging& imaging, const std::optional<RootThumbnails>& known) {
  const auto pixmap = sources.rootPixmap();
  if (!pixmap) return std::nullopt;
  if (known && known->pixmap == *pixmap) return known;
  RootThumbnails made{*pixmap, std::nullopt, std::nullopt};
  if (const auto picture = sources.rootPicture(*pixmap)) {
    made.compact = Encoding::makeThumbnail(imaging, *picture, false, Encoding::compactMaximumBytes);
    made.device = Encoding::makeDeviceThumbnail(imaging, *picture);
  }
  return made;
}

void WallpaperThumbnailPublisher::refreshThumbnail(const std::string& seed, Completion completion) {
  // The root pixmap is read only when another one is shown; the file is only
  // looked up when the root gives no thumbnail.
  auto done = std::make_shared<Completion>(std::move(completion));
  runOrFail(
      [weak = weak_from_this(), sources = sources_, imaging = imaging_, known = rootThumbnails_, seed, done,
       &queue = queue_]() mutable {
        auto root = rootThumbnails(*sources, *imaging, known);
        std::optional<WallpaperFile> file;
        if (!root || !root->compact) file = sources->pictureFile();
        queue.post(
            [weak, seed, root = std::move(root), file = std::move(file), done = std::move(done)]() mutable {
              auto self = weak.lock();
              if (!self) return;
              if (root) self->rootThumbnails_ = root;
              if (root && root->compact) {
                self->cachedSourceKey_ = "root:" + root->compact->hash;
                self->cachedThumbnail_ = root->compact;
                (*done)(root->compact);
                return;
              }
              self->refreshFromFile(seed, file, std::move(*done));
            });
      },
      done);
}

void WallpaperThumbnailPublisher::refreshFromFile(const std::string& seed,
                                                  const std::optional<WallpaperFile>& file,
                                                  Completion completion) {
  auto key = sourceKey(file, seed);
  // The key leaves the inode out; a file renamed over the picture is another picture all the same.
  const bool cached = cachedSourceKey_ == key && cachedThumbnail_ && cachedFile_ == file;
  // A file's placeholder is asked about again: its decode may be due for another try.
  if (cached && (!file || !cachedThumbnail_->isFallback)) {
    completion(cachedThumbnail_);
    return;
  }
  if (!file) {
    publishFallback(seed, std::move(key), file, std::move(completion));
    return;
  }
  withFileThumbnails(*file, [this, seed, key = std::move(key), file,
                             completion = std::move(completion)](const FileThumbnails* made) mutable {
    if (!made) {
      completion(std::nullopt);
      return;
    }
    if (!made->compact) {
      if (cachedSourceKey_ == key && cachedThumbnail_ && cachedFile_ == file) {
        completion(cachedThumbnail_);
        return;
      }
      publishFallback(seed, std::move(key), file, std::move(completion));
      return;
    }
    cachedSourceKey_ = std::move(key);
    cachedThumbnail_ = made->compact;
    cachedFile_ = file;
    completion(made->compact);
  });
}

void WallpaperThumbnailPublisher::publishFallback(const std::string& seed, std::string key,
                                                  const std::optional<WallpaperFile>& file,
                                                  Completion completion) {
  auto done = std::make_shared<Completion>(std::move(completion));
  runOrFail(
      [weak = weak_from_this(), imaging = imaging_, seed, file, key = std::move(key), done,
       &queue = queue_]() mutable {
        auto thumbnail = Encoding::fallbackThumbnail(*imaging, seed);
        queue.post([weak, file, key = std::move(key), thumbnail = std::move(thumbnail),
                    done = std::move(done)]() mutable {
          auto self = weak.lock();
          if (!self) return;
          self->cachedSourceKey_ = key;
          self->cachedThumbnail_ = thumbnail;
          self->cachedFile_ = file;
          (*done)(std::move(thumbnail));
        });
      },
      done);
}

void WallpaperThumbnailPublisher::withFileThumbnails(const WallpaperFile& file, FileWaiter waiter) {
  if (fileThumbnails_ && fileThumbnails_->file == file &&
      (!fileThumbnails_->retryFrom || queue_.now() < *fileThumbnails_->retryFrom)) {
    waiter(&*fileThumbnails_);
    return;
  }
  const auto running = std::find_if(decodes_.begin(), decodes_.end(),
                                    [&](const FileDecode& decode) { return decode.file == file; });
  if (running != decodes_.end()) {
    running->waiters.push_back(std::move(waiter));
    return;
  }
  decodes_.push_back(FileDecode{file, {}});
  decodes_.back().waiters.push_back(std::move(waiter));
  const bool accepted = runInBackground_([weak = weak_from_this(), sources = sources_, imaging = imaging_,
                                          file, &queue = queue_] {
    FileThumbnails made{file, std::nullopt, std::nullopt, std::nullopt};
    const auto loaded = sources->loadPicture(file);
    if (loaded.picture) {
      made.compact = Encoding::makeThumbnail(*imaging, *loaded.picture, false, Encoding::compactMaximumBytes);
      made.device = Encoding::makeDeviceThumbnail(*imaging, *loaded.picture);
    }
    queue.post([weak, made = std::move(made), judged = loaded.judgesTheFile()]() mutable {
      auto self = weak.lock();
      if (!self) return;
      // A file the decoder refused gives no thumbnail until it changes: it
      // is not decoded again either. One the deadline stopped on a busy
      // machine, or no decoder could be started for, is tried again a
      // minute from now, so a flood of logins cannot make that a decode each.
      if (!judged) made.retryFrom = self->queue_.now() + retryInterval;
      self->fileThumbnails_ = made;
      self->finishDecode(made.file, &made);
    });
  });
  if (accepted) return;
  queue_.post([weak = weak_from_this(), file] {
    if (auto self = weak.lock()) self->finishDecode(file, nullptr);
  });
}

void WallpaperThumbnailPublisher::finishDecode(const WallpaperFile& file, const FileThumbnails* made) {
  const auto running = std::find_if(decodes_.begin(), decodes_.end(),
                                    [&](const FileDecode& decode) { return decode.file == file; });
  if (running == decodes_.end()) return;
  auto waiters = std::move(running->waiters);
  decodes_.erase(running);
  for (auto& waiter : waiters) waiter(made);
}

void WallpaperThumbnailPublisher::currentThumbnail(Completion completion) {
  auto done = std::make_shared<Completion>(std::move(completion));
  runOrFail(
      [weak = weak_from_this(), sources = sources_, imaging = imaging_, known = rootThumbnails_, done,
       &queue = queue_]() mutable {
        auto root = rootThumbnails(*sources, *imaging, known);
        std::optional<WallpaperFile> file;
        if (!root || !root->device) file = sources->pictureFile();
        queue.post([weak, root = std::move(root), file = std::move(file), done = std::move(done)]() mutable {
          auto self = weak.lock();
          if (!self) return;
          if (root) self->rootThumbnails_ = root;
          if (root && root->device) {
            (*done)(root->device);
            return;
          }
          if (!file) {
            (*done)(std::nullopt);
            return;
          }
          self->withFileThumbnails(*file, [done = std::move(done)](const FileThumbnails* made) {
            (*done)(made ? made->device : std::nullopt);
          });
        });
      },
      done);
}

WallpaperThumbnail WallpaperThumbnailPublisher::fallbackThumbnail(const std::string& seed) {
  return Encoding::fallbackThumbnail(*imaging_, seed);
}

}  // namespace kestrune
