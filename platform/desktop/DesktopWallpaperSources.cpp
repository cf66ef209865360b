#include "platform/desktop/DesktopWallpaperSources.hpp"

#include "platform/gio/GSettingsWallpaperSetting.hpp"
#include "platform/imagefile/WallpaperImageDecoder.hpp"
#include "platform/x11/X11RootBackground.hpp"

namespace kestrune {

DesktopWallpaperSources::DesktopWallpaperSources(std::string displayName, WallpaperFilePlaces places,
                                                 PictureFileLookup lookup)
    : displayName_(std::move(displayName)), places_(std::move(places)), lookup_(std::move(lookup)) {}

std::shared_ptr<DesktopWallpaperSources> DesktopWallpaperSources::production(const std::string& displayName) {
  return std::make_shared<DesktopWallpaperSources>(
      displayName,
      WallpaperFilePlaces(WallpaperFilePlaces::defaultFolders(GSettingsWallpaperSetting::picturesFolder())),
      &GSettingsWallpaperSetting::pictureFile);
}

std::optional<WallpaperPicture> DesktopWallpaperSources::rootPicture() {
  return X11RootBackground::read(displayName_);
}

std::optional<WallpaperFile> DesktopWallpaperSources::pictureFile() {
  if (!lookup_) return std::nullopt;
  const auto path = lookup_();
  if (!path) return std::nullopt;
  return places_.check(*path);
}

std::optional<WallpaperPicture> DesktopWallpaperSources::loadPicture(const WallpaperFile& file) {
  const auto bytes = places_.read(file);
  if (!bytes) return std::nullopt;
  return WallpaperImageDecoder::decode(*bytes);
}

}  // namespace kestrune
