/*
 * Asks the GNOME compositor over D-Bus for its monitors and availability, and keeps the sessions
 * of running streams so that input finds the right one. Asking calls open a connection of their
 * own, wait for the answer and store it in the mutex-guarded Known. The Watcher's thread writes to
 * the same place whenever signals report a change, so the known… calls read it without touching
 * the bus. Attached sessions are held weakly and carry no lock of their own. Session ends are
 * numbered under a separate mutex, which lets a new session wait for just the ends begun before
 * it.
 */
#include "platform/mutter/MutterDesktop.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "platform/gio/QuitLoop.hpp"
#include "platform/mutter/MutterRemoteDesktopSession.hpp"

namespace kestrune {

namespace {

struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// Closes the connection before dropping the reference. That suits only connections made by
// connect(), which belong to one holder; a shared bus connection must not go in here.
struct ConnectionUnref {
  void operator()(::GDBusConnection* connection) const {
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
};
using Connection = std::unique_ptr<::GDBusConnection, ConnectionUnref>;

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using Cancellable = std::unique_ptr<GCancellable, ObjectUnref>;

// Bounds each single D-Bus call. A longer wait for a busy compositor is made of several such calls
// in readMonitorsUntil.
constexpr int callTimeoutMilliseconds = 2000;
// The display configuration's layout modes.
constexpr std::uint32_t logicalLayout = 1;
constexpr const char* displayConfigName = "org.gnome.Mutter.DisplayConfig";
constexpr const char* displayConfigPath = "/org/gnome/Mutter/DisplayConfig";
// All of these names must have an owner before the desktop counts as available, and the watcher
// follows each of them for owner changes.
constexpr const char* compositorNames[] = {"org.gnome.Mutter.ScreenCast", "org.gnome.Mutter.RemoteDesktop",
                                           displayConfigName};

// Opens a private connection, to the session bus when no address is given. Returns null on failure
// and drops the reason, so callers have to check the result before using it.
Connection connect(const std::string& busAddress, GCancellable* cancellable = nullptr) {
  GError* error = nullptr;
  std::string address = busAddress;
  if (address.empty()) {
    gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable, &error);
    // Also sets the pointer back to null, which GLib requires before the same error variable is
    // passed to the next call.
    g_clear_error(&error);
    if (!found) return nullptr;
    address = found;
    g_free(found);
  }
  auto* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable, &error);
  g_clear_error(&error);
  // A lost bus must not end the process: with exit-on-close set, GIO raises SIGTERM when the
  // connection closes.
  if (connection) g_dbus_connection_set_exit_on_close(connection, FALSE);
  return Connection(connection);
}

// Asks the bus itself, not the compositor, whether somebody owns the name. A failed, cancelled or
// late call counts as no owner, so a caller that cancels must not take false for an answer.
bool hasOwner(::GDBusConnection* bus, const char* name, GCancellable* cancellable = nullptr) {
  Variant reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, callTimeoutMilliseconds,
      cancellable, nullptr));
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply.get(), "(b)", &owned);
  return owned;
}

bool offersEverything(::GDBusConnection* bus, GCancellable* cancellable = nullptr) {
  for (const char* name : compositorNames) {
    if (!hasOwner(bus, name, cancellable)) return false;
  }
  return true;
}

