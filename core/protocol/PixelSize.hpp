/*
 * Carries a width and height with exact comparison and JSON conversion; the default is 0 by 0.
 */
#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace kestrune::core {

struct PixelSize {
  std::int64_t width = 0;
  std::int64_t height = 0;

  static PixelSize fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;

  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

}  // namespace kestrune::core
