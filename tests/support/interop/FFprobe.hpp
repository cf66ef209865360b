#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kestrune::test {

// ffprobe, the stock decoder's own prober, as the judge of a stream a test received.
class FFprobe {
 public:
  struct Report {
    std::string text;  // ffprobe's own words, for a failure message
    std::optional<std::string> codec;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
    std::optional<std::size_t> frames;  // decoded frames
    // True when ffprobe reported no error while decoding.
    bool clean() const { return text.find("rror") == std::string::npos; }
  };

  static bool installed();

  // Decodes every frame of an H.264 Annex B stream (written to a file of the
  // test's temporary folder, removed again) and reports what ffprobe saw.
  static Report probeH264(const std::string& annexB);
};

}  // namespace kestrune::test
