#pragma once

// A test suite on one headless compositor (1280x720): started once for the
// suite when the binary runs whole, as mutter keeps state between sessions
// and takes a second to start; ctest runs each case in a process of its own,
// so each then has a fresh one. Without a running compositor a case skips,
// and under CI fails. A suite's own SetUp calls this one first and stops when
// it skipped or failed.
#include <gtest/gtest.h>

#include "tests/support/interop/HeadlessMutter.hpp"
#include "tests/support/interop/UnderCI.hpp"

namespace kestrune::test {

class HeadlessMutterTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() { compositor = new HeadlessMutter(1280, 720); }
  static void TearDownTestSuite() {
    delete compositor;
    compositor = nullptr;
  }

 protected:
  void SetUp() override {
    if (!compositor->isRunning()) {
      if (underCI()) FAIL() << "headless mutter: " << compositor->failure();
      GTEST_SKIP() << "headless mutter: " << compositor->failure();
    }
  }
  // Whether the fixture's SetUp let the case go on.
  bool ready() const { return !IsSkipped() && !HasFatalFailure(); }

  static inline HeadlessMutter* compositor = nullptr;
};

}  // namespace kestrune::test
