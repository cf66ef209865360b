/*
 * Takes a logind inhibitor lock over a short-lived bus connection and returns it as a token that
 * owns the lock's descriptor. Destroying the token closes the descriptor, which releases the lock.
 */
#include "platform/logind/LogindSleepInhibitor.hpp"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include "platform/logind/GioBusConnection.hpp"

namespace kestrune {

namespace {

// Not copyable: a second close of the same number could hit a descriptor opened since.
class InhibitorToken final : public SleepInhibiting::Token {
 public:
  explicit InhibitorToken(int fd) : fd_(fd) {}
  ~InhibitorToken() override { ::close(fd_); }
  InhibitorToken(const InhibitorToken&) = delete;
  InhibitorToken& operator=(const InhibitorToken&) = delete;

 private:
  int fd_;
};

}  // namespace

LogindSleepInhibitor::LogindSleepInhibitor(std::string who, std::string busAddress)
    : who_(std::move(who)), busAddress_(std::move(busAddress)) {}

std::unique_ptr<SleepInhibiting::Token> LogindSleepInhibitor::begin(const std::string& reason) {
  // The lock lives in the descriptor, not in the bus connection, so the
  // connection is only needed for the call.
  GioBusConnection bus(busAddress_);
  if (!bus.isConnected()) return nullptr;
  GError* error = nullptr;
  GUnixFDList* fds = nullptr;
  // The "(h)" reply carries only an index; the descriptor itself arrives in the separate list, so
  // both are needed.
  VariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
      bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
      "Inhibit", g_variant_new("(ssss)", what, who_.c_str(), reason.c_str(), "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, GioBusConnection::callTimeoutMilliseconds, nullptr, &fds, nullptr,
      &error));
  g_clear_error(&error);
  if (!reply || !fds) {
    if (fds) g_object_unref(fds);
    return nullptr;
  }
  gint32 index = -1;
  g_variant_get(reply.get(), "(h)", &index);
  // Returns a duplicate that the caller owns, so releasing the list, which closes its own
  // descriptors, leaves the lock held.
  const int fd = g_unix_fd_list_get(fds, index, &error);
  g_clear_error(&error);
  g_object_unref(fds);
  if (fd < 0) return nullptr;
  return std::make_unique<InhibitorToken>(fd);
}

}  // namespace kestrune
