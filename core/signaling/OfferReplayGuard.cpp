/*
 * Keeps two containers in step under one mutex: seen_ tells whether a key is known, while byTime_
 * finds the oldest entry to expire or evict.
 */
#include "core/signaling/OfferReplayGuard.hpp"

#include <algorithm>

namespace kestrune::core {

bool OfferReplayGuard::admitOnce(const Uuid& deviceID, ByteView sessionNonce, Clock::time_point now) {
  Key key{deviceID, {}};
  if (sessionNonce.size() != key.second.size()) return false;
  std::copy(sessionNonce.begin(), sessionNonce.end(), key.second.begin());
  std::lock_guard lock(mutex_);
  forgetExpired(now);
  if (seen_.contains(key)) return false;
  if (seen_.size() >= maxEntries) {
    const auto oldest = byTime_.begin();
    seen_.erase(oldest->second);
    byTime_.erase(oldest);
  }
  seen_.emplace(key, now);
  byTime_.emplace(now, key);
  return true;
}

std::size_t OfferReplayGuard::size() const {
  std::lock_guard lock(mutex_);
  return seen_.size();
}

void OfferReplayGuard::forgetExpired(Clock::time_point now) {
  // Needs mutex_ held. With the default memory, an entry recorded at 10 s goes once now reaches
  // 190 s.
  while (!byTime_.empty() && now - byTime_.begin()->first >= memory_) {
    seen_.erase(byTime_.begin()->second);
    byTime_.erase(byTime_.begin());
  }
}

}  // namespace kestrune::core
