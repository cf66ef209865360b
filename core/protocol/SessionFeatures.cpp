/*
 * Answers yes or no on peer capabilities and payload limits, without keeping state.
 */
#include "core/protocol/SessionFeatures.hpp"

#include <algorithm>

namespace kestrune::core {

bool SessionFeatures::supportsAdaptiveVideo(const std::optional<std::vector<std::string>>& capabilities) {
  if (!capabilities) return false;
  const auto has = [&](std::string_view token) {
    return std::find(capabilities->begin(), capabilities->end(), token) != capabilities->end();
  };
  // Both tokens are needed, matched exactly; either alone gives false.
  return has(sessionV2) && has(adaptiveVideoV1);
}

bool SessionFeatures::isValidWallpaperThumbnail(ByteView bytes) {
  // The size test comes first so the indexing stays in bounds. Only the JPEG opening bytes are
  // checked, not the image.
  return bytes.size() >= 4 && bytes.size() <= maximumWallpaperThumbnailBytes && bytes[0] == 0xFF &&
         bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

bool SessionFeatures::isValidClipboardText(std::string_view utf8Text) {
  // Counts bytes, not characters: a Hangul syllable takes 3. Empty text passes.
  return utf8Text.size() <= maximumClipboardTextBytes;
}

}  // namespace kestrune::core
