#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/ByteBuffer.hpp"
#include "core/runtime/MainQueue.hpp"
#include "core/stun/DatagramTransporting.hpp"
#include "core/stun/STUNBindingResult.hpp"
#include "core/stun/STUNDiscoveryResult.hpp"
#include "core/stun/STUNServer.hpp"

namespace kestrune::core {

// Learns the public address a router gives one UDP socket, over the socket
// itself, so that the mapping learnt is the one that carries the traffic
// afterwards. Runs on one serial queue (timers and the transport's callbacks
// alike); each operation completes exactly once, on that queue. One operation
// at a time; the socket is only borrowed and is left open and unchanged.
class STUNClient : public std::enable_shared_from_this<STUNClient> {
 public:
  using Resolver = std::function<std::optional<sockaddr_in>(const std::string& host, std::uint16_t port)>;
  using QueryCompletion = std::function<void(std::optional<STUNBindingResult>)>;
  using DiscoveryCompletion = std::function<void(STUNDiscoveryResult)>;

  // Sends of one request, in seconds after the exchange with that server began.
  static constexpr std::array<double, 3> sendSchedule{0.0, 0.35, 0.9};

  // `resolver` names the servers; by default the system resolver (which blocks
  // the queue for the lookup of a host name; dotted addresses need none).
  static std::shared_ptr<STUNClient> make(MainQueue& queue, DatagramTransporting& transport,
                                          Resolver resolver = &STUNClient::resolveIPv4);

  // The two public servers, in the order they are asked.
  static const std::vector<STUNServer>& defaultServers();
  static NATMappingBehavior classifyMapping(const ConnectionEndpoint& first,
                                            const ConnectionEndpoint& second);
  // The IPv4 socket address of host:port; nothing for port 0, a host outside
  // the host rule, or a name without an IPv4 address.
  static std::optional<sockaddr_in> resolveIPv4(const std::string& host, std::uint16_t port);

  // One exchange with one server: nothing after `timeout` seconds without a
  // matching answer, or on any failure.
  void queryServer(const std::string& host, std::uint16_t port, bool allowNonRoutable, double timeout,
                   QueryCompletion completion);
  // Asks the first two servers one after the other; never fails.
  void discover(std::vector<STUNServer> servers, double timeoutPerServer, bool allowNonRoutable,
                DiscoveryCompletion completion);
  // Ends the running exchange at once with nothing; a discovery then tries no
  // further server and reports what it already has. Later operations run normally.
  void cancel();

 private:
  STUNClient(MainQueue& queue, DatagramTransporting& transport, Resolver resolver);

  struct Exchange;
  void step(std::uint64_t generation);
  void finishExchange(std::optional<STUNBindingResult> result);
  void discoverNext();

  MainQueue& queue_;
  DatagramTransporting& transport_;
  Resolver resolver_;
  std::uint64_t generation_ = 0;
  std::unique_ptr<Exchange> exchange_;
  bool cancelled_ = false;

  struct Discovery {
    std::vector<STUNServer> servers;
    double timeoutPerServer = 0;
    bool allowNonRoutable = false;
    std::vector<STUNBindingResult> results;
    std::size_t next = 0;
    DiscoveryCompletion completion;
  };
  std::unique_ptr<Discovery> discovery_;
};

}  // namespace kestrune::core
