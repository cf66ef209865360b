#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/trust/CachedMacInfo.hpp"
#include "platform/SystemFacts.hpp"

namespace kestrune {

// The short description of this computer that devices with host info get at
// the start of a session: its name, its system, its memory and the size of
// the disk it runs from.
namespace MacInformation {

// The system's name followed by its version padded to three numbers,
// "Debian GNU/Linux 12.0.0", from os-release text. NAME defaults to "Linux"
// as the format says; without a VERSION_ID the name stands alone. None when
// the text names no system at all (empty after the defaults) or is not text.
std::optional<std::string> systemVersion(std::string_view osRelease);

// The description, or none when a value is missing or out of the bounds a
// device accepts (CachedMacInfo::isValid).
std::optional<core::CachedMacInfo> current(const std::optional<std::string>& computerName,
                                           const SystemFacts& facts);

// Reads this system each time it is called, naming it as `computerName` says.
std::function<std::optional<core::CachedMacInfo>()> provider(
    std::function<std::optional<std::string>()> computerName, std::shared_ptr<SystemFacts> facts);

}  // namespace MacInformation

}  // namespace kestrune
