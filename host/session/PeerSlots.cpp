/*
 * Decides from the table of peers whether a connection gets in and which peer has to be closed for
 * it. Nothing here changes the table: the answer is a Room, and closing the named peer is left to
 * the caller. Handshakes and ready peers share one table and are told apart by the handshaking
 * flag, so each decision walks all of it.
 */
#include "host/session/PeerSlots.hpp"

#include <algorithm>
#include <vector>

namespace kestrune {

namespace {

// On equal sequence numbers the first in table order wins, because the comparison is strict.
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

bool PeerSlots::tiedToDevice(const HostPeer& peer) {
  return peer.expectedCredentialID.has_value();
}

PeerSlots::Room PeerSlots::forHandshake(const Table& peers, const std::string& host, std::uint64_t draw) {
  std::size_t handshakes = 0;
  std::vector<core::Uuid> candidates;
  for (const auto& [id, peer] : peers) {
    if (!peer.handshaking) continue;
    ++handshakes;
    if (peer.source != host && !tiedToDevice(peer)) candidates.push_back(id);
  }
  if (handshakes < maximumHandshakes) return {true, std::nullopt};
  if (candidates.empty()) return {};
  // The empty case has returned already, so the modulo never divides by zero. A draw of 7 over 3
  // candidates picks index 1.
  return {true, candidates[draw % candidates.size()]};
}

PeerSlots::Room PeerSlots::forReadyPeer(const Table& peers, const core::Uuid& peerID) {
  const auto self = peers.find(peerID);
  if (self == peers.end()) return {};
  // The peer itself is left out, so the count is the same whether or not its handshaking flag is
  // already cleared.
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

// Starts at 1 for an empty table; peers numbered 3 and 7 give 8.
std::uint64_t PeerSlots::nextSequence(const Table& peers) {
  std::uint64_t last = 0;
  for (const auto& [id, peer] : peers) last = std::max(last, peer.sequence);
  return last + 1;
}

}  // namespace kestrune
