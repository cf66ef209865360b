#pragma once

#include <nlohmann/json_fwd.hpp>

namespace kestrune::core {

// A point in the unit square: 0 is the left or top edge, 1 the right or bottom.
struct UnitPoint2D {
  double x = 0;
  double y = 0;

  static UnitPoint2D fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;

  friend bool operator==(const UnitPoint2D&, const UnitPoint2D&) = default;
};

}  // namespace kestrune::core
