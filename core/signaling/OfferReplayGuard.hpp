#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>

#include "core/base/ByteBuffer.hpp"
#include "core/base/Uuid.hpp"

namespace kestrune::core {

// Remembers which offers the host has answered. An envelope stays acceptable
// for 90 seconds either side of its stamp, so a relay could hand the same
// sealed offer back again within that time and have the host bind a second
// socket and answer twice. Each (device, session nonce) is answered once: it
// is remembered for twice the acceptance window, longer than any copy of it
// can still open. Shared by every listening attempt of a host; thread-safe.
class OfferReplayGuard {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds defaultMemory{180};
  // Past this many offers in memory the oldest is forgotten first.
  static constexpr std::size_t maxEntries = 4096;

  explicit OfferReplayGuard(std::chrono::seconds memory = defaultMemory) : memory_(memory) {}

  // True the first time an offer is seen (and records it); false for a replay
  // and for a nonce that is not 16 bytes.
  bool admitOnce(const Uuid& deviceID, ByteView sessionNonce, Clock::time_point now = Clock::now());
  std::size_t size() const;

 private:
  using Key = std::pair<Uuid, std::array<std::uint8_t, 16>>;
  void forgetExpired(Clock::time_point now);

  std::chrono::seconds memory_;
  mutable std::mutex mutex_;
  std::map<Key, Clock::time_point> seen_;
  std::multimap<Clock::time_point, Key> byTime_;
};

}  // namespace kestrune::core
