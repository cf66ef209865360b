/*
 * Checks the parsing of GNOME background XML and the choice of a picture for a given moment and
 * aspect ratio. Each document goes through the Expat reader into a description, which is then
 * asked for pictures at chosen times. Time selects the slide within a repeating cycle, and the
 * ratio selects among the sizes that slide offers. A document that breaks a rule or a limit must
 * give no description at all.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "platform/desktop/GnomeBackgroundDescription.hpp"
#include "platform/expat/ExpatXMLReader.hpp"

namespace kestrune {
namespace {

using Clock = std::chrono::system_clock;

std::optional<GnomeBackgroundDescription> parse(const std::string& document) {
  return GnomeBackgroundDescription::parse(document, ExpatXMLReader());
}

// Debian's default: one static slide whose picture comes in sizes.
const char* const debianStatic = R"(<background>
  <static>
    <duration>8640000.0</duration>
    <file>
      <size width="1280" height="800">/usr/share/x/1280x800.svg</size>
      <size width="1280" height="1024">/usr/share/x/1280x1024.svg</size>
      <size width="1920" height="1080">/usr/share/x/1920x1080.svg</size>
      <size width="1920" height="1200">/usr/share/x/1920x1200.svg</size>
      <size width="3840" height="2160">/usr/share/x/3840x2160.svg</size>
    </file>
  </static>
</background>)";

// A timed slideshow as GNOME's own backgrounds write it: the start is local time.
std::string slideshow() {
  // The durations add up to 3600 + 600 + 3000 = 7200 seconds. One path is relative and one
  // absolute, and both are expected back exactly as written.
  return R"(<background>
  <starttime><year>2020</year><month>3</month><day>1</day><hour>6</hour><minute>0</minute><second>0</second></starttime>
  <static><duration>3600</duration><file>morning.png</file></static>
  <transition type="overlay"><duration>600</duration><from>morning.png</from><to>/abs/noon.png</to></transition>
  <static><duration>3000</duration><file>/abs/noon.png</file></static>
</background>)";
}

// Builds expected times in the machine's own time zone, so the test does not depend on where it
// runs. A tm_isdst of -1 lets mktime work out whether daylight saving applies on that date.
Clock::time_point localTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900, tm.tm_mon = month - 1, tm.tm_mday = day;
  tm.tm_hour = hour, tm.tm_min = minute, tm.tm_sec = second, tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm));
}

TEST(GnomeBackgroundDescription, AStaticPictureComesInTheSizeNearestTheThumbnailsShape) {
  const auto description = parse(debianStatic);
  ASSERT_TRUE(description);
  ASSERT_EQ(description->slides().size(), 1u);
  // The five sizes are alternatives for one picture, not five slides.
  EXPECT_EQ(description->slides()[0].from.size(), 5u);
  // 16:10 wins over 16:9 and 5:4; of the two 16:10 sizes the larger.
  EXPECT_EQ(description->pictureAt(Clock::now(), 1.6), "/usr/share/x/1920x1200.svg");
  // 1920 × 1080 and 3840 × 2160 have the same ratio, so the larger one is taken. The current time
  // is harmless here because a single slide fills the whole cycle.
  EXPECT_EQ(description->pictureAt(Clock::now(), 16.0 / 9.0), "/usr/share/x/3840x2160.svg");
  // The spaces and the line break around the path are not part of it.
  EXPECT_EQ(parse("<background><static><duration>5</duration><file> /a.jpg\n</file></static></background>")
                ->pictureAt(Clock::now(), 1.6),
            "/a.jpg");
}

TEST(GnomeBackgroundDescription, ASlideshowShowsThePictureOfTheCurrentSlotByItsOwnStartTime) {
  const auto description = parse(slideshow());
  ASSERT_TRUE(description);
  EXPECT_EQ(Clock::from_time_t(description->startTime()), localTime(2020, 3, 1, 6, 0, 0));
  // The cycle is 7,200 s long and repeats from the start, also before it.
  const std::vector<std::pair<Clock::time_point, std::string>> cases = {
      {localTime(2020, 3, 1, 6, 0, 0), "morning.png"},
      {localTime(2020, 3, 1, 6, 59, 59), "morning.png"},
      {localTime(2020, 3, 1, 7, 4, 59), "morning.png"},  // the transition's first half
      {localTime(2020, 3, 1, 7, 5, 0), "/abs/noon.png"},
      {localTime(2020, 3, 1, 7, 59, 59), "/abs/noon.png"},
      {localTime(2020, 3, 1, 8, 0, 0), "morning.png"},  // the next cycle
      {localTime(2024, 6, 1, 9, 30, 0), "/abs/noon.png"},
      {localTime(2020, 3, 1, 5, 30, 0), "/abs/noon.png"},  // before the start
  };
  // The transition runs from second 3600 to 4200 and changes picture at its middle, 3900: 7:04:59
  // is second 3899 and still shows the first, 7:05:00 the second. 5:30 lies 1800 seconds before
  // the start, which wraps to second 5400 of the cycle, inside the last slide.
  for (const auto& [when, expected] : cases) {
    const auto seconds = Clock::to_time_t(when);
    EXPECT_EQ(description->pictureAt(when, 1.6), expected) << std::ctime(&seconds);
  }
}

TEST(GnomeBackgroundDescription, AnythingElseOrBeyondItsBoundsIsRefusedWhole) {
  std::string deep = "<background><static><duration>1</duration><file>/a.png</file>";
  // The nested elements come on top of background and static, so the depth passes the limit by
  // two. The slide itself is complete, which leaves the depth as the reason for refusal.
  for (std::size_t i = 0; i < GnomeBackgroundDescription::maximumDepth; ++i) deep += "<x>";
  for (std::size_t i = 0; i < GnomeBackgroundDescription::maximumDepth; ++i) deep += "</x>";
  deep += "</static></background>";
  std::string many = "<background>";
  // The <= makes one slide more than the limit.
  for (std::size_t i = 0; i <= GnomeBackgroundDescription::maximumSlides; ++i)
    many += "<static><duration>1</duration><file>/a.png</file></static>";
  many += "</background>";
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"another root", "<svg><static><duration>1</duration><file>/a.png</file></static></svg>"},
      {"no slide", "<background></background>"},
      {"no picture", "<background><static><duration>1</duration></static></background>"},
      {"transition without its second picture",
       "<background><transition><duration>1</duration><from>/a.png</from></transition></background>"},
      {"negative duration",
       "<background><static><duration>-1</duration><file>/a.png</file></static></background>"},
      {"duration not a number",
       "<background><static><duration>soon</duration><file>/a.png</file></static></background>"},
      {"size not a number",
       "<background><static><duration>1</duration><file><size width=\"x\" height=\"1\">/a.png</size></file>"
       "</static></background>"},
      {"entity declarations",
       "<!DOCTYPE background [<!ENTITY a \"/a.png\">]><background><static><duration>1</duration>"
       "<file>&a;</file></static></background>"},
      {"too deep", deep},
      {"too many slides", many},
      {"a path too long", "<background><static><duration>1</duration><file>/" + std::string(5000, 'a') +
                              "</file></static></background>"},
      {"not XML", "just text"},
  };
  // A refusal is an empty optional, so a caller never gets the slides that were read before the
  // fault.
  for (const auto& [name, document] : refused) EXPECT_FALSE(parse(document)) << name;
}

}  // namespace
}  // namespace kestrune
