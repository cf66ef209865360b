// Who gives way in a full handshake pool: an unnamed handshake of another
// host, the one the draw picks; never one that named a registered device,
// never one of the newcomer's own host, and bytes sent buy nothing.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/session/PeerSlots.hpp"
#include "tests/support/fakes/FakeChannel.hpp"

namespace kestrune {
namespace {

struct Handshake {
  std::string source;
  bool named = false;
};

// The pool as a table of peers; the ids in the order added.
struct Pool {
  PeerSlots::Table peers;
  std::vector<core::Uuid> ids;

  explicit Pool(const std::vector<Handshake>& handshakes, std::size_t readyPeers = 0) {
    for (const auto& handshake : handshakes) add(handshake, true);
    for (std::size_t i = 0; i < readyPeers; ++i) add({"10.9.9." + std::to_string(i)}, false);
  }

  void add(const Handshake& handshake, bool handshaking) {
    HostPeer peer;
    peer.id = *core::Uuid::random();
    auto channel = std::make_shared<test::FakeChannel>();
    channel->named = handshake.named;
    peer.channel = channel;
    peer.source = handshake.source;
    peer.handshaking = handshaking;
    peer.sequence = PeerSlots::nextSequence(peers);
    ids.push_back(peer.id);
    peers.emplace(peer.id, std::move(peer));
  }
};

std::vector<Handshake> full() {
  std::vector<Handshake> pool;
  for (std::size_t i = 0; i < PeerSlots::maximumHandshakes; ++i)
    pool.push_back({"10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250)});
  return pool;
}

TEST(PeerSlots, AFullHandshakePoolShedsOnlyAnUnnamedHandshakeOfAnotherHost) {
  auto notFull = full();
  notFull.pop_back();
  // Everyone named a registered device except two, one of them the newcomer's own host's.
  auto namedButTwo = full();
  for (auto& handshake : namedButTwo) handshake.named = true;
  namedButTwo[5] = {"192.0.2.7"};
  namedButTwo[9] = {"10.7.7.7"};
  auto allNamed = full();
  for (auto& handshake : allNamed) handshake.named = true;
  auto allOwn = full();
  for (auto& handshake : allOwn) handshake.source = "192.0.2.7";

  struct Case {
    const char* name;
    std::vector<Handshake> pool;
    std::size_t readyPeers;
    bool admitted;
    std::optional<std::size_t> evicted;  // index in the pool
  };
  const Case cases[] = {
      {"room left", notFull, 0, true, std::nullopt},
      {"ready peers hold no place in the pool", notFull, 8, true, std::nullopt},
      {"the only unnamed one of another host", namedButTwo, 0, true, 9},
      {"a pool of named handshakes takes no newcomer", allNamed, 0, false, std::nullopt},
      {"the whole pool the newcomer's own host", allOwn, 0, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Pool pool(c.pool, c.readyPeers);
    for (const std::uint64_t draw : {0ull, 1ull, 977ull, ~0ull}) {
      const auto room = PeerSlots::forHandshake(pool.peers, "192.0.2.7", draw);
      EXPECT_EQ(room.admitted, c.admitted) << draw;
      EXPECT_EQ(room.evict, c.evicted ? std::optional(pool.ids[*c.evicted]) : std::nullopt) << draw;
    }
  }
}

// Which handshake gives way is the draw's, not the age's nor whether it has
// sent bytes: every unnamed handshake can be picked, so a flood of newcomers
// closes no given one for sure. Naming a registered device takes it out.
TEST(PeerSlots, TheDrawPicksAmongAllUnnamedHandshakesAlikeUntilOneNamesADevice) {
  Pool pool(full());
  std::set<core::Uuid> picked;
  for (std::uint64_t draw = 0; draw < PeerSlots::maximumHandshakes; ++draw) {
    const auto room = PeerSlots::forHandshake(pool.peers, "192.0.2.7", draw);
    ASSERT_TRUE(room.admitted && room.evict);
    picked.insert(*room.evict);
  }
  EXPECT_EQ(picked.size(), PeerSlots::maximumHandshakes);

  auto& device = static_cast<test::FakeChannel&>(*pool.peers.at(pool.ids[3]).channel);
  device.named = true;
  for (std::uint64_t draw = 0; draw < 4 * PeerSlots::maximumHandshakes; ++draw) {
    EXPECT_NE(PeerSlots::forHandshake(pool.peers, "192.0.2.7", draw).evict, pool.ids[3]) << draw;
  }
}

}  // namespace
}  // namespace kestrune
