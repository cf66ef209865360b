/*
 * Turns an XML slideshow description into a list of slides and works out which picture it shows at
 * a given time. While the document is read, a stack of open elements tells where each event
 * belongs; text is gathered until an element ends, and finish() then stores it in the newest
 * slide. A handler call that returns false makes parse() give nothing. pictureAt() keeps no
 * position between calls: it folds the time since the start into one cycle, finds the slide there,
 * then chooses among its sizes.
 */
#include "platform/desktop/GnomeBackgroundDescription.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace kestrune {

namespace {

std::string_view trimmed(std::string_view text) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// The whole trimmed text must be the number: " 295.0 " read as a double gives 295, while "12s"
// gives nothing.
template <typename Number>
std::optional<Number> number(std::string_view text) {
  text = trimmed(text);
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Depth is the number of open elements, the current one included: background is 1, a slide 2, its
// duration, file, from or to 3, and a size 4.
class Reader final : public XMLEventHandling {
 public:
  std::vector<GnomeBackgroundDescription::Slide> slides;
  std::tm start{};
  bool hasStart = false;

  bool startElement(std::string_view name) override {
    if (stack_.size() >= GnomeBackgroundDescription::maximumDepth) return false;
    if (stack_.empty() && name != "background") return false;
    stack_.emplace_back(name);
    // Drops text that stood before a child element, so the text seen at an end tag is only what
    // followed the last child.
    text_.clear();
    if (stack_.size() == 2 && (name == "static" || name == "transition")) {
      if (slides.size() >= GnomeBackgroundDescription::maximumSlides) return false;
      slides.emplace_back();
      inSlide_ = true;
    } else if (stack_.size() == 2 && name == "starttime") {
      hasStart = true;
    } else if (inSlide_ && stack_.size() == 4 && name == "size") {
      // A fresh value for each size, so no width or height carries over from the one before.
      sizing_ = GnomeBackgroundDescription::Picture{};
    }
    return true;
  }

  bool attribute(std::string_view name, std::string_view value) override {
    if (!sizing_ || stack_.size() != 4 || stack_.back() != "size") return true;
    // Every attribute of a size is held to 1 to 1,000,000, whatever its name; attributes of other
    // elements were passed over above.
    const auto side = number<int>(value);
    if (!side || *side <= 0 || *side > 1'000'000) return false;
    if (name == "width") sizing_->width = *side;
    if (name == "height") sizing_->height = *side;
    return true;
  }

  bool characters(std::string_view text) override {
    // Text can come in pieces, so the limit applies to the sum and is tested before appending.
    if (text_.size() + text.size() > GnomeBackgroundDescription::maximumText) return false;
    text_.append(text);
    return true;
  }

  bool endElement(std::string_view name) override {
    // finish() reads the depth and the parent names, so the element must still be on the stack.
    const bool ok = finish(name);
    stack_.pop_back();
    text_.clear();
    return ok;
  }

 private:
  bool finish(std::string_view name) {
    const auto depth = stack_.size();
    if (depth == 2 && (name == "static" || name == "transition")) {
      inSlide_ = false;
      const auto& slide = slides.back();
      // A slide without a picture to show cannot stand in the cycle.
      return !slide.from.empty() && (name == "static" || !slide.to.empty());
    }
    if (depth == 3 && stack_[1] == "starttime") return readStartField(name);
    if (!inSlide_) return true;
    auto& slide = slides.back();
    if (depth == 3 && name == "duration") {
      const auto seconds = number<double>(text_);
      // from_chars() accepts "inf" and "nan", which would spoil the sum of durations. Zero is
      // allowed; pictureAt() passes over such a slide.
      if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return false;
      slide.duration = *seconds;
      return true;
    }
    if (depth == 3 && (name == "file" || name == "from" || name == "to")) {
      // A static slide's file and a transition's first picture share one list.
      auto& pictures = name == "to" ? slide.to : slide.from;
      if (!pictures.empty()) return true;  // given in sizes
      const auto path = trimmed(text_);
      if (path.empty()) return false;
      pictures.push_back({std::string(path), 0, 0});
      return true;
    }
    if (depth == 4 && name == "size" && sizing_) {
      auto& pictures = stack_[2] == "to" ? slide.to : slide.from;
      const auto path = trimmed(text_);
      if (path.empty() || pictures.size() >= GnomeBackgroundDescription::maximumSizes) return false;
      sizing_->path = std::string(path);
      pictures.push_back(std::move(*sizing_));
      sizing_.reset();
    }
    return true;
  }

  // std::tm counts years from 1900 and months from 0, so 2009 and 8 are stored as 109 and 7.
  // Values past a field's usual range, such as month 13, are carried over by mktime().
  bool readStartField(std::string_view name) {
    const auto value = number<int>(text_);
    if (!value || *value < 0 || *value > 100'000) return false;
    if (name == "year") start.tm_year = *value - 1900;
    if (name == "month") start.tm_mon = *value - 1;
    if (name == "day") start.tm_mday = *value;
    if (name == "hour") start.tm_hour = *value;
    if (name == "minute") start.tm_min = *value;
    if (name == "second") start.tm_sec = *value;
    return true;
  }

  std::vector<std::string> stack_;
  std::string text_;
  bool inSlide_ = false;
  // Set from the start of a size element to its end, while its attributes and path are collected.
  std::optional<GnomeBackgroundDescription::Picture> sizing_;
};

// Returns a pointer into the given list, or null when it is empty.
const GnomeBackgroundDescription::Picture* bestSize(
    const std::vector<GnomeBackgroundDescription::Picture>& sizes, double wantedAspect) {
  const GnomeBackgroundDescription::Picture* best = nullptr;
  double bestDistance = std::numeric_limits<double>::infinity();
  for (const auto& size : sizes) {
    // The logarithm counts too wide and too narrow by the same factor as equally far. Against 1.6,
    // 1920 × 1200 scores 0 and 1920 × 1080 about 0.105. A picture without a size gets the largest
    // finite score, so any sized one beats it.
    const double distance =
        size.width > 0 && size.height > 0
            ? std::abs(std::log(static_cast<double>(size.width) / size.height / wantedAspect))
            : std::numeric_limits<double>::max();
    const bool larger = best && static_cast<double>(size.width) * size.height >
                                    static_cast<double>(best->width) * best->height;
    // Shapes within 1e-9 count as equal and the larger area wins: 2560 × 1600 replaces 1920 ×
    // 1200. On a full tie the earlier entry stays.
    if (!best || distance < bestDistance - 1e-9 || (std::abs(distance - bestDistance) <= 1e-9 && larger)) {
      best = &size;
      bestDistance = distance;
    }
  }
  return best;
}

}  // namespace

std::optional<GnomeBackgroundDescription> GnomeBackgroundDescription::parse(std::string_view document,
                                                                            const XMLEventReading& reader) {
  Reader handler;
  if (!reader.read(document, handler) || handler.slides.empty()) return std::nullopt;
  GnomeBackgroundDescription description;
  description.slides_ = std::move(handler.slides);
  if (handler.hasStart) {
    handler.start.tm_isdst = -1;  // as the desktop reads it: local time, daylight saving as it falls
    const std::time_t start = std::mktime(&handler.start);
    // mktime() reports failure as -1; the start then stays 0.
    if (start != static_cast<std::time_t>(-1)) description.startTime_ = start;
  }
  return description;
}

std::optional<std::string> GnomeBackgroundDescription::pictureAt(std::chrono::system_clock::time_point now,
                                                                 double wantedAspect) const {
  if (slides_.empty()) return std::nullopt;
  double total = 0;
  for (const auto& slide : slides_) total += slide.duration;
  const Slide* shown = &slides_.front();
  double progress = 0;
  // With no time to divide, or a sum that overflowed to infinity, the first slide is shown at
  // progress 0.
  if (total > 0 && std::isfinite(total)) {
    const double sinceStart =
        std::chrono::duration<double>(now.time_since_epoch()).count() - static_cast<double>(startTime_);
    double into = std::fmod(sinceStart, total);
    // fmod() keeps the sign of its first argument: 100 seconds before the start of a 600-second
    // cycle gives -100, which becomes 500.
    if (into < 0) into += total;
    double elapsed = 0;
    for (const auto& slide : slides_) {
      if (elapsed + slide.duration > into) {
        shown = &slide;
        // Never divides by zero: elapsed is at most into here, so a slide of no length fails the
        // test above.
        progress = (into - elapsed) / slide.duration;
        break;
      }
      elapsed += slide.duration;
    }
  }
  // With a static slide of 300 seconds and a transition of 10, second 306 is 0.6 into the
  // transition and shows its second picture.
  const auto& sizes = !shown->to.empty() && progress >= 0.5 ? shown->to : shown->from;
  const auto* picture = bestSize(sizes, wantedAspect > 0 ? wantedAspect : 1.6);
  if (!picture) return std::nullopt;
  return picture->path;
}

}  // namespace kestrune
