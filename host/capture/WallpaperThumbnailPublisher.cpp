/*
 * Answers thumbnail requests through a chain of main-thread steps joined by background jobs. A
 * request first looks up what the desktop shows, then follows the root pixmap or the picture file,
 * and moves on to the next source when one gives no thumbnail; a published request ends at the
 * placeholder, a device request at nothing. Jobs hold the sources and imaging by shared pointer
 * and the publisher by weak pointer, and post their results to the queue, where the members change
 * without a lock. Requests for the same picture share one read or decode. Results that arrive
 * after the publisher is gone are dropped, completions included.
 */
#include "host/capture/WallpaperThumbnailPublisher.hpp"

#include <algorithm>

#include "host/capture/WallpaperThumbnailEncoding.hpp"
#include "platform/WallpaperDecodeResult.hpp"

namespace kestrune {

namespace Encoding = WallpaperThumbnailEncoding;

// The constructor is private so that a shared pointer owns each publisher. weak_from_this()
// depends on that: without such an owner every lock() in the posted steps would fail and no
// completion would run.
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
  // Without a file the seed is the source, so another seed misses the cache and gets its own
  // placeholder.
  if (!file) return "fallback:" + seed;
  return "sys:" + file->path.string() + ":" + std::to_string(file->size) + ":" +
         std::to_string(file->modified);
}

// The job is moved into the runner and may be destroyed there when refused, so the completion is
// shared and can still be reached here. It is posted rather than called, which keeps it from
// running inside the caller's own request.
void WallpaperThumbnailPublisher::runOrFail(Job job, const std::shared_ptr<Completion>& completion) {
  if (runInBackground_(std::move(job))) return;
  queue_.post([weak = weak_from_this(), completion] {
    if (weak.lock()) (*completion)(std::nullopt);
  });
}

void WallpaperThumbnailPublisher::lookUpShown(const std::shared_ptr<Completion>& done, Shown then) {
  // The file is only looked up when no root pixmap is shown.
  runOrFail(
      [weak = weak_from_this(), sources = sources_, then = std::move(then), &queue = queue_]() mutable {
        // This part runs off the main thread and touches only its captured copies, not the
        // publisher, which may be destroyed meanwhile.
        auto pixmap = sources->rootPixmap();
        std::optional<WallpaperFile> file;
        if (!pixmap) file = sources->pictureFile();
        queue.post([weak, pixmap, file = std::move(file), then = std::move(then)] {
          // The callbacks passed as `then` capture a plain `this`, so the check that the publisher
          // still lives has to come before the call.
          if (weak.lock()) then(pixmap, file);
        });
      },
      done);
}

void WallpaperThumbnailPublisher::lookUpFile(const std::shared_ptr<Completion>& done,
                                             std::function<void(std::optional<WallpaperFile>)> then) {
  runOrFail(
      [weak = weak_from_this(), sources = sources_, then = std::move(then), &queue = queue_]() mutable {
        auto file = sources->pictureFile();
        queue.post([weak, file = std::move(file), then = std::move(then)] {
          if (weak.lock()) then(file);
        });
      },
      done);
}

void WallpaperThumbnailPublisher::withRootThumbnails(const WallpaperRootPixmap& pixmap, RootWaiter waiter) {
  // A hit calls the waiter before this method returns; the other branches call it later from the
  // main queue. The pointer a waiter receives is meant for the length of the call, so waiters copy
  // what they keep.
  if (rootThumbnails_ && rootThumbnails_->pixmap == pixmap) {
    waiter(&*rootThumbnails_);
    return;
  }
  if (rootRead_) {
    if (rootRead_->pixmap == pixmap)
      rootRead_->waiters.push_back(std::move(waiter));
    else
      rootRead_->later.emplace_back(pixmap, std::move(waiter));
    return;
  }
  // The read is entered before the job is handed over, so that a request arriving while it runs
  // joins it instead of starting a second one.
  rootRead_ = RootRead{pixmap, {}, {}};
  rootRead_->waiters.push_back(std::move(waiter));
  const bool accepted = runInBackground_(
      [weak = weak_from_this(), sources = sources_, imaging = imaging_, pixmap, &queue = queue_] {
        RootThumbnails made{pixmap, std::nullopt, std::nullopt};
        // One read of the pixels feeds both thumbnails, so a refresh and a device request for the
        // same pixmap can share it.
        if (const auto picture = sources->rootPicture(pixmap)) {
          made.compact = Encoding::makeThumbnail(*imaging, *picture, false, Encoding::compactMaximumBytes);
          made.device = Encoding::makeDeviceThumbnail(*imaging, *picture);
        }
        queue.post([weak, made = std::move(made)] {
          auto self = weak.lock();
          if (!self) return;
          // Kept also when it gave no picture: that pixmap is not read again while it is shown.
          self->rootThumbnails_ = made;
          self->finishRootRead(&made);
        });
      });
  if (accepted) return;
  // A refusal leaves rootThumbnails_ as it was, so the next request for this pixmap tries a new
  // read.
  queue_.post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->finishRootRead(nullptr);
  });
}

