#pragma once

#include <string>

#include "platform/SleepInhibiting.hpp"

namespace kestrune {

// Keeps the session from idling and the system from sleeping through a
// logind inhibitor lock ("idle:sleep", blocking), held for as long as the
// descriptor logind hands out stays open.
class LogindSleepInhibitor final : public SleepInhibiting {
 public:
  static constexpr const char* what = "idle:sleep";

  // `busAddress` empty: the system bus.
  explicit LogindSleepInhibitor(std::string who, std::string busAddress = {});

  // None when logind cannot be reached or refuses: nothing is held then.
  std::unique_ptr<Token> begin(const std::string& reason) override;

 private:
  std::string who_;
  std::string busAddress_;
};

}  // namespace kestrune
