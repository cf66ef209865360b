#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/runtime/JobThread.hpp"
#include "core/runtime/ThreadStarter.hpp"
#include "platform/ClipboardSharing.hpp"

namespace kestrune {

class MutterDesktop;

// The clipboard of a GNOME Wayland desktop, through the remote-desktop
// session a running screen stream holds: the compositor lends its clipboard
// to remote desktops only. Without a running stream there is none to use (a
// device reaches the clipboard only while its capture runs); a text written
// stays on the clipboard after the stream ends, kept by the compositor.
// Called on the main thread; the session's clipboard is asked on a thread of
// this clipboard's own, one request after another, so the caller never waits
// for the compositor or the clipboard's owner.
class MutterClipboard final : public ClipboardSharing {
 public:
  explicit MutterClipboard(std::shared_ptr<MutterDesktop> desktop, const core::ThreadStarter& starter = {});
  ~MutterClipboard() override;

  void readText(std::size_t maximumBytes, ReadCompletion completion) override;
  void writeText(std::string text, WriteCompletion completion) override;

 private:
  std::shared_ptr<MutterDesktop> desktop_;
  std::unique_ptr<core::JobThread> requests_;
};

}  // namespace kestrune
