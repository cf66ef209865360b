#pragma once

// Room for a test that holds many sockets at once. A stock login starts with
// a soft limit of 1,024 open descriptors (hard limit far above); a test that
// needs more raises its own soft limit, as the host program does, instead of
// depending on the shell it was started from.
#include <cstddef>
#include <optional>
#include <string>

namespace kestrune::test {

// Raises this process's soft limit on open descriptors so that `needed` more
// fit beside those already open, as far as the hard limit allows. Nothing
// when there is room; otherwise why not, to skip with.
std::optional<std::string> roomForDescriptors(std::size_t needed);

}  // namespace kestrune::test
