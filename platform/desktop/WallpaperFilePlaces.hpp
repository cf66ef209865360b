#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/WallpaperPicture.hpp"

namespace kestrune {

// The places a configured wallpaper file may be read from, and the checks a
// file passes before it is opened: inside an allowed folder both as written
// and after its links are resolved, a regular readable file of sensible size.
// Only system-supplied pictures qualify: a personal photo is never opened.
class WallpaperFilePlaces {
 public:
  static constexpr std::uint64_t minimumSize = 1;
  static constexpr std::uint64_t maximumSize = 150'000'000;
  // A desktop's background description names a few pictures; anything far
  // larger is not one.
  static constexpr std::uint64_t maximumDescriptionSize = 1'000'000;

  explicit WallpaperFilePlaces(std::vector<std::filesystem::path> allowedFolders);
  // The system wallpaper folders, where the distribution's own pictures live.
  static std::vector<std::filesystem::path> defaultFolders();

  // The location test: absolute, no "." or ".." component, no NUL, strictly
  // inside one of the allowed folders.
  bool isInAllowedPlace(const std::filesystem::path& path) const;
  // The file check of a picture; the result names the resolved file.
  std::optional<WallpaperFile> check(const std::filesystem::path& path) const;
  // The same check for a background description (an .xml file, at most
  // maximumDescriptionSize bytes), which is read as such, never decoded.
  std::optional<WallpaperFile> checkDescription(const std::filesystem::path& path) const;
  // Reads a checked file once, through one descriptor, refusing it when it is
  // no longer a regular file or has grown past the size bound.
  std::optional<core::Bytes> read(const WallpaperFile& file) const;

 private:
  enum class Kind { picture, description };
  std::optional<WallpaperFile> check(const std::filesystem::path& path, Kind kind) const;

  std::vector<std::filesystem::path> allowedFolders_;
};

}  // namespace kestrune
