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
// In the handshake pool every connection is alike: nothing a peer sends
// before its handshake is done proves anything, so no byte it sends buys it
// a better place. That holds for the registered device's identity too: it
// travels in the clear in every pre-shared-key handshake, so whoever once saw
// the device connect can name it, and a place it earned could be held by a
// flood that names it and never finishes. The device loses nothing by that:
// it names itself in the same flight that finishes its handshake. The pool
// is large (a device's first round trip must fit inside a flood of
// newcomers), and when it is full a newcomer takes the place of one
// handshake of another host picked at random, so that a flood never surely
// closes a given connection.
//
// A channel that reaches the host already tied to a registered device (the
// direct UDP channel the signaling responder hands over for an offer sealed
// with the device's own key) is the one exception: it is never shed for a
// newcomer. Its punching and handshake take a round trip across the
// internet or longer, which a flood's shedding would cut short, and it is
// the only way in for a device behind a router that maps no port. What such
// channels hold stays bounded: their source is the device, and a source has
// two places at most.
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
  // the pool is full by a handshake of another host not tied to a device,
  // the one that `draw` picks (any number: it is reduced to the candidates).
  static Room forHandshake(const Table& peers, const std::string& host, std::uint64_t draw);
  // Whether the peer's channel reached the host already tied to a registered
  // device, so that no newcomer sheds it.
  static bool tiedToDevice(const HostPeer& peer);
  // For `peerID`, whose channel just became ready: a place in the table, made
  // by the oldest unauthenticated ready peer of another host when it is full.
  static Room forReadyPeer(const Table& peers, const core::Uuid& peerID);

  // The sequence number for the next admitted peer.
  static std::uint64_t nextSequence(const Table& peers);
};

}  // namespace kestrune
