#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/XMLEventReading.hpp"

namespace kestrune {

// GNOME's background description: the XML file the desktop's picture setting
// may name instead of a picture. It is a cycle of slides (a static picture
// shown for a duration, or a timed transition from one picture to the next)
// counted from the file's own start time; a single static slide is a plain
// picture. A picture may be given in several sizes, one of which is shown.
class GnomeBackgroundDescription {
 public:
  // Bounds on what is read: a description of a desktop's pictures is small
  // and flat, so anything beyond these is refused whole.
  static constexpr std::size_t maximumDepth = 8;
  static constexpr std::size_t maximumSlides = 4096;
  static constexpr std::size_t maximumSizes = 64;
  static constexpr std::size_t maximumText = 4096;

  struct Picture {
    std::string path;  // as written: absolute, or relative to the description's folder
    int width = 0;     // 0 when the picture was given without a size
    int height = 0;
  };
  struct Slide {
    double duration = 0;        // seconds
    std::vector<Picture> from;  // the sizes of the picture shown (the first, for a transition)
    std::vector<Picture> to;    // empty for a static slide
  };

  // Nothing when the document is not a background description or breaks a bound.
  static std::optional<GnomeBackgroundDescription> parse(std::string_view document,
                                                         const XMLEventReading& reader);

  // The picture shown at the given moment: a static slide's picture, a
  // transition's first picture until half of it has passed and its second after.
  // Among the sizes of a picture, the one whose shape is nearest the wanted
  // width ÷ height, the largest of those.
  std::optional<std::string> pictureAt(std::chrono::system_clock::time_point now, double wantedAspect) const;

  const std::vector<Slide>& slides() const { return slides_; }
  // Seconds since 1970 of the cycle's start (local time as written); 0 when not given.
  std::time_t startTime() const { return startTime_; }

 private:
  std::vector<Slide> slides_;
  std::time_t startTime_ = 0;
};

}  // namespace kestrune