// Joins two lists of the GetCurrentState reply: physical monitors give the current mode per
// connector, logical monitors give position, scale and rotation. The child indexes follow the type
// string that readMonitors checks the reply against, so the two must change together.
std::vector<MutterMonitor> parseState(GVariant* state) {
  Variant physical(g_variant_get_child_value(state, 1));
  Variant logical(g_variant_get_child_value(state, 2));
  Variant properties(g_variant_get_child_value(state, 3));
  std::uint32_t layoutMode = logicalLayout;
  // The lookup leaves the variable alone when the property is missing, so the logical layout set
  // above stays the default.
  g_variant_lookup(properties.get(), "layout-mode", "u", &layoutMode);

  struct Mode {
    int width = 0, height = 0;
    double refresh = 0;
  };
  std::vector<std::pair<std::string, Mode>> modes;
  for (gsize i = 0; i < g_variant_n_children(physical.get()); ++i) {
    Variant monitor(g_variant_get_child_value(physical.get(), i));
    Variant spec(g_variant_get_child_value(monitor.get(), 0));
    const gchar* connector = nullptr;
    // The & in the format borrows the string from the variant without copying it. It is valid only
    // while spec lives, so it is copied into a std::string within the same iteration.
    g_variant_get_child(spec.get(), 0, "&s", &connector);
    Variant modeList(g_variant_get_child_value(monitor.get(), 1));
    for (gsize m = 0; m < g_variant_n_children(modeList.get()); ++m) {
      Variant mode(g_variant_get_child_value(modeList.get(), m));
      Variant modeProperties(g_variant_get_child_value(mode.get(), 6));
      gboolean current = FALSE;
      // Modes that are not current are passed over. A monitor that is switched off has none, gets
      // no entry here and is therefore left out of the result below.
      if (!g_variant_lookup(modeProperties.get(), "is-current", "b", &current) || !current) continue;
      Mode found;
      g_variant_get_child(mode.get(), 1, "i", &found.width);
      g_variant_get_child(mode.get(), 2, "i", &found.height);
      g_variant_get_child(mode.get(), 3, "d", &found.refresh);
      modes.emplace_back(connector ? connector : "", found);
    }
  }

  std::vector<MutterMonitor> result;
  for (gsize i = 0; i < g_variant_n_children(logical.get()); ++i) {
    Variant entry(g_variant_get_child_value(logical.get(), i));
    gint32 x = 0, y = 0;
    gdouble scale = 1;
    guint32 transform = 0;
    gboolean primary = FALSE;
    g_variant_get_child(entry.get(), 0, "i", &x);
    g_variant_get_child(entry.get(), 1, "i", &y);
    g_variant_get_child(entry.get(), 2, "d", &scale);
    g_variant_get_child(entry.get(), 3, "u", &transform);
    g_variant_get_child(entry.get(), 4, "b", &primary);
    Variant members(g_variant_get_child_value(entry.get(), 5));
    // A logical monitor has several members when monitors mirror each other. Each becomes an entry
    // of its own with the same position but its own connector and id.
    for (gsize m = 0; m < g_variant_n_children(members.get()); ++m) {
      Variant spec(g_variant_get_child_value(members.get(), m));
      const gchar* connector = nullptr;
      g_variant_get_child(spec.get(), 0, "&s", &connector);
      const auto mode = std::find_if(modes.begin(), modes.end(), [&](const auto& known) {
        return connector && known.first == connector;
      });
      if (mode == modes.end()) continue;
      // Quarter turns swap the monitor's sides on the desktop.
      const bool turned = transform % 2 == 1;
      double width = turned ? mode->second.height : mode->second.width;
      double height = turned ? mode->second.width : mode->second.height;
      // In the logical layout positions are already in scaled pixels, so the size has to be scaled
      // as well. A 3840x2160 mode at scale 1.5 becomes 2560x1440, and with a quarter turn
      // 1440x2560. In the other layout the mode's pixels are used as they are.
      if (layoutMode == logicalLayout && scale > 0) {
        width = std::round(width / scale);
        height = std::round(height / scale);
      }
      MutterMonitor monitor;
      monitor.connector = connector;
      monitor.display.id = MutterDesktop::displayID(monitor.connector);
      monitor.display.x = x;
      monitor.display.y = y;
      monitor.display.width = static_cast<std::int64_t>(width);
      monitor.display.height = static_cast<std::int64_t>(height);
      if (mode->second.refresh > 0) monitor.display.refreshRate = mode->second.refresh;
      monitor.display.active = true;
      // The primary monitor first, as the capture's default display.
      if (primary) {
        result.insert(result.begin(), monitor);
      } else {
        result.push_back(monitor);
      }
    }
  }
  return result;
}

