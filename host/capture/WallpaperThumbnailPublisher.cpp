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
  // The key leaves the inode out; a file renamed over the picture is another picture all the same.
  if (cachedSourceKey_ == key && cachedThumbnail_ && cachedFile_ == file) {
    completion(cachedThumbnail_);
    return;
  }
  // The device's thumbnail is made from the same decode when it is not
  // already there for this file: a device's login then decodes nothing.
  const bool makeDevice = file && !(deviceThumbnail_ && deviceThumbnail_->file == *file);
  auto done = std::make_shared<Completion>(std::move(completion));
  runOrFail(
      [weak = weak_from_this(), sources = sources_, imaging = imaging_, seed, file, key = std::move(key),
       makeDevice, done, &queue = queue_]() mutable {
        std::optional<WallpaperThumbnail> thumbnail;
        std::optional<WallpaperThumbnail> device;
        if (file) {
          if (const auto picture = sources->loadPicture(*file)) {
            thumbnail = Encoding::makeThumbnail(*imaging, *picture, false, Encoding::compactMaximumBytes);
            if (makeDevice) device = Encoding::makeDeviceThumbnail(*imaging, *picture);
          }
        }
        if (!thumbnail) thumbnail = Encoding::fallbackThumbnail(*imaging, seed);
        queue.post([weak, file, key = std::move(key), thumbnail = std::move(thumbnail),
                    device = std::move(device), makeDevice, done = std::move(done)]() mutable {
          auto self = weak.lock();
          if (!self) return;
          self->cachedSourceKey_ = key;
          self->cachedThumbnail_ = thumbnail;
          self->cachedFile_ = file;
          if (makeDevice) self->deviceThumbnail_ = DeviceThumbnail{*file, std::move(device)};
          (*done)(std::move(thumbnail));
        });
      },
      done);
}

void WallpaperThumbnailPublisher::currentThumbnail(Completion completion) {
  // The root picture is read anew every time, as for the published thumbnail.
  auto done = std::make_shared<Completion>(std::move(completion));
  runOrFail(
      [weak = weak_from_this(), sources = sources_, imaging = imaging_, done, &queue = queue_]() mutable {
        std::optional<WallpaperThumbnail> fromRoot;
        std::optional<WallpaperFile> file;
        if (const auto picture = sources->rootPicture())
          fromRoot = Encoding::makeDeviceThumbnail(*imaging, *picture);
        if (!fromRoot) file = sources->pictureFile();
        queue.post(
            [weak, fromRoot = std::move(fromRoot), file = std::move(file), done = std::move(done)]() mutable {
              auto self = weak.lock();
              if (!self) return;
              if (fromRoot || !file) {
                (*done)(std::move(fromRoot));
                return;
              }
              self->deviceThumbnailFromFile(*file, std::move(*done));
            });
      },
      done);
}

void WallpaperThumbnailPublisher::deviceThumbnailFromFile(const WallpaperFile& file, Completion completion) {
  if (deviceThumbnail_ && deviceThumbnail_->file == file) {
    completion(deviceThumbnail_->thumbnail);
    return;
  }
  auto done = std::make_shared<Completion>(std::move(completion));
  runOrFail(
      [weak = weak_from_this(), sources = sources_, imaging = imaging_, file, done,
       &queue = queue_]() mutable {
        std::optional<WallpaperThumbnail> thumbnail;
        if (const auto picture = sources->loadPicture(file))
          thumbnail = Encoding::makeDeviceThumbnail(*imaging, *picture);
        queue.post([weak, file, thumbnail = std::move(thumbnail), done = std::move(done)]() mutable {
          auto self = weak.lock();
          if (!self) return;
          // A file that gives no thumbnail gives none until it changes: it is not read again either.
          self->deviceThumbnail_ = DeviceThumbnail{file, thumbnail};
          (*done)(std::move(thumbnail));
        });
      },
      done);
}

WallpaperThumbnail WallpaperThumbnailPublisher::fallbackThumbnail(const std::string& seed) {
  return Encoding::fallbackThumbnail(*imaging_, seed);
}

}  // namespace kestrune
