#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/runtime/MainQueue.hpp"
#include "host/update/UpdateChecking.hpp"
#include "host/update/UpdateDownloadTransport.hpp"

namespace kestrune {

// Streams the installer a verified manifest names into a private partial file
// while hashing it and holding it to the announced size, checks size and
// SHA-256, and only then moves it, readable, under a release-derived name into
// the destination folder without replacing anything. Every failure and
// cancellation removes the partial file.
class UpdateDownloader final : public UpdateDownloading {
 public:
  struct Options {
    std::function<std::filesystem::path()> destinationDirectory;
    std::function<std::filesystem::path()> temporaryDirectory;
    // Runs blocking file work away from the main thread; false when the work
    // was refused and will not run, which fails the download.
    std::function<bool(std::function<void()>)> runInBackground;
    // The installer's file name extension, with its dot: the form this
    // desktop installs.
    std::string extension = ".deb";
  };

  UpdateDownloader(core::MainQueue& mainQueue, std::shared_ptr<UpdateDownloadTransport> transport,
                   Options options);

  std::shared_ptr<UpdateTransferControl> download(const MacReleaseManifest& manifest,
                                                  Callbacks callbacks) override;

 private:
  core::MainQueue& mainQueue_;
  std::shared_ptr<UpdateDownloadTransport> transport_;
  Options options_;
};

}  // namespace kestrune
