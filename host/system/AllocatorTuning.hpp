#pragma once

namespace kestrune {

// Keeps frame-sized buffers (up to a few MiB: access units, packets) on the heap.
// With glibc's defaults each one is its own mmap, and freeing it unmaps and
// trims, so every frame pays page faults on fresh zeroed pages: measured here,
// writing and reading a 2 MiB video packet ran at 4% of memcpy speed instead of 49%.
// Called once by each program's entry, before any thread starts.
void tuneAllocatorForStreaming();

}  // namespace kestrune
