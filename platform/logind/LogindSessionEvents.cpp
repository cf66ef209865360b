/*
 * Listens to logind on a worker thread with its own GLib context and passes sleep, wake and lock
 * events to the main queue. The constructor starts the thread and waits until run has connected
 * and subscribed; run then stays in its loop until the Worker is destroyed. Signals go from
 * onSignal to post, which queues a job holding only a weak reference to the handler. Destruction
 * drops the handler first, then stops and joins the thread.
 */
#include "platform/logind/LogindSessionEvents.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "platform/gio/QuitLoop.hpp"
#include "platform/logind/GioBusConnection.hpp"

namespace kestrune {

namespace {

constexpr const char* logindName = "org.freedesktop.login1";
constexpr const char* managerPath = "/org/freedesktop/login1";
constexpr const char* managerInterface = "org.freedesktop.login1.Manager";

// Calls a manager method that returns one object path. An error, a timeout or a reply of another
// type all come back as an empty string.
std::string callForPath(::GDBusConnection* bus, const char* method, GVariant* arguments) {
  GError* error = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(
      bus, logindName, managerPath, managerInterface, method, arguments, G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, GioBusConnection::callTimeoutMilliseconds, nullptr, &error));
  g_clear_error(&error);
  if (!reply) return {};
  const gchar* path = nullptr;
  // "&o" borrows the text from the reply, so it is copied before the reply is released.
  g_variant_get(reply.get(), "(&o)", &path);
  return path ? std::string(path) : std::string();
}

}  // namespace

struct LogindSessionEvents::Worker {
  Worker(core::MainQueue& queue, std::weak_ptr<Handler> handler, std::string address)
      : queue(queue), handler(std::move(handler)), address(std::move(address)) {}

  ~Worker() {
    // There is no thread to join if starting it threw in the constructor. The loop and context are
    // released only after the join, since run uses both to its end.
    if (thread.joinable()) {
      quitLoop(context, loop);
      thread.join();
    }
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  void post(SystemEvents::Event event) {
    // The job captures the weak handler and not the Worker, so it may outlive the Worker in the
    // queue. Locking keeps the handler alive for the length of the call.
    queue.post([handler = handler, event] {
      if (const auto current = handler.lock(); current && *current) (*current)(event);
    });
  }

  static void onSignal(::GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                       GVariant* parameters, gpointer self) {
    auto* worker = static_cast<Worker*>(self);
    const std::string_view name(member);
    // The type is checked first because g_variant_get must not be given a format that does not
    // match the value. True means sleep is about to start, false that it has ended.
    if (name == "PrepareForSleep" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) {
      gboolean starting = FALSE;
      g_variant_get(parameters, "(b)", &starting);
      worker->post(starting ? SystemEvents::Event::willSleep : SystemEvents::Event::didWake);
    } else if (name == "Lock") {
      worker->post(SystemEvents::Event::screenLocked);
    }
  }

  void run(std::promise<void>& ready) {
    g_main_context_push_thread_default(context);
    // Subscriptions deliver on the context that is the thread's default now.
    GioBusConnection bus(address);
    guint subscriptions[2] = {0, 0};
    if (bus.isConnected()) {
      connected = true;
      subscriptions[0] = g_dbus_connection_signal_subscribe(
          bus.get(), logindName, managerInterface, "PrepareForSleep", managerPath, nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE, &onSignal, this, nullptr);
      session =
          callForPath(bus.get(), "GetSessionByPID", g_variant_new("(u)", static_cast<guint32>(getpid())));
      if (session.empty()) {
        // logind may not tie the process to a session, for example when the user's service manager
        // started it; the environment can still name one.
        if (const char* id = std::getenv("XDG_SESSION_ID"); id && *id) {
          session = callForPath(bus.get(), "GetSession", g_variant_new("(s)", id));
        }
      }
      if (!session.empty()) {
        subscriptions[1] = g_dbus_connection_signal_subscribe(
            bus.get(), logindName, "org.freedesktop.login1.Session", "Lock", session.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &onSignal, this, nullptr);
      }
    }
    // Signalled on failure too, or the constructor would wait forever. The promise lives on the
    // constructor's stack and must not be touched after this.
    ready.set_value();
    if (bus.isConnected()) g_main_loop_run(loop);
    // An id of 0 marks a subscription that was never made, so an unreachable bus is not used here.
    for (const auto subscription : subscriptions) {
      if (subscription) g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
    }
    // Let go of what the unsubscriptions queued before the context goes.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
  }

  core::MainQueue& queue;
  std::weak_ptr<Handler> handler;
  std::string address;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  // This and session are written before the promise is set and not changed after, so the other
  // thread reads them without a lock once the constructor's wait is over.
  bool connected = false;
  std::string session;
  std::thread thread;
};

LogindSessionEvents::LogindSessionEvents(core::MainQueue& queue, Handler handler, std::string busAddress)
    : handler_(std::make_shared<Handler>(std::move(handler))),
      worker_(std::make_unique<Worker>(queue, handler_, std::move(busAddress))) {
  std::promise<void> ready;
  auto done = ready.get_future();
  worker_->thread = std::thread([this, &ready] { worker_->run(ready); });
  done.wait();
}

LogindSessionEvents::~LogindSessionEvents() {
  // Jobs already queued now find no handler. Being on the main thread, this cannot overlap a job
  // that is calling it.
  handler_.reset();
  worker_.reset();
}

// Tells whether the bus was reached at start; it stays true if the connection is lost later.
bool LogindSessionEvents::isConnected() const {
  return worker_->connected;
}

std::string LogindSessionEvents::sessionPath() const {
  return worker_->session;
}

}  // namespace kestrune
