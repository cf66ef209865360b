#pragma once

#include <chrono>

namespace kestrune::core {

// A point in wall-clock time as the wire carries it: seconds since 2001-01-01 00:00:00 UTC.
// Only dates that travel or are stored use this; intervals use the monotonic clock.
struct Date {
  double secondsSinceReferenceDate = 0;

  static constexpr double referenceDateUnixSeconds = 978307200.0;

  static Date now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return Date{std::chrono::duration<double>(since).count() - referenceDateUnixSeconds};
  }
  static Date fromUnixSeconds(double seconds) { return Date{seconds - referenceDateUnixSeconds}; }
  double unixSeconds() const { return secondsSinceReferenceDate + referenceDateUnixSeconds; }

  Date addingSeconds(double seconds) const { return Date{secondsSinceReferenceDate + seconds}; }

  friend auto operator<=>(const Date&, const Date&) = default;
};

}  // namespace kestrune::core
