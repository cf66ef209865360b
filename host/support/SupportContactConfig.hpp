#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/support/SupportContactLocale.hpp"

namespace kestrune {

// Which application, version and language the support page is asked for, and
// where the page lives.
struct SupportContactConfig {
  static constexpr std::string_view defaultDeviceModel = "PC";

  std::string appId;
  std::optional<std::string> appVersion;
  // Absent: "Linux " and the running kernel's three version numbers.
  std::optional<std::string> osName;
  // Absent: defaultDeviceModel.
  std::optional<std::string> deviceModel;
  // The owner's preferred language tag exactly as the desktop gave it.
  std::optional<std::string> lang;
  std::string baseURL;

  SupportContactLocale locale() const;

  // The page address: baseURL with its query replaced by "app", "ver", "os",
  // "device" and "lang", in that order. `runningSystem` is the default for an
  // absent osName. Never fails: a base address that cannot be read gives the
  // items alone, and one that cannot take them is returned as it is.
  std::string pageURL(std::string_view runningSystem) const;

  // The lower-cased host of baseURL, which navigation may always reach; none
  // without one.
  std::optional<std::string> allowedHost() const;

  // "Linux 6.1.0" from a kernel release text such as "6.1.0-18-amd64"; missing
  // numbers read 0.
  static std::string runningSystemName(std::string_view kernelRelease);

  friend bool operator==(const SupportContactConfig&, const SupportContactConfig&) = default;
};

}  // namespace kestrune
