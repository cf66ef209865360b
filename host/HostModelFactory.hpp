#pragma once

#include "core/IoRuntime.hpp"
#include "core/MainQueue.hpp"
#include "host/HostModel.hpp"

namespace kestrune {

// The production pieces of the host model on this desktop.
namespace HostModelFactory {

// TLS pre-shared-key listeners: one key per entry, 10 s connection time-out,
// the port on every IPv4 interface, or on 127.0.0.1 only.
HostModel::ListenerMaker listenerMaker(core::MainQueue& queue, core::IoRuntime& runtime);

}  // namespace HostModelFactory

}  // namespace kestrune
