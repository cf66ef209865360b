/*
 * Converts the mute journal to JSON text and back under the same rules in both directions. encode
 * validates, writes and then measures; decode parses within the size bound, reads the fields and
 * then validates. A JsonError raised on the way becomes an empty result in both.
 */
#include "host/audio/AudioMuteJournal.hpp"

#include "core/json/JsonObject.hpp"

namespace kestrune {

AudioMuteJournal::StreamRoute AudioMuteJournal::StreamRoute::fromJson(const nlohmann::json& json) {
  core::JsonObjectReader reader(json);
  return {reader.required<std::uint32_t>("stream"), reader.required<std::string>("sink")};
}

nlohmann::json AudioMuteJournal::StreamRoute::toJson() const {
  core::JsonObjectWriter writer;
  writer.set("stream", stream);
  writer.set("sink", sink);
  return writer.take();
}

// The keys must stay the same as in toJson, or a journal left by an earlier run can no longer be
// read.
AudioMuteJournal AudioMuteJournal::fromJson(const nlohmann::json& json) {
  core::JsonObjectReader reader(json);
  AudioMuteJournal journal;
  journal.bootID = reader.required<std::string>("bootID");
  journal.defaultSink = reader.required<std::string>("defaultSink");
  journal.streams = reader.required<std::vector<StreamRoute>>("streams");
  journal.mutedAt = reader.required<core::Date>("mutedAt");
  return journal;
}

nlohmann::json AudioMuteJournal::toJson() const {
  core::JsonObjectWriter writer;
  writer.set("bootID", bootID);
  writer.set("defaultSink", defaultSink);
  writer.set("streams", streams);
  writer.set("mutedAt", mutedAt);
  return writer.take();
}

std::optional<std::string> AudioMuteJournal::encode() const {
  if (!isValid()) return std::nullopt;
  try {
    auto text = core::writeJsonText(toJson());
    // Valid names alone do not ensure a fit: 40 streams with 255-byte sink names already take
    // 10,200 bytes, over the 8192 allowed.
    if (text.size() > maximumFileBytes) return std::nullopt;
    return text;
  } catch (const core::JsonError&) {
    return std::nullopt;
  }
}

std::optional<AudioMuteJournal> AudioMuteJournal::decode(std::string_view text) {
  const auto json = core::parseJsonText(text, maximumFileBytes, 8);
  if (!json) return std::nullopt;
  try {
    auto journal = fromJson(*json);
    // JSON of the right shape can still hold an empty or overlong name.
    if (!journal.isValid()) return std::nullopt;
    return journal;
  } catch (const core::JsonError&) {
    return std::nullopt;
  }
}

// Lengths are in bytes: a name of 255 passes, 256 fails. One bad route rejects the whole journal,
// while an empty stream list is valid.
bool AudioMuteJournal::isValid() const {
  const auto nameOK = [](const std::string& name) {
    return !name.empty() && name.size() <= maximumNameBytes;
  };
  if (bootID.empty() || bootID.size() > maximumBootIDBytes || !nameOK(defaultSink)) return false;
  for (const auto& route : streams)
    if (!nameOK(route.sink)) return false;
  return true;
}

}  // namespace kestrune
