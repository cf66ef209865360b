#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct _GDBusConnection;
struct _GVariant;

namespace kestrune {

// The desktop clipboard as plain text, through the selection methods of one
// GNOME remote-desktop session and on that session's connection. The
// compositor tells every change of the clipboard's owner, with the types it
// offers; a text put here is served from memory to whoever pastes, until
// another program takes the clipboard (the compositor keeps a copy of it when
// the session ends). Reading asks the owner through a pipe read with a byte
// cap and a time bound, so a slow or hostile owner can neither stall the
// caller nor make it allocate without bound. Owner changes and transfers
// arrive on the session's signal thread; reads and writes may come from any
// one other thread.
class MutterSessionClipboard {
 public:
  static constexpr std::chrono::milliseconds readTimeBound{500};
  static constexpr std::chrono::milliseconds writeTimeBound{500};
  // How long an answer is waited for where giving up would leave the
  // compositor and this side disagreeing: on whether the clipboard is
  // enabled, or on what a pipe the compositor handed out holds.
  static constexpr std::chrono::milliseconds answerBound{3000};

  MutterSessionClipboard(_GDBusConnection* connection, std::string sessionPath);
  MutterSessionClipboard(const MutterSessionClipboard&) = delete;
  MutterSessionClipboard& operator=(const MutterSessionClipboard&) = delete;

  // Asks for the session's clipboard; false when the compositor offers none.
  bool enable();
  bool isEnabled() const;

  // The clipboard's text when it holds text of at most maximumBytes bytes of
  // UTF-8; none when it holds no text, more than that, or no answer came in time.
  std::optional<std::string> readText(std::size_t maximumBytes);
  // Makes the session the clipboard's owner with the text and waits, within
  // the write bound, until the compositor has kept its copy of it; whether
  // the compositor took it.
  bool writeText(const std::string& text);

  // Before the session stops: waits, within the write bound, until a text the
  // session owns has been handed out once since it was written, which is
  // when the compositor has kept its copy of it.
  void handOver();

  // The session's SelectionOwnerChanged and SelectionTransfer signals.
  void ownerChanged(_GVariant* options);
  void transferRequested(const std::string& mimeType, std::uint32_t serial);

 private:
  _GDBusConnection* connection_;
  std::string sessionPath_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool enabled_ = false;
  std::chrono::steady_clock::time_point enabledAt_;
  std::uint64_t ownerChanges_ = 0;
  bool sessionOwns_ = false;
  // A write waits for the owner change it caused.
  bool writing_ = false;
  // Texts written, and the last of them handed out in full.
  std::uint64_t written_ = 0;
  std::uint64_t handedOut_ = 0;
  // What the owner offers, when another program owns the clipboard.
  std::vector<std::string> offered_;
  // What this session serves while it owns the clipboard.
  std::string ownText_;
};

}  // namespace kestrune
