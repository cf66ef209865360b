#include "core/direct/ConnectionAdmission.hpp"

#include <algorithm>
#include <chrono>

namespace kestrune::core {

ConnectionAdmission::ConnectionAdmission(int limit, int capacity, double windowSeconds)
    : limit_(std::max(limit, 1)),
      window_(windowSeconds > 1.0 ? windowSeconds : 1.0),
      capacity_(std::max(capacity, 1)) {}

bool ConnectionAdmission::admit(const std::string& key, TimePoint now) {
  for (auto it = attempts_.begin(); it != attempts_.end();) {
    auto& dates = it->second;
    // A date in the future is kept: its age is negative, hence inside the window.
    std::erase_if(
        dates, [&](TimePoint date) { return std::chrono::duration<double>(now - date).count() >= window_; });
    it = dates.empty() ? attempts_.erase(it) : std::next(it);
  }

  auto entry = attempts_.find(key);
  if (entry == attempts_.end() && attempts_.size() >= static_cast<std::size_t>(capacity_)) {
    // The source that has been quiet longest makes room for the new one.
    const auto latest = [](const auto& source) {
      return *std::max_element(source.second.begin(), source.second.end());
    };
    auto quietest = std::min_element(attempts_.begin(), attempts_.end(),
                                     [&](const auto& a, const auto& b) { return latest(a) < latest(b); });
    attempts_.erase(quietest);
  }

  if (entry != attempts_.end() && entry->second.size() >= static_cast<std::size_t>(limit_)) return false;
  attempts_[key].push_back(now);
  return true;
}

}  // namespace kestrune::core
