/*
 * Opens a screen-sharing session with GNOME's compositor over D-Bus, feeds input into it and shuts
 * it down in order. Opening creates a remote-desktop session, ties a screen-cast session to it by
 * id, subscribes to signals, starts a thread to receive them and only then sends Start, waiting
 * until the picture node is announced. The signal thread and the other callers share the announced
 * node and the closed flag under one mutex, with a condition variable for the wait. Input goes out
 * as calls without replies, while sets of held keys, keysyms and buttons remember what must be
 * released before Stop.
 */
#include "platform/mutter/MutterRemoteDesktopSession.hpp"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <chrono>

#include "platform/gio/QuitLoop.hpp"

namespace kestrune {

namespace {

constexpr const char* remoteDesktopName = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* remoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* remoteDesktopSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* screenCastName = "org.gnome.Mutter.ScreenCast";
constexpr const char* screenCastPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* screenCastSession = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* screenCastStream = "org.gnome.Mutter.ScreenCast.Stream";
// How the compositor draws the pointer into the stream.
constexpr std::uint32_t cursorHidden = 0;
constexpr std::uint32_t cursorEmbedded = 1;
constexpr std::chrono::milliseconds cancelCheck{50};

// The deleter drops one reference, so a Variant must hold a full reference, such as a call's reply
// or a fetched child; a null reply is never passed to it.
struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// Takes over the error and frees it, which leaves the caller's own pointer dangling: return
// straight away after calling this. A null error gives the text without a detail.
PlatformError failure(const std::string& step, GError* error) {
  std::string text = "The desktop refused screen sharing (" + step + ")";
  if (error && error->message) text += ": " + std::string(error->message);
  g_clear_error(&error);
  return PlatformError{text};
}

}  // namespace

// Every early return drops the half-built session, whose destructor copes with any stage reached.
// The error variable is shared by all calls and stays null until the first failure, which ends the
// function.
core::Expected<std::unique_ptr<MutterRemoteDesktopSession>, PlatformError> MutterRemoteDesktopSession::open(
    Options options) {
  GError* error = nullptr;
  std::string address = options.busAddress;
  if (address.empty()) {
    gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!found) return core::Unexpected{failure("no session bus", error)};
    address = found;
    g_free(found);
  }
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<MutterRemoteDesktopSession> session(new MutterRemoteDesktopSession());
  session->connector_ = options.connector;
  session->onClosed_ = std::move(options.onClosed);
  session->connection_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!session->connection_) return core::Unexpected{failure("session bus", error)};
  // With exit-on-close set, GLib would end the whole process when the bus connection is lost.
  g_dbus_connection_set_exit_on_close(session->connection_, FALSE);
  ::GDBusConnection* bus = session->connection_;

  // Each wait's bound: its own, or what is left until the deadline.
  auto bound = [&]() -> std::chrono::milliseconds {
    if (!options.deadline) return std::chrono::milliseconds(callTimeoutMilliseconds);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*options.deadline -
                                                                            std::chrono::steady_clock::now());
    // At least one millisecond, since GDBus reads a timeout of -1 as its default. A deadline 2500
    // ms ahead gives 2500; one that passed 40 ms ago gives 1, so the call fails quickly instead of
    // waiting.
    return std::max(left, std::chrono::milliseconds(1));
  };
  // Uses up floating arguments and returns null on failure, with the error set. Without
  // auto-start, a compositor that is not running is reported as an error and not launched by the
  // bus.
  auto callSync = [&](const char* name, const char* path, const char* interface, const char* method,
                      GVariant* arguments, const GVariantType* replyType) {
    return Variant(g_dbus_connection_call_sync(
        bus, name, path, interface, method, arguments, replyType, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        static_cast<int>(std::min<std::int64_t>(bound().count(), G_MAXINT)), options.cancellable, &error));
  };

  auto created = callSync(remoteDesktopName, remoteDesktopPath, remoteDesktopName, "CreateSession", nullptr,
                          G_VARIANT_TYPE("(o)"));
  if (!created) return core::Unexpected{failure("remote desktop", error)};
  const gchar* path = nullptr;
  // The & borrows the string from the reply, so the path is copied before the variable is used
  // again for the next reply.
  g_variant_get(created.get(), "(&o)", &path);
  session->sessionPath_ = path;
  // Must exist before the signals are subscribed to, because the handler uses it without a null
  // check.
  session->clipboard_ = std::make_unique<MutterSessionClipboard>(bus, session->sessionPath_);

  auto id = callSync(remoteDesktopName, session->sessionPath_.c_str(), "org.freedesktop.DBus.Properties",
                     "Get", g_variant_new("(ss)", remoteDesktopSession, "SessionId"), G_VARIANT_TYPE("(v)"));
  if (!id) return core::Unexpected{failure("session id", error)};
  // The property arrives as a variant inside a tuple: the first step takes the tuple's only child,
  // the second unwraps the value. Its type is checked because the bus only promises some variant
  // here.
  Variant idValue(g_variant_get_child_value(id.get(), 0));
  Variant idString(g_variant_get_variant(idValue.get()));
  if (!g_variant_is_of_type(idString.get(), G_VARIANT_TYPE_STRING))
    return core::Unexpected{PlatformError{"The desktop gave a remote desktop session without an id"}};

  GVariantBuilder castOptions;
  g_variant_builder_init(&castOptions, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&castOptions, "{sv}", "remote-desktop-session-id",
                        g_variant_new_string(g_variant_get_string(idString.get(), nullptr)));
  // Passing the remote-desktop session's id links the two sessions; the cast is not started or
  // stopped by itself anywhere here.
  auto cast = callSync(screenCastName, screenCastPath, screenCastName, "CreateSession",
                       g_variant_new("(a{sv})", &castOptions), G_VARIANT_TYPE("(o)"));
  if (!cast) return core::Unexpected{failure("screen cast", error)};
  g_variant_get(cast.get(), "(&o)", &path);
  const std::string castPath = path;

  GVariantBuilder recordOptions;
  g_variant_builder_init(&recordOptions, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&recordOptions, "{sv}", "cursor-mode",
                        g_variant_new_uint32(options.embedsCursor ? cursorEmbedded : cursorHidden));
  auto stream =
      callSync(screenCastName, castPath.c_str(), screenCastSession, "RecordMonitor",
               g_variant_new("(sa{sv})", options.connector.c_str(), &recordOptions), G_VARIANT_TYPE("(o)"));
  if (!stream) return core::Unexpected{failure("monitor " + options.connector, error)};
  g_variant_get(stream.get(), "(&o)", &path);
  session->streamPath_ = path;

  // Signals are delivered on the context that is the thread's default while subscribing.
  session->context_ = g_main_context_new();
  session->loop_ = g_main_loop_new(session->context_, FALSE);
  g_main_context_push_thread_default(session->context_);
  session->subscriptions_[0] = g_dbus_connection_signal_subscribe(
      bus, nullptr, screenCastStream, "PipeWireStreamAdded", session->streamPath_.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, &MutterRemoteDesktopSession::onSignal, session.get(), nullptr);
  session->subscriptions_[1] = g_dbus_connection_signal_subscribe(
      bus, nullptr, remoteDesktopSession, "Closed", session->sessionPath_.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, &MutterRemoteDesktopSession::onSignal, session.get(), nullptr);
  // A compositor that ends (a crash, a logout) sends no Closed: its name leaving the bus says it.
  session->subscriptions_[2] = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
      remoteDesktopName, G_DBUS_SIGNAL_FLAGS_NONE, &MutterRemoteDesktopSession::onSignal, session.get(),
      nullptr);
  // The clipboard's owner changes and the requests for the text it holds.
  guint* next = &session->subscriptions_[3];
  // Fills slots 3 and 4, the last of the five; a further signal needs a larger array.
  for (const char* member : {"SelectionOwnerChanged", "SelectionTransfer"}) {
    *next++ = g_dbus_connection_signal_subscribe(
        bus, nullptr, remoteDesktopSession, member, session->sessionPath_.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &MutterRemoteDesktopSession::onSignal, session.get(), nullptr);
  }
  // A context belongs to one thread at a time, so it is given up here before the new thread pushes
  // it as its own default.
  g_main_context_pop_thread_default(session->context_);
  // Captures the raw context and loop and not the session. Both stay valid because the destructor
  // joins this thread before dropping them.
  auto thread = options.starter.start([context = session->context_, loop = session->loop_] {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  });
  if (!thread) return core::Unexpected{PlatformError{"No thread could be started for the desktop session"}};
  session->thread_ = std::move(*thread);

  auto started = callSync(remoteDesktopName, session->sessionPath_.c_str(), remoteDesktopSession, "Start",
                          nullptr, nullptr);
  if (!started) return core::Unexpected{failure("start", error)};
  // From here on the destructor sends releases and Stop; a session that failed earlier just closes
  // its connection.
  session->started_ = true;
  {
    // Without a deadline this is a fresh 3000 ms, not what the calls before left over. Waiting in
    // slices of at most 50 ms means that a cancellation is noticed about that soon.
    const auto giveUp = std::chrono::steady_clock::now() + bound();
    std::unique_lock lock(session->mutex_);
    // Looked at now and then for a cancellation, which wakes nobody here.
    while (!session->announcedNode_ && !session->closed_ && std::chrono::steady_clock::now() < giveUp &&
           !g_cancellable_is_cancelled(options.cancellable))
      session->changed_.wait_until(lock, std::min(giveUp, std::chrono::steady_clock::now() + cancelCheck));
    // Only the node decides: a session that announced it and closed straight after still opens,
    // and its closing is learnt from isClosed or the handler.
    if (!session->announcedNode_)
      return core::Unexpected{PlatformError{"The desktop started screen sharing but sent no picture stream"}};
    // Copied once before the session is handed out, so that pipeWireNode can read it without the
    // lock.
    session->node_ = *session->announcedNode_;
  }
  // The compositor drops the first keyboard event of a session: a lone
  // Shift tap takes that place, so that the first typed key arrives.
  session->key(KEY_LEFTSHIFT, true);
  session->key(KEY_LEFTSHIFT, false);
  // A compositor without a clipboard for remote desktops still shares the
  // screen; the clipboard then answers that it holds nothing.
  session->clipboard_->enable();
  return session;
}

