/*
 * Builds, checks and converts the description of a video stream. One field visitor drives both
 * JSON directions, so a field added there is read and written under the same key. Neither the
 * constructors nor fromJson() call isValid(); it is a separate step that covers dimensions,
 * parameter sets, optional targets and the rules tied to the codec.
 */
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

// Every field with its JSON key, once, for the reader and the writer; the
// optional ones may be absent.
template <class Self, class Visitor>
void visitFields(Self& d, Visitor&& visit) {
  visit("reasons", d.reasons);
  visit("targetFPS", d.targetFPS);
  visit("targetBitrate", d.targetBitrate);
  visit("width", d.width);
  visit("height", d.height);
  visit("sourceWidth", d.sourceWidth);
  visit("sourceHeight", d.sourceHeight);
  visit("codec", d.codec);
  visit("vps", d.vps);
  visit("sps", d.sps);
  visit("pps", d.pps);
  visit("generation", d.generation);
}
}  // namespace

// reasons, targetFPS and targetBitrate stay unset; a caller that has them assigns them afterwards.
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
  // The constructor has just set the codec. With it cleared, the result can equal a description
  // read without a codec key; the defaulted operator== would tell an explicit h264 from an absent
  // one.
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
    // Each reason is looked for only behind itself, so a repeat fails: in {a, b, a}, i = 0
    // searches from index 1 and finds a at index 2.
    for (std::size_t i = 0; i < reasons->size(); ++i) {
      if (std::find(reasons->begin() + static_cast<std::ptrdiff_t>(i) + 1, reasons->end(), (*reasons)[i]) !=
          reasons->end())
        return false;
    }
  }
  // An H.264 description must not carry a VPS, not even an empty one. Any other codec needs one,
  // and the contents are looked at only once all three sets have passed the size check.
  if (effectiveCodec() == VideoCodec::h264) return !vps.has_value();
  return vps && isParameterSetSize(*vps) && HEVCWireFormat::hasValidParameterSets(*vps, sps, pps);
}

StreamDescription StreamDescription::fromJson(const nlohmann::json& json) {
  const JsonObjectReader reader(json);
  StreamDescription d;
  visitFields(d, [&](const char* key, auto& field) { reader.read(key, field); });
  return d;
}

nlohmann::json StreamDescription::toJson() const {
  JsonObjectWriter writer;
  visitFields(*this, [&](const char* key, const auto& field) { writer.write(key, field); });
  return writer.take();
}

}  // namespace kestrune::core
