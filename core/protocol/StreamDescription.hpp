#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/ByteBuffer.hpp"
#include "core/video/VideoCodec.hpp"
#include "core/video/VideoLimitReason.hpp"

namespace kestrune::core {

// The encoded stream the host is about to send; video packets of the same
// generation follow it.
struct StreamDescription {
  std::optional<std::vector<VideoLimitReason>> reasons;
  std::optional<std::int64_t> targetFPS;
  std::optional<std::int64_t> targetBitrate;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t sourceWidth = 0;
  std::int64_t sourceHeight = 0;
  // Absent means H.264: H.264 descriptions travel without a codec key.
  std::optional<VideoCodec> codec;
  std::optional<Bytes> vps;
  Bytes sps;
  Bytes pps;
  std::uint32_t generation = 0;

  StreamDescription() = default;
  StreamDescription(std::int64_t width, std::int64_t height, std::int64_t sourceWidth,
                    std::int64_t sourceHeight, VideoCodec codec, std::optional<Bytes> vps, Bytes sps,
                    Bytes pps, std::uint32_t generation);
  // The H.264 form: no codec, no VPS.
  static StreamDescription h264(std::int64_t width, std::int64_t height, std::int64_t sourceWidth,
                                std::int64_t sourceHeight, Bytes sps, Bytes pps, std::uint32_t generation);

  VideoCodec effectiveCodec() const { return codec.value_or(VideoCodec::h264); }
  // Whether the description may be sent.
  bool isValid() const;

  static StreamDescription fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;

  friend bool operator==(const StreamDescription&, const StreamDescription&) = default;
};

}  // namespace kestrune::core
