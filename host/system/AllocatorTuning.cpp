/*
 * Pins glibc's mmap threshold at 4 MiB and its trim threshold at 64 MiB through mallopt.
 */
#include "host/system/AllocatorTuning.hpp"

#include <malloc.h>

namespace kestrune {

void tuneAllocatorForStreaming() {
  constexpr int mmapThreshold = 4 * 1024 * 1024;
  constexpr int trimThreshold = 64 * 1024 * 1024;
  mallopt(M_MMAP_THRESHOLD, mmapThreshold);
  mallopt(M_TRIM_THRESHOLD, trimThreshold);
}

}  // namespace kestrune
