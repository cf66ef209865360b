#pragma once

#include <set>
#include <string>

#include "core/runtime/MainQueue.hpp"
#include "platform/AudioOutputRouting.hpp"
#include "platform/pulse/PulseConnection.hpp"

namespace kestrune {

// Playback routing on PulseAudio (or pipewire-pulse): sinks, the default sink
// and the sink each playback stream plays to. Every call waits for the server
// at most `timeout`; a server that is gone fails the call at once.
class PulseOutputRouting final : public AudioOutputRouting {
 public:
  explicit PulseOutputRouting(core::MainQueue::Duration timeout = std::chrono::milliseconds(500));
  ~PulseOutputRouting() override;

  std::optional<Snapshot> snapshot() override;
  bool createPrivateSink(const std::string& name, const std::string& description) override;
  bool removePrivateSink(const std::string& name) override;
  bool setDefaultSink(const std::string& name) override;
  std::size_t moveStreams(const std::vector<Move>& moves) override;
  // One batch: our recordings, the default, the streams, and then a sink held
  // silent since it was made starts to play.
  Switch switchDefault(const std::string& sink, const std::vector<Move>& moves) override;

 private:
  bool setSuspended(const std::string& sink, bool suspended, PulseConnection::Clock::time_point until);
  PulseConnection::Clock::time_point deadline() const { return PulseConnection::Clock::now() + timeout_; }

  core::MainQueue::Duration timeout_;
  PulseConnection connection_;
  // Sinks createPrivateSink made, held suspended until streams move.
  std::set<std::string> heldSinks_;
};

}  // namespace kestrune