// One question for the display state; `unanswered` tells a compositor that
// gave no answer within the time from one that refused.
core::Expected<std::vector<MutterMonitor>, PlatformError> readMonitors(::GDBusConnection* bus,
                                                                       int timeoutMilliseconds,
                                                                       GCancellable* cancellable,
                                                                       bool& unanswered) {
  unanswered = false;
  GError* error = nullptr;
  Variant state(g_dbus_connection_call_sync(
      bus, displayConfigName, displayConfigPath, displayConfigName, "GetCurrentState", nullptr,
      G_VARIANT_TYPE("(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMilliseconds, cancellable, &error));
  if (!state) {
    // A timeout can come from GIO or as a D-Bus error, so each form is tested. Cancellation is
    // none of them, which makes a cancelled question final and keeps readMonitorsUntil from asking
    // again.
    unanswered = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                 g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                 g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
                 g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT);
    std::string text = "The desktop's display configuration cannot be read";
    if (error && error->message) text += ": " + std::string(error->message);
    // The message was copied into text above; it is gone once the error is cleared.
    g_clear_error(&error);
    return core::Unexpected{PlatformError{text}};
  }
  return parseState(state.get());
}

// Asks again while no answer comes in time, until the deadline or `stopped`.
core::Expected<std::vector<MutterMonitor>, PlatformError> readMonitorsUntil(
    ::GDBusConnection* bus, std::chrono::steady_clock::time_point deadline, GCancellable* cancellable,
    const std::function<bool()>& stopped) {
  // At least one question is asked, even when the deadline has already passed. The stop is looked
  // at only between questions, so it may take up to one call's timeout to be noticed.
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // With 10 s left a question gets 2000 ms, with 500 ms left it gets 500. The lower bound of 1
    // matters because GDBus reads -1 as its own default timeout, which would outlast the deadline.
    const int timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, callTimeoutMilliseconds));
    bool unanswered = false;
    auto monitors = readMonitors(bus, timeout, cancellable, unanswered);
    if (monitors || !unanswered || std::chrono::steady_clock::now() >= deadline || (stopped && stopped()))
      return monitors;
  }
}

}  // namespace

// Keeps what the desktop knows current from a thread of its own: its own
// connections, signals dispatched on its own context, questions that may wait
// for a busy compositor without holding up anyone else.
class MutterDesktop::Watcher {
 public:
  // The thread starts in the body, when the members it uses are initialized. If it cannot be
  // started, thread_ stays empty and Known changes only through the asking calls.
  Watcher(std::string busAddress, std::string displayConfigBusAddress, std::shared_ptr<Known> known,
          const core::ThreadStarter& starter)
      : busAddress_(std::move(busAddress)),
        displayConfigBusAddress_(std::move(displayConfigBusAddress)),
        known_(std::move(known)),
        context_(g_main_context_new()),
        loop_(g_main_loop_new(context_, FALSE)),
        cancellable_(g_cancellable_new()) {
    if (auto thread = starter.start([this] { run(); })) thread_ = std::move(*thread);
  }

