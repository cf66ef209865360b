#pragma once

namespace kestrune {

// Raises this process's soft limit on open descriptors to its hard limit, so
// that a flood of connections waiting for their handshake finds the room the
// listener is sized for instead of the 1,024 most sessions start with. Once,
// at start, before any thread opens sockets. False when the limit could not
// be read or raised; the process then goes on with what it has.
bool raiseDescriptorLimitToHard();

}  // namespace kestrune
