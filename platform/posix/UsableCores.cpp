/*
 * Counts the cores in the affinity mask and shares out half: 1 core gives 1 thread, 6 give 3, 16
 * give 4.
 */
#include "platform/posix/UsableCores.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace kestrune {

int usableCores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  int cores = 0;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) cores = CPU_COUNT(&allowed);
  if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
  // hardware_concurrency may return 0 when the count is unknown.
  return std::max(cores, 1);
}

int frameWorkThreads() {
  return std::clamp(usableCores() / 2, 1, 4);
}

}  // namespace kestrune
