#include "host/capture/WallpaperThumbnailPublisher.hpp"

#include "host/capture/WallpaperThumbnailEncoding.hpp"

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

void WallpaperThumbnailPublisher::refreshThumbnail(const std::string& seed, Completion completion) {
  // The root picture is read anew every time (it has no cheap identity); the
  // file is only looked up when there is no root picture.
  auto done = std::make_shared<Completion>(std::move(completion));
  runOrFail(
      [weak = weak_from_this(), sources = sources_, imaging = imaging_, seed, done,
       &queue = queue_]() mutable {
        std::optional<WallpaperThumbnail> fromRoot;
        std::optional<WallpaperFile> file;
        if (const auto picture = sources->rootPicture())
          fromRoot = Encoding::makeThumbnail(*imaging, *picture, false, Encoding::compactMaximumBytes);
        if (!fromRoot) file = sources->pictureFile();
        queue.post([weak, seed, fromRoot = std::move(fromRoot), file = std::move(file),
                    done = std::move(done)]() mutable {
          auto self = weak.lock();
          if (!self) return;
          if (fromRoot) {
            self->cachedSourceKey_ = "root:" + fromRoot->hash;
            self->cachedThumbnail_ = fromRoot;
            (*done)(std::move(fromRoot));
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
  if (cachedSourceKey_ == key && cachedThumbnail_) {
    completion(cachedThumbnail_);
    return;
  }
  auto done = std::make_shared<Completion>(std::move(completion));
  runOrFail(
      [weak = weak_from_this(), sources = sources_, imaging = imaging_, seed, file, key = std::move(key),
       done, &queue = queue_]() mutable {
        std::optional<WallpaperThumbnail> thumbnail;
        if (file) {
          if (const auto picture = sources->loadPicture(*file))
            thumbnail = Encoding::makeThumbnail(*imaging, *picture, false, Encoding::compactMaximumBytes);
        }
        if (!thumbnail) thumbnail = Encoding::fallbackThumbnail(*imaging, seed);
        queue.post(
            [weak, key = std::move(key), thumbnail = std::move(thumbnail), done = std::move(done)]() mutable {
              auto self = weak.lock();
              if (!self) return;
              self->cachedSourceKey_ = key;
              self->cachedThumbnail_ = thumbnail;
              (*done)(std::move(thumbnail));
            });
      },
      done);
}

void WallpaperThumbnailPublisher::currentThumbnail(Completion completion) {
  auto done = std::make_shared<Completion>(std::move(completion));
  runOrFail(
      [weak = weak_from_this(), sources = sources_, imaging = imaging_, done, &queue = queue_]() mutable {
        std::optional<WallpaperThumbnail> thumbnail;
        if (const auto picture = sources->rootPicture())
          thumbnail = Encoding::makeDeviceThumbnail(*imaging, *picture);
        if (!thumbnail) {
          if (const auto file = sources->pictureFile()) {
            if (const auto picture = sources->loadPicture(*file))
              thumbnail = Encoding::makeDeviceThumbnail(*imaging, *picture);
          }
        }
        queue.post([weak, thumbnail = std::move(thumbnail), done = std::move(done)]() mutable {
          if (weak.lock()) (*done)(std::move(thumbnail));
        });
      },
      done);
}

WallpaperThumbnail WallpaperThumbnailPublisher::fallbackThumbnail(const std::string& seed) {
  return Encoding::fallbackThumbnail(*imaging_, seed);
}

}  // namespace kestrune
