#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/p2p/P2PUDPChannel.hpp"
#include "core/runtime/WorkerPool.hpp"
#include "tests/support/fakes/P2PChannelPair.hpp"

using namespace kestrune;
using namespace kestrune::core;
using namespace std::chrono_literals;

namespace {

// A resolver that knows a few names, and for the names of a stalled network
// waits until the test lets it go, as a resolver does up to its time-out.
// It notes the thread of every look-up.
struct ScriptedResolver {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mutex;
  std::map<std::string, std::uint16_t> known;  // name to a loopback port
  std::vector<std::string> threads;
  std::atomic<int> stalled{0};

  void letGo() {
    if (!released.valid() || released.wait_for(0s) == std::future_status::ready) return;
    release.set_value();
  }

  std::function<std::optional<sockaddr_in>(const std::string&, std::uint16_t)> function() {
    return [this](const std::string& host, std::uint16_t) -> std::optional<sockaddr_in> {
      char name[16] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      std::uint16_t port = 0;
      {
        std::lock_guard lock(mutex);
        threads.emplace_back(name);
        if (auto found = known.find(host); found != known.end()) port = found->second;
      }
      if (port == 0) {
        ++stalled;
        released.wait();
        return std::nullopt;
      }
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      return address;
    };
  }
};

// Lets the resolver's waiting look-ups end before the pool joins them, also
// when a test fails early.
struct LetGoFirst {
  ScriptedResolver& resolver;
  ~LetGoFirst() { resolver.letGo(); }
};

std::vector<ConnectionEndpoint> stalledNames(const std::string& network) {
  std::vector<ConnectionEndpoint> names;
  for (int i = 0; i < 16; ++i) names.push_back({"peer" + std::to_string(i) + "." + network, 5000});
  return names;
}

}  // namespace

// Two offers whose 16 names each hang in the resolver take up no thread of
// the I/O runtime: a third channel meanwhile connects and carries its control
// stream, and the two end with "no address" once their look-ups give up.
TEST(P2PUDPChannelNameLookup, TwoOffersWithUnresolvableNamesStallNoOtherChannel) {
  test::P2PChannelPair pair;
  ScriptedResolver resolver;
  WorkerPool lookups("lookups", 4);
  LetGoFirst letGo{resolver};

  std::vector<std::shared_ptr<P2PUDPChannel>> stalled;
  std::vector<std::unique_ptr<test::ChannelRecorder>> stalledRecorders;
  for (const char* network : {"first.invalid", "second.invalid"}) {
    auto parameters = pair.parameters(SignalingRole::host, 5000, test::openLoopbackSocket());
    parameters.peerEndpoints = stalledNames(network);
    parameters.nameLookups = &lookups;
    parameters.resolve = resolver.function();
    stalled.push_back(P2PUDPChannel::make(pair.queue, pair.runtime, std::move(parameters)));
    stalledRecorders.push_back(std::make_unique<test::ChannelRecorder>());
    stalledRecorders.back()->attach(stalled.back());
    stalled.back()->start();
  }
  ASSERT_TRUE(pair.pumpUntil([&] { return resolver.stalled.load() == 2; }, 5s));

  pair.buildDirect();
  ASSERT_TRUE(pair.connect(5s)) << "a channel waited for another's name look-ups";
  Message ping(MessageKind::ping);
  ping.timestamp = 7;
  pair.client->sendMessage(ping);
  ASSERT_TRUE(pair.pumpUntil([&] { return !pair.hostRecorder.messages.empty(); }, 5s));
  for (const auto& recorder : stalledRecorders) EXPECT_EQ(recorder->closeCount, 0);

  resolver.letGo();
  ASSERT_TRUE(pair.pumpUntil(
      [&] { return stalledRecorders[0]->closeCount == 1 && stalledRecorders[1]->closeCount == 1; }, 5s));
  for (const auto& recorder : stalledRecorders)
    EXPECT_EQ(recorder->closeReason, "연결할 P2P 주소가 없습니다.");
  std::lock_guard lock(resolver.mutex);
  for (const auto& thread : resolver.threads) EXPECT_EQ(thread.rfind("lookups-", 0), 0u) << thread;
}

// Names are looked up in the order given, one that does not resolve is
// skipped, and a name that does becomes the address the channel punches.
TEST(P2PUDPChannelNameLookup, ANameLookedUpOffTheStrandBecomesTheCandidate) {
  test::P2PChannelPair pair;
  ScriptedResolver resolver;
  WorkerPool lookups("lookups", 2);
  resolver.letGo();  // the unknown name fails at once

  auto hostSocket = test::openLoopbackSocket();
  auto clientSocket = test::openLoopbackSocket();
  const auto hostPort = hostSocket.localPort();
  resolver.known["mina-ipad.local"] = clientSocket.localPort();
  auto hostParameters = pair.parameters(SignalingRole::host, 0, std::move(hostSocket));
  hostParameters.peerEndpoints = {{"gone.invalid", 4000}, {"mina-ipad.local", 4000}};
  hostParameters.nameLookups = &lookups;
  hostParameters.resolve = resolver.function();
  pair.host = P2PUDPChannel::make(pair.queue, pair.runtime, std::move(hostParameters));
  pair.client = P2PUDPChannel::make(
      pair.queue, pair.runtime, pair.parameters(SignalingRole::client, hostPort, std::move(clientSocket)));
  pair.hostRecorder.attach(pair.host);
  pair.clientRecorder.attach(pair.client);
  ASSERT_TRUE(pair.connect(5s));
  std::lock_guard lock(resolver.mutex);
  ASSERT_EQ(resolver.threads.size(), 2u);
}
