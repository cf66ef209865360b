/*
 * Starts the body through the given function or a std::thread; only std::system_error becomes
 * none, other exceptions pass through.
 */
#include "core/runtime/ThreadStarter.hpp"

#include <system_error>

namespace kestrune::core {

std::optional<std::thread> ThreadStarter::start(Body body) const {
  try {
    if (start_) return start_(std::move(body));
    return std::thread(std::move(body));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace kestrune::core
