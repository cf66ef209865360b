#pragma once

// Reaches into a direct UDP channel's strand state for tests: runs a step on
// the channel's strand and waits for it, so that what it reads or sets is never
// touched by the channel's own handlers at the same time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>

#include "core/p2p/P2PUDPChannel.hpp"

namespace kestrune::test {

// A transport clock the test moves by hand; the channel reads it on its strand.
class ManualP2PClock {
 public:
  using TimePoint = core::P2PUDPChannel::TimePoint;
  ManualP2PClock() : now_(core::P2PUDPChannel::Clock::now()) {}
  TimePoint now() const { return now_.load(); }
  void advanceSeconds(double seconds) {
    now_.store(now_.load() + std::chrono::duration_cast<core::P2PUDPChannel::Clock::duration>(
                                 std::chrono::duration<double>(seconds)));
  }
  void advance(core::P2PUDPChannel::Clock::duration by) { now_.store(now_.load() + by); }
  std::function<TimePoint()> function() {
    return [this] { return now(); };
  }

 private:
  std::atomic<TimePoint> now_;
};

struct P2PUDPChannelTestAccess {
  using Channel = core::P2PUDPChannel;

  // Runs `step` on the channel's strand and returns once it ran.
  static void run(Channel& channel, const std::function<void(Channel&)>& step) {
    std::promise<void> done;
    channel.onStrand([&](Channel& self) {
      step(self);
      done.set_value();
    });
    done.get_future().wait();
  }

  static Channel::State state(Channel& channel) {
    Channel::State out{};
    run(channel, [&](Channel& self) { out = self.state_; });
    return out;
  }
  static std::size_t candidateCount(Channel& channel) {
    std::size_t out = 0;
    run(channel, [&](Channel& self) { out = self.candidatePeers_.size(); });
    return out;
  }
  static void setTxCounter(Channel& channel, std::uint64_t counter) {
    run(channel, [&](Channel& self) { self.txCounter_ = counter; });
  }
  static std::uint64_t txCounter(Channel& channel) {
    std::uint64_t out = 0;
    run(channel, [&](Channel& self) { out = self.txCounter_; });
    return out;
  }
  static std::uint64_t recordsOpenedAhead(Channel& channel) {
    return channel.counters_.recordsOpenedAhead.load();
  }
  // Whether the helpers that seal and open bursts are running.
  static bool hasRecordHelpers(Channel& channel) {
    bool out = false;
    run(channel, [&](Channel& self) { out = self.workers_ != nullptr; });
    return out;
  }
  static std::size_t partialVideoFrames(Channel& channel) {
    std::size_t out = 0;
    run(channel, [&](Channel& self) { out = self.videoReassembler_.partialCount(); });
    return out;
  }
  // Seals a record with the channel's own send key, as its peer would receive it,
  // without sending it (the counter advances as for a sent record).
  static core::Bytes sealRecord(Channel& channel, std::uint8_t type, core::ByteView plaintext) {
    core::Bytes out;
    run(channel, [&](Channel& self) { out = sealRecordOnStrand(self, type, plaintext); });
    return out;
  }
  // The same, from a step already running on the channel's strand.
  static core::Bytes sealRecordOnStrand(Channel& self, std::uint8_t type, core::ByteView plaintext) {
    core::Bytes out;
    const auto counter = ++self.txCounter_;
    self.txCipher_->seal(type, counter, plaintext, out);
    return out;
  }
};

}  // namespace kestrune::test
