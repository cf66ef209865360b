// The host's relay connection against a scripted relay on loopback (Beast,
// plain WebSocket): what each answer to the opening gives, the opening's
// limit, a replaced connection, and the report of a lost one.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "core/base/Base64.hpp"
#include "core/presence/PresenceHostClient.hpp"
#include "core/presence/PresenceRoom.hpp"
#include "tests/unit/core/presence/PresenceTestData.hpp"

namespace kestrune::core {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// What the relay does with one incoming connection, in arrival order.
struct Step {
  enum class Kind {
    answer,  // answers the upgrade with `status` and closes
    silent,  // takes the connection and never answers
    accept,  // takes the upgrade and reads frames until the client closes
    drop,    // takes the upgrade, reads two frames, then drops the connection
  };
  Kind kind = Kind::accept;
  // Read only for an answer step; the other kinds ignore it.
  unsigned status = 101;
};

// What the relay noted about one connection. Handler threads write it through note() and the test
// reads a copy through seen(), both under the same mutex.
struct SeenConnection {
  // A frame that is not a JSON object is kept as an empty string, so it still counts as a frame.
  std::vector<std::string> frameTypes;
  std::optional<std::uint16_t> closeCode;  // of the client's close frame
  // Stays false for a silent step, which ends only when the relay is destroyed.
  bool ended = false;
};

// Runs one thread that accepts and one more for each connection. The first connection gets the
// first step, the second the next, and so on; once the steps are used up nothing more is accepted.
// The tests see its progress only through seen(), so they poll for it.
class ScriptedRelay {
 public:
  explicit ScriptedRelay(std::vector<Step> steps)
      : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}), steps_(std::move(steps)) {
    // acceptAll() has to look at stopping_ between attempts. A blocking accept would hold up the
    // join in the destructor until another client came.
    acceptor_.non_blocking(true);
    // Port 0 in the bind lets the system choose a free port, so the real one must be read back for
    // baseURL().
    port_ = acceptor_.local_endpoint().port();
    // Sized before any thread starts, so that each index is valid and the vector never moves while
    // handlers write to it.
    seen_.resize(steps_.size());
    // Started last, because the thread uses everything set up above.
    acceptLoop_ = std::thread([this] { acceptAll(); });
  }
  ~ScriptedRelay() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    // Wakes the silent handlers, which wait for stopping_ alone.
    changed_.notify_all();
    // Must come before handlers_ is walked: the accept thread appends to that vector without a
    // lock, and after this join nobody does.
    acceptLoop_.join();
    {
      // Ends every read still waiting for the client.
      std::lock_guard lock(mutex_);
      for (const int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& handler : handlers_) handler.join();
  }

  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  SeenConnection seen(std::size_t index) {
    std::lock_guard lock(mutex_);
    return seen_[index];
  }

 private:
  void acceptAll() {
    // The index moves on only after a connection was taken, so an attempt without a client does
    // not use up a step.
    for (std::size_t index = 0; index < steps_.size();) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      beast::error_code error;
      tcp::socket socket(io_);
      acceptor_.accept(socket, error);
      if (error == asio::error::would_block || error == asio::error::try_again) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      if (error) return;
      // serve() reads and writes synchronously and expects to wait for data, so blocking mode is
      // set explicitly here.
      socket.non_blocking(false);
      {
        std::lock_guard lock(mutex_);
        // The socket itself moves into the handler thread; the descriptor is kept so that the
        // destructor can still reach the connection.
        sockets_.push_back(socket.native_handle());
      }
      handlers_.emplace_back(
          [this, index, socket = std::move(socket)]() mutable { serve(index, std::move(socket)); });
      ++index;
    }
  }

  // Runs the change under the lock and notifies after releasing it. The change must not call
  // seen() or note(), because the mutex is not recursive and the thread would wait for itself.
  void note(std::size_t index, const std::function<void(SeenConnection&)>& change) {
    {
      std::lock_guard lock(mutex_);
      change(seen_[index]);
    }
    changed_.notify_all();
  }

  void serve(std::size_t index, tcp::socket socket) {
    const auto step = steps_[index];
    beast::error_code error;
    if (step.kind == Step::Kind::silent) {
      std::unique_lock lock(mutex_);
      // The socket is a parameter of this function and stays open while it waits. Returning at
      // once would close it, and the client would see an end instead of silence.
      changed_.wait(lock, [&] { return stopping_; });
      return;
    }
    if (step.kind == Step::Kind::answer) {
      beast::flat_buffer buffer;
      http::request<http::string_body> request;
      // The request is read before answering; its HTTP version goes into the response.
      http::read(socket, buffer, request, error);
      http::response<http::string_body> response(static_cast<http::status>(step.status), request.version());
      response.body() = "refused";
      response.prepare_payload();
      http::write(socket, response, error);
      socket.shutdown(tcp::socket::shutdown_both, error);
      note(index, [](SeenConnection& seen) { seen.ended = true; });
      return;
    }
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.accept(error);
    if (error) return note(index, [](SeenConnection& seen) { seen.ended = true; });
    while (true) {
      // A new buffer for each frame, since read appends and old text would otherwise stand before
      // the new.
      beast::flat_buffer buffer;
      ws.read(buffer, error);
      if (error) {
        const auto code = ws.reason().code;
        return note(index, [&](SeenConnection& seen) {
          // The code means something only if a close frame came. After a plain loss closeCode
          // stays empty, and a test can tell the two apart.
          if (error == websocket::error::closed) seen.closeCode = code;
          seen.ended = true;
        });
      }
      // With exceptions off, bad JSON gives a discarded value that is no object. An exception
      // leaving this thread would end the whole test program.
      const auto frame = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      const std::string type = frame.is_object() ? frame.value("type", "") : "";
      std::size_t count = 0;
      note(index, [&](SeenConnection& seen) {
        seen.frameTypes.push_back(type);
        count = seen.frameTypes.size();
      });
      // An opening sends two frames, the registrations and the record, so the connection is lost
      // only after both have arrived.
      if (step.kind == Step::Kind::drop && count == 2) {
        // Gone without a close frame, as when the relay's process ends.
        ws.next_layer().shutdown(tcp::socket::shutdown_both, error);
        ws.next_layer().close(error);
        return note(index, [](SeenConnection& seen) { seen.ended = true; });
      }
    }
  }

  // Must be declared before the acceptor, which is built on it. It is never run, as the relay uses
  // synchronous calls only.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::vector<Step> steps_;
  std::thread acceptLoop_;
  std::vector<std::thread> handlers_;
  // Guards stopping_, seen_ and sockets_.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<SeenConnection> seen_;
  std::vector<int> sockets_;
};

