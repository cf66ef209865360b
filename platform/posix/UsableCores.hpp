#pragma once

namespace kestrune {

// The cores this process may run on (its affinity mask), at least 1.
int usableCores();

// Threads that one frame's work (encoder slices, colour conversion bands) is
// split across: half the usable cores, at most 4. The other half stays with
// the desktop being shown, and past 4 a frame gains little while each slice
// of a picture costs bits.
int frameWorkThreads();

}  // namespace kestrune
