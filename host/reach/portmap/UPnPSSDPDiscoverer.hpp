#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/runtime/MainQueue.hpp"
#include "host/reach/portmap/UPnPDiscovering.hpp"

namespace kestrune {

// SSDP search for gateways: the two M-SEARCH datagrams by multicast out of the
// LAN address's interface, once more after 0.45 s, then the unicast answers
// read until the deadline or the eighth distinct location. Only answers from a
// private address whose LOCATION names that same address count.
class UPnPSSDPDiscoverer final : public UPnPDiscovering {
 public:
  static constexpr std::string_view multicastAddress = "239.255.255.250";
  static constexpr unsigned short multicastPort = 1900;
  static constexpr int multicastTTL = 2;
  static constexpr std::string_view searchTargetIGD2 = "urn:schemas-upnp-org:device:InternetGatewayDevice:2";
  static constexpr std::string_view searchTargetIGD1 = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
  static constexpr std::chrono::milliseconds repeatAfter{450};
  static constexpr std::size_t receiveBufferBytes = 4096;
  static constexpr std::size_t maximumLocations = 8;

  // The answers of one search: distinct acceptable locations in the order
  // they first arrived, at most maximumLocations of them.
  class Replies {
   public:
    // Takes one datagram; true once the list is full and the search can end.
    bool add(std::string_view senderAddress, std::string_view datagram);
    bool isFull() const { return locations_.size() >= maximumLocations; }
    std::vector<UPnPURL> take() { return std::move(locations_); }

   private:
    std::set<std::string> seen_;
    std::vector<UPnPURL> locations_;
  };

  // What a search does after a failed read (other than its own end): it
  // reads again after a pause that doubles with each failure in a row, and
  // after too many in a row it ends with what it found, so a socket that keeps
  // failing cannot keep a thread busy until the deadline. A datagram read
  // clears the count.
  class ReceiveErrors {
   public:
    static constexpr std::chrono::milliseconds firstPause{10};
    static constexpr int maximumInARow = 5;

    // The pause before reading again; none once the search should end.
    std::optional<std::chrono::milliseconds> pauseAfterFailure();
    void clear() { inARow_ = 0; }

   private:
    int inARow_ = 0;
  };

  UPnPSSDPDiscoverer(boost::asio::io_context& io, core::MainQueue& mainQueue);

  void discoverLocations(const std::string& localAddress, double timeoutSeconds,
                         Completion completion) override;

  static double clampedTimeout(double seconds);
  // One search datagram, byte for byte.
  static std::string ssdpSearchMessage(std::string_view searchTarget);
  // The LOCATION of one decoded answer: the first line naming it decides.
  static std::optional<UPnPURL> ssdpLocationURL(std::string_view text);
  // The location an answer from this sender offers, when it is acceptable.
  static std::optional<UPnPURL> locationFromReply(std::string_view senderAddress, std::string_view datagram);

 private:
  boost::asio::io_context& io_;
  core::MainQueue& mainQueue_;
};

}  // namespace kestrune
