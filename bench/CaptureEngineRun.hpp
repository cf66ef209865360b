#pragma once

// One measured run of the bare capture engine, as every capture bench takes
// it: the engine starts on its first display, warms up (the encoder's first
// frames, and x265's first second, are not the steady state), is measured for
// a window of wall time, and stops.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench/FrameLosses.hpp"
#include "bench/LatencySamples.hpp"
#include "core/base/Expected.hpp"
#include "core/runtime/AsioMainQueue.hpp"
#include "host/capture/CaptureEngine.hpp"

namespace kestrune::bench {

struct CaptureEngineRun {
  LatencySamples latencies;  // capture -> access unit, within the window
  double seconds = 0;        // the window's wall time
  std::int64_t bitrate = 0;  // the stream's target, as announced
  FrameLosses losses;        // within the window, when the capturer was given

  double unitsPerSecond() const { return static_cast<double>(latencies.size()) / seconds; }
};

inline void runQueueFor(core::AsioMainQueue& queue, double seconds) {
  queue.runFor(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds)));
}

// `request` without its display, which is the engine's first. `window` is told
// when the measured window opens (true) and closes (false), so a bench can
// take its own counts over exactly that time. With its stream's counts,
// the run also counts where the screen's updates went. A failure to list the
// displays or to start comes back as its text.
inline core::Expected<CaptureEngineRun, std::string> runCaptureEngine(
    core::AsioMainQueue& queue, CaptureEngine& engine, CaptureStartRequest request, double warmUpSeconds,
    double seconds, const std::function<void(bool open)>& window = {}, StreamCountsReader streamCounts = {}) {
  using namespace std::chrono_literals;
  CaptureEngineRun run;
  FrameLossWindow losses(std::move(streamCounts), engine.weak_from_this());
  bool measuring = false;
  engine.onConfiguration = [&](const core::StreamDescription& d) {
    run.bitrate = d.targetBitrate.value_or(0);
  };
  engine.onFrame = [&](const core::VideoPacket& packet) {
    if (measuring) run.latencies.addSince(packet.pts);
  };
  std::optional<std::vector<core::RemoteDisplay>> displays;
  engine.displays([&](auto list) {
    if (list) displays = *list;
  });
  for (int i = 0; i < 150 && !displays; ++i) queue.runFor(20ms);
  if (!displays || displays->empty()) return core::Unexpected{std::string("no display")};
  request.display = displays->front().id;
  std::optional<std::optional<CaptureStartFailure>> started;
  engine.start(request, [&](auto failure) { started = failure; });
  for (int i = 0; i < 400 && !started; ++i) queue.runFor(20ms);
  if (!started) return core::Unexpected{std::string("start timed out")};
  if (*started) return core::Unexpected{"start failed: " + captureStartFailureMessage(**started)};

  runQueueFor(queue, warmUpSeconds);
  measuring = true;
  losses.open();
  if (window) window(true);
  const auto begin = std::chrono::steady_clock::now();
  runQueueFor(queue, seconds);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  if (window) window(false);
  losses.close();
  run.losses = losses.measured;
  measuring = false;

  bool stopped = false;
  engine.stop([&] { stopped = true; });
  for (int i = 0; i < 150 && !stopped; ++i) queue.runFor(20ms);
  engine.onFrame = nullptr;
  engine.onConfiguration = nullptr;
  return run;
}

}  // namespace kestrune::bench
