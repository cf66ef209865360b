#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ClipboardSharing.hpp"

namespace kestrune::test {

// A clipboard in memory that counts how often it was touched. It answers at
// once, on the caller's thread, unless it holds its answers: then it answers
// only when the test releases them (never, for an owner that hangs).
class FakeClipboard final : public ClipboardSharing {
 public:
  std::optional<std::string> content;
  bool refuseWrites = false;
  bool holdAnswers = false;
  int reads = 0;
  int writes = 0;
  // The answers held back, oldest first.
  std::vector<std::function<void()>> held;

  void readText(std::size_t maximumBytes, ReadCompletion completion) override {
    ++reads;
    auto text = content && content->size() <= maximumBytes ? content : std::nullopt;
    answer([completion = std::move(completion), text = std::move(text)] { completion(text); });
  }
  void writeText(std::string text, WriteCompletion completion) override {
    ++writes;
    const bool taken = !refuseWrites;
    if (taken) content = std::move(text);
    answer([completion = std::move(completion), taken] { completion(taken); });
  }
  // Gives the answers held back so far.
  void releaseAnswers() {
    auto answers = std::exchange(held, {});
    for (auto& answer : answers) answer();
  }

 private:
  void answer(std::function<void()> give) {
    if (holdAnswers) {
      held.push_back(std::move(give));
    } else {
      give();
    }
  }
};

}  // namespace kestrune::test
