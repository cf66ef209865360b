#pragma once

#include <memory>
#include <vector>

#include "platform/SleepInhibiting.hpp"

namespace kestrune {

// Several inhibitions held as one: each part that grants its own is held
// until the combined token goes, and released once, in reverse order.
class CombinedSleepInhibitor final : public SleepInhibiting {
 public:
  explicit CombinedSleepInhibitor(std::vector<std::shared_ptr<SleepInhibiting>> parts);
  // None when no part granted anything.
  std::unique_ptr<Token> begin(const std::string& reason) override;

 private:
  std::vector<std::shared_ptr<SleepInhibiting>> parts_;
};

}  // namespace kestrune
