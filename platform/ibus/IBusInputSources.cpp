/*
 * Talks to the IBus daemon over its own bus to list, read, set and follow the global engine.
 * busAddress() gets the address by running a command; the constructor opens a Connection on it,
 * which serves the synchronous calls from the caller's thread. Following uses a second connection
 * inside a Watcher, whose own thread runs a GLib loop and posts each signal to the main queue.
 * Engines arrive as serialised tuples that engineOf() unpacks. The posted tasks hold just a weak
 * pointer to the handler, so dropping handler_ silences those still queued.
 */
#include "platform/ibus/IBusInputSources.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include "platform/gio/QuitLoop.hpp"
#include "platform/logind/GioBusConnection.hpp"

extern char** environ;

namespace kestrune {

namespace {

constexpr const char* busName = "org.freedesktop.IBus";
constexpr const char* busPath = "/org/freedesktop/IBus";
constexpr const char* busInterface = "org.freedesktop.IBus";
// Starting an engine's process for the first switch takes a moment.
constexpr int callTimeoutMilliseconds = 2000;
constexpr std::size_t maximumAddressBytes = 4096;

struct EngineDescription {
  std::string name;
  std::string language;
};

// An engine description as IBus serialises it: ("IBusEngineDesc", {attachments},
// name, long name, description, language, ...), possibly inside variants.
std::optional<EngineDescription> engineOf(GVariant* value) {
  VariantPtr held(g_variant_ref(value));
  while (g_variant_is_of_type(held.get(), G_VARIANT_TYPE_VARIANT))
    held.reset(g_variant_get_variant(held.get()));
  // Language sits at index 5, so at least six children are needed; later ones are ignored.
  if (!g_variant_is_of_type(held.get(), G_VARIANT_TYPE_TUPLE) || g_variant_n_children(held.get()) < 6) {
    return std::nullopt;
  }
  VariantPtr name(g_variant_get_child_value(held.get(), 2));
  VariantPtr language(g_variant_get_child_value(held.get(), 5));
  if (!g_variant_is_of_type(name.get(), G_VARIANT_TYPE_STRING) ||
      !g_variant_is_of_type(language.get(), G_VARIANT_TYPE_STRING)) {
    return std::nullopt;
  }
  EngineDescription engine{g_variant_get_string(name.get(), nullptr),
                           g_variant_get_string(language.get(), nullptr)};
  if (engine.name.empty()) return std::nullopt;
  return engine;
}

// Entries that engineOf() cannot read are skipped, so one odd description does not cost the rest
// of the list. A null or differently typed list gives an empty result.
std::vector<EngineDescription> enginesOf(GVariant* list) {
  std::vector<EngineDescription> engines;
  if (!list || !g_variant_is_of_type(list, G_VARIANT_TYPE("av"))) return engines;
  const gsize count = g_variant_n_children(list);
  for (gsize i = 0; i < count; ++i) {
    VariantPtr item(g_variant_get_child_value(list, i));
    if (auto engine = engineOf(item.get())) engines.push_back(std::move(*engine));
  }
  return engines;
}

// An XKB engine of an English layout types Latin letters; an input method's
// engine composes something else.
bool typesLatin(const EngineDescription& engine) {
  // Both halves count: "xkb:us::eng" with language "en" passes, an "xkb:" engine of another
  // language fails, and so does "hangul", which lacks the prefix.
  return engine.name.rfind("xkb:", 0) == 0 && engine.language == "en";
}

// Runs `ibus address` and reads its one line, within the time bound.
std::optional<std::string> runIBusAddress(std::chrono::milliseconds bound) {
  int pipeFds[2];
  // O_CLOEXEC keeps both ends out of the started program; the dup2 copy on standard output does
  // not carry the flag and stays open there.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char program[] = "ibus";
  char command[] = "address";
  char* argv[] = {program, command, nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to go, or the read below would never see end of file after the
  // child exits.
  close(pipeFds[1]);
  if (spawned != 0) {
    close(pipeFds[0]);
    return std::nullopt;
  }
  std::string output;
  bool complete = false;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // The time left is worked out anew each round, so many small reads together still keep to
    // bound. The cast drops fractions: with 0.4 ms left it gives 0 and the loop ends.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) break;
    pollfd fd{pipeFds[0], POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[512];
    const ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
    if (got < 0) break;
    // Only end of file marks the output complete; leaving by the deadline, a read error or the
    // size limit makes the text unusable.
    if (got == 0) {
      complete = true;
      break;
    }
    output.append(buffer, static_cast<std::size_t>(got));
    if (output.size() > maximumAddressBytes) break;
  }
  close(pipeFds[0]);
  int status = 0;
  // A child that did not finish its output is killed before waitpid(), which would otherwise wait
  // for it past the deadline; the wait is needed in either case to reap the process.
  if (!complete) kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  // Trailing line ends are removed first, so a newline still found below means more than one line.
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r' || output.back() == ' ')) {
    output.pop_back();
  }
  // Without a daemon the command prints "(null)"; a bus address names its transport.
  if (output.empty() || output.find(':') == std::string::npos || output.find('\n') != std::string::npos) {
    return std::nullopt;
  }
  return output;
}

}  // namespace

struct IBusInputSources::Connection {
  explicit Connection(const std::string& address) {
    // An empty address would mean the system bus to GIO, which has no IBus.
    if (!address.empty()) bus = std::make_unique<GioBusConnection>(address);
  }

