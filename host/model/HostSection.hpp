#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace kestrune {

// The main window's sections, in the order the sidebar draws them.
enum class HostSection { devices, displayAudio, security, diagnostics };

inline constexpr std::array<HostSection, 4> allHostSections = {
    HostSection::devices, HostSection::displayAudio, HostSection::security, HostSection::diagnostics};

constexpr std::string_view rawValue(HostSection section) {
  switch (section) {
    case HostSection::devices:
      return "devices";
    case HostSection::displayAudio:
      return "displayAudio";
    case HostSection::security:
      return "security";
    case HostSection::diagnostics:
      return "diagnostics";
  }
  return "devices";
}

// Exact, case-sensitive match with one of the raw values; anything else is no section.
constexpr std::optional<HostSection> hostSection(std::string_view raw) {
  for (const auto section : allHostSections) {
    if (rawValue(section) == raw) return section;
  }
  return std::nullopt;
}

}  // namespace kestrune
