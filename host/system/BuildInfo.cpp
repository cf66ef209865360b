#include "host/system/BuildInfo.hpp"

namespace kestrune {

std::string_view hostVersion() {
  return KESTRUNE_VERSION;
}

}  // namespace kestrune
