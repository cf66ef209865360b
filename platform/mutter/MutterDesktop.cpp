#include "platform/mutter/MutterDesktop.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <cmath>

#include "platform/mutter/MutterRemoteDesktopSession.hpp"

namespace kestrune {

namespace {

struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

struct ConnectionUnref {
  void operator()(::GDBusConnection* connection) const {
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
};
using Connection = std::unique_ptr<::GDBusConnection, ConnectionUnref>;

constexpr int callTimeoutMilliseconds = 2000;
// The display configuration's layout modes.
constexpr std::uint32_t logicalLayout = 1;

Connection connect(const std::string& busAddress) {
  GError* error = nullptr;
  std::string address = busAddress;
  if (address.empty()) {
    gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
    if (!found) return nullptr;
    address = found;
    g_free(found);
  }
  auto* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_clear_error(&error);
  if (connection) g_dbus_connection_set_exit_on_close(connection, FALSE);
  return Connection(connection);
}

bool hasOwner(::GDBusConnection* bus, const char* name) {
  Variant reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, callTimeoutMilliseconds,
      nullptr, nullptr));
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply.get(), "(b)", &owned);
  return owned;
}

}  // namespace

MutterDesktop::MutterDesktop(std::string busAddress) : busAddress_(std::move(busAddress)) {}

bool MutterDesktop::isAvailable() const {
  auto bus = connect(busAddress_);
  return bus && hasOwner(bus.get(), "org.gnome.Mutter.ScreenCast") &&
         hasOwner(bus.get(), "org.gnome.Mutter.RemoteDesktop") &&
         hasOwner(bus.get(), "org.gnome.Mutter.DisplayConfig");
}

std::uint32_t MutterDesktop::displayID(const std::string& connector) {
  // FNV-1a: the same connector keeps its id across runs and re-plugging.
  std::uint32_t hash = 2166136261u;
  for (const unsigned char c : connector) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash == 0 ? 1 : hash;
}

core::Expected<std::vector<MutterMonitor>, PlatformError> MutterDesktop::monitors() {
  auto bus = connect(busAddress_);
  if (!bus) return core::Unexpected{PlatformError{"The session bus cannot be reached"}};
  GError* error = nullptr;
  Variant state(g_dbus_connection_call_sync(
      bus.get(), "org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
      "org.gnome.Mutter.DisplayConfig", "GetCurrentState", nullptr,
      G_VARIANT_TYPE("(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, callTimeoutMilliseconds, nullptr, &error));
  if (!state) {
    std::string text = "The desktop's display configuration cannot be read";
    if (error && error->message) text += ": " + std::string(error->message);
    g_clear_error(&error);
    return core::Unexpected{PlatformError{text}};
  }
  Variant physical(g_variant_get_child_value(state.get(), 1));
  Variant logical(g_variant_get_child_value(state.get(), 2));
  Variant properties(g_variant_get_child_value(state.get(), 3));
  std::uint32_t layoutMode = logicalLayout;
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
    g_variant_get_child(spec.get(), 0, "&s", &connector);
    Variant modeList(g_variant_get_child_value(monitor.get(), 1));
    for (gsize m = 0; m < g_variant_n_children(modeList.get()); ++m) {
      Variant mode(g_variant_get_child_value(modeList.get(), m));
      Variant modeProperties(g_variant_get_child_value(mode.get(), 6));
      gboolean current = FALSE;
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
      if (layoutMode == logicalLayout && scale > 0) {
        width = std::round(width / scale);
        height = std::round(height / scale);
      }
      MutterMonitor monitor;
      monitor.connector = connector;
      monitor.display.id = displayID(monitor.connector);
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

void MutterDesktop::attach(std::shared_ptr<MutterRemoteDesktopSession> session, CaptureDisplay display,
                           int pictureWidth, int pictureHeight) {
  detach(session.get());
  attached_.push_back({session, display, Picture{pictureWidth, pictureHeight}});
}

void MutterDesktop::detach(const MutterRemoteDesktopSession* session) {
  std::erase_if(attached_, [session](const Attached& entry) {
    const auto live = entry.session.lock();
    return !live || live.get() == session;
  });
}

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

std::optional<MutterDesktop::Target> MutterDesktop::anySession() {
  for (const auto& entry : attached_) {
    if (auto live = entry.session.lock(); live && !live->isClosed()) return Target{live, entry.display};
  }
  return std::nullopt;
}

}  // namespace kestrune
