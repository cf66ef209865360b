#include "core/direct/ConnectionAdmission.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>

namespace kestrune::core {

namespace {

ConnectionAdmission::TimePoint latestOf(const std::vector<ConnectionAdmission::TimePoint>& dates) {
  return *std::max_element(dates.begin(), dates.end());
}

}  // namespace

ConnectionAdmission::ConnectionAdmission(int limit, int capacity, double windowSeconds)
    : limit_(std::max(limit, 1)),
      window_(windowSeconds > 1.0 ? windowSeconds : 1.0),
      capacity_(std::max(capacity, 1)) {}

bool ConnectionAdmission::expired(TimePoint date, TimePoint now) const {
  // A date in the future is kept: its age is negative, hence inside the window.
  return std::chrono::duration<double>(now - date).count() >= window_;
}

void ConnectionAdmission::forget(std::map<std::string, std::vector<TimePoint>>::iterator source) {
  byLatest_.erase({latestOf(source->second), source->first});
  attempts_.erase(source);
}

ConnectionAdmission::Duration ConnectionAdmission::refusedFor(const std::string& key, TimePoint now) const {
  const auto entry = attempts_.find(key);
  if (entry == attempts_.end()) return Duration::zero();
  std::vector<TimePoint> inWindow;
  std::copy_if(entry->second.begin(), entry->second.end(), std::back_inserter(inWindow),
               [&](TimePoint date) { return !expired(date, now); });
  if (inWindow.size() < static_cast<std::size_t>(limit_)) return Duration::zero();
  // Admitted again once all but limit - 1 of them have left the window.
  const auto leaving = inWindow.begin() + static_cast<std::ptrdiff_t>(inWindow.size()) - limit_;
  std::nth_element(inWindow.begin(), leaving, inWindow.end());
  const auto free = *leaving + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(window_));
  return std::max(free - now, Duration(1));
}

bool ConnectionAdmission::admit(const std::string& key, TimePoint now) {
  // Sources whose latest attempt left the window have none left in it.
  while (!byLatest_.empty() && expired(byLatest_.begin()->first, now)) {
    attempts_.erase(byLatest_.begin()->second);
    byLatest_.erase(byLatest_.begin());
  }

  auto entry = attempts_.find(key);
  if (entry != attempts_.end()) {
    // Its latest attempt is inside the window, so some date is left.
    std::erase_if(entry->second, [&](TimePoint date) { return expired(date, now); });
  } else if (attempts_.size() >= static_cast<std::size_t>(capacity_)) {
    // The source that has been quiet longest makes room for the new one.
    forget(attempts_.find(byLatest_.begin()->second));
  }

  if (entry != attempts_.end() && entry->second.size() >= static_cast<std::size_t>(limit_)) return false;
  if (entry == attempts_.end()) {
    entry = attempts_.emplace(key, std::vector<TimePoint>{}).first;
  } else {
    byLatest_.erase({latestOf(entry->second), key});
  }
  entry->second.push_back(now);
  byLatest_.emplace(latestOf(entry->second), key);
  return true;
}

}  // namespace kestrune::core
