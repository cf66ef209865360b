/*
 * Splits the text in one forward pass, remembering the latest group header so that each assignment
 * is stored with the group it sits in.
 */
#include "core/base/KeyValueText.hpp"

#include "core/base/TextTrimming.hpp"

namespace kestrune::core {

std::vector<KeyValueEntry> keyValueEntries(std::string_view text) {
  std::vector<KeyValueEntry> entries;
  std::string_view section;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = trimWhitespaceAndNewlines(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    // Only the first '=' separates: "A=b=c" gives key "A" and value "b=c", and "A=" gives an empty
    // value.
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    entries.push_back({section, trimWhitespaceAndNewlines(line.substr(0, equals)),
                       trimWhitespaceAndNewlines(line.substr(equals + 1))});
  }
  return entries;
}

}  // namespace kestrune::core