  bool connected() const { return bus && bus->isConnected(); }

  // Takes over a floating arguments value in both outcomes: GIO sinks it when the call is made,
  // and without a connection it is sunk and released here, so callers can build it inline.
  VariantPtr call(const char* method, GVariant* arguments, const GVariantType* replyType) {
    if (!connected()) {
      if (arguments) g_variant_unref(g_variant_ref_sink(arguments));
      return nullptr;
    }
    GError* error = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(bus->get(), busName, busPath, busInterface, method,
                                                 arguments, replyType, G_DBUS_CALL_FLAGS_NONE,
                                                 callTimeoutMilliseconds, nullptr, &error));
    g_clear_error(&error);
    return reply;
  }

  VariantPtr property(const char* name) {
    if (!connected()) return nullptr;
    GError* error = nullptr;
    VariantPtr reply(
        g_dbus_connection_call_sync(bus->get(), busName, busPath, "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", busInterface, name), G_VARIANT_TYPE("(v)"),
                                    G_DBUS_CALL_FLAGS_NONE, callTimeoutMilliseconds, nullptr, &error));
    g_clear_error(&error);
    if (!reply) return nullptr;
    // The reply is a tuple holding one variant; both layers come off, so callers get the
    // property's own value.
    VariantPtr boxed(g_variant_get_child_value(reply.get(), 0));
    return VariantPtr(g_variant_get_variant(boxed.get()));
  }

  std::vector<EngineDescription> enginesByNames(const std::vector<std::string>& names) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const auto& name : names) g_variant_builder_add(&builder, "s", name.c_str());
    const auto reply = call("GetEnginesByNames", g_variant_new("(as)", &builder), G_VARIANT_TYPE("(av)"));
    if (!reply) return {};
    VariantPtr list(g_variant_get_child_value(reply.get(), 0));
    return enginesOf(list.get());
  }

  std::unique_ptr<GioBusConnection> bus;
};

// Follows GlobalEngineChanged on a connection and GLib context of its own and
// hands each signal to the main queue.
class IBusInputSources::Watcher {
 public:
  Watcher(core::MainQueue& queue, const std::string& address, std::weak_ptr<Handler> handler)
      : queue_(queue), address_(address), handler_(std::move(handler)) {
    // ready lives on this stack frame and run() gets a reference to it, so the constructor has to
    // wait. On return the subscription is in place, or the connection has failed.
    std::promise<void> ready;
    auto done = ready.get_future();
    thread_ = std::thread([this, &ready] { run(ready); });
    done.wait();
  }

