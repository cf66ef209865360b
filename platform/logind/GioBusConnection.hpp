#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

namespace kestrune {

// A private connection to a message bus (the given address, else the system
// or session bus as asked), closed and released when dropped.
class GioBusConnection {
 public:
  static constexpr int callTimeoutMilliseconds = 2000;

  // Not connected when the bus cannot be reached.
  explicit GioBusConnection(const std::string& address = {}, GBusType fallback = G_BUS_TYPE_SYSTEM);
  ~GioBusConnection();
  GioBusConnection(const GioBusConnection&) = delete;
  GioBusConnection& operator=(const GioBusConnection&) = delete;

  bool isConnected() const { return connection_ != nullptr; }
  ::GDBusConnection* get() const { return connection_; }

 private:
  ::GDBusConnection* connection_ = nullptr;
};

// Owns one GVariant reference.
struct GVariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

}  // namespace kestrune