  // The order matters: cancelling frees the thread from a call, quitting ends its loop, and only
  // after the join may the loop and context it was using be released.
  ~Watcher() {
    // A question under way is cut short; the loop ends even if it has not begun.
    g_cancellable_cancel(cancellable_.get());
    quitLoop(context_, loop_);
    if (thread_.joinable()) thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

 private:
  // The thread's whole life. GDBus delivers signals to the context that is the thread's default at
  // the time of subscribing, so the context is pushed before the subscriptions are made.
  void run() {
    g_main_context_push_thread_default(context_);
    bus_ = connect(busAddress_, cancellable_.get());
    if (!displayConfigBusAddress_.empty() && displayConfigBusAddress_ != busAddress_)
      ownConfigBus_ = connect(displayConfigBusAddress_, cancellable_.get());
    // Borrowed from whichever connection serves the display configuration, so it must not be
    // closed or released through this pointer.
    config_ = ownConfigBus_ ? ownConfigBus_.get() : bus_.get();
    std::vector<std::pair<::GDBusConnection*, guint>> subscriptions;
    if (bus_) {
      for (const char* name : compositorNames) {
        subscriptions.emplace_back(
            bus_.get(), g_dbus_connection_signal_subscribe(
                            bus_.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                            "/org/freedesktop/DBus", name, G_DBUS_SIGNAL_FLAGS_NONE, &Watcher::onNamesChanged,
                            this, nullptr));
      }
    }
    if (config_) {
      subscriptions.emplace_back(
          config_, g_dbus_connection_signal_subscribe(config_, nullptr, displayConfigName, "MonitorsChanged",
                                                      displayConfigPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                      &Watcher::onMonitorsChanged, this, nullptr));
    }
    // The first questions come after subscribing. A change that happens while they are under way
    // is queued on the context and handled once the loop runs; asked the other way round, a change
    // in between would be missed.
    refreshAvailability();
    refreshMonitors();
    g_main_loop_run(loop_);
    // The callbacks hold a bare pointer to this watcher, so they are removed while the connections
    // still exist.
    for (const auto& [connection, id] : subscriptions) g_dbus_connection_signal_unsubscribe(connection, id);
    ownConfigBus_.reset();
    bus_.reset();
    g_main_context_pop_thread_default(context_);
  }

  void refreshAvailability() {
    if (!bus_ || g_cancellable_is_cancelled(cancellable_.get())) return;
    const bool available = offersEverything(bus_.get(), cancellable_.get());
    // Checked again because a cancelled question looks like a missing name: without this, stopping
    // the watcher could store false for a compositor that is there.
    if (g_cancellable_is_cancelled(cancellable_.get())) return;
    std::lock_guard lock(known_->mutex);
    known_->available = available;
  }

  // May hold the watcher's thread for up to lateAnswerBound, with further signals waiting in the
  // queue. The mutex is taken only to store the answer, so readers are not held up meanwhile, and
  // a failed question leaves the last known monitors in place.
  void refreshMonitors() {
    if (!config_ || g_cancellable_is_cancelled(cancellable_.get())) return;
    auto monitors = readMonitorsUntil(config_, std::chrono::steady_clock::now() + lateAnswerBound,
                                      cancellable_.get(), {});
    if (!monitors) return;
    std::lock_guard lock(known_->mutex);
    known_->monitors = std::move(*monitors);
  }

  static void onNamesChanged(::GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                             GVariant*, gpointer self) {
    static_cast<Watcher*>(self)->refreshAvailability();
  }
  static void onMonitorsChanged(::GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                GVariant*, gpointer self) {
    static_cast<Watcher*>(self)->refreshMonitors();
  }

  std::string busAddress_;
  std::string displayConfigBusAddress_;
  std::shared_ptr<Known> known_;
  GMainContext* context_;
  GMainLoop* loop_;
  Cancellable cancellable_;
  // Made, used and dropped on the thread.
  Connection bus_;
  Connection ownConfigBus_;
  ::GDBusConnection* config_ = nullptr;
  std::thread thread_;
};

MutterDesktop::MutterDesktop(std::string busAddress, std::string displayConfigBusAddress,
                             core::ThreadStarter starter)
    : busAddress_(std::move(busAddress)),
      displayConfigBusAddress_(std::move(displayConfigBusAddress)),
      starter_(std::move(starter)),
      known_(std::make_shared<Known>()) {}

// Defined here, where Watcher is a complete type, as the unique_ptr needs to delete it.
MutterDesktop::~MutterDesktop() = default;

// Waits for the bus on a connection opened for this call. A bus that cannot be reached is stored
// as unavailable too.
bool MutterDesktop::isAvailable() const {
  auto bus = connect(busAddress_);
  const bool available = bus && offersEverything(bus.get());
  keepAvailable(available);
  return available;
}

std::uint32_t MutterDesktop::displayID(const std::string& connector) {
  // FNV-1a: the same connector keeps its id across runs and re-plugging.
  std::uint32_t hash = 2166136261u;
  // The bytes are taken as unsigned, so that one above 0x7F is not sign-extended and hashes alike
  // on every platform. The multiplication wraps at 32 bits, as the hash intends; the name "a"
  // gives 0xE40C292C.
  for (const unsigned char c : connector) {
    hash ^= c;
    hash *= 16777619u;
  }
  // No display gets the id 0; the one hash that would be 0 becomes 1.
  return hash == 0 ? 1 : hash;
}

core::Expected<std::vector<MutterMonitor>, PlatformError> MutterDesktop::monitors() {
  auto bus = connect(displayConfigBusAddress_.empty() ? busAddress_ : displayConfigBusAddress_);
  if (!bus) return core::Unexpected{PlatformError{"The session bus cannot be reached"}};
  bool unanswered = false;
  auto monitors = readMonitors(bus.get(), callTimeoutMilliseconds, nullptr, unanswered);
  // Only an answer replaces what is known; after an error the previous monitors stay.
  if (monitors) keepMonitors(*monitors);
  return monitors;
}

core::Expected<std::vector<MutterMonitor>, PlatformError> MutterDesktop::monitorsAnswered(
    std::chrono::steady_clock::time_point deadline, const std::function<bool()>& stopped) {
  auto bus = connect(displayConfigBusAddress_.empty() ? busAddress_ : displayConfigBusAddress_);
  if (!bus) return core::Unexpected{PlatformError{"The session bus cannot be reached"}};
  auto monitors = readMonitorsUntil(bus.get(), deadline, nullptr, stopped);
  if (monitors) keepMonitors(*monitors);
  return monitors;
}

void MutterDesktop::watch() {
  if (!watcher_)
    watcher_ = std::make_unique<Watcher>(busAddress_, displayConfigBusAddress_, known_, starter_);
}

bool MutterDesktop::knownAvailable() const {
  std::lock_guard lock(known_->mutex);
  return known_->available;
}

// Returns a copy, since the watcher's thread may replace the list as soon as the lock is released.
std::optional<MutterMonitor> MutterDesktop::knownMonitor(std::uint32_t displayID) const {
  std::lock_guard lock(known_->mutex);
  for (const auto& monitor : known_->monitors) {
    if (monitor.display.id == displayID) return monitor;
  }
  return std::nullopt;
}

void MutterDesktop::keepMonitors(const std::vector<MutterMonitor>& monitors) const {
  std::lock_guard lock(known_->mutex);
  known_->monitors = monitors;
}

void MutterDesktop::keepAvailable(bool available) const {
  std::lock_guard lock(known_->mutex);
  known_->available = available;
}

void MutterDesktop::attach(std::shared_ptr<MutterRemoteDesktopSession> session, CaptureDisplay display,
                           int pictureWidth, int pictureHeight) {
  // Attaching a session again replaces its entry, so a changed display or picture size does not
  // leave the old one behind.
  detach(session.get());
  attached_.push_back({session, display, Picture{pictureWidth, pictureHeight}});
}

// Also sweeps out entries whose session no longer exists.
void MutterDesktop::detach(const MutterRemoteDesktopSession* session) {
  std::erase_if(attached_, [session](const Attached& entry) {
    const auto live = entry.session.lock();
    return !live || live.get() == session;
  });
}

// Left and top edges belong to a monitor, right and bottom ones do not: with monitors at x 0 and
// 1920, each 1920 wide, the point 1920 falls on the second only. For a point on no streamed
// monitor, the target returned has a display that does not contain it, and the caller has to fit
// the point in.
std::optional<MutterDesktop::Target> MutterDesktop::sessionAt(double x, double y) {
  for (const auto& entry : attached_) {
    const auto& d = entry.display;
    if (x < static_cast<double>(d.x) || y < static_cast<double>(d.y) ||
        x >= static_cast<double>(d.x + d.width) || y >= static_cast<double>(d.y + d.height))
      continue;
    if (auto live = entry.session.lock(); live && !live->isClosed()) return Target{live, d};
  }
  return anySession();
}

std::optional<MutterDesktop::Picture> MutterDesktop::pictureOf(std::uint32_t displayID) {
  for (const auto& entry : attached_) {
    if (entry.display.id != displayID || entry.picture.width <= 0 || entry.picture.height <= 0) continue;
    if (auto live = entry.session.lock(); live && !live->isClosed()) return entry.picture;
  }
  return std::nullopt;
}

// Hands out the number that sessionEnded() must be given later. Until that happens, sessions
// opened afterwards keep waiting for this end, unless they are stopped.
std::uint64_t MutterDesktop::beginSessionEnd() {
  std::lock_guard lock(endsMutex_);
  ending_.insert(endsBegun_);
  return endsBegun_++;
}

void MutterDesktop::sessionEnded(std::uint64_t end) {
  {
    std::lock_guard lock(endsMutex_);
    ending_.erase(end);
  }
  endsChanged_.notify_all();
}

std::uint64_t MutterDesktop::sessionEndsBegun() const {
  std::lock_guard lock(endsMutex_);
  return endsBegun_;
}

// If ends 0 and 1 have begun, sessionEndsBegun() gives 2, and waiting with 2 lasts until both are
// over; end 2, begun later, does not prolong it. The stop function runs with endsMutex_ held, so
// it must not call back into the session-end methods.
void MutterDesktop::awaitSessionEnds(std::uint64_t ends, const std::function<bool()>& stopped) const {
  // A stop of the waiting stream wakes nobody here: it is looked at now and then.
  constexpr std::chrono::milliseconds stopCheck{50};
  std::unique_lock lock(endsMutex_);
  // The set is ordered, so its first element is the oldest end still open and the only one that
  // needs comparing.
  while (!ending_.empty() && *ending_.begin() < ends) {
    if (stopped && stopped()) return;
    endsChanged_.wait_for(lock, stopCheck);
  }
}

// Picks the session attached first among those still open. The returned target shares ownership,
// so the session outlives its stream's own reference while input is being posted.
std::optional<MutterDesktop::Target> MutterDesktop::anySession() {
  for (const auto& entry : attached_) {
    if (auto live = entry.session.lock(); live && !live->isClosed()) return Target{live, entry.display};
  }
  return std::nullopt;
}

}  // namespace kestrune
