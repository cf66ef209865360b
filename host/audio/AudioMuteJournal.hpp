#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/Date.hpp"

namespace kestrune {

// What the speaker isolation changed, written before it changes anything, so
// that a launch after a crash can put the desktop's sound back where it was.
struct AudioMuteJournal {
  // One playback stream and the sink it played to before it was moved.
  struct StreamRoute {
    std::uint32_t stream = 0;
    std::string sink;

    static StreamRoute fromJson(const nlohmann::json& json);
    nlohmann::json toJson() const;
    friend bool operator==(const StreamRoute&, const StreamRoute&) = default;
  };

  static constexpr std::size_t maximumFileBytes = 8192;
  static constexpr std::size_t maximumNameBytes = 255;
  static constexpr std::size_t maximumBootIDBytes = 64;

  // The kernel's boot id when the streams were moved.
  std::string bootID;
  // The default sink before the isolation took its place.
  std::string defaultSink;
  std::vector<StreamRoute> streams;
  core::Date mutedAt;

  static AudioMuteJournal fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;

  // The file text; nothing when the journal would not fit the file bound, since
  // a journal that cannot be read back cannot undo anything.
  std::optional<std::string> encode() const;
  // Nothing for text that is too long, not JSON of this shape, or not valid.
  static std::optional<AudioMuteJournal> decode(std::string_view text);
  bool isValid() const;

  friend bool operator==(const AudioMuteJournal&, const AudioMuteJournal&) = default;
};

}  // namespace kestrune
