// Who gives way in a full handshake pool: a handshake of another host, the
// one the draw picks; never one of the newcomer's own host nor a channel
// tied to a registered device, and nothing a handshake has sent buys it a
// better place.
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
  // The direct channel the responder hands over for this registered device.
  std::optional<core::Uuid> device = std::nullopt;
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
    peer.channel = std::make_shared<test::FakeChannel>();
    peer.source = handshake.source;
    peer.expectedCredentialID = handshake.device;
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

TEST(PeerSlots, AFullHandshakePoolShedsOnlyAHandshakeOfAnotherHost) {
  auto notFull = full();
  notFull.pop_back();
  auto allOwn = full();
  for (auto& handshake : allOwn) handshake.source = "192.0.2.7";
  // All the newcomer's own host's but one.
  auto ownButOne = allOwn;
  ownButOne[9] = {"10.7.7.7"};
  // All tied to registered devices but one (more than the devices' places
  // would ever hold, to leave the draw a single choice).
  auto tiedButOne = full();
  for (auto& handshake : tiedButOne) handshake.device = core::Uuid::random();
  tiedButOne[700].device.reset();
  auto allTied = tiedButOne;
  allTied[700].device = core::Uuid::random();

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
      {"the only one of another host", ownButOne, 0, true, 9},
      {"the whole pool the newcomer's own host", allOwn, 0, false, std::nullopt},
      {"the only one not tied to a device", tiedButOne, 0, true, 700},
      {"every one tied to a device", allTied, 0, false, std::nullopt},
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

// Which handshake gives way is the draw's, not the age's nor what it has
// sent (a registered device's identity included, which anyone who saw the
// device connect can name): every handshake can be picked, so a flood of
// newcomers closes no given one for sure, and holds none for sure either.
TEST(PeerSlots, TheDrawPicksAmongAllHandshakesAlike) {
  Pool pool(full());
  std::set<core::Uuid> picked;
  for (std::uint64_t draw = 0; draw < PeerSlots::maximumHandshakes; ++draw) {
    const auto room = PeerSlots::forHandshake(pool.peers, "192.0.2.7", draw);
    ASSERT_TRUE(room.admitted && room.evict);
    picked.insert(*room.evict);
  }
  EXPECT_EQ(picked.size(), PeerSlots::maximumHandshakes);
}

}  // namespace
}  // namespace kestrune
