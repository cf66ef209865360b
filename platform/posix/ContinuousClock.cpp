#include "platform/ContinuousClock.hpp"

#include <time.h>

namespace kestrune {

double ContinuousClock::seconds() {
  timespec now{};
  if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace kestrune
