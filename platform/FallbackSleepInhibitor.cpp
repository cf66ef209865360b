/*
 * Tries the choices in order, passing over null ones, and returns the first token granted as it
 * is, with no wrapper of its own.
 */
#include "platform/FallbackSleepInhibitor.hpp"

namespace kestrune {

FallbackSleepInhibitor::FallbackSleepInhibitor(std::vector<std::shared_ptr<SleepInhibiting>> choices)
    : choices_(std::move(choices)) {}

std::unique_ptr<SleepInhibiting::Token> FallbackSleepInhibitor::begin(const std::string& reason) {
  for (const auto& choice : choices_) {
    if (!choice) continue;
    if (auto token = choice->begin(reason)) return token;
  }
  return nullptr;
}

}  // namespace kestrune
