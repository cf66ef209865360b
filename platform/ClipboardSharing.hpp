#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace kestrune {

// The desktop clipboard as plain UTF-8 text, for exchanging short texts with
// the device. Another program owns the clipboard and may answer slowly or
// never, so nothing here waits: a call returns at once and its completion
// follows, exactly once, on a thread of the clipboard's own (or on the
// caller's, when the answer is known at once), within the answer bound.
// Callers that must not wait longer than the bound keep it themselves too.
class ClipboardSharing {
 public:
  // How long an answer may take, however the clipboard's owner behaves.
  static constexpr std::chrono::milliseconds answerBound{500};

  using ReadCompletion = std::function<void(std::optional<std::string>)>;
  using WriteCompletion = std::function<void(bool)>;

  virtual ~ClipboardSharing() = default;

  // The clipboard's text when it holds text of at most maximumBytes bytes of
  // UTF-8; none when it holds no text, more than that, or no answer came in time.
  virtual void readText(std::size_t maximumBytes, ReadCompletion completion) = 0;
  // Replaces the clipboard's content by the text; whether the desktop took it.
  // The text stays on the clipboard after the completion, until another
  // program puts something there.
  virtual void writeText(std::string text, WriteCompletion completion) = 0;
};

}  // namespace kestrune
