#pragma once

#include "platform/WallpaperPicture.hpp"

namespace kestrune {

// Draws thumbnails with Cairo and encodes them with libturbojpeg. Keeps no
// state, so one instance serves every thread.
class CairoWallpaperImaging final : public WallpaperImaging {
 public:
  std::optional<WallpaperPicture> render(const WallpaperPicture& picture, int width, int height) override;
  std::optional<core::Bytes> jpeg(const WallpaperPicture& picture, double quality) override;
  std::optional<WallpaperPicture> drawPlaceholder(const WallpaperPlaceholderDesign& design) override;
  std::optional<WallpaperPicture> fill(int width, int height, const WallpaperColour& colour) override;
};

}  // namespace kestrune
