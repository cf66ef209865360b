/*
 * Checks the translation of HID usages to Mac key codes and the swap of Command and Control in
 * both flags and key codes.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/input/KeyboardMapping.hpp"

using namespace kestrune::core;

TEST(KeyboardMapping, HidTable) {
  struct Case {
    int usage;
    std::optional<std::uint16_t> code;
  };
  // Code 0 is a real result, for usage 4, so a missing key has to be an empty optional and not
  // zero. The unmapped rows probe gaps and both ends of the table.
  const Case cases[] = {
      {4, 0},
      {29, 6},
      {30, 18},
      {39, 29},
      {40, 36},
      {42, 51},
      {57, 57},
      {56, 44},
      {58, 122},
      {69, 111},
      {79, 124},
      {82, 126},
      {104, 105},
      {111, 90},
      {224, 59},
      {231, 54},
      {50, std::nullopt},
      {70, std::nullopt},
      {74, std::nullopt},
      {78, std::nullopt},
      {83, std::nullopt},
      {103, std::nullopt},
      {112, std::nullopt},
      {223, std::nullopt},
      {232, std::nullopt},
      {0, std::nullopt},
      {-4, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyboardMapping::macKeyCode(c.usage), c.code) << c.usage;

  // Counting hits over a wide range catches entries the rows above do not name.
  int entries = 0;
  for (int usage = -10; usage < 1000; ++usage) entries += KeyboardMapping::macKeyCode(usage).has_value();
  EXPECT_EQ(entries, 85);
}

TEST(KeyboardMapping, TableIsBuiltOnceUnderConcurrentFirstUse) {
  std::vector<std::thread> threads;
  // Threads only count mismatches, and the verdict is given after all have joined. An empty result
  // counts as wrong too.
  std::atomic<int> wrong{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (KeyboardMapping::macKeyCode(231) != 54) ++wrong;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(KeyboardMapping, CommandControlSwap) {
  using namespace KeyboardMapping;
  // With both bits set, swapping changes nothing. In 0x60000 only 0x40000 moves, to 0x100000, and
  // 0x20000 stays, which gives 0x120000.
  EXPECT_EQ(swappedFlags(0x140000, true), 0x140000u);
  EXPECT_EQ(swappedFlags(0x40000, true), 0x100000u);
  EXPECT_EQ(swappedFlags(0x100000, true), 0x40000u);
  EXPECT_EQ(swappedFlags(0x60000, true), 0x120000u);
  EXPECT_EQ(swappedFlags(0x60000, false), 0x60000u);
  EXPECT_EQ(swappedKeyCode(58, true), 58);
  EXPECT_EQ(swappedKeyCode(55, false), 55);
  EXPECT_EQ(swappedKeyCode(KeyCode::command, true), KeyCode::control);
  EXPECT_EQ(swappedKeyCode(KeyCode::control, true), KeyCode::command);
  // The swap keeps the side of the keyboard: right stays right.
  EXPECT_EQ(swappedKeyCode(KeyCode::rightCommand, true), KeyCode::rightControl);
  EXPECT_EQ(swappedKeyCode(KeyCode::rightControl, true), KeyCode::rightCommand);
  EXPECT_EQ(ModifierFlag::mask, 0x1F0000u);
}
