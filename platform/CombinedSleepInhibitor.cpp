/*
 * Asks each part in turn for its own token and wraps those granted in one token, whose destruction
 * releases them.
 */
#include "platform/CombinedSleepInhibitor.hpp"

namespace kestrune {
namespace {

class CombinedToken final : public SleepInhibiting::Token {
 public:
  explicit CombinedToken(std::vector<std::unique_ptr<SleepInhibiting::Token>> held)
      : held_(std::move(held)) {}
  // Popped from the back because a vector's own destructor does not promise reverse order.
  ~CombinedToken() override {
    while (!held_.empty()) held_.pop_back();
  }

 private:
  std::vector<std::unique_ptr<SleepInhibiting::Token>> held_;
};

}  // namespace

CombinedSleepInhibitor::CombinedSleepInhibitor(std::vector<std::shared_ptr<SleepInhibiting>> parts)
    : parts_(std::move(parts)) {}

std::unique_ptr<SleepInhibiting::Token> CombinedSleepInhibitor::begin(const std::string& reason) {
  std::vector<std::unique_ptr<Token>> held;
  for (const auto& part : parts_) {
    if (!part) continue;
    if (auto token = part->begin(reason)) held.push_back(std::move(token));
  }
  // A null result, not an empty wrapper, tells the caller that nothing is held.
  if (held.empty()) return nullptr;
  return std::make_unique<CombinedToken>(std::move(held));
}

}  // namespace kestrune