MutterRemoteDesktopSession::~MutterRemoteDesktopSession() {
  if (connection_) {
    // A session the compositor has already closed gets no releases and no Stop, as nobody is left
    // to take them.
    if (started_ && !isClosed()) {
      releaseAll();
      // A text written to the clipboard stays there once the compositor has its copy.
      clipboard_->handOver();
      // Waits for the reply. The releases above were queued on the same connection, so they arrive
      // before Stop.
      Variant stopped(g_dbus_connection_call_sync(
          connection_, remoteDesktopName, sessionPath_.c_str(), remoteDesktopSession, "Stop", nullptr,
          nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, callTimeoutMilliseconds, nullptr, nullptr));
    }
    // A handler may still be running after this, so the thread is joined below before any member
    // goes. Slots still at zero were never subscribed.
    for (const guint subscription : subscriptions_) {
      if (subscription != 0) g_dbus_connection_signal_unsubscribe(connection_, subscription);
    }
  }
  // Not joinable when opening failed before the thread was started; the loop then never ran.
  if (thread_.joinable()) {
    quitLoop(context_, loop_);
    thread_.join();
  }
  if (connection_) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  if (loop_) g_main_loop_unref(loop_);
  if (context_) g_main_context_unref(context_);
}

// Runs on the signal thread for all five subscriptions and tells them apart by member name. Each
// signature is checked before unpacking, since g_variant_get needs a format that matches the
// value.
void MutterRemoteDesktopSession::onSignal(::GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                          const gchar* member, GVariant* parameters, gpointer self) {
  auto* session = static_cast<MutterRemoteDesktopSession*>(self);
  const std::string_view name(member);
  // Clipboard signals are passed on and return before the mutex is taken, so the clipboard's work
  // never runs under it.
  if (name == "SelectionOwnerChanged" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(a{sv})"))) {
    Variant options(g_variant_get_child_value(parameters, 0));
    session->clipboard_->ownerChanged(options.get());
    return;
  }
  if (name == "SelectionTransfer" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(su)"))) {
    const gchar* type = nullptr;
    guint32 serial = 0;
    g_variant_get(parameters, "(&su)", &type, &serial);
    session->clipboard_->transferRequested(type, serial);
    return;
  }
  // Copied under the lock but called after it is released: a handler that asks isClosed would
  // otherwise deadlock on the mutex. The closed flag lets it run once, even when Closed is
  // followed by the name leaving the bus.
  std::function<void()> closedHandler;
  {
    std::lock_guard lock(session->mutex_);
    if (name == "PipeWireStreamAdded" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(u)"))) {
      guint32 node = 0;
      g_variant_get(parameters, "(u)", &node);
      session->announcedNode_ = node;
    } else if (name == "NameOwnerChanged" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) {
      const gchar* newOwner = nullptr;
      // The arguments are name, old owner and new owner. An empty new owner means that the name is
      // gone; a name passed to another owner does not count as closed.
      g_variant_get_child(parameters, 2, "&s", &newOwner);
      if (newOwner && *newOwner == '\0' && !session->closed_) {
        session->closed_ = true;
        closedHandler = session->onClosed_;
      }
    } else if (name == "Closed" && !session->closed_) {
      session->closed_ = true;
      closedHandler = session->onClosed_;
    }
  }
  session->changed_.notify_all();
  if (closedHandler) closedHandler();
}

