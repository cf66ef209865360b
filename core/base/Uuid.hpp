#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::core {

// A 128-bit identifier. Written as canonical upper-case text; read in either case.
class Uuid {
 public:
  Uuid() = default;
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // Canonical 8-4-4-4-12 hexadecimal text only; anything else is no identifier.
  static std::optional<Uuid> parse(std::string_view text);
  // A random version-4 identifier from the OS generator; none when it fails.
  static std::optional<Uuid> random();

  std::string uuidString() const;  // 36 characters, upper-case
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace kestrune::core

template <>
struct std::hash<kestrune::core::Uuid> {
  std::size_t operator()(const kestrune::core::Uuid& uuid) const noexcept {
    std::size_t h = 0;
    for (auto b : uuid.bytes()) h = h * 131 + b;
    return h;
  }
};