void WallpaperThumbnailPublisher::finishRootRead(const RootThumbnails* made) {
  if (!rootRead_) return;
  // The read is moved out and cleared before anyone is called, since a waiter may ask again and
  // the later requests need room for a new read. If B, B and C were asked for during a read of A,
  // the first B starts the next read, the second B joins it, and C goes on that read's later list.
  auto read = std::move(*rootRead_);
  rootRead_.reset();
  for (auto& waiter : read.waiters) waiter(made);
  for (auto& [pixmap, waiter] : read.later) withRootThumbnails(pixmap, std::move(waiter));
}

void WallpaperThumbnailPublisher::refreshThumbnail(const std::string& seed, Completion completion) {
  // The completion is shared because both the job and its refusal path hold it; only one of the
  // two runs.
  auto done = std::make_shared<Completion>(std::move(completion));
  lookUpShown(
      done, [this, seed, done](std::optional<WallpaperRootPixmap> pixmap, std::optional<WallpaperFile> file) {
        if (!pixmap) {
          refreshFromFile(seed, file, std::move(*done));
          return;
        }
        withRootThumbnails(*pixmap, [this, seed, done](const RootThumbnails* made) {
          // A null pointer means the read was refused, not that the pixmap had no picture, so the
          // request ends here without trying the file.
          if (!made) {
            (*done)(std::nullopt);
            return;
          }
          if (made->compact) {
            // cachedFile_ may still name an earlier file. That cannot cause a false hit, because
            // refreshFromFile() compares keys that begin with "sys:" or "fallback:", and neither
            // equals a "root:" key.
            cachedSourceKey_ = "root:" + made->compact->hash;
            cachedThumbnail_ = made->compact;
            (*done)(made->compact);
            return;
          }
          // The first lookup skipped the file because a pixmap was shown. As that pixmap gave no
          // compact thumbnail, the file is looked up now.
          lookUpFile(done, [this, seed, done](std::optional<WallpaperFile> file) {
            refreshFromFile(seed, file, std::move(*done));
          });
        });
      });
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
    // Null again stands for a refused job: the caller gets nothing and the cached thumbnail stays
    // in place.
    if (!made) {
      completion(std::nullopt);
      return;
    }
    if (!made->compact) {
      // The cache is checked again to spare drawing the placeholder twice. For a file the decoder
      // refused, the first refresh publishes a placeholder; the second passes the early check
      // because it is a fallback, gets the kept empty result from withFileThumbnails(), and ends
      // here with the cached placeholder.
      if (cachedSourceKey_ == key && cachedThumbnail_ && cachedFile_ == file) {
        completion(cachedThumbnail_);
        return;
      }
      publishFallback(seed, std::move(key), file, std::move(completion));
      return;
    }
    cachedSourceKey_ = std::move(key);
    // This is a copy, since the same result may be handed to other waiters and stays in
    // fileThumbnails_.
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
        // Drawing and encoding the placeholder happen off the main thread, unlike in the public
        // fallbackThumbnail().
        auto thumbnail = Encoding::fallbackThumbnail(*imaging, seed);
        queue.post([weak, file, key = std::move(key), thumbnail = std::move(thumbnail),
                    done = std::move(done)]() mutable {
          auto self = weak.lock();
          if (!self) return;
          // Key, thumbnail and file are set together, because refreshFromFile() accepts a hit only
          // when all three belong to the same answer. A refused job does not get here and leaves
          // the older entry.
          self->cachedSourceKey_ = key;
          self->cachedThumbnail_ = thumbnail;
          self->cachedFile_ = file;
          (*done)(std::move(thumbnail));
        });
      },
      done);
}

