// The kernel's host name as the computer's name, at every length the kernel
// allows, read in a UTS namespace of the test's own so the machine keeps its name.
#include <gtest/gtest.h>
#include <limits.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "platform/machineinfo/MachineInfoComputerName.hpp"

namespace kestrune {
namespace {

struct Reading {
  std::string failure;  // why the name could not be set
  std::optional<std::string> name;
};

// On a thread of its own: namespaces are per thread, so only this one sees the name.
Reading readWithHostName(const std::string& hostName) {
  Reading reading;
  std::thread([&] {
    if (unshare(CLONE_NEWUTS) != 0) {
      reading.failure = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    if (sethostname(hostName.data(), hostName.size()) != 0) {
      reading.failure = std::string("sethostname: ") + std::strerror(errno);
      return;
    }
    reading.name = MachineInfoComputerName("/nonexistent/machine-info").current();
  }).join();
  return reading;
}

TEST(MachineInfoComputerNameHostName, EveryLengthTheKernelAllowsIsTheComputerName) {
  for (const std::size_t length :
       {std::size_t{1}, std::size_t{HOST_NAME_MAX - 1}, std::size_t{HOST_NAME_MAX}}) {
    SCOPED_TRACE(length);
    std::string hostName;
    for (std::size_t i = 0; i < length; ++i) hostName += static_cast<char>('a' + i % 26);
    const auto reading = readWithHostName(hostName);
    if (!reading.failure.empty()) {
      if (std::getenv("CI")) FAIL() << reading.failure;
      GTEST_SKIP() << reading.failure << " (a UTS namespace needs root)";
    }
    EXPECT_EQ(reading.name, hostName);
  }
}

}  // namespace
}  // namespace kestrune
