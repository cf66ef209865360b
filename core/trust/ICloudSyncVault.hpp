#pragma once

#include <cstddef>

namespace kestrune::core {

// The list of paired Macs that the owner's devices share among themselves.
// The host holds no code for that store; only its limit is part of the shared form.
namespace ICloudSyncVault {

inline constexpr std::size_t maximumStubs = 16;

}  // namespace ICloudSyncVault

}  // namespace kestrune::core
