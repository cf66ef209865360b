#pragma once

#include <cstddef>
#include <cstdint>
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
// In the handshake pool every connection is alike until its far end names
// the identity of a registered device (over TLS, one round trip in): nothing
// a peer sends before that proves anything, so no byte it sends buys it a
// better place. The pool is large (a device's first round trip must fit
// inside a flood of newcomers), and when it is full a newcomer takes the
// place of one unnamed handshake of another host picked at random, so that a
// flood never surely closes a given connection. A handshake that named a
// registered identity never gives way to one that did not.
struct PeerSlots {
  using Table = std::map<core::Uuid, HostPeer>;

  // Ready peers: waiting for the challenge's answer, authenticated or waiting for the owner.
  static constexpr std::size_t maximumPeers = 8;
  // Connections still in their handshake.
  static constexpr std::size_t maximumHandshakes = 1024;

  struct Room {
    bool admitted = false;
    std::optional<core::Uuid> evict;  // to close first, when admitted
  };

  // For a new connection from `host`: room in the handshake pool, made when
  // the pool is full by an unnamed handshake of another host, the one that
  // `draw` picks (any number: it is reduced to the candidates).
  static Room forHandshake(const Table& peers, const std::string& host, std::uint64_t draw);
  // Whether the peer's far end has named a registered device's identity.
  static bool named(const HostPeer& peer);
  // For `peerID`, whose channel just became ready: a place in the table, made
  // by the oldest unauthenticated ready peer of another host when it is full.
  static Room forReadyPeer(const Table& peers, const core::Uuid& peerID);

  // The sequence number for the next admitted peer.
  static std::uint64_t nextSequence(const Table& peers);
};

}  // namespace kestrune
