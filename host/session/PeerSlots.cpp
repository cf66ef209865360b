#include "host/session/PeerSlots.hpp"

#include <algorithm>

namespace kestrune {

namespace {

template <class Eligible>
std::optional<core::Uuid> oldest(const PeerSlots::Table& peers, Eligible eligible) {
  const HostPeer* found = nullptr;
  for (const auto& [id, peer] : peers) {
    if (eligible(peer) && (!found || peer.sequence < found->sequence)) found = &peer;
  }
  if (!found) return std::nullopt;
  return found->id;
}

}  // namespace

bool PeerSlots::talking(const HostPeer& peer) {
  return peer.channel && peer.channel->heardFromPeer();
}

PeerSlots::Room PeerSlots::forHandshake(const Table& peers, const std::string& host, bool talking) {
  const auto handshakes = static_cast<std::size_t>(
      std::count_if(peers.begin(), peers.end(), [](const auto& entry) { return entry.second.handshaking; }));
  if (handshakes < maximumHandshakes) return {true, std::nullopt};
  const auto otherHost = [&](const HostPeer& peer) { return peer.handshaking && peer.source != host; };
  auto victim =
      oldest(peers, [&](const HostPeer& peer) { return otherHost(peer) && !PeerSlots::talking(peer); });
  if (!victim && talking) victim = oldest(peers, otherHost);
  if (!victim) return {};
  return {true, victim};
}

PeerSlots::Room PeerSlots::forReadyPeer(const Table& peers, const core::Uuid& peerID) {
  const auto self = peers.find(peerID);
  if (self == peers.end()) return {};
  const auto placed =
      static_cast<std::size_t>(std::count_if(peers.begin(), peers.end(), [&](const auto& entry) {
        return !entry.second.handshaking && entry.first != peerID;
      }));
  if (placed < maximumPeers) return {true, std::nullopt};
  auto victim = oldest(peers, [&](const HostPeer& peer) {
    return !peer.handshaking && !peer.authenticated && peer.id != peerID &&
           peer.source != self->second.source;
  });
  if (!victim) return {};
  return {true, victim};
}

std::uint64_t PeerSlots::nextSequence(const Table& peers) {
  std::uint64_t last = 0;
  for (const auto& [id, peer] : peers) last = std::max(last, peer.sequence);
  return last + 1;
}

}  // namespace kestrune
