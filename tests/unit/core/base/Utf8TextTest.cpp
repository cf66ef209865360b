/*
 * Checks that broken UTF-8 is repaired into well-formed text and that cutting to a byte limit
 * never splits a character.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/base/Utf8Text.hpp"

using namespace kestrune::core;

TEST(Utf8Text, LossyDecodingNeverFails) {
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The literal "a\xFF" is split from "b" because b is a hex digit and would join the escape. C0
  // can never start a sequence and AF cannot stand alone, hence two replacements.
  const Case cases[] = {
      {"plain 한글", "plain 한글"},
      {"a\xFF"
       "b",
       "a" + replacement + "b"},
      // A surrogate's three bytes: no prefix of it is valid.
      {"\xED\xA0\x80", replacement + replacement + replacement},
      // A cut-off sequence is one replacement.
      {"\xE2\x82", replacement},
      {"\xC0\xAF", replacement + replacement},
      {"host\xE2\x82-name", "host" + replacement + "-name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto text = lossyUtf8(c.bytes);
    EXPECT_EQ(text, c.text);
    EXPECT_TRUE(isWellFormedUtf8(text));
  }
}

TEST(Utf8Text, PrefixEndsOnACharacterBoundary) {
  const std::string text = "ab한글";  // 2 + 3 + 3 bytes
  EXPECT_EQ(utf8Prefix(text, 8), text);
  // Byte 7 falls inside the last character, which spans bytes 5 to 7, so the cut moves back to 5.
  EXPECT_EQ(utf8Prefix(text, 7), "ab한");
  EXPECT_EQ(utf8Prefix(text, 5), "ab한");
  EXPECT_EQ(utf8Prefix(text, 4), "ab");
  EXPECT_EQ(utf8Prefix(text, 0), "");
}