bool MutterRemoteDesktopSession::isClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// With no callback GDBus asks for no reply, so a refused call goes unnoticed. Floating arguments
// are used up.
void MutterRemoteDesktopSession::call(const char* method, GVariant* arguments) {
  // Calls on one connection reach the compositor in the order they were made;
  // nothing waits for the replies.
  g_dbus_connection_call(connection_, remoteDesktopName, sessionPath_.c_str(), remoteDesktopSession, method,
                         arguments, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, callTimeoutMilliseconds,
                         nullptr, nullptr, nullptr);
}

void MutterRemoteDesktopSession::movePointer(double x, double y) {
  call("NotifyPointerMotionAbsolute", g_variant_new("(sdd)", streamPath_.c_str(), x, y));
}

// The held sets have no lock, so input calls must not overlap. Pressing a button twice leaves one
// entry and needs one release; releasing one that is not held is still sent.
void MutterRemoteDesktopSession::button(std::int32_t code, bool pressed) {
  if (pressed) {
    heldButtons_.insert(code);
  } else {
    heldButtons_.erase(code);
  }
  call("NotifyPointerButton", g_variant_new("(ib)", code, pressed ? TRUE : FALSE));
}

void MutterRemoteDesktopSession::scroll(std::uint32_t axis, std::int32_t steps) {
  call("NotifyPointerAxisDiscrete", g_variant_new("(ui)", axis, steps));
}

