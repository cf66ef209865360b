#pragma once

// Where the screen's updates went on their way to the encoder over one
// measured window, as every capture bench prints it: the stream's side (the
// server's damage notices, the pictures taken, updates shown together in one
// picture, waits for the rate and for a full queue, the time the server spent
// on our reads and so not on the scene's drawing) and the engine's (pictures
// replaced while the encoder was busy, dropped as not newer, encoded but not
// delivered). Read beside the scene's own rate, the causes add up to what
// never became an access unit.

#include <cstdio>
#include <functional>
#include <memory>

#include "host/capture/CaptureEngine.hpp"
#include "platform/x11/ScreenStreamCounts.hpp"

namespace kestrune::bench {

struct FrameLosses {
  ScreenStreamCounts::Values stream;
  CaptureEngine::FrameCounts engine;

  FrameLosses operator-(const FrameLosses& earlier) const {
    const auto& e = engine;
    const auto& b = earlier.engine;
    return {
        stream - earlier.stream,
        {e.pictures - b.pictures, e.encoded - b.encoded, e.replacedWhileEncoding - b.replacedWhileEncoding,
         e.notNewer - b.notNewer, e.undelivered - b.undelivered}};
  }

  void print(double seconds) const {
    auto rate = [seconds](auto count) { return static_cast<double>(count) / seconds; };
    std::printf(
        "  stream per second: changes %.1f, pictures %.1f, idle %.1f; lost: shown together %.1f; held for "
        "the "
        "rate %.1f, for a full queue %.1f, failed reads %.1f; the server on our reads %.1f ms/s\n",
        rate(stream.changes), rate(stream.pictures), rate(stream.idleFrames), rate(stream.coalesced),
        rate(stream.heldForRate), rate(stream.heldForQueue), rate(stream.failedGrabs),
        stream.grabSeconds * 1000 / seconds);
    std::printf(
        "  engine per second: pictures %.1f, encoded %.1f; lost: replaced while encoding %.1f, not newer "
        "%.1f, "
        "not delivered %.1f\n",
        rate(engine.pictures), rate(engine.encoded), rate(engine.replacedWhileEncoding),
        rate(engine.notNewer), rate(engine.undelivered));
  }
};

// The stream's counts as its capturer reads them (X11ScreenCapturer::counts).
using StreamCountsReader = std::function<ScreenStreamCounts::Values()>;

// Takes the counts when a measured window opens and the difference when it closes.
class FrameLossWindow {
 public:
  FrameLossWindow(StreamCountsReader streamCounts, std::weak_ptr<const CaptureEngine> engine)
      : streamCounts_(std::move(streamCounts)), engine_(std::move(engine)) {}

  void open() { atOpen_ = read(); }
  void close() { measured = read() - atOpen_; }

  FrameLosses measured;

 private:
  FrameLosses read() const {
    auto engine = engine_.lock();
    if (!streamCounts_ || !engine) return {};
    return {streamCounts_(), engine->frameCounts()};
  }

  StreamCountsReader streamCounts_;
  std::weak_ptr<const CaptureEngine> engine_;
  FrameLosses atOpen_;
};

}  // namespace kestrune::bench