  // The loop must be told to quit before the join, and both unrefs come after it because run()
  // uses the context and loop until it ends.
  ~Watcher() {
    quitLoop(context_, loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

 private:
  static void onSignal(::GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                       gpointer self) {
    auto* watcher = static_cast<Watcher*>(self);
    // The handler is looked up when the task runs: a stop in between wins.
    watcher->queue_.post([handler = watcher->handler_] {
      if (const auto current = handler.lock(); current && current->call) current->call();
    });
  }

  void run(std::promise<void>& ready) {
    g_main_context_push_thread_default(context_);
    {
      // Subscriptions deliver on the context that is the thread's default now.
      GioBusConnection bus(address_);
      guint subscription = 0;
      if (bus.isConnected()) {
        subscription = g_dbus_connection_signal_subscribe(bus.get(), nullptr, busInterface,
                                                          "GlobalEngineChanged", busPath, nullptr,
                                                          G_DBUS_SIGNAL_FLAGS_NONE, &onSignal, this, nullptr);
        // The subscription's match rule must reach the bus before a switch
        // made right after this returns; a round trip orders it.
        VariantPtr ping(g_dbus_connection_call_sync(
            bus.get(), busName, busPath, busInterface, "Ping", g_variant_new("(v)", g_variant_new_string("")),
            nullptr, G_DBUS_CALL_FLAGS_NONE, callTimeoutMilliseconds, nullptr, nullptr));
      }
      // Signalled without a connection too, since the constructor would otherwise wait for good;
      // the loop is then skipped and the thread runs out.
      ready.set_value();
      if (bus.isConnected()) g_main_loop_run(loop_);
      if (subscription) g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
      // After unsubscribing, dispatches what is already queued while the connection and this
      // object still exist.
      while (g_main_context_iteration(context_, FALSE)) {
      }
    }
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
  }

  core::MainQueue& queue_;
  std::string address_;
  std::weak_ptr<Handler> handler_;
  GMainContext* context_ = g_main_context_new();
  GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
  std::thread thread_;
};

std::optional<std::string> IBusInputSources::busAddress() {
  return runIBusAddress(addressTimeBound);
}

IBusInputSources::IBusInputSources(core::MainQueue& mainQueue, const std::string& address)
    : mainQueue_(mainQueue), address_(address), connection_(std::make_unique<Connection>(address)) {}

IBusInputSources::~IBusInputSources() {
  observeSelection({});
}

bool IBusInputSources::isConnected() const {
  return connection_->connected();
}

bool IBusInputSources::hasEngine(const std::string& name) {
  const auto engines = connection_->enginesByNames({name});
  return std::any_of(engines.begin(), engines.end(), [&](const auto& engine) { return engine.name == name; });
}

std::optional<std::string> IBusInputSources::currentSourceID() {
  // "No global engine" before the first switch: nothing is selected.
  const auto value = connection_->property("GlobalEngine");
  if (!value) return std::nullopt;
  const auto engine = engineOf(value.get());
  if (!engine) return std::nullopt;
  return engine->name;
}

std::optional<std::vector<KeyboardInputSource>> IBusInputSources::enabledSources() {
  if (!isConnected()) return std::nullopt;
  std::vector<EngineDescription> engines;
  // A failed read of the preloaded engines just shortens the list; nullopt is kept for a missing
  // connection.
  if (const auto active = connection_->property("ActiveEngines")) engines = enginesOf(active.get());
  for (auto& engine : connection_->enginesByNames({hangulEngine, "xkb:us::eng"})) {
    engines.push_back(std::move(engine));
  }
  std::vector<KeyboardInputSource> sources;
  for (const auto& engine : engines) {
    // The first entry with an id wins: preloaded "xkb:us::eng", "hangul" followed by the same two
    // from the lookup gives two sources, in the preloaded order.
    const bool listed = std::any_of(sources.begin(), sources.end(),
                                    [&](const auto& source) { return source.id == engine.name; });
    if (!listed) sources.push_back(KeyboardInputSource{engine.name, typesLatin(engine)});
  }
  return sources;
}

void IBusInputSources::select(const std::string& id) {
  connection_->call("SetGlobalEngine", g_variant_new("(s)", id.c_str()), nullptr);
}

void IBusInputSources::observeSelection(std::function<void()> handler) {
  // The old watcher goes first, which joins its thread so that it posts nothing more; releasing
  // handler_ then expires the weak pointers in tasks already queued. An empty handler therefore
  // just stops the watching.
  watcher_.reset();
  handler_.reset();
  if (!handler || !isConnected()) return;
  handler_ = std::make_shared<Handler>(Handler{std::move(handler)});
  watcher_ = std::make_unique<Watcher>(mainQueue_, address_, handler_);
}

}  // namespace kestrune
