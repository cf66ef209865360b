#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace kestrune::core {

// The conditions of one end: what it can show and how hot or power-starved it is.
struct ClientVideoLimits {
  std::optional<std::int64_t> maximumFramesPerSecond;
  // 0 nominal, 1 fair, 2 serious, 3 critical.
  std::optional<std::int64_t> thermalState;
  bool lowPowerMode = false;

  // Frame rate absent or 1 to 120, thermal state absent or 0 to 3.
  bool isValid() const;
  // How far this end asks the stream to back off: 2 when critical, 1 when
  // serious or in low-power mode, else 0.
  std::int64_t conditionLevel() const;

  static ClientVideoLimits fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;

  friend bool operator==(const ClientVideoLimits&, const ClientVideoLimits&) = default;
};

}  // namespace kestrune::core