// An answer that came, and was success.
const std::optional<std::optional<PresenceError>> succeeded{std::in_place};

// Owns the client and the io_context it works on. Nothing on that context moves unless a test
// drives it through open(), runUntil() or run_for, so a wait has to keep running it.
struct HostClientFixture {
  asio::io_context io;
  std::shared_ptr<PresenceHostClient> client;
  std::atomic<int> disconnects = 0;

  explicit HostClientFixture(const std::string& baseURL) {
    client = *PresenceHostClient::make(io, nullptr, baseURL, test::presenceSecret(3), test::presenceHostID(),
                                       true);
    // Set before any connection is opened, so that no report is missed. It captures this, which is
    // why the destructor closes the client first.
    client->setOnDisconnect([this] { ++disconnects; });
  }
  ~HostClientFixture() {
    client->close();
    // Gives the handlers that close() leaves behind time to finish while the fixture still exists.
    io.run_for(100ms);
  }

  // Opens with one registration and a record; the result once it is known.
  std::optional<std::optional<PresenceError>> open(std::chrono::milliseconds limit = 5s) {
    // The outer optional tells whether the callback ran, the inner one holds its error. Empty
    // outside means no answer yet; empty inside means success.
    std::optional<std::optional<PresenceError>> result;
    const auto device = test::presenceDeviceID(1);
    // The relay is given the device's tag and the hash of this token, not the token itself.
    const auto token = *PresenceRoom::clientAccessToken(test::presenceSecret(21), client->roomID(), device);
    client->connect({{PresenceRoom::deviceTag(device), PresenceRoom::tokenHash(token)}},
                    base64Encode(Bytes(64, 7)), 1, true,
                    [&](std::optional<PresenceError> error) { result = error; });
    runUntil([&] { return result.has_value(); }, limit);
    return result;
  }
  void runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    // The context runs in slices of at most 20 ms because the condition may depend on a relay
    // thread, which causes no event here. The condition is tested again after each slice.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) io.run_one_for(20ms);
  }
};

