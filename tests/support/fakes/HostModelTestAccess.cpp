/*
 * Turns an already known peer into the active session holder by editing the model's state
 * directly; an unknown ID changes nothing.
 */
#include "tests/support/fakes/HostModelTestAccess.hpp"

namespace kestrune::test {

void HostModelTestAccess::activateSession(const core::Uuid& peerID,
                                          const std::function<void(HostPeer&)>& configure) {
  if (!model_.peers_.get().count(peerID)) return;
  model_.peers_.mutate(
      [&](auto& peers) {
        auto& peer = peers.at(peerID);
        peer.authenticated = true;
        if (configure) configure(peer);
      },
      model_.notify_);
  model_.assign(model_.active_, std::optional<core::Uuid>(peerID));
  // Read back after the mutation, so a name set by configure carries over.
  model_.assign(model_.activeName_, std::optional<std::string>(model_.peers_.get().at(peerID).name));
}

}  // namespace kestrune::test
