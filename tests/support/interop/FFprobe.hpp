#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/protocol/StreamDescription.hpp"
#include "core/video/VideoPacket.hpp"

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

  // Whether one received run of an H.264 stream decodes frame for frame at
  // the announced size: it opens with a keyframe, every access unit is framed
  // whole, ffprobe decodes it without an error, at the description's width
  // and height, into as many frames as there were access units. A failure
  // names every check that failed, with ffprobe's own words.
  static ::testing::AssertionResult decodesFrameForFrame(const core::StreamDescription& description,
                                                         const std::vector<core::VideoPacket>& run);
};

}  // namespace kestrune::test
