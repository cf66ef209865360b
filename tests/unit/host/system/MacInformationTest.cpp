/*
 * Checks the description of this computer: its name, system version, memory and disk capacity.
 * FixedFacts supplies values a test can alter, so no result depends on the machine running it.
 * systemVersion is tested alone on release texts, then current as a whole: a figure out of range
 * refuses the description, while an overlong or badly encoded device name is repaired.
 */
#include <gtest/gtest.h>

#include "host/system/MacInformation.hpp"

namespace kestrune {
namespace {

struct FixedFacts final : SystemFacts {
  // The defaults satisfy the bounds, so a refusal after one change is due to that change.
  std::optional<std::uint64_t> memory = 8ull << 30;
  std::optional<std::uint64_t> capacity = 256'000'000'000;
  std::optional<std::string> release = std::string("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
  std::optional<std::uint64_t> physicalMemoryBytes() const override { return memory; }
  std::optional<std::uint64_t> rootFileSystemCapacityBytes() const override { return capacity; }
  std::optional<std::string> operatingSystemRelease() const override { return release; }
};

TEST(MacInformation, SystemVersionIsTheNameWithThreeNumbers) {
  // The later of two NAME lines wins, even after VERSION_ID, and a missing NAME reads Linux.
  // Numeric versions are padded, 2.15 to 2.15.0, but 2024.1-beta stays as written. Without
  // VERSION_ID the name stands alone.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "Debian GNU/Linux 12.0.0"},
      {"NAME=Ubuntu\nVERSION_ID=\"22.04\"\n", "Ubuntu 22.04.0"},
      {"NAME='Fedora Linux'\nVERSION_ID=40\n", "Fedora Linux 40.0.0"},
      {"NAME=\"Alpine Linux\"\nVERSION_ID=3.19.1\n", "Alpine Linux 3.19.1"},
      {"# comment\n  NAME=\"Escaped \\\"Q\\\"\"  \nVERSION_ID=\"1.2\"", "Escaped \"Q\" 1.2.0"},
      {"NAME=\"Arch Linux\"\nBUILD_ID=rolling\n", "Arch Linux"},
      {"NAME=Gentoo\nVERSION_ID=2.15\nNAME=Later\n", "Later 2.15.0"},
      {"NAME=Thing\nVERSION_ID=2024.1-beta\n", "Thing 2024.1-beta"},
      {"VERSION_ID=1\n", "Linux 1.0.0"},
      {"", "Linux"},
      {"NAME=\"\xff\"\n", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(MacInformation::systemVersion(text), expected) << text;
}

TEST(MacInformation, DescriptionHonoursEveryBound) {
  FixedFacts facts;
  const auto info = MacInformation::current(std::string("  Studio Desk \n"), facts);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->deviceName, "Studio Desk");
  EXPECT_EQ(info->systemVersion, "Debian GNU/Linux 12.0.0");
  EXPECT_EQ(info->memoryBytes, 8ull << 30);
  EXPECT_EQ(info->startupCapacityBytes, 256'000'000'000u);

  EXPECT_TRUE(MacInformation::current(std::string(128, 'a'), facts));
  EXPECT_TRUE(MacInformation::current(std::string(42, 'a') + "가", facts));  // 45 bytes
  // The system's name is cut to the bound between characters, and bytes that
  // are not UTF-8 are replaced: the device is still told about this computer.
  EXPECT_EQ(MacInformation::current(std::string(129, 'a'), facts)->deviceName, std::string(128, 'a'));
  // 127 + 3 bytes make 130, and a cut at 128 would split the character, so it goes whole and 127
  // bytes remain.
  EXPECT_EQ(MacInformation::current(std::string(127, 'a') + "가", facts)->deviceName, std::string(127, 'a'));
  // EF BF BD is U+FFFD, the replacement character, standing for the one bad byte.
  EXPECT_EQ(MacInformation::current(std::string("Desk\xFF"), facts)->deviceName, "Desk\xEF\xBF\xBD");
  EXPECT_FALSE(MacInformation::current(std::string("   "), facts));
  EXPECT_FALSE(MacInformation::current(std::nullopt, facts));
  // The explicit length keeps the inner null; without it the string would end after "a" and the
  // case would test nothing.
  EXPECT_FALSE(MacInformation::current(std::string("a\0b", 3), facts));

  auto with = [](auto change) {
    FixedFacts f;
    change(f);
    return MacInformation::current(std::string("Desk"), f).has_value();
  };
  EXPECT_FALSE(with([](FixedFacts& f) { f.capacity.reset(); }));
  EXPECT_FALSE(with([](FixedFacts& f) { f.capacity = 0; }));
  // The bounds include their own value: exactly this capacity passes and one byte more does not,
  // and memory below behaves alike.
  EXPECT_TRUE(with([](FixedFacts& f) { f.capacity = 100'000'000'000'000; }));
  EXPECT_FALSE(with([](FixedFacts& f) { f.capacity = 100'000'000'000'001; }));
  EXPECT_FALSE(with([](FixedFacts& f) { f.memory.reset(); }));
  EXPECT_TRUE(with([](FixedFacts& f) { f.memory = 2'000'000'000'000; }));
  EXPECT_FALSE(with([](FixedFacts& f) { f.memory = 2'000'000'000'001; }));
  // An overlong system name refuses the description; unlike the device name, it is not cut.
  EXPECT_FALSE(with([](FixedFacts& f) { f.release = "NAME=" + std::string(70, 'x'); }));
  // A system with no identification file still names itself.
  EXPECT_TRUE(with([](FixedFacts& f) { f.release.reset(); }));
}

}  // namespace
}  // namespace kestrune
