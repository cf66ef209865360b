#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/WallpaperPicture.hpp"
#include "platform/WallpaperPictureDecoding.hpp"
#include "platform/desktop/WallpaperFilePlaces.hpp"

namespace kestrune {

// The Linux desktop's wallpaper: the root window's background pixmap, and the
// picture file the desktop is configured with when it lies in an allowed place.
// The setting may name GNOME's background description instead of a picture
// (Debian's default does); the picture it shows now is then the file, and it
// passes the same checks. Picture files are decoded by `decoder`, out of the
// host's own process in production.
class DesktopWallpaperSources final : public WallpaperSourcing {
 public:
  // Where the desktop says its picture file is (GSettings in production).
  using PictureFileLookup = std::function<std::optional<std::filesystem::path>()>;
  // The time a slideshow's current slot is chosen by; the system clock when empty.
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  DesktopWallpaperSources(std::string displayName, WallpaperFilePlaces places, PictureFileLookup lookup,
                          std::shared_ptr<WallpaperPictureDecoding> decoder, Clock clock = {});
  // Production: $DISPLAY (or the named display), GNOME's setting, the default
  // places, the picture decoder program at `decoderProgram` (empty: the one
  // beside the running program).
  static std::shared_ptr<DesktopWallpaperSources> production(
      const std::string& displayName, const std::filesystem::path& decoderProgram = {});

  std::optional<WallpaperRootPixmap> rootPixmap() override;
  std::optional<WallpaperPicture> rootPicture(const WallpaperRootPixmap& pixmap) override;
  std::optional<WallpaperFile> pictureFile() override;
  WallpaperDecodeResult loadPicture(const WallpaperFile& file) override;
  void stopLoading() override;

 private:
  std::string displayName_;
  WallpaperFilePlaces places_;
  PictureFileLookup lookup_;
  std::shared_ptr<WallpaperPictureDecoding> decoder_;
  Clock clock_;
};

}  // namespace kestrune
