#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/Expected.hpp"
#include "core/runtime/ThreadStarter.hpp"
#include "platform/CaptureDisplay.hpp"
#include "platform/PlatformError.hpp"

namespace kestrune {

class MutterRemoteDesktopSession;

// One monitor as GNOME's display configuration reports it, in logical desktop
// pixels.
struct MutterMonitor {
  std::string connector;
  CaptureDisplay display;
};

// The GNOME compositor of this session as the capture streams and the input
// poster share it: its monitors, and the remote-desktop sessions the streams
// hold while they run, which is where input goes. Main thread only, except
// the asking calls (isAvailable, monitors, monitorsAnswered): they wait for
// the compositor, so they are made on the threads of the streams and the
// capturer, or once at start; and the session ends, which any thread tells.
class MutterDesktop {
 public:
  // How long the compositor may take to tell its monitors: it answers late
  // while it draws anew after they changed (up to 9 s was seen on a rotation).
  static constexpr std::chrono::seconds lateAnswerBound{10};

  // Empty addresses: the process's session bus. The display configuration is
  // read on the session bus unless another one is named for it.
  explicit MutterDesktop(std::string busAddress = {}, std::string displayConfigBusAddress = {},
                         core::ThreadStarter starter = {});
  ~MutterDesktop();
  MutterDesktop(const MutterDesktop&) = delete;
  MutterDesktop& operator=(const MutterDesktop&) = delete;

  const std::string& busAddress() const { return busAddress_; }
  // Whether the bus reaches a compositor offering screen casts and remote desktops.
  bool isAvailable() const;
  // Monitors with a current mode; ids are stable per connector name. One
  // question, with a bound of a few seconds for the answer.
  core::Expected<std::vector<MutterMonitor>, PlatformError> monitors();
  // The same, asked again while the compositor does not answer in time, until
  // the deadline passes or `stopped` says so; a refusal ends it at once.
  core::Expected<std::vector<MutterMonitor>, PlatformError> monitorsAnswered(
      std::chrono::steady_clock::time_point deadline, const std::function<bool()>& stopped);

  // What input asks for every event, without waiting for the compositor: what
  // was last learnt of it. Watching starts with the first call of watch() and
  // keeps these current from a thread of its own, which asks again whenever
  // the compositor reports its monitors changed or its names come and go;
  // every answer to the asking calls above is kept as well.
  void watch();
  bool knownAvailable() const;
  std::optional<MutterMonitor> knownMonitor(std::uint32_t displayID) const;

  // A running stream's session, where its monitor sits on the desktop, and
  // the size of the picture the stream fits that monitor into.
  void attach(std::shared_ptr<MutterRemoteDesktopSession> session, CaptureDisplay display, int pictureWidth,
              int pictureHeight);
  void detach(const MutterRemoteDesktopSession* session);
  struct Target {
    std::shared_ptr<MutterRemoteDesktopSession> session;
    CaptureDisplay display;
  };
  // The session of the monitor holding the point, else of any running stream.
  std::optional<Target> sessionAt(double x, double y);
  std::optional<Target> anySession();
  struct Picture {
    int width = 0;
    int height = 0;
  };
  // The picture of a running stream of the display; none without one.
  std::optional<Picture> pictureOf(std::uint32_t displayID);

  // Called when a running stream finds its monitor's size changed, so that
  // the capture is planned again.
  std::function<void()> onMonitorsChanged;

  // A stopped stream's session ends off the main thread (held keys released,
  // the clipboard handed over, the compositor told), which takes seconds when
  // the compositor is busy. A session opened later waits for the ends begun
  // before it, so that the compositor never takes a new session's start
  // before the last one's stop. Any thread.
  std::uint64_t beginSessionEnd();
  void sessionEnded(std::uint64_t end);
  // What a session opened now waits for: the ends begun so far.
  std::uint64_t sessionEndsBegun() const;
  // Waits until every end begun before `ends` is over, or `stopped` says so.
  void awaitSessionEnds(std::uint64_t ends, const std::function<bool()>& stopped) const;

  // The stable id of a connector's display.
  static std::uint32_t displayID(const std::string& connector);

 private:
  class Watcher;
  struct Known {
    mutable std::mutex mutex;
    bool available = false;
    std::vector<MutterMonitor> monitors;
  };
  void keepMonitors(const std::vector<MutterMonitor>& monitors) const;
  void keepAvailable(bool available) const;

  struct Attached {
    std::weak_ptr<MutterRemoteDesktopSession> session;
    CaptureDisplay display;
    Picture picture;
  };
  std::string busAddress_;
  std::string displayConfigBusAddress_;
  core::ThreadStarter starter_;
  std::shared_ptr<Known> known_;
  std::unique_ptr<Watcher> watcher_;
  std::vector<Attached> attached_;

  mutable std::mutex endsMutex_;
  mutable std::condition_variable endsChanged_;
  std::uint64_t endsBegun_ = 0;
  // The ends begun and not yet over.
  std::set<std::uint64_t> ending_;
};

}  // namespace kestrune
