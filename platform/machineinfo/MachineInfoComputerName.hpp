#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// The name the owner gave this computer: the pretty host name hostnamectl
// keeps in /etc/machine-info, else the kernel's host name.
class MachineInfoComputerName {
 public:
  static constexpr std::size_t maximumFileBytes = 16 * 1024;
  // Longer values are refused rather than cut mid-character.
  static constexpr std::size_t maximumValueBytes = 1024;

  explicit MachineInfoComputerName(std::filesystem::path machineInfo = "/etc/machine-info")
      : machineInfo_(std::move(machineInfo)) {}

  // None when neither names anything.
  std::optional<std::string> current() const;

  // PRETTY_HOSTNAME of a machine-info file (shell-style KEY=value lines);
  // none when absent, empty or malformed.
  static std::optional<std::string> prettyHostname(std::string_view contents);

 private:
  std::filesystem::path machineInfo_;
};

}  // namespace kestrune
