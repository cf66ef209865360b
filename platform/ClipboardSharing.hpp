#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace kestrune {

// The desktop clipboard as plain UTF-8 text, for exchanging short texts with
// the device. Calls return within a short bound even when another program
// owns the clipboard and does not answer.
class ClipboardSharing {
 public:
  virtual ~ClipboardSharing() = default;

  // The clipboard's text when it holds text of at most maximumBytes bytes of
  // UTF-8; none when it holds no text, more than that, or no answer came in time.
  virtual std::optional<std::string> readText(std::size_t maximumBytes) = 0;
  // Replaces the clipboard's content by the text; whether the desktop took it.
  // The text stays on the clipboard after the call returns, until another
  // program puts something there.
  virtual bool writeText(const std::string& text) = 0;
};

}  // namespace kestrune
