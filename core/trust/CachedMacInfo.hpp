#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kestrune::core {

// A short description of the Mac that the host sends in `macInfo` and the
// device keeps with its paired host.
struct CachedMacInfo {
  std::string deviceName;
  std::uint64_t memoryBytes = 0;
  std::string systemVersion;
  std::uint64_t startupCapacityBytes = 0;

  static constexpr std::size_t maximumDeviceNameBytes = 128;
  static constexpr std::size_t maximumSystemVersionBytes = 64;
  static constexpr std::uint64_t maximumMemoryBytes = 2'000'000'000'000;
  static constexpr std::uint64_t maximumStartupCapacityBytes = 100'000'000'000'000;

  // The host sends only a description that passes this.
  bool isValid() const;
  // "16GB", "7.5GB": binary gigabytes, a whole number when close to one.
  std::string memoryDescription() const;
  // The marketed size nearest to the decimal capacity: "512GB", "1TB".
  std::string storageDescription() const;

  static CachedMacInfo fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;

  friend bool operator==(const CachedMacInfo&, const CachedMacInfo&) = default;
};

}  // namespace kestrune::core
