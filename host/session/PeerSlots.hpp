#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "core/base/Uuid.hpp"
#include "host/session/HostPeer.hpp"

namespace kestrune {

// Who makes room for whom among the host's peers. A connection that has not
// finished its TLS handshake has proved nothing, so it waits in a pool of its
// own and holds no place in the table of peers; a completed pre-shared-key
// handshake proves the device's key, so a ready channel is never turned away
// for lack of room while places are held by peers that have proved nothing
// beyond it: the oldest such peer of another host gives way. The per-host
// limit and the rate limit are applied by the caller, as before.
//
// In the handshake pool a connection that has sent nothing yet counts for
// less than one that is talking (its handshake under way): silent sockets are
// what a flood from many addresses is made of, and each newcomer would
// otherwise push out the oldest handshake, the device's among them, before
// it could finish. So the oldest silent connection of another host gives way
// first; a talking one only to a talking newcomer, when nothing silent is left.
struct PeerSlots {
  using Table = std::map<core::Uuid, HostPeer>;

  // Ready peers: waiting for the challenge's answer, authenticated or waiting for the owner.
  static constexpr std::size_t maximumPeers = 8;
  // Connections still in their handshake.
  static constexpr std::size_t maximumHandshakes = 16;

  struct Room {
    bool admitted = false;
    std::optional<core::Uuid> evict;  // to close first, when admitted
  };

  // For a new connection from `host`, `talking` when it has sent bytes
  // already: room in the handshake pool, made when the pool is full by the
  // oldest silent handshake of another host, else (for a talking newcomer
  // only) by the oldest handshake of another host.
  static Room forHandshake(const Table& peers, const std::string& host, bool talking);
  // Whether the peer's far end has sent anything on its channel.
  static bool talking(const HostPeer& peer);
  // For `peerID`, whose channel just became ready: a place in the table, made
  // by the oldest unauthenticated ready peer of another host when it is full.
  static Room forReadyPeer(const Table& peers, const core::Uuid& peerID);

  // The sequence number for the next admitted peer.
  static std::uint64_t nextSequence(const Table& peers);
};

}  // namespace kestrune
