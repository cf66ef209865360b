/*
 * Holds an idle inhibition for as long as a token lives. begin() opens a connection, calls Inhibit
 * on it and moves the connection and the returned cookie into a CookieToken, whose destructor
 * calls UnInhibit over the same connection. Both calls are synchronous and can each block the
 * calling thread until the call timeout.
 */
#include "platform/gio/FreedesktopScreenSaverInhibitor.hpp"

#include "platform/logind/GioBusConnection.hpp"

namespace kestrune {
namespace {

class CookieToken final : public SleepInhibiting::Token {
 public:
  CookieToken(std::unique_ptr<GioBusConnection> bus, guint32 cookie)
      : bus_(std::move(bus)), cookie_(cookie) {}
  CookieToken(const CookieToken&) = delete;
  CookieToken& operator=(const CookieToken&) = delete;
  ~CookieToken() override {
    // Services also drop a cookie when its connection closes, which follows.
    GError* error = nullptr;
    // bus_ is still open here, since members are destroyed only after this body. A failure has
    // nobody to go to from a destructor, so the error is just freed.
    VariantPtr reply(g_dbus_connection_call_sync(
        bus_->get(), FreedesktopScreenSaverInhibitor::serviceName,
        FreedesktopScreenSaverInhibitor::objectPath, FreedesktopScreenSaverInhibitor::serviceName,
        "UnInhibit", g_variant_new("(u)", cookie_), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        GioBusConnection::callTimeoutMilliseconds, nullptr, &error));
    g_clear_error(&error);
  }

 private:
  std::unique_ptr<GioBusConnection> bus_;
  guint32 cookie_;
};

}  // namespace

FreedesktopScreenSaverInhibitor::FreedesktopScreenSaverInhibitor(std::string applicationName,
                                                                 std::string busAddress)
    : applicationName_(std::move(applicationName)), busAddress_(std::move(busAddress)) {}

std::unique_ptr<SleepInhibiting::Token> FreedesktopScreenSaverInhibitor::begin(const std::string& reason) {
  auto bus = std::make_unique<GioBusConnection>(busAddress_, G_BUS_TYPE_SESSION);
  if (!bus->isConnected()) return nullptr;
  GError* error = nullptr;
  // Requiring "(u)" makes GIO fail an answer of another shape, so the unpacking below needs no
  // type check.
  VariantPtr reply(g_dbus_connection_call_sync(
      bus->get(), serviceName, objectPath, serviceName, "Inhibit",
      g_variant_new("(ss)", applicationName_.c_str(), reason.c_str()), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, GioBusConnection::callTimeoutMilliseconds, nullptr, &error));
  g_clear_error(&error);
  if (!reply) return nullptr;
  guint32 cookie = 0;
  g_variant_get(reply.get(), "(u)", &cookie);
  return std::make_unique<CookieToken>(std::move(bus), cookie);
}

}  // namespace kestrune
