#pragma once

#include <string>

#include "core/base/Uuid.hpp"

namespace kestrune::core {

namespace DirectConnectionIdentity {

// The service instance name the host advertises its listener under:
// "kr-" and the host identity in lower case.
std::string serviceName(const Uuid& hostIdentity);

}  // namespace DirectConnectionIdentity

}  // namespace kestrune::core
