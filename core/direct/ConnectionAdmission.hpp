#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime/MainQueue.hpp"

namespace kestrune::core {

// Limits how often one source may connect: a sliding window of admitted attempts
// per source, with a bounded number of sources. Refusals are not recorded, so a
// source that keeps knocking is not locked out for longer than the window.
// Called from one thread only (the host: the main thread).
//
// A flood comes from as many sources as the attacker holds addresses, and each
// call must stay cheap under it: sources are also kept in the order of their
// latest attempt, so that those gone quiet for a whole window, and the
// quietest one when the table is full, are found without a walk over all.
class ConnectionAdmission {
 public:
  using TimePoint = MainQueue::TimePoint;
  using Duration = MainQueue::Duration;

  // Values below the minimum are raised: limit and capacity to 1, window to 1 s.
  ConnectionAdmission(int limit, int capacity, double windowSeconds);

  // True when the attempt is admitted (and recorded); `now` is monotonic.
  bool admit(const std::string& key, TimePoint now);
  // How long `key` is sure to be refused from `now` on: until enough of its
  // counted attempts have left the window (refusals count none, so nothing
  // the source does meanwhile changes that). Zero when it would be admitted.
  Duration refusedFor(const std::string& key, TimePoint now) const;

  int limit() const { return limit_; }
  int capacity() const { return capacity_; }
  double window() const { return window_; }
  std::size_t sourceCount() const { return attempts_.size(); }

 private:
  bool expired(TimePoint date, TimePoint now) const;
  void forget(std::map<std::string, std::vector<TimePoint>>::iterator source);

  std::map<std::string, std::vector<TimePoint>> attempts_;
  // (latest attempt, source) for every source in attempts_.
  std::set<std::pair<TimePoint, std::string>> byLatest_;
  int limit_;
  double window_;
  int capacity_;
};

}  // namespace kestrune::core
