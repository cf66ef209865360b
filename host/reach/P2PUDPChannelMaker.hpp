#pragma once

#include <memory>

#include "core/channel/TransportChannel.hpp"
#include "core/runtime/IoRuntime.hpp"
#include "core/runtime/MainQueue.hpp"
#include "core/runtime/WorkerPool.hpp"
#include "host/reach/P2PChannelMaking.hpp"

namespace kestrune {

// Turns an accepted offer into the host's end of the encrypted UDP channel:
// the offer's own socket (the one whose public endpoint went into the answer,
// so the device's punches reach it), the offer's candidates and both nonces,
// keyed with the device's secret. The channel runs on a strand of the runtime
// and reports on the main queue; the candidates' host names are looked up on
// the worker pool.
class P2PUDPChannelMaker {
 public:
  // All three outlive every channel the maker builds.
  P2PUDPChannelMaker(core::MainQueue& mainQueue, core::IoRuntime& runtime, core::WorkerPool& workers)
      : mainQueue_(mainQueue), runtime_(runtime), workers_(workers) {}

  // Nothing when the socket has no descriptor to give (it was closed).
  std::shared_ptr<core::TransportChannel> make(P2PChannelRequest request) const;

  static P2PChannelMaker maker(core::MainQueue& mainQueue, core::IoRuntime& runtime,
                               core::WorkerPool& workers) {
    return [made = P2PUDPChannelMaker(mainQueue, runtime, workers)](P2PChannelRequest request) {
      return made.make(std::move(request));
    };
  }

 private:
  core::MainQueue& mainQueue_;
  core::IoRuntime& runtime_;
  core::WorkerPool& workers_;
};

}  // namespace kestrune
