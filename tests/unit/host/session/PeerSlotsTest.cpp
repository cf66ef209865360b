// Who gives way in a full handshake pool: silent connections before talking
// ones, never a connection of the newcomer's own host.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/session/PeerSlots.hpp"
#include "tests/support/fakes/FakeChannel.hpp"

namespace kestrune {
namespace {

struct Handshake {
  std::string source;
  bool talking;
};

// The pool, oldest first, as a table of peers; the ids in the same order.
struct Pool {
  PeerSlots::Table peers;
  std::vector<core::Uuid> ids;

  explicit Pool(const std::vector<Handshake>& handshakes, std::size_t readyPeers = 0) {
    for (const auto& handshake : handshakes) add(handshake, true);
    for (std::size_t i = 0; i < readyPeers; ++i) add({"10.9.9." + std::to_string(i), true}, false);
  }

  void add(const Handshake& handshake, bool handshaking) {
    HostPeer peer;
    peer.id = *core::Uuid::random();
    auto channel = std::make_shared<test::FakeChannel>();
    channel->heard = handshake.talking;
    peer.channel = channel;
    peer.source = handshake.source;
    peer.handshaking = handshaking;
    peer.sequence = PeerSlots::nextSequence(peers);
    ids.push_back(peer.id);
    peers.emplace(peer.id, std::move(peer));
  }
};

std::vector<Handshake> full(bool talking) {
  std::vector<Handshake> pool;
  for (std::size_t i = 0; i < PeerSlots::maximumHandshakes; ++i)
    pool.push_back({"10.0.0." + std::to_string(i), talking});
  return pool;
}

TEST(PeerSlots, AFullHandshakePoolShedsTheOldestSilentConnectionOfAnotherHostFirst) {
  const auto silent = full(false);
  const auto talking = full(true);
  auto talkingThenSilent = silent;
  talkingThenSilent[0].talking = true;
  // The only silent one is the newcomer's own host's.
  auto ownSilent = talking;
  ownSilent[3] = {"192.0.2.7", false};
  auto allOwn = silent;
  for (auto& handshake : allOwn) handshake.source = "192.0.2.7";
  auto notFull = silent;
  notFull.pop_back();

  struct Case {
    const char* name;
    std::vector<Handshake> pool;
    std::size_t readyPeers;
    bool newcomerTalking;
    bool admitted;
    std::optional<std::size_t> evicted;  // index in the pool, oldest first
  };
  const Case cases[] = {
      {"room left", notFull, 0, false, true, std::nullopt},
      {"ready peers hold no place in the pool", notFull, 8, false, true, std::nullopt},
      {"silent newcomer, silent pool: the oldest", silent, 0, false, true, 0},
      {"a talking handshake outranks older silent ones", talkingThenSilent, 0, false, true, 1},
      {"talking newcomer still takes a silent place first", talkingThenSilent, 0, true, true, 1},
      {"silent newcomer never pushes out a talking handshake", talking, 0, false, false, std::nullopt},
      {"talking newcomer, talking pool: the oldest of another host", talking, 0, true, true, 0},
      {"own host's silent one is left alone", ownSilent, 0, false, false, std::nullopt},
      {"own host's silent one is left alone, talking newcomer", ownSilent, 0, true, true, 0},
      {"the whole pool the newcomer's own host", allOwn, 0, true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Pool pool(c.pool, c.readyPeers);
    const auto room = PeerSlots::forHandshake(pool.peers, "192.0.2.7", c.newcomerTalking);
    EXPECT_EQ(room.admitted, c.admitted);
    EXPECT_EQ(room.evict, c.evicted ? std::optional(pool.ids[*c.evicted]) : std::nullopt);
  }
}

TEST(PeerSlots, AConnectionCountsAsTalkingFromTheMomentItsFirstBytesArrive) {
  Pool pool(full(false));
  auto& oldest = static_cast<test::FakeChannel&>(*pool.peers.at(pool.ids[0]).channel);
  EXPECT_EQ(PeerSlots::forHandshake(pool.peers, "192.0.2.7", false).evict, pool.ids[0]);
  oldest.heard = true;
  EXPECT_EQ(PeerSlots::forHandshake(pool.peers, "192.0.2.7", false).evict, pool.ids[1]);
}

}  // namespace
}  // namespace kestrune
