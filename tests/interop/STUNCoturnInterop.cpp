// The STUN client against coturn, a STUN server nobody here wrote: two
// listeners on loopback see the same address and port for one socket, which
// is what an endpoint-independent router looks like. Loopback addresses are
// reserved, so the test allows non-routable answers, as a loopback-only host does.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "core/runtime/AsioMainQueue.hpp"
#include "core/stun/AsioDatagramTransport.hpp"
#include "core/stun/STUNClient.hpp"
#include "tests/support/interop/ChildProcess.hpp"
#include "tests/support/interop/UnderCI.hpp"

using namespace kestrune::core;
using kestrune::test::ChildProcess;
namespace asio = boost::asio;

namespace {

// Puts two coturn processes on loopback and asks both, over one UDP socket, which address they
// see. SetUp lets a test body run only once both listeners have answered. The query and discover
// helpers turn the client's callbacks into return values: they start the request, then run the
// shared queue until the callback stops it or a time limit passes. Loopback has no translator in
// between, so the expected port is the socket's own.
std::uint16_t freeUdpPort() {
  asio::io_context io;
  asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return socket.local_endpoint().port();
}

// One coturn process serving plain STUN on 127.0.0.1:port, with its files in
// a directory of its own.
class CoturnListener {
 public:
  // port_ is declared before dir_ and is therefore set first, which the directory name needs: port
  // 40000 gives dir/40000. With the members swapped, the name would be built from an unset port.
  explicit CoturnListener(const std::filesystem::path& dir)
      : port_(freeUdpPort()), dir_(dir / std::to_string(port_)) {
    std::filesystem::create_directories(dir_);
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "turnserver", "-n", "--stun-only", "-L", "127.0.0.1", "-p", std::to_string(port_), "--no-tls",
        "--no-dtls", "--no-cli", "--no-stdout-log", "--simple-log", "--log-file", (dir_ / "log").string(),
        "--pidfile", (dir_ / "pid").string(), "--db", (dir_ / "turndb").string()});
  }

  std::uint16_t port() const { return port_; }
  void stop() { process_->stop(); }

 private:
  std::uint16_t port_;
  std::filesystem::path dir_;
  std::unique_ptr<ChildProcess> process_;
};

class STUNCoturnInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v turnserver >/dev/null 2>&1") != 0) {
      if (kestrune::test::underCI()) FAIL() << "coturn (turnserver) is not installed";
      GTEST_SKIP() << "coturn (turnserver) is not installed";
    }
    // Set only after the check for coturn, so a skipped test leaves it empty and TearDown deletes
    // nothing. The process id keeps concurrent runs apart.
    dir_ = std::filesystem::temp_directory_path() / ("stun-interop-" + std::to_string(getpid()));
    first_ = std::make_unique<CoturnListener>(dir_);
    second_ = std::make_unique<CoturnListener>(dir_);
    socket_.open(asio::ip::udp::v4());
    socket_.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    transport_ = std::make_unique<AsioDatagramTransport>(socket_);
    client_ = STUNClient::make(queue_, *transport_);
    // Each listener answers once it is up; wait for both, boundedly.
    for (const auto* listener : {first_.get(), second_.get()}) {
      bool up = false;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!up && std::chrono::steady_clock::now() < until) {
        up = query(listener->port(), 0.3).has_value();
      }
      ASSERT_TRUE(up) << "coturn on port " << listener->port() << " did not answer";
    }
  }

  // Runs after a skipped or failed SetUp too, when pointers may still be null. The client goes
  // before the transport it was given, and the listeners before the directory that holds their
  // files.
  void TearDown() override {
    client_.reset();
    transport_.reset();
    first_.reset();
    second_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::optional<STUNBindingResult> query(std::uint16_t port, double timeout) {
    // The outer optional tells whether the callback ran, the inner one is its answer; the caller
    // gets none if either is missing.
    std::optional<std::optional<STUNBindingResult>> outcome;
    client_->queryServer("127.0.0.1", port, true, timeout, [&](std::optional<STUNBindingResult> result) {
      outcome = result;
      queue_.stop();
    });
    // Waits 2 s longer than the client's own timeout, so a 0.3 s query has until 2.3 s to report
    // its failure through the callback.
    queue_.runFor(seconds(timeout + 2));
    return outcome ? *outcome : std::nullopt;
  }

  STUNDiscoveryResult discover(bool allowNonRoutable, double timeoutPerServer = 1.0) {
    std::optional<STUNDiscoveryResult> outcome;
    client_->discover({{"127.0.0.1", first_->port()}, {"127.0.0.1", second_->port()}}, timeoutPerServer,
                      allowNonRoutable, [&](STUNDiscoveryResult result) {
                        outcome = result;
                        queue_.stop();
                      });
    queue_.runFor(seconds(2 * timeoutPerServer + 3));
    // An unfinished discovery would return the same default result that the refusal test expects,
    // so it has to fail here. ASSERT_TRUE cannot be used in a function that returns a value.
    EXPECT_TRUE(outcome) << "discovery did not complete";
    return outcome.value_or(STUNDiscoveryResult{});
  }

  std::uint16_t localPort() const { return socket_.local_endpoint().port(); }

  std::filesystem::path dir_;
  AsioMainQueue queue_;
  // Built on the queue's context, so queue_ must stay declared above it.
  asio::ip::udp::socket socket_{queue_.context()};
  std::unique_ptr<AsioDatagramTransport> transport_;
  std::shared_ptr<STUNClient> client_;
  std::unique_ptr<CoturnListener> first_;
  std::unique_ptr<CoturnListener> second_;
};

}  // namespace

TEST_F(STUNCoturnInterop, TwoListenersSeeOneMappingForOneSocket) {
  const auto result = discover(true);
  ASSERT_TRUE(result.reflexiveEndpoint);
  EXPECT_EQ(*result.reflexiveEndpoint, (ConnectionEndpoint{"127.0.0.1", localPort()}));
  EXPECT_EQ(result.natBehavior, NATMappingBehavior::endpointIndependent);
  // The socket is the caller's and stays usable.
  EXPECT_TRUE(socket_.is_open());
}

TEST_F(STUNCoturnInterop, LoopbackAnswersAreRefusedUnlessAllowed) {
  const auto started = std::chrono::steady_clock::now();
  // Two servers at 0.5 s each make about 1 s when both go unanswered; the 950 ms checked below
  // leaves a little slack for timers.
  const auto result = discover(false, 0.5);
  EXPECT_EQ(result, STUNDiscoveryResult{});
  // Both exchanges waited out their time: the refused answers ended nothing.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(950));
}

TEST_F(STUNCoturnInterop, OneListenerGoneGivesTheEndpointButNoBehaviour) {
  // Stopped only after SetUp saw it answer. Its port is still passed to discover, so one server
  // stays silent and the endpoint comes from the second alone, with no other mapping to compare it
  // with.
  first_->stop();
  const auto result = discover(true, 0.5);
  ASSERT_TRUE(result.reflexiveEndpoint);
  EXPECT_EQ(result.reflexiveEndpoint->port, localPort());
  EXPECT_EQ(result.natBehavior, NATMappingBehavior::unknown);
}
