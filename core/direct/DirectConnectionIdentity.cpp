/*
 * Builds the advertised service name; lowering A to F is enough because UUID text holds only
 * hexadecimal digits and hyphens.
 */
#include "core/direct/DirectConnectionIdentity.hpp"

#include <algorithm>

namespace kestrune::core {

std::string DirectConnectionIdentity::serviceName(const Uuid& hostIdentity) {
  std::string text = hostIdentity.uuidString();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c; });
  return "kr-" + text;
}

}  // namespace kestrune::core
