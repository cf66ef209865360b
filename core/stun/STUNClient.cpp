/*
 * Asks STUN servers which public address a borrowed UDP socket appears under. queryServer() sets
 * up one exchange; step() then sends, resends and watches the deadline while the transport
 * callbacks look for a matching answer, and whichever ends it goes through finishExchange().
 * discover() chains up to two such exchanges through discoverNext() and compares their answers.
 * The callbacks of an exchange hold a weak pointer and the generation number they were created
 * under, so they do nothing once it has finished or the client is gone.
 */
#include "core/stun/STUNClient.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/direct/PublicIPv4.hpp"
#include "core/stun/STUNMessage.hpp"

namespace kestrune::core {

// State of the one running exchange; a null exchange_ means none is running. The request is built
// once, so every resend carries the same transaction ID and an answer to any of the sends counts.
struct STUNClient::Exchange {
  sockaddr_in server{};
  Bytes transactionID;
  Bytes request;
  bool allowNonRoutable = false;
  MainQueue::TimePoint start;
  MainQueue::TimePoint deadline;
  // Sends made so far, which is also the index of the next entry in sendSchedule.
  std::size_t sends = 0;
  ScopedTimer wakeUp;
  QueryCompletion completion;
};

std::shared_ptr<STUNClient> STUNClient::make(MainQueue& queue, DatagramTransporting& transport,
                                             Resolver resolver) {
  return std::shared_ptr<STUNClient>(new STUNClient(queue, transport, std::move(resolver)));
}

STUNClient::STUNClient(MainQueue& queue, DatagramTransporting& transport, Resolver resolver)
    : queue_(queue), transport_(transport), resolver_(std::move(resolver)) {}

const std::vector<STUNServer>& STUNClient::defaultServers() {
  static const std::vector<STUNServer> servers = {{"stun.cloudflare.com", 3478},
                                                  {"stun.l.google.com", 19302}};
  return servers;
}

// Compares what two servers saw for the same socket: equal host and port give endpointIndependent,
// while the same host with port 4000 and then 4001 gives symmetric.
NATMappingBehavior STUNClient::classifyMapping(const ConnectionEndpoint& first,
                                               const ConnectionEndpoint& second) {
  if (!first.isValid() || !second.isValid()) return NATMappingBehavior::unknown;
  return first.host == second.host && first.port == second.port ? NATMappingBehavior::endpointIndependent
                                                                : NATMappingBehavior::symmetric;
}

std::optional<sockaddr_in> STUNClient::resolveIPv4(const std::string& host, std::uint16_t port) {
  if (port == 0 || !ConnectionEndpoint::isValidHost(host)) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (const auto octets = PublicIPv4::parseDottedQuad(host)) {
    // The octets are already in network order, so they are copied without htonl().
    std::memcpy(&address.sin_addr.s_addr, octets->data(), 4);
    return address;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* results = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &results) != 0) return std::nullopt;
  std::optional<sockaddr_in> found;
  for (const addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
    // The first IPv4 entry wins; the length check keeps the copy within what the resolver
    // returned.
    if (entry->ai_family == AF_INET && entry->ai_addr != nullptr &&
        entry->ai_addrlen >= sizeof(sockaddr_in)) {
      std::memcpy(&address, entry->ai_addr, sizeof(sockaddr_in));
      found = address;
      break;
    }
  }
  freeaddrinfo(results);
  return found;
}

void STUNClient::queryServer(const std::string& host, std::uint16_t port, bool allowNonRoutable,
                             double timeout, QueryCompletion completion) {
  // For failures found before an exchange exists. The completion is posted rather than called
  // here, and since exchange_ stays null, cancel() has nothing to end and the completion still
  // runs once.
  auto failSoon = [this, &completion] {
    queue_.post([completion = std::move(completion)] { completion(std::nullopt); });
  };
  if (exchange_) throw std::logic_error("STUNClient runs one exchange at a time");
  // A cancel() reaches only the operation that runs when it is called.
  if (!discovery_) cancelled_ = false;
  // Written as !(timeout > 0) so that NaN is refused along with zero and negatives; isfinite()
  // then catches infinity.
  if (!transport_.isOpen() || !(timeout > 0) || !std::isfinite(timeout)) return failSoon();
  const auto server = resolver_(host, port);
  if (!server) return failSoon();
  auto transactionID = STUNMessage::makeTransactionID();
  if (!transactionID) return failSoon();

  auto exchange = std::make_unique<Exchange>();
  exchange->server = *server;
  exchange->transactionID = std::move(*transactionID);
  exchange->request = STUNMessage::bindingRequest(exchange->transactionID);
  exchange->allowNonRoutable = allowNonRoutable;
  exchange->start = queue_.now();
  // A day is longer than any caller waits, and keeps the clock arithmetic in range.
  exchange->deadline = exchange->start + seconds(std::min(timeout, 86400.0));
  exchange->completion = std::move(completion);
  exchange_ = std::move(exchange);
  // Taken before receiving starts, so that the transport callbacks and the timer chain all carry
  // this exchange's number.
  const std::uint64_t generation = ++generation_;

  std::weak_ptr<STUNClient> weak = weak_from_this();
  transport_.startReceiving(
      STUNMessage::maxMessageLength,
      [weak, generation](ByteView datagram) {
        auto self = weak.lock();
        if (!self || self->generation_ != generation || !self->exchange_) return;
        // The transaction ID alone matches an answer: the sender's address may
        // legitimately differ from the one we sent to.
        if (auto result = STUNMessage::parseBindingResponse(datagram, self->exchange_->transactionID,
                                                            self->exchange_->allowNonRoutable)) {
          self->finishExchange(std::move(result));
        }
      },
      [weak, generation] {
        auto self = weak.lock();
        if (self && self->generation_ == generation && self->exchange_) self->finishExchange(std::nullopt);
      });
  // The schedule starts at 0.0, so this call makes the first send. Receiving is armed beforehand
  // so that a quick answer finds a listener.
  step(generation);
}

