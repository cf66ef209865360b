#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/ClipboardSharing.hpp"

namespace kestrune {

class MutterDesktop;

// The clipboard of a GNOME Wayland desktop, through the remote-desktop
// session a running screen stream holds: the compositor lends its clipboard
// to remote desktops only. Without a running stream there is none to use (a
// device reaches the clipboard only while its capture runs); a text written
// stays on the clipboard after the stream ends, kept by the compositor.
// Main thread only.
class MutterClipboard final : public ClipboardSharing {
 public:
  explicit MutterClipboard(std::shared_ptr<MutterDesktop> desktop);

  std::optional<std::string> readText(std::size_t maximumBytes) override;
  bool writeText(const std::string& text) override;

 private:
  std::shared_ptr<MutterDesktop> desktop_;
};

}  // namespace kestrune
