/*
 * Holds the strings by which two ends tell each other what they support, with the size limits for
 * wallpaper thumbnails and clipboard text and the checks that go with them. The strings are
 * string_view constants, so they compare with a received std::string without a copy.
 */
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/ByteBuffer.hpp"

namespace kestrune::core {

// The capability strings a device and the host agree on, compared byte for byte.
struct SessionFeatures {
  static constexpr std::string_view sessionV2 = "session-v2";
  static constexpr std::string_view adaptiveVideoV1 = "adaptive-video-v1";
  static constexpr std::string_view hostInfoV1 = "host-info-v1";
  static constexpr std::string_view hevcV1 = "hevc-v1";
  static constexpr std::string_view hevc444V1 = "hevc-444-v1";
  static constexpr std::string_view directConnectV1 = "direct-connect-v1";
  static constexpr std::string_view imeSyncV1 = "ime-sync-v1";
  static constexpr std::string_view curtainV1 = "curtain-v1";
  static constexpr std::string_view pencilV1 = "pencil-v1";
  static constexpr std::string_view p2pUDPV1 = "p2p-udp-v1";
  static constexpr std::string_view audioAACELDV1 = "audio-aac-eld-v1";
  static constexpr std::string_view wallpaperThumbnailV1 = "wallpaper-thumb-v1";

  static constexpr std::size_t maximumWallpaperThumbnailBytes = 49'152;
  // 8 times 1,024, a count of bytes and not of characters: a Hangul syllable takes three bytes in
  // UTF-8, so 2,730 of them fit.
  static constexpr std::size_t maximumClipboardTextBytes = 8'192;

  static bool supportsAdaptiveVideo(const std::optional<std::vector<std::string>>& capabilities);
  static bool isValidWallpaperThumbnail(ByteView bytes);
  static bool isValidClipboardText(std::string_view utf8Text);
};

}  // namespace kestrune::core