void STUNClient::step(std::uint64_t generation) {
  if (generation != generation_ || !exchange_) return;
  Exchange& exchange = *exchange_;
  const auto now = queue_.now();
  if (now >= exchange.deadline) return finishExchange(std::nullopt);
  // Catches up after a late wake-up: a step that runs 1.0 s after the start with one send made
  // sends the 0.35 and 0.9 entries back to back.
  while (exchange.sends < sendSchedule.size() &&
         now - exchange.start >= seconds(sendSchedule[exchange.sends])) {
    ++exchange.sends;
    transport_.sendTo(exchange.request, exchange.server);
    // A transport may answer within sendTo: the exchange can be over (and
    // freed) by the time it returns.
    if (generation != generation_ || !exchange_) return;
  }
  // Sleeps until the next send or the deadline, whichever is earlier. With a timeout of 0.5 s the
  // wakes fall at 0.35 and 0.5, and the send at 0.9 is never made.
  auto wake = exchange.deadline;
  if (exchange.sends < sendSchedule.size()) {
    wake = std::min(wake, exchange.start + seconds(sendSchedule[exchange.sends]));
  }
  std::weak_ptr<STUNClient> weak = weak_from_this();
  exchange.wakeUp = ScopedTimer(queue_.postAfter(wake - now, [weak, generation] {
    if (auto self = weak.lock()) self->step(generation);
  }));
}

void STUNClient::finishExchange(std::optional<STUNBindingResult> result) {
  // The exchange leaves exchange_ and receiving stops before the completion runs, because the
  // completion may start the next exchange on this same client and transport. The local pointer
  // keeps the completion alive while it runs.
  std::unique_ptr<Exchange> exchange = std::move(exchange_);
  ++generation_;
  transport_.stopReceiving();
  exchange->wakeUp.cancel();
  exchange->completion(std::move(result));
}

void STUNClient::cancel() {
  // Set before the exchange ends: its completion leads straight into discoverNext(), which must
  // already see the flag to skip the next server.
  cancelled_ = true;
  if (exchange_) finishExchange(std::nullopt);
}

void STUNClient::discover(std::vector<STUNServer> servers, double timeoutPerServer, bool allowNonRoutable,
                          DiscoveryCompletion completion) {
  if (discovery_ || exchange_) throw std::logic_error("STUNClient runs one discovery at a time");
  if (servers.size() > 2) servers.resize(2);
  cancelled_ = false;
  discovery_ = std::make_unique<Discovery>();
  discovery_->servers = std::move(servers);
  discovery_->timeoutPerServer = timeoutPerServer;
  discovery_->allowNonRoutable = allowNonRoutable;
  discovery_->completion = std::move(completion);
  discoverNext();
}

void STUNClient::discoverNext() {
  Discovery& discovery = *discovery_;
  if (discovery.next < discovery.servers.size() && !cancelled_) {
    // Copied, with `next` already advanced, because an answer can arrive within queryServer() and
    // re-enter discoverNext(), which may free the Discovery.
    const STUNServer server = discovery.servers[discovery.next++];
    std::weak_ptr<STUNClient> weak = weak_from_this();
    queryServer(server.host, server.port, discovery.allowNonRoutable, discovery.timeoutPerServer,
                [weak](std::optional<STUNBindingResult> result) {
                  auto self = weak.lock();
                  if (!self || !self->discovery_) return;
                  // A server without an answer adds nothing, so one answer out of two still yields
                  // an endpoint but leaves natBehavior unknown.
                  if (result) self->discovery_->results.push_back(std::move(*result));
                  self->discoverNext();
                });
    return;
  }
  // Moved out before the completion is called, so that the completion can start a new discovery;
  // discover() throws while discovery_ is set.
  std::unique_ptr<Discovery> finished = std::move(discovery_);
  cancelled_ = false;
  STUNDiscoveryResult result;
  if (!finished->results.empty()) result.reflexiveEndpoint = finished->results[0].endpoint;
  if (finished->results.size() >= 2) {
    result.natBehavior = classifyMapping(finished->results[0].endpoint, finished->results[1].endpoint);
  }
  if (finished->servers.empty()) {
    // Nothing was asked: complete after discover() returns, like every other path.
    queue_.post([completion = std::move(finished->completion), result] { completion(result); });
    return;
  }
  finished->completion(std::move(result));
}

}  // namespace kestrune::core
