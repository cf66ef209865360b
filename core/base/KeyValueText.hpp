#pragma once

#include <string_view>
#include <vector>

namespace kestrune::core {

// One assignment of a key=value text, as os-release, machine-info and
// .desktop entries write them. Views into the text read.
struct KeyValueEntry {
  // The "[name]" group the line sits in, without brackets; empty before the first.
  std::string_view section;
  std::string_view key;
  // Raw: quoting and escapes are the format's own business.
  std::string_view value;
};

// Every assignment in order. Lines, keys and values are trimmed of white
// space (trimWhitespaceAndNewlines); blank lines, '#' comments and lines
// without '=' are skipped.
std::vector<KeyValueEntry> keyValueEntries(std::string_view text);

}  // namespace kestrune::core
