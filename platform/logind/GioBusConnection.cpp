/*
 * Opens a bus connection of its own rather than GIO's shared one, and closes it on destruction. A
 * failed address lookup or connect leaves the pointer null, and the error details are dropped.
 */
#include "platform/logind/GioBusConnection.hpp"

namespace kestrune {

GioBusConnection::GioBusConnection(const std::string& address, GBusType fallback) {
  GError* error = nullptr;
  gchar* systemAddress = nullptr;
  if (address.empty()) {
    systemAddress = g_dbus_address_get_for_bus_sync(fallback, nullptr, &error);
    if (!systemAddress) {
      g_clear_error(&error);
      return;
    }
  }
  // The message-bus flag makes GIO send the Hello call a bus expects before any other message.
  connection_ = g_dbus_connection_new_for_address_sync(
      systemAddress ? systemAddress : address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(systemAddress);
  g_clear_error(&error);
  // A bus that goes away must not end the process.
  if (connection_) g_dbus_connection_set_exit_on_close(connection_, FALSE);
}

GioBusConnection::~GioBusConnection() {
  if (!connection_) return;
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

}  // namespace kestrune
