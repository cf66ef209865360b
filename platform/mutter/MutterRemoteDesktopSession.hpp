#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "core/base/Expected.hpp"
#include "core/runtime/ThreadStarter.hpp"
#include "platform/PlatformError.hpp"
#include "platform/mutter/MutterSessionClipboard.hpp"

namespace kestrune {

// One remote-desktop session of GNOME's compositor with its linked screen-cast
// session recording one monitor, held on a private connection to the session
// bus for the object's life: the compositor ends both sessions when the
// connection goes, so nothing outlives a crash of this process. Signals are
// read on a thread of its own; input calls may come from any one thread.
// Every key and button pressed through it is released before it stops, since
// the compositor keeps whatever is held when a session ends. The session's
// clipboard is used on the same connection, where the compositor offers one.
class MutterRemoteDesktopSession {
 public:
  static constexpr int callTimeoutMilliseconds = 3000;

  struct Options {
    // The session bus; empty: the process's own.
    std::string busAddress;
    // The monitor's connector, as the display configuration names it.
    std::string connector;
    bool embedsCursor = true;
    // Called on the signal thread when the compositor closes the session.
    std::function<void()> onClosed;
    // Starts the thread the session's signals are handled on.
    core::ThreadStarter starter;
    // When set, every call and the wait for the picture stream may take until
    // then instead of their own bound: a compositor known to be busy drawing
    // anew (after its monitors changed) answers late but does answer.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Ends the waits at once when cancelled (the stream is stopping); may be null.
    GCancellable* cancellable = nullptr;
  };

  // Creates, links and starts the sessions and waits for the PipeWire node.
  static core::Expected<std::unique_ptr<MutterRemoteDesktopSession>, PlatformError> open(Options options);
  ~MutterRemoteDesktopSession();
  MutterRemoteDesktopSession(const MutterRemoteDesktopSession&) = delete;
  MutterRemoteDesktopSession& operator=(const MutterRemoteDesktopSession&) = delete;

  std::uint32_t pipeWireNode() const { return node_; }
  const std::string& connector() const { return connector_; }
  bool isClosed() const;

  // Stream-local pixel coordinates.
  void movePointer(double x, double y);
  // Linux input event codes (BTN_LEFT, KEY_A, ...).
  void button(std::int32_t code, bool pressed);
  // Axis 0 vertical, 1 horizontal; positive steps go down or right.
  void scroll(std::uint32_t axis, std::int32_t steps);
  void key(std::uint32_t code, bool pressed);
  void keysym(std::uint32_t keysym, bool pressed);
  bool isKeyHeld(std::uint32_t code) const;
  void releaseAll();

  // Enabled when the compositor offers a clipboard to remote desktops.
  MutterSessionClipboard& clipboard() { return *clipboard_; }

 private:
  MutterRemoteDesktopSession() = default;
  void call(const char* method, GVariant* arguments);
  static void onSignal(::GDBusConnection*, const gchar*, const gchar* path, const gchar* interface,
                       const gchar* member, GVariant* parameters, gpointer self);

  ::GDBusConnection* connection_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  guint subscriptions_[5] = {0, 0, 0, 0, 0};
  std::string sessionPath_;
  std::string streamPath_;
  std::string connector_;
  std::function<void()> onClosed_;
  std::unique_ptr<MutterSessionClipboard> clipboard_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::uint32_t> announcedNode_;
  bool closed_ = false;
  std::uint32_t node_ = 0;
  bool started_ = false;

  std::set<std::uint32_t> heldKeys_;
  std::set<std::uint32_t> heldKeysyms_;
  std::set<std::int32_t> heldButtons_;
};

}  // namespace kestrune
