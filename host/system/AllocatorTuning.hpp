#pragma once

namespace kestrune {

// Keeps packet-sized buffers (up to a few MiB: access units, video packets)
// on the heap. With glibc's defaults each one is its own mmap, and freeing it
// unmaps and trims, so every frame pays page faults on fresh zeroed pages:
// measured here, writing and reading a 2 MiB video packet ran at 4% of memcpy
// speed instead of 49%.
// Anything larger (an encoder's reference pictures, made once per session)
// is its own mapping and goes back to the system when the session ends: on
// the heap it would stay in the encoder threads' arenas, whose tops glibc
// never trims at this trim threshold. Measured over three 1080p sessions, the
// idle resident size stayed at 1.2x the size before the first instead of 1.6x.
// A fixed threshold also stops glibc from raising it to the largest block ever
// freed, which would put those pictures on the heap again.
// Called once by each program's entry, before any thread starts.
void tuneAllocatorForStreaming();

}  // namespace kestrune
