#pragma once

// Waits for a clipboard's answer on the calling thread, for tests of a real
// clipboard whose completions come from its own threads.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/ClipboardSharing.hpp"

namespace kestrune::test {

// Longer than any answer bound: a completion that never comes fails the test.
inline constexpr std::chrono::seconds clipboardAnswerWait{10};

inline std::optional<std::string> readClipboard(ClipboardSharing& clipboard, std::size_t maximumBytes) {
  auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = answer->get_future();
  clipboard.readText(maximumBytes,
                     [answer](std::optional<std::string> text) { answer->set_value(std::move(text)); });
  if (future.wait_for(clipboardAnswerWait) != std::future_status::ready)
    throw std::runtime_error("the clipboard never answered a read");
  return future.get();
}

inline bool writeClipboard(ClipboardSharing& clipboard, std::string text) {
  auto answer = std::make_shared<std::promise<bool>>();
  auto future = answer->get_future();
  clipboard.writeText(std::move(text), [answer](bool taken) { answer->set_value(taken); });
  if (future.wait_for(clipboardAnswerWait) != std::future_status::ready)
    throw std::runtime_error("the clipboard never answered a write");
  return future.get();
}

}  // namespace kestrune::test
