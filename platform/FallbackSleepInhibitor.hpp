#pragma once

#include <memory>
#include <vector>

#include "platform/SleepInhibiting.hpp"

namespace kestrune {

// Ways of doing the same inhibition in order of preference: the first that
// grants it holds it; the others are not asked.
class FallbackSleepInhibitor final : public SleepInhibiting {
 public:
  explicit FallbackSleepInhibitor(std::vector<std::shared_ptr<SleepInhibiting>> choices);
  std::unique_ptr<Token> begin(const std::string& reason) override;

 private:
  std::vector<std::shared_ptr<SleepInhibiting>> choices_;
};

}  // namespace kestrune
