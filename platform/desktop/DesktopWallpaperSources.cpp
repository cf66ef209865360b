#include "platform/desktop/DesktopWallpaperSources.hpp"

#include <algorithm>
#include <cctype>

#include "platform/desktop/GnomeBackgroundDescription.hpp"
#include "platform/expat/ExpatXMLReader.hpp"
#include "platform/gio/GSettingsWallpaperSetting.hpp"
#include "platform/posix/WallpaperDecoderProcess.hpp"
#include "platform/x11/X11RootBackground.hpp"

namespace kestrune {

namespace {

// The shape of the thumbnails: among a picture's sizes the one nearest it is read.
constexpr double thumbnailAspect = 480.0 / 300.0;

bool isDescription(const std::filesystem::path& path) {
  auto extension = path.extension().native();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return extension == ".xml";
}

}  // namespace

DesktopWallpaperSources::DesktopWallpaperSources(std::string displayName, WallpaperFilePlaces places,
                                                 PictureFileLookup lookup,
                                                 std::shared_ptr<WallpaperPictureDecoding> decoder,
                                                 Clock clock)
    : displayName_(std::move(displayName)),
      places_(std::move(places)),
      lookup_(std::move(lookup)),
      decoder_(std::move(decoder)),
      clock_(std::move(clock)) {}

std::shared_ptr<DesktopWallpaperSources> DesktopWallpaperSources::production(
    const std::string& displayName, const std::filesystem::path& decoderProgram) {
  return std::make_shared<DesktopWallpaperSources>(
      displayName, WallpaperFilePlaces(WallpaperFilePlaces::defaultFolders()),
      &GSettingsWallpaperSetting::pictureFile,
      std::make_shared<WallpaperDecoderProcess>(
          decoderProgram.empty() ? WallpaperDecoderProcess::besideThisProgram() : decoderProgram));
}

std::optional<WallpaperRootPixmap> DesktopWallpaperSources::rootPixmap() {
  return X11RootBackground::pixmap(displayName_);
}

std::optional<WallpaperPicture> DesktopWallpaperSources::rootPicture(const WallpaperRootPixmap& pixmap) {
  return X11RootBackground::read(displayName_, pixmap);
}

std::optional<WallpaperFile> DesktopWallpaperSources::pictureFile() {
  if (!lookup_) return std::nullopt;
  const auto path = lookup_();
  if (!path) return std::nullopt;
  if (!isDescription(*path)) return places_.check(*path);

  const auto checked = places_.checkDescription(*path);
  if (!checked) return std::nullopt;
  const auto bytes = places_.read(*checked);
  if (!bytes) return std::nullopt;
  const auto description = GnomeBackgroundDescription::parse(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), ExpatXMLReader());
  if (!description) return std::nullopt;
  const auto shown =
      description->pictureAt(clock_ ? clock_() : std::chrono::system_clock::now(), thumbnailAspect);
  if (!shown) return std::nullopt;
  // A relative name is relative to the description's folder as the setting
  // names it. A named description is not followed: only pictures are.
  std::filesystem::path picture(*shown);
  if (picture.is_relative()) picture = path->parent_path() / picture;
  return places_.check(picture);
}

WallpaperDecodeResult DesktopWallpaperSources::loadPicture(const WallpaperFile& file) {
  using Outcome = WallpaperDecodeResult::Outcome;
  if (!decoder_) return WallpaperDecodeResult::failed(Outcome::notStarted);
  // The file passed its checks a moment ago: a read that fails now says
  // nothing of the picture (descriptors run out, or it is being replaced).
  const auto bytes = places_.read(file);
  if (!bytes) return WallpaperDecodeResult::failed(Outcome::notStarted);
  return decoder_->decode(*bytes);
}

void DesktopWallpaperSources::stopLoading() {
  if (decoder_) decoder_->stop();
}

}  // namespace kestrune
