#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace kestrune::core {

// Enumerations that travel as their case names. A specialisation lists the
// names in declaration order; the enum's values must be 0, 1, 2, ...
template <class E>
struct EnumWire;

template <class E>
concept WireEnum = requires {
  EnumWire<E>::names;
};

template <WireEnum E>
constexpr std::string_view wireName(E value) {
  return EnumWire<E>::names[static_cast<std::size_t>(value)];
}

// Exact, case-sensitive match; any other text is no case.
template <WireEnum E>
constexpr std::optional<E> fromWireName(std::string_view text) {
  const auto& names = EnumWire<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <WireEnum E>
constexpr auto allCases() {
  std::array<E, EnumWire<E>::names.size()> cases{};
  for (std::size_t i = 0; i < cases.size(); ++i) cases[i] = static_cast<E>(i);
  return cases;
}

}  // namespace kestrune::core
