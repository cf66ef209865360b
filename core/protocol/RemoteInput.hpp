#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/protocol/InputKind.hpp"

namespace kestrune::core {

// One input event from the device. The record applies no range check: the
// input controller clamps and maps each field for its kind.
struct RemoteInput {
  std::optional<std::uint32_t> inputEpoch;
  InputKind kind = InputKind::move;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> deltaX;
  std::optional<double> deltaY;
  std::optional<std::uint16_t> keyCode;
  std::optional<bool> isDown;
  std::optional<std::uint64_t> modifiers;
  std::optional<std::string> text;
  std::optional<bool> isStylus;
  std::optional<double> pressure;
  std::optional<double> altitude;
  std::optional<double> azimuth;
  std::optional<bool> isHover;
  std::uint32_t generation = 0;

  RemoteInput() = default;
  RemoteInput(InputKind kind, std::uint32_t generation) : kind(kind), generation(generation) {}

  static RemoteInput fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;

  friend bool operator==(const RemoteInput&, const RemoteInput&) = default;
};

}  // namespace kestrune::core
