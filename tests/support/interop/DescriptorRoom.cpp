#include "tests/support/interop/DescriptorRoom.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace kestrune::test {

namespace {

std::size_t openDescriptors() {
  std::error_code error;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return count;
}

}  // namespace

std::optional<std::string> roomForDescriptors(std::size_t needed) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("getrlimit: ") + std::strerror(errno);
  // A margin for what the test's own machinery opens meanwhile.
  const auto wanted = static_cast<rlim_t>(openDescriptors() + needed + 64);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) {
      return "needs " + std::to_string(wanted) + " open descriptors, and the hard limit is " +
             std::to_string(limit.rlim_max);
    }
    limit.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("setrlimit: ") + std::strerror(errno);
  }
  return std::nullopt;
}

}  // namespace kestrune::test
