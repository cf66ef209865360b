/*
 * Checks a Mac description against its limits, turns its byte counts into short labels, and
 * converts it to and from JSON. Memory is labelled in binary gigabytes but storage in decimal ones
 * fitted to a marketed size, so the two "GB" are different units.
 */
#include "core/trust/CachedMacInfo.hpp"

#include <array>
#include <cmath>

#include "core/json/JsonObject.hpp"

namespace kestrune::core {

namespace {

bool isShownText(const std::string& text, std::size_t maximumBytes) {
  return !text.empty() && text.size() <= maximumBytes && text.find('\0') == std::string::npos;
}

constexpr std::uint64_t gibibyte = std::uint64_t{1} << 30;

}  // namespace

bool CachedMacInfo::isValid() const {
  return isShownText(deviceName, maximumDeviceNameBytes) &&
         isShownText(systemVersion, maximumSystemVersionBytes) && memoryBytes >= 1 &&
         memoryBytes <= maximumMemoryBytes && startupCapacityBytes >= 1 &&
         startupCapacityBytes <= maximumStartupCapacityBytes;
}

std::string CachedMacInfo::memoryDescription() const {
  const double gigabytes = static_cast<double>(memoryBytes) / static_cast<double>(gibibyte);
  const double rounded = std::round(gigabytes);
  // 15.97 GiB becomes "16GB", while 7.5 GiB is too far from 8 and goes on to the decimal form.
  if (rounded >= 1 && std::fabs(gigabytes - rounded) < 0.05) {
    return std::to_string(static_cast<std::uint64_t>(rounded)) + "GB";
  }
  const std::uint64_t whole = memoryBytes / gibibyte;
  const std::uint64_t fraction = memoryBytes % gibibyte;
  // A tenth of a GiB, rounded down: below it the decimal would read ".0".
  if (fraction > gibibyte / 10) {
    // The tenth is cut, not rounded: 7.93 GiB gives "7.9GB".
    return std::to_string(whole) + "." + std::to_string(fraction * 10 / gibibyte) + "GB";
  }
  return std::to_string(whole) + "GB";
}

std::string CachedMacInfo::storageDescription() const {
  static constexpr std::array<std::uint64_t, 8> marketedSizes = {64, 128, 256, 512, 1024, 2048, 4096, 8192};
  // A capacity of 994 GB is 30 away from 1024 and 482 from 512, so it reads "1TB"; 96 GB lies
  // midway between 64 and 128 and reads "128GB".
  const std::uint64_t gigabytes = startupCapacityBytes / 1'000'000'000;
  const auto distance = [&](std::uint64_t size) {
    // Subtracts the smaller from the larger, since an unsigned difference would wrap below zero.
    return gigabytes > size ? gigabytes - size : size - gigabytes;
  };
  std::uint64_t nearest = marketedSizes.front();
  for (const std::uint64_t size : marketedSizes) {
    // Ascending order and "<=" let a tie go to the larger size.
    if (distance(size) <= distance(nearest)) nearest = size;
  }
  if (nearest % 1024 == 0) return std::to_string(nearest / 1024) + "TB";
  return std::to_string(nearest) + "GB";
}

CachedMacInfo CachedMacInfo::fromJson(const nlohmann::json& json) {
  const JsonObjectReader reader(json);
  // Filled by position, so the order must follow the field declarations; swapping the two strings
  // or the two counts would still compile.
  return CachedMacInfo{
      reader.required<std::string>("deviceName"), reader.required<std::uint64_t>("memoryBytes"),
      reader.required<std::string>("systemVersion"), reader.required<std::uint64_t>("startupCapacityBytes")};
}

nlohmann::json CachedMacInfo::toJson() const {
  JsonObjectWriter writer;
  writer.set("deviceName", deviceName);
  writer.set("memoryBytes", memoryBytes);
  writer.set("systemVersion", systemVersion);
  writer.set("startupCapacityBytes", startupCapacityBytes);
  return writer.take();
}

}  // namespace kestrune::core
