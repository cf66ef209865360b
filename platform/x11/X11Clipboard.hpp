#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/runtime/JobThread.hpp"
#include "core/runtime/ThreadStarter.hpp"
#include "platform/ClipboardSharing.hpp"

namespace kestrune {

// The CLIPBOARD selection of an X server as plain text. An X selection is
// served by its owner, so a written text is kept by a thread with a
// connection of its own that answers other clients' requests (TARGETS,
// UTF8_STRING, STRING) until another client takes the selection. Reading asks
// the owner for UTF8_STRING (else STRING, else TEXT) on a second connection
// and follows incremental transfers, with a byte cap and a time bound, so a
// slow or hostile owner can neither stall the caller nor make it allocate
// without bound. Reads run one after another on a thread of their own, writes
// complete on the owner's thread: the caller never waits for either.
class X11Clipboard final : public ClipboardSharing {
 public:
  static constexpr std::chrono::milliseconds readTimeBound = answerBound;
  static constexpr std::chrono::milliseconds writeTimeBound = answerBound;

  // The named display, or $DISPLAY when the name is empty. Without its
  // threads the clipboard is not available and every call fails.
  explicit X11Clipboard(const std::string& displayName = {}, const core::ThreadStarter& starter = {});
  ~X11Clipboard() override;
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  bool isAvailable() const;
  void readText(std::size_t maximumBytes, ReadCompletion completion) override;
  void writeText(std::string text, WriteCompletion completion) override;

 private:
  class Owner;
  class Reader;
  std::unique_ptr<Owner> owner_;
  std::unique_ptr<Reader> reader_;
  std::unique_ptr<core::JobThread> reads_;
};

}  // namespace kestrune
