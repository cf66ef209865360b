// Desktop operations that start a thread when they begin. With no thread to be
// had (the process at its thread or memory limit) each one fails as its own
// error, or does its work where it is, instead of ending the process.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include <unistd.h>

#include "core/runtime/ThreadStarter.hpp"
#include "platform/mutter/MutterDesktop.hpp"
#include "platform/mutter/MutterScreenCapturer.hpp"
#include "platform/mutter/MutterScreenStream.hpp"
#include "platform/xdg/XdgInstallerOpener.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

core::ThreadStarter refusing() {
  return core::ThreadStarter([](core::ThreadStarter::Body) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
}

TEST(OperationsWithoutAThread, AGnomeCaptureFailsItsStartOnTheMainQueueAndCanStartAgain) {
  test::ManualMainQueue queue;
  ScreenStreamConfiguration configuration;
  configuration.width = 1280;
  configuration.height = 720;
  MutterScreenStream stream(queue, nullptr, "Virtual-1", CaptureDisplay{1, 0, 0, 1280, 720, 60.0, true},
                            configuration, ScreenStreamSink{}, refusing());
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::optional<std::optional<PlatformError>> result;
    stream.startCapture([&](std::optional<PlatformError> error) { result = std::move(error); });
    EXPECT_FALSE(result) << "the completion comes on the main queue, not inside the call";
    queue.runPending();
    ASSERT_TRUE(result);
    ASSERT_TRUE(*result);
    EXPECT_EQ((*result)->message, "No thread could be started for the capture");
  }
}

TEST(OperationsWithoutAThread, AGnomeDisplayListingFailsOnTheMainQueue) {
  test::ManualMainQueue queue;
  auto desktop = std::make_shared<MutterDesktop>("unix:path=/nonexistent/kestrune-bus", "", refusing());
  // Nothing learnt of the compositor without the thread that would learn it.
  desktop->watch();
  EXPECT_FALSE(desktop->knownAvailable());
  MutterScreenCapturer capturer(queue, desktop, refusing());
  std::optional<core::Expected<ShareableContent, PlatformError>> result;
  capturer.shareableContent([&](auto content) { result = std::move(content); });
  EXPECT_FALSE(result) << "the completion comes on the main queue, not inside the call";
  queue.runPending();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->hasValue());
}

TEST(OperationsWithoutAThread, AnInstallerOpenerThatOutlastsItsWaitIsWaitedForInPlace) {
  const fs::path folder = fs::temp_directory_path() / ("kestrune-opener-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const auto opener = folder / "xdg-open";
  const auto finished = folder / "finished";
  {
    std::ofstream script(opener);
    script << "#!/bin/sh\nsleep 0.3\n: > '" << finished.string() << "'\n";
  }
  fs::permissions(opener, fs::perms::owner_all);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(XdgInstallerOpener(opener, 50ms, refusing()).open(folder / "KestruneHost.deb"));
  // No reaper thread: the opener was waited for here, so it has finished.
  EXPECT_TRUE(fs::exists(finished));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  fs::remove_all(folder);
}

}  // namespace
}  // namespace kestrune
