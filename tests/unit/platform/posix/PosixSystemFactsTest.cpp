/*
 * Checks PosixSystemFacts with its defaults on the running system, then with scratch paths that
 * force the fallback and the refusals.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "platform/posix/PosixSystemFacts.hpp"

namespace kestrune {
namespace {

TEST(PosixSystemFacts, ReadsThisSystemAndRefusesAnOversizedReleaseFile) {
  const PosixSystemFacts live;
  EXPECT_GT(live.physicalMemoryBytes().value_or(0), 0u);
  EXPECT_GT(live.rootFileSystemCapacityBytes().value_or(0), 0u);

  const auto dir = std::filesystem::temp_directory_path() / ("mac-info-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // One byte past the bound, so size alone gets it refused.
    std::ofstream(dir / "big") << std::string(PosixSystemFacts::maximumReleaseBytes + 1, '#');
    std::ofstream(dir / "fallback") << "NAME=Fallback\n";
  }
  // The first release path is missing, so the second supplies the text.
  EXPECT_EQ(PosixSystemFacts(dir, dir / "missing", dir / "fallback").operatingSystemRelease(),
            std::optional<std::string>("NAME=Fallback\n"));
  EXPECT_FALSE(PosixSystemFacts(dir, dir / "big", dir / "missing").operatingSystemRelease());
  // A missing root gives no value rather than zero.
  EXPECT_FALSE(PosixSystemFacts(dir / "missing", dir / "big", dir / "missing").rootFileSystemCapacityBytes());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrune
