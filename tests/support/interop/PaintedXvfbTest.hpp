#pragma once

// A test suite on one private Xvfb screen of Width x Height whose picture
// keeps changing (a screen painter draws on it), so that a capture keeps
// sending frames. The server is started once for the suite when the binary
// runs whole; ctest runs each case in a process of its own, so each then has
// a fresh one. A suite names the other peers it needs in `missingPeer()`;
// without one of them (or without Xvfb) a case skips, and under CI fails.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/interop/ScreenPainter.hpp"
#include "tests/support/interop/UnderCI.hpp"
#include "tests/support/interop/XvfbServer.hpp"

namespace kestrune::test {

template <int Width, int Height>
class PaintedXvfbTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    server = new XvfbServer(Width, Height);
    if (server->isRunning()) painter = new ScreenPainter(server->displayName());
  }
  static void TearDownTestSuite() {
    delete painter;
    painter = nullptr;
    delete server;
    server = nullptr;
  }

 protected:
  void SetUp() override {
    std::optional<std::string> missing;
    if (!server->isRunning()) missing = "Xvfb: " + server->failure();
    if (!missing) missing = missingPeer();
    if (missing) {
      if (underCI()) FAIL() << "missing " << *missing;
      GTEST_SKIP() << "missing " << *missing;
    }
  }
  // What else the suite needs that this machine lacks, or nothing.
  virtual std::optional<std::string> missingPeer() const { return std::nullopt; }

  static inline XvfbServer* server = nullptr;
  static inline ScreenPainter* painter = nullptr;
};

}  // namespace kestrune::test
