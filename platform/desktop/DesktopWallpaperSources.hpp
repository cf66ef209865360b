#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/WallpaperPicture.hpp"
#include "platform/desktop/WallpaperFilePlaces.hpp"

namespace kestrune {

// The Linux desktop's wallpaper: the root window's background pixmap, and the
// picture file the desktop is configured with when it lies in an allowed place.
class DesktopWallpaperSources final : public WallpaperSourcing {
 public:
  // Where the desktop says its picture file is (GSettings in production).
  using PictureFileLookup = std::function<std::optional<std::filesystem::path>()>;

  DesktopWallpaperSources(std::string displayName, WallpaperFilePlaces places, PictureFileLookup lookup);
  // Production: $DISPLAY (or the named display), GNOME's setting, the default places.
  static std::shared_ptr<DesktopWallpaperSources> production(const std::string& displayName);

  std::optional<WallpaperPicture> rootPicture() override;
  std::optional<WallpaperFile> pictureFile() override;
  std::optional<WallpaperPicture> loadPicture(const WallpaperFile& file) override;

 private:
  std::string displayName_;
  WallpaperFilePlaces places_;
  PictureFileLookup lookup_;
};

}  // namespace kestrune
