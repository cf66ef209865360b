#include "tests/support/interop/DelayingProxy.hpp"

#include <array>
#include <deque>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

namespace kestrune::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// One direction of one connection: reads chunks from `from` and writes each to
// `to` at its due time, one write at a time.
struct Direction : std::enable_shared_from_this<Direction> {
  Direction(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to, Clock::duration latency,
            Clock::duration firstHold)
      : from(std::move(from)),
        to(std::move(to)),
        latency(latency),
        firstHold(firstHold),
        timer(this->to->get_executor()) {}

  std::shared_ptr<tcp::socket> from;
  std::shared_ptr<tcp::socket> to;
  Clock::duration latency;
  Clock::duration firstHold;
  asio::steady_timer timer;
  std::array<char, 64 * 1024> buffer{};
  struct Chunk {
    Clock::time_point due;
    std::vector<char> bytes;  // empty: the end of the stream
  };
  std::deque<Chunk> pending;
  bool writing = false;
  bool first = true;

  void read() {
    from->async_read_some(asio::buffer(buffer), [self = shared_from_this()](auto error, std::size_t count) {
      Chunk chunk;
      chunk.due = Clock::now() + self->latency + (self->first ? self->firstHold : Clock::duration::zero());
      self->first = false;
      if (!self->pending.empty()) chunk.due = std::max(chunk.due, self->pending.back().due);
      if (!error) chunk.bytes.assign(self->buffer.begin(), self->buffer.begin() + static_cast<long>(count));
      self->pending.push_back(std::move(chunk));
      self->pump();
      if (!error) self->read();
    });
  }

  void pump() {
    if (writing || pending.empty()) return;
    writing = true;
    timer.expires_at(pending.front().due);
    timer.async_wait([self = shared_from_this()](auto) {
      auto& chunk = self->pending.front();
      if (chunk.bytes.empty()) {
        boost::system::error_code ignored;
        self->to->shutdown(tcp::socket::shutdown_send, ignored);
        self->pending.clear();
        return;
      }
      asio::async_write(*self->to, asio::buffer(chunk.bytes), [self](auto error, std::size_t) {
        self->pending.pop_front();
        self->writing = false;
        if (error) {
          boost::system::error_code ignored;
          self->from->close(ignored);
          return;
        }
        self->pump();
      });
    });
  }
};

}  // namespace

struct DelayingProxy::State : std::enable_shared_from_this<DelayingProxy::State> {
  State(std::uint16_t targetPort, Delays delays)
      : target(asio::ip::address_v4::loopback(), targetPort),
        delays(delays),
        acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}

  asio::io_context context;
  tcp::endpoint target;
  Delays delays;
  tcp::acceptor acceptor;
  std::thread thread;

  void accept() {
    acceptor.async_accept([this](auto error, tcp::socket accepted) {
      if (error) return;
      auto client = std::make_shared<tcp::socket>(std::move(accepted));
      auto server = std::make_shared<tcp::socket>(context);
      server->async_connect(target, [this, client, server](auto connectError) {
        if (connectError) return;
        std::make_shared<Direction>(client, server, delays.eachWay, delays.firstClientFlight)->read();
        std::make_shared<Direction>(server, client, delays.eachWay, Clock::duration::zero())->read();
      });
      accept();
    });
  }
};

DelayingProxy::DelayingProxy(std::uint16_t targetPort, Delays delays)
    : state_(std::make_shared<State>(targetPort, delays)) {
  state_->accept();
  state_->thread = std::thread([state = state_] { state->context.run(); });
}

DelayingProxy::~DelayingProxy() {
  state_->context.stop();
  state_->thread.join();
}

std::uint16_t DelayingProxy::port() const {
  return state_->acceptor.local_endpoint().port();
}

}  // namespace kestrune::test
