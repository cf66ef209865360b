#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kestrune::core {

// A display the device may choose to watch.
struct RemoteDisplay {
  std::uint32_t id = 0;
  std::string name;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::optional<double> refreshRate;

  static RemoteDisplay fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;

  friend bool operator==(const RemoteDisplay&, const RemoteDisplay&) = default;
};

}  // namespace kestrune::core
