/*
 * Runs keyValueEntries over small texts in the style of os-release and desktop files, comparing
 * the entries in order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/KeyValueText.hpp"

using namespace kestrune::core;

namespace {

// Joins each entry as section|key|value so a failure prints readably; a leading bar means the
// entry came before any section header.
std::vector<std::string> flattened(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& entry : keyValueEntries(text)) {
    out.push_back(std::string(entry.section) + "|" + std::string(entry.key) + "|" + std::string(entry.value));
  }
  return out;
}

TEST(KeyValueText, ReadsAssignmentsSectionsAndSkipsTheRest) {
  struct Case {
    const char* text;
    std::vector<std::string> expected;
  };
  // Only the first equals sign splits, so A=1=2 has the value 1=2. Quotes stay in the value, and
  // an empty value still makes an entry.
  const std::vector<Case> cases = {
      {"NAME=\"Debian\"\nVERSION_ID=12", {"|NAME|\"Debian\"", "|VERSION_ID|12"}},
      {"  KEY = spaced value \r\n\t\n# KEY=comment\nno assignment\n", {"|KEY|spaced value"}},
      {"A=1=2\nEMPTY=\n", {"|A|1=2", "|EMPTY|"}},
      {"Top=1\n[Desktop Entry]\nHidden=true\n[Desktop Action x]\nHidden=false",
       {"|Top|1", "Desktop Entry|Hidden|true", "Desktop Action x|Hidden|false"}},
      {"NAME=\xea\xb0\x80\xe2\x80\x83\n", {"|NAME|\xea\xb0\x80"}},  // a trailing em space is trimmed too
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(flattened(c.text), c.expected);
  }
}

}  // namespace
