#include "tests/support/fakes/ScriptedPresenceTransport.hpp"

#include <utility>

#include <gtest/gtest.h>

namespace kestrune::test {

void ScriptedPresenceTransport::connect(std::vector<core::PresenceDeviceRegistration> registrations,
                                        std::string envelope, std::uint64_t revision, bool hostOnline,
                                        Completion completion) {
  calls.push_back({"connect", std::move(registrations), std::move(envelope), revision, hostOnline,
                   std::move(completion)});
}

void ScriptedPresenceTransport::syncDevices(std::vector<core::PresenceDeviceRegistration> registrations,
                                            Completion completion) {
  calls.push_back({"sync", std::move(registrations), {}, 0, false, std::move(completion)});
}

void ScriptedPresenceTransport::publish(std::string envelope, std::uint64_t revision, bool hostOnline,
                                        Completion completion) {
  calls.push_back({"publish", {}, std::move(envelope), revision, hostOnline, std::move(completion)});
}

void ScriptedPresenceTransport::close() {
  closed = true;
  connected = false;
  for (auto& call : calls) {
    if (call.completion) std::exchange(call.completion, nullptr)(core::PresenceError::disconnected());
  }
}

void ScriptedPresenceTransport::answer(std::optional<core::PresenceError> failure) {
  for (auto& call : calls) {
    if (!call.completion) continue;
    if (!failure && call.kind == "connect") connected = true;
    std::exchange(call.completion, nullptr)(failure);
    return;
  }
  ADD_FAILURE() << "no call to answer";
}

std::size_t ScriptedPresenceTransport::pending() const {
  std::size_t n = 0;
  for (const auto& call : calls) n += call.completion ? 1 : 0;
  return n;
}

void ScriptedPresenceTransport::drop() {
  connected = false;
  if (onDisconnect) onDisconnect();
}

}  // namespace kestrune::test
