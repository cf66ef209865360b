#include "tests/support/interop/BusyDisplayConfig.hpp"

#include <gio/gio.h>
#include <stdlib.h>

#include <filesystem>
#include <utility>

#include "platform/gio/QuitLoop.hpp"

namespace kestrune::test {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* introspection =
    "<node><interface name='org.gnome.Mutter.DisplayConfig'><method name='GetCurrentState'>"
    "<arg type='u' direction='out'/><arg type='a((ssss)a(siiddada{sv})a{sv})' direction='out'/>"
    "<arg type='a(iiduba(ssss)a{sv})' direction='out'/><arg type='a{sv}' direction='out'/>"
    "</method></interface></node>";

GDBusConnection* connectTo(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

}  // namespace

BusyDisplayConfig::BusyDisplayConfig(std::string compositorBus) : compositorBus_(std::move(compositorBus)) {
  char pattern[] = "/tmp/kestrune-displayconfig-XXXXXX";
  if (!mkdtemp(pattern)) return;
  directory_ = pattern;
  busAddress_ = "unix:path=" + directory_ + "/bus";
  daemon_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + busAddress_});
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread([this] { run(); });
  const auto giveUp = std::chrono::steady_clock::now() + 5s;
  while (!serving_ && !ended_ && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(20ms);
}

BusyDisplayConfig::~BusyDisplayConfig() {
  if (context_) quitLoop(context_, loop_);
  if (thread_.joinable()) thread_.join();
  if (loop_) g_main_loop_unref(loop_);
  if (context_) g_main_context_unref(context_);
  daemon_.reset();
  std::error_code ignored;
  if (!directory_.empty()) fs::remove_all(directory_, ignored);
}

void BusyDisplayConfig::endBusySpell() {
  GSource* now = g_idle_source_new();
  g_source_set_callback(
      now,
      [](gpointer stand) -> gboolean {
        static_cast<BusyDisplayConfig*>(stand)->answerWaiting();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(now, context_);
  g_source_unref(now);
}

void BusyDisplayConfig::beforeNextAnswer(std::function<void()> step) {
  std::lock_guard lock(stepMutex_);
  beforeAnswer_ = std::move(step);
}

void BusyDisplayConfig::announceMonitorsChanged() {
  g_dbus_connection_emit_signal(own_, nullptr, "/org/gnome/Mutter/DisplayConfig",
                                "org.gnome.Mutter.DisplayConfig", "MonitorsChanged", nullptr, nullptr);
}

void BusyDisplayConfig::run() {
  g_main_context_push_thread_default(context_);
  const auto giveUp = std::chrono::steady_clock::now() + 3s;
  GDBusConnection* own = nullptr;
  while (!own && std::chrono::steady_clock::now() < giveUp) {
    own = connectTo(busAddress_);
    if (!own) std::this_thread::sleep_for(20ms);
  }
  compositor_ = connectTo(compositorBus_);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
  guint registration = 0;
  if (own && compositor_ && node) {
    static const GDBusInterfaceVTable table = {&BusyDisplayConfig::onCall, nullptr, nullptr, {}};
    registration = g_dbus_connection_register_object(own, "/org/gnome/Mutter/DisplayConfig",
                                                     node->interfaces[0], &table, this, nullptr, nullptr);
    GVariant* named = g_dbus_connection_call_sync(
        own, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.gnome.Mutter.DisplayConfig", 0u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (named) {
      g_variant_unref(named);
      own_ = own;
      serving_ = registration != 0;
    }
  }
  if (serving_) g_main_loop_run(loop_);
  ended_ = true;
  if (registration != 0) g_dbus_connection_unregister_object(own, registration);
  if (node) g_dbus_node_info_unref(node);
  for (GDBusConnection* connection : {own, compositor_}) {
    if (!connection) continue;
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
  g_main_context_pop_thread_default(context_);
}

void BusyDisplayConfig::onCall(GDBusConnection*, const char*, const char*, const char*, const char*,
                               GVariant*, GDBusMethodInvocation* invocation, void* data) {
  auto* self = static_cast<BusyDisplayConfig*>(data);
  ++self->questions_;
  const auto now = std::chrono::steady_clock::now();
  if (const auto spell = self->spell_.exchange(0ms); spell > 0ms) {
    self->busyUntil_ = now + spell;
    GSource* over = g_timeout_source_new(static_cast<guint>(spell.count()));
    g_source_set_callback(
        over,
        [](gpointer stand) -> gboolean {
          static_cast<BusyDisplayConfig*>(stand)->answerWaiting();
          return G_SOURCE_REMOVE;
        },
        self, nullptr);
    g_source_attach(over, self->context_);
    g_source_unref(over);
  }
  if (now >= self->busyUntil_) return self->answer(invocation);
  self->waiting_.push_back(invocation);
}

void BusyDisplayConfig::answerWaiting() {
  busyUntil_ = {};
  for (GDBusMethodInvocation* invocation : std::exchange(waiting_, {})) answer(invocation);
}

void BusyDisplayConfig::answer(GDBusMethodInvocation* invocation) {
  GError* error = nullptr;
  GVariant* state = g_dbus_connection_call_sync(compositor_, "org.gnome.Mutter.DisplayConfig",
                                                "/org/gnome/Mutter/DisplayConfig",
                                                "org.gnome.Mutter.DisplayConfig", "GetCurrentState", nullptr,
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  std::function<void()> step;
  {
    std::lock_guard lock(stepMutex_);
    step = std::exchange(beforeAnswer_, nullptr);
  }
  if (step) step();
  if (state) {
    g_dbus_method_invocation_return_value(invocation, state);
    g_variant_unref(state);
  } else {
    g_dbus_method_invocation_return_gerror(invocation, error);
    g_error_free(error);
  }
}

}  // namespace kestrune::test