void MutterRemoteDesktopSession::key(std::uint32_t code, bool pressed) {
  if (pressed) {
    heldKeys_.insert(code);
  } else {
    heldKeys_.erase(code);
  }
  call("NotifyKeyboardKeycode", g_variant_new("(ub)", code, pressed ? TRUE : FALSE));
}

// Kept apart from key codes because the numbers overlap: 42 is left Shift as a code but an
// asterisk as a keysym.
void MutterRemoteDesktopSession::keysym(std::uint32_t keysym, bool pressed) {
  if (pressed) {
    heldKeysyms_.insert(keysym);
  } else {
    heldKeysyms_.erase(keysym);
  }
  call("NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, pressed ? TRUE : FALSE));
}

// Knows only keys pressed through key, not those pressed by keysym or on a physical keyboard.
bool MutterRemoteDesktopSession::isKeyHeld(std::uint32_t code) const {
  return heldKeys_.count(code) != 0;
}

void MutterRemoteDesktopSession::releaseAll() {
  // Loops over copies, because each release erases its entry from the set being walked. With 30
  // and 42 held, releases go out for 30, then 42, and a second call sends nothing.
  for (const auto code : std::set(heldKeys_)) key(code, false);
  for (const auto sym : std::set(heldKeysyms_)) keysym(sym, false);
  for (const auto code : std::set(heldButtons_)) button(code, false);
}

}  // namespace kestrune
