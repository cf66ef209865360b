#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace kestrune {

struct WallpaperThumbnail {
  std::string hash;
  std::string base64;
  std::size_t rawByteCount = 0;
  bool isFallback = false;
  friend bool operator==(const WallpaperThumbnail&, const WallpaperThumbnail&) = default;
};

// Builds the small desktop-picture thumbnail for devices and presence.
// Called on the main thread; completions run on the main thread.
class WallpaperThumbnailPublishing {
 public:
  virtual ~WallpaperThumbnailPublishing() = default;
  // The published thumbnail: the placeholder at worst, so always a value in
  // practice; cached while its source is unchanged.
  virtual void refreshThumbnail(const std::string& seed,
                                std::function<void(std::optional<WallpaperThumbnail>)> completion) = 0;
  // The larger thumbnail for one device: made anew from a root picture, but
  // from a picture file only when the file changed since it was last
  // decoded; nothing when no real desktop picture can be read (the
  // placeholder is never offered here).
  virtual void currentThumbnail(std::function<void(std::optional<WallpaperThumbnail>)> completion) = 0;
  virtual WallpaperThumbnail fallbackThumbnail(const std::string& seed) = 0;
};

}  // namespace kestrune
