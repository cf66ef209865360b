#include "core/protocol/StreamDescription.hpp"

#include <algorithm>

#include "core/json/JsonObject.hpp"
#include "core/video/HEVCWireFormat.hpp"

namespace kestrune::core {

namespace {
constexpr std::size_t maximumParameterSetBytes = 4096;

bool inRange(std::int64_t value, std::int64_t low, std::int64_t high) {
  return value >= low && value <= high;
}

bool isParameterSetSize(const Bytes& set) {
  return !set.empty() && set.size() <= maximumParameterSetBytes;
}
}  // namespace

StreamDescription::StreamDescription(std::int64_t width, std::int64_t height, std::int64_t sourceWidth,
                                     std::int64_t sourceHeight, VideoCodec codec, std::optional<Bytes> vps,
                                     Bytes sps, Bytes pps, std::uint32_t generation)
    : width(width),
      height(height),
      sourceWidth(sourceWidth),
      sourceHeight(sourceHeight),
      codec(codec),
      vps(std::move(vps)),
      sps(std::move(sps)),
      pps(std::move(pps)),
      generation(generation) {}

StreamDescription StreamDescription::h264(std::int64_t width, std::int64_t height, std::int64_t sourceWidth,
                                          std::int64_t sourceHeight, Bytes sps, Bytes pps,
                                          std::uint32_t generation) {
  StreamDescription description(width, height, sourceWidth, sourceHeight, VideoCodec::h264, std::nullopt,
                                std::move(sps), std::move(pps), generation);
  description.codec.reset();
  return description;
}

bool StreamDescription::isValid() const {
  if (!inRange(width, 2, 4096) || !inRange(height, 2, 4096)) return false;
  if (!inRange(sourceWidth, 1, 32768) || !inRange(sourceHeight, 1, 32768)) return false;
  if (!isParameterSetSize(sps) || !isParameterSetSize(pps)) return false;
  if (targetFPS && !inRange(*targetFPS, 1, 120)) return false;
  if (targetBitrate && !inRange(*targetBitrate, 1'000'000, 24'000'000)) return false;
  if (reasons) {
    if (reasons->size() > 15) return false;
    for (std::size_t i = 0; i < reasons->size(); ++i) {
      if (std::find(reasons->begin() + static_cast<std::ptrdiff_t>(i) + 1, reasons->end(), (*reasons)[i]) !=
          reasons->end())
        return false;
    }
  }
  if (effectiveCodec() == VideoCodec::h264) return !vps.has_value();
  return vps && isParameterSetSize(*vps) && HEVCWireFormat::hasValidParameterSets(*vps, sps, pps);
}

StreamDescription StreamDescription::fromJson(const nlohmann::json& json) {
  const JsonObjectReader reader(json);
  StreamDescription d;
  d.reasons = reader.optional<std::vector<VideoLimitReason>>("reasons");
  d.targetFPS = reader.optional<std::int64_t>("targetFPS");
  d.targetBitrate = reader.optional<std::int64_t>("targetBitrate");
  d.width = reader.required<std::int64_t>("width");
  d.height = reader.required<std::int64_t>("height");
  d.sourceWidth = reader.required<std::int64_t>("sourceWidth");
  d.sourceHeight = reader.required<std::int64_t>("sourceHeight");
  d.codec = reader.optional<VideoCodec>("codec");
  d.vps = reader.optional<Bytes>("vps");
  d.sps = reader.required<Bytes>("sps");
  d.pps = reader.required<Bytes>("pps");
  d.generation = reader.required<std::uint32_t>("generation");
  return d;
}

nlohmann::json StreamDescription::toJson() const {
  JsonObjectWriter writer;
  writer.setOptional("reasons", reasons);
  writer.setOptional("targetFPS", targetFPS);
  writer.setOptional("targetBitrate", targetBitrate);
  writer.set("width", width);
  writer.set("height", height);
  writer.set("sourceWidth", sourceWidth);
  writer.set("sourceHeight", sourceHeight);
  writer.setOptional("codec", codec);
  writer.setOptional("vps", vps);
  writer.set("sps", sps);
  writer.set("pps", pps);
  writer.set("generation", generation);
  return writer.take();
}

}  // namespace kestrune::core
