#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/ClipboardSharing.hpp"

namespace kestrune {

// The CLIPBOARD selection of an X server as plain text. An X selection is
// served by its owner, so a written text is kept by a thread with a
// connection of its own that answers other clients' requests (TARGETS,
// UTF8_STRING, STRING) until another client takes the selection. Reading asks
// the owner for UTF8_STRING (else STRING, else TEXT) on a second connection
// and follows incremental transfers, with a byte cap and a time bound, so a
// slow or hostile owner can neither stall the caller nor make it allocate
// without bound.
class X11Clipboard final : public ClipboardSharing {
 public:
  static constexpr std::chrono::milliseconds readTimeBound{500};
  static constexpr std::chrono::milliseconds writeTimeBound{500};

  // The named display, or $DISPLAY when the name is empty.
  explicit X11Clipboard(const std::string& displayName = {});
  ~X11Clipboard() override;
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  bool isAvailable() const;
  std::optional<std::string> readText(std::size_t maximumBytes) override;
  bool writeText(const std::string& text) override;

 private:
  class Owner;
  class Reader;
  std::unique_ptr<Owner> owner_;
  std::unique_ptr<Reader> reader_;
};

}  // namespace kestrune
