/*
 * Decides whether a source identifier is Korean by a lowercase word search, then by an exact match
 * on its layout part.
 */
#include "host/input/InputSourceSnapshot.hpp"

#include <algorithm>
#include <cctype>

namespace kestrune {

bool InputSourceSnapshot::isKoreanID(std::string_view id) {
  std::string lower(id);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const std::string_view word : {"korean", "hangul", "gureum"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  std::string_view layout = lower;
  if (layout.starts_with("xkb:")) {
    // "xkb:kr:kr104:kor" loses its prefix and is cut at the next colon, leaving "kr".
    layout.remove_prefix(4);
    layout = layout.substr(0, layout.find(':'));
  } else {
    layout = layout.substr(0, layout.find('('));
  }
  return layout == "kr";
}

}  // namespace kestrune