void WallpaperThumbnailPublisher::withFileThumbnails(const WallpaperFile& file, FileWaiter waiter) {
  // A result without retryFrom serves as long as the file is unchanged. With it, a decode that
  // came back without a verdict at 12:00:00 is reused at 12:00:59 and replaced by a new try from
  // 12:01:00 on.
  if (fileThumbnails_ && fileThumbnails_->file == file &&
      (!fileThumbnails_->retryFrom || queue_.now() < *fileThumbnails_->retryFrom)) {
    waiter(&*fileThumbnails_);
    return;
  }
  // Unlike root reads, decodes of different files may run side by side, with one entry for each
  // file.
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
    // As with the root pixmap, one decode feeds both thumbnails. Without a picture both stay
    // empty, and that empty result is still posted and kept.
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
      // Only the last decode to finish is kept: when two files are decoded at once, the later
      // arrival replaces the earlier, whose waiters have already been answered.
      self->fileThumbnails_ = made;
      self->finishDecode(made.file, &made);
    });
  });
  if (accepted) return;
  // A refused decode stores nothing, so the next request submits it again without waiting for the
  // retry interval.
  queue_.post([weak = weak_from_this(), file] {
    if (auto self = weak.lock()) self->finishDecode(file, nullptr);
  });
}

void WallpaperThumbnailPublisher::finishDecode(const WallpaperFile& file, const FileThumbnails* made) {
  // The entry is searched for by file, because decodes_ may have grown or shrunk since the job
  // began and a kept position would no longer hold.
  const auto running = std::find_if(decodes_.begin(), decodes_.end(),
                                    [&](const FileDecode& decode) { return decode.file == file; });
  if (running == decodes_.end()) return;
  // The waiters are moved out and the entry erased before the calls: a waiter may request a decode
  // and so change decodes_ during the loop.
  auto waiters = std::move(running->waiters);
  decodes_.erase(running);
  for (auto& waiter : waiters) waiter(made);
}

// Takes the same route as refreshThumbnail() but picks the device half of each result. It leaves
// the published cache and its source key alone, while the reads and decodes it starts also serve
// later refreshes.
void WallpaperThumbnailPublisher::currentThumbnail(Completion completion) {
  auto done = std::make_shared<Completion>(std::move(completion));
  lookUpShown(
      done, [this, done](std::optional<WallpaperRootPixmap> pixmap, std::optional<WallpaperFile> file) {
        if (!pixmap) {
          deviceFromFile(file, done);
          return;
        }
        withRootThumbnails(*pixmap, [this, done](const RootThumbnails* made) {
          if (!made) {
            (*done)(std::nullopt);
            return;
          }
          if (made->device) {
            (*done)(made->device);
            return;
          }
          // A pixmap without a device thumbnail leads on to the picture file, even when its
          // compact one was made.
          lookUpFile(done, [this, done](std::optional<WallpaperFile> file) { deviceFromFile(file, done); });
        });
      });
}

void WallpaperThumbnailPublisher::deviceFromFile(const std::optional<WallpaperFile>& file,
                                                 const std::shared_ptr<Completion>& done) {
  if (!file) {
    (*done)(std::nullopt);
    return;
  }
  withFileThumbnails(*file,
                     [done](const FileThumbnails* made) { (*done)(made ? made->device : std::nullopt); });
}

// Works on the calling thread and returns directly; it neither reads nor fills the cache, so each
// call draws the placeholder anew.
WallpaperThumbnail WallpaperThumbnailPublisher::fallbackThumbnail(const std::string& seed) {
  return Encoding::fallbackThumbnail(*imaging_, seed);
}

}  // namespace kestrune