TEST(PresenceHostClient, TheRelaysAnswerToTheOpening) {
  struct Case {
    const char* what;
    Step step;
    PresenceError expected;
  };
  const Case cases[] = {
      {"credentials refused", {Step::Kind::answer, 401}, PresenceError::authenticationFailed()},
      {"forbidden", {Step::Kind::answer, 403}, PresenceError::authenticationFailed()},
      {"relay failure", {Step::Kind::answer, 500}, PresenceError::disconnected()},
      {"never answered", {Step::Kind::silent}, PresenceError::disconnected()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedRelay relay({c.step});
    HostClientFixture f(relay.baseURL());
    // Set before the opening starts. The silent case ends by this limit of 0.3 seconds, well
    // before the 5 seconds open() would wait and the 3 seconds allowed below.
    f.client->setOpeningTimeout(0.3);
    const auto started = std::chrono::steady_clock::now();
    const auto result = f.open();
    ASSERT_TRUE(result) << "no answer";
    EXPECT_EQ(*result, std::optional<PresenceError>(c.expected));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_FALSE(f.client->isConnected());
    // Leaves time for a late report, so that the zero below is not merely an early look.
    f.io.run_for(100ms);
    EXPECT_EQ(f.disconnects, 0) << "a failed opening is no lost connection";
  }
}

TEST(PresenceHostClient, AnOpeningSendsTheRegistrationsThenTheRecord) {
  ScriptedRelay relay({{Step::Kind::accept}});
  HostClientFixture f(relay.baseURL());
  const auto result = f.open();
  ASSERT_TRUE(result);
  // The inner optional: empty, so the opening succeeded.
  EXPECT_FALSE(*result);
  EXPECT_TRUE(f.client->isConnected());
  // The client may count as open before the relay's thread has read both frames, so the test waits
  // for them.
  f.runUntil([&] { return relay.seen(0).frameTypes.size() == 2; }, 5s);
  EXPECT_EQ(relay.seen(0).frameTypes, (std::vector<std::string>{"sync_devices", "publish"}));
}

TEST(PresenceHostClient, AReplacedConnectionClosesNormallyWithoutAReport) {
  ScriptedRelay relay({{Step::Kind::accept}, {Step::Kind::accept}});
  HostClientFixture f(relay.baseURL());
  ASSERT_EQ(f.open(), succeeded);
  // Connects again while the first connection is still up; the client has to replace it by itself.
  ASSERT_EQ(f.open(), succeeded);
  // The client's close runs on its own queue.
  f.runUntil([&] { return relay.seen(0).ended; }, 5s);
  ASSERT_TRUE(relay.seen(0).ended);
  // 1000 is the WebSocket code for a normal closure. An empty value would mean that the connection
  // went without a close frame.
  EXPECT_EQ(relay.seen(0).closeCode, std::optional<std::uint16_t>(1000));
  f.io.run_for(200ms);
  EXPECT_EQ(f.disconnects, 0);
  EXPECT_TRUE(f.client->isConnected());
}

TEST(PresenceHostClient, ALostConnectionIsReportedOnce) {
  ScriptedRelay relay({{Step::Kind::drop}});
  HostClientFixture f(relay.baseURL());
  // A ping every 50 ms gives the client traffic on the idle connection, so it can notice the loss
  // well within the wait.
  f.client->setPingInterval(0.05);
  ASSERT_EQ(f.open(), succeeded);
  f.runUntil([&] { return f.disconnects > 0; }, 5s);
  EXPECT_EQ(f.disconnects, 1);
  EXPECT_FALSE(f.client->isConnected());
  // A send after the loss fails and reports nothing more.
  std::optional<std::optional<PresenceError>> sent;
  f.client->publish(base64Encode(Bytes(64, 7)), 2, true,
                    [&](std::optional<PresenceError> error) { sent = error; });
  f.runUntil([&] { return sent.has_value(); }, 2s);
  EXPECT_EQ(sent, std::optional<std::optional<PresenceError>>(PresenceError::disconnected()));
  // Six ping intervals of 50 ms, time enough for a second report to show itself.
  f.io.run_for(300ms);
  EXPECT_EQ(f.disconnects, 1);
}

}  // namespace
}  // namespace kestrune::core
