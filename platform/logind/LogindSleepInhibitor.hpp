#pragma once

#include <string>

#include "platform/SleepInhibiting.hpp"

namespace kestrune {

// Keeps the system from sleeping because the session is idle, through a
// logind "idle" inhibitor lock held for as long as the descriptor logind hands
// out stays open. Only idling is held off: a "sleep" lock would also refuse
// the owner's own suspend (power key, menu) while the host runs.
class LogindSleepInhibitor final : public SleepInhibiting {
 public:
  static constexpr const char* what = "idle";

  // `busAddress` empty: the system bus.
  explicit LogindSleepInhibitor(std::string who, std::string busAddress = {});

  // None when logind cannot be reached or refuses: nothing is held then.
  std::unique_ptr<Token> begin(const std::string& reason) override;

 private:
  std::string who_;
  std::string busAddress_;
};

}  // namespace kestrune
