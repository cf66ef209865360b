/*
 * Sends multicast searches from one UDP socket, gathers the distinct locations that answers offer
 * and posts them to the main queue. Each call to discoverLocations makes its own Search, which its
 * pending handlers keep alive and which runs on one strand, so its buffer and flags need no lock.
 * A datagram goes from onDatagram to Replies::add, which uses locationFromReply and
 * ssdpLocationURL to accept or drop it. The deadline, a full list, a socket that cannot be opened
 * or bound, and repeated read errors all end in finish, which reports once.
 */
#include "host/reach/portmap/UPnPSSDPDiscoverer.hpp"

#include "core/base/Utf8Text.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace kestrune {

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// The index must be inside the text. The width in bytes is set only when the answer is true.
bool isSpaceOrTab(std::string_view text, std::size_t at, std::size_t& width) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte == ' ' || byte == '\t') {
    width = 1;
    return true;
  }
  // The other Unicode space separators, in UTF-8.
  static constexpr std::array<std::string_view, 6> others = {"\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\xAF",
                                                             "\xE2\x81\x9F", "\xE3\x80\x80", "\xE2\x80"};
  // Stops before the last entry, which is no complete character but the two-byte prefix used by
  // the range test below.
  for (std::size_t i = 0; i + 1 < others.size(); ++i) {
    if (text.substr(at, others[i].size()) == others[i]) {
      width = others[i].size();
      return true;
    }
  }
  // U+2000 to U+200A.
  if (text.substr(at, 2) == others.back() && at + 2 < text.size()) {
    const auto third = static_cast<unsigned char>(text[at + 2]);
    // U+2000 is E2 80 80 and U+200A is E2 80 8A, so the third byte decides. An en dash, E2 80 93,
    // shares the prefix but is not a space.
    if (third >= 0x80 && third <= 0x8A) {
      width = 3;
      return true;
    }
  }
  return false;
}

// Returns a view into the caller's text, so that text must outlive the result.
std::string_view trimSpacesAndTabs(std::string_view text) {
  std::size_t width = 0;
  while (!text.empty() && isSpaceOrTab(text, 0, width)) text.remove_prefix(width);
  // Trailing: step back over whole UTF-8 sequences.
  bool trimmed = true;
  while (!text.empty() && trimmed) {
    trimmed = false;
    for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
      const std::size_t at = text.size() - length;
      // The space must end exactly at the end of the text. For " x", length 2 finds a space of
      // width 1, which does not match, so the x is kept. For a trailing E2 80 83, lengths 1 and 2
      // fail and length 3 matches.
      if (isSpaceOrTab(text, at, width) && width == length) {
        text.remove_suffix(length);
        trimmed = true;
        break;
      }
    }
  }
  return text;
}

// One search: its socket, timers and results, all on one strand.
class Search : public std::enable_shared_from_this<Search> {
 public:
  Search(asio::io_context& io, core::MainQueue& mainQueue, UPnPDiscovering::Completion completion)
      : strand_(asio::make_strand(io)),
        socket_(strand_),
        deadline_(strand_),
        repeat_(strand_),
        retry_(strand_),
        mainQueue_(mainQueue),
        completion_(std::move(completion)) {}

  // Hops onto the strand before touching the socket. The address is copied because the caller's
  // string may be gone by then, and shared_from_this needs the object to be owned by a shared_ptr
  // already.
  void start(const std::string& localAddress, double timeoutSeconds) {
    asio::dispatch(strand_, [self = shared_from_this(), localAddress, timeoutSeconds] {
      self->run(localAddress, timeoutSeconds);
    });
  }

 private:
  void run(const std::string& localAddress, double timeoutSeconds) {
    boost::system::error_code ec;
    socket_.open(udp::v4(), ec);
    if (ec) return finish();
    socket_.set_option(asio::ip::multicast::hops(UPnPSSDPDiscoverer::multicastTTL), ec);
    // An address that does not parse is no failure: the search still runs, with the system
    // choosing the interface.
    const auto local = asio::ip::make_address_v4(localAddress, ec);
    if (!ec) {
      // The search leaves by the LAN address's interface, not whichever one
      // the routing table would pick for multicast.
      socket_.set_option(asio::ip::multicast::outbound_interface(local), ec);
    }
    // Port 0 lets the system pick a free port; the answers come back to it by unicast.
    socket_.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (ec) return finish();
    sendSearches();

    const auto timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(timeoutSeconds));
    deadline_.expires_after(timeout);
    // Cancelling a timer also runs its handler, with an error, so only a real expiry ends the
    // search.
    deadline_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->finish();
    });
    // With the shortest timeout of 0.25 s the repeat at 0.45 s would come too late and is left
    // out. With 3 s there are two rounds, four datagrams in all.
    if (UPnPSSDPDiscoverer::repeatAfter < timeout) {
      repeat_.expires_after(UPnPSSDPDiscoverer::repeatAfter);
      repeat_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        // The flag is needed besides the error code: a timer that has already expired can have its
        // handler queued when finish cancels it, and would then send on a closed socket.
        if (!ec && !self->finished_) self->sendSearches();
      });
    }
    receive();
  }

  void sendSearches() {
    boost::system::error_code ec;
    // Passing data() as a C string works because the constant views a whole string literal, which
    // ends in a null character.
    const udp::endpoint destination(asio::ip::make_address_v4(UPnPSSDPDiscoverer::multicastAddress.data()),
                                    UPnPSSDPDiscoverer::multicastPort);
    for (const auto target : {UPnPSSDPDiscoverer::searchTargetIGD2, UPnPSSDPDiscoverer::searchTargetIGD1}) {
      const auto message = UPnPSSDPDiscoverer::ssdpSearchMessage(target);
      socket_.send_to(asio::buffer(message), destination, 0, ec);  // a failed send is not an error here
    }
  }

  // Only one read may be pending, since every read fills the same buffer and sender. The next one
  // starts after the current datagram has been handled.
  void receive() {
    socket_.async_receive_from(asio::buffer(buffer_), sender_,
                               [self = shared_from_this()](boost::system::error_code ec, std::size_t size) {
                                 self->onDatagram(ec, size);
                               });
  }

  void onDatagram(boost::system::error_code ec, std::size_t size) {
    // Returning without a new read breaks the chain, which lets the last shared pointer go and the
    // search be destroyed.
    if (finished_) return;
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      const auto pause = errors_.pauseAfterFailure();
      if (!pause) return finish();
      retry_.expires_after(*pause);
      retry_.async_wait([self = shared_from_this()](boost::system::error_code waited) {
        if (!waited && !self->finished_) self->receive();
      });
      return;
    }
    errors_.clear();
    if (sender_.address().is_v4()) {
      const std::string sender = sender_.address().to_v4().to_string();
      // True means the list is full, so the search ends early instead of waiting for the deadline.
      if (replies_.add(sender, std::string_view(buffer_.data(), size))) return finish();
    }
    receive();
  }

  // May be reached from several handlers; the flag makes the first call win, so the completion is
  // moved out and posted once. Closing the socket aborts a pending read, whose handler then
  // returns quietly.
  void finish() {
    if (finished_) return;
    finished_ = true;
    deadline_.cancel();
    repeat_.cancel();
    retry_.cancel();
    boost::system::error_code ignored;
    socket_.close(ignored);
    // The posted task owns the completion and the locations and does not refer to the search,
    // which may be gone when the task runs.
    mainQueue_.post([completion = std::move(completion_), locations = replies_.take()]() mutable {
      completion(std::move(locations));
    });
  }

  // Must stay declared before the socket and timers, because members are built in declaration
  // order and those are built from it.
  asio::strand<asio::io_context::executor_type> strand_;
  udp::socket socket_;
  asio::steady_timer deadline_;
  asio::steady_timer repeat_;
  asio::steady_timer retry_;
  UPnPSSDPDiscoverer::ReceiveErrors errors_;
  core::MainQueue& mainQueue_;
  UPnPDiscovering::Completion completion_;
  std::array<char, UPnPSSDPDiscoverer::receiveBufferBytes> buffer_{};
  udp::endpoint sender_;
  UPnPSSDPDiscoverer::Replies replies_;
  bool finished_ = false;
};

}  // namespace

UPnPSSDPDiscoverer::UPnPSSDPDiscoverer(boost::asio::io_context& io, core::MainQueue& mainQueue)
    : io_(io), mainQueue_(mainQueue) {}

std::optional<std::chrono::milliseconds> UPnPSSDPDiscoverer::ReceiveErrors::pauseAfterFailure() {
  if (++inARow_ >= maximumInARow) return std::nullopt;
  // Failures one to four give pauses of 10, 20, 40 and 80 ms; the fifth gives none.
  return firstPause * (1 << (inARow_ - 1));
}

double UPnPSSDPDiscoverer::clampedTimeout(double seconds) {
  // std::clamp would hand NaN back unchanged, and it cannot be converted to a clock duration.
  if (std::isnan(seconds)) return 0.25;
  return std::clamp(seconds, 0.25, 3.0);
}

void UPnPSSDPDiscoverer::discoverLocations(const std::string& localAddress, double timeoutSeconds,
                                           Completion completion) {
  auto search = std::make_shared<Search>(io_, mainQueue_, std::move(completion));
  search->start(localAddress, clampedTimeout(timeoutSeconds));
}

std::string UPnPSSDPDiscoverer::ssdpSearchMessage(std::string_view searchTarget) {
  std::string message;
  message += "M-SEARCH * HTTP/1.1\r\n";
  message += "HOST: 239.255.255.250:1900\r\n";
  message += "MAN: \"ssdp:discover\"\r\n";
  // Lets a device delay its answer by up to two seconds, so shorter timeouts can miss slow ones.
  message += "MX: 2\r\n";
  message += "ST: ";
  message += searchTarget;
  // The first CR LF ends the ST line and the second is the empty line that closes the header.
  message += "\r\n\r\n";
  return message;
}

std::optional<UPnPURL> UPnPSSDPDiscoverer::ssdpLocationURL(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view rawLine = text.substr(start, end - start);
    // CR, LF and CR LF each end a line; the empty lines they leave are skipped.
    start = end + 1;
    if (rawLine.empty()) continue;
    const std::string_view line = trimSpacesAndTabs(rawLine);
    // "location:" is nine ASCII characters, so nine bytes decide.
    if (line.size() < 9) continue;
    std::string name(line.substr(0, 9));
    // Header names are case-insensitive, so "LOCATION:" and "Location:" are both found.
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (name != "location:") continue;
    // A refused URL ends the search of this answer too; later location lines are not tried.
    return validatedUPnPURL(trimSpacesAndTabs(line.substr(9)));
  }
  return std::nullopt;
}

bool UPnPSSDPDiscoverer::Replies::add(std::string_view senderAddress, std::string_view datagram) {
  if (isFull()) return true;
  auto location = locationFromReply(senderAddress, datagram);
  // The text is recorded before the location is moved from. Two different URLs on one host count
  // as two locations.
  if (location && seen_.insert(location->text).second) locations_.push_back(std::move(*location));
  return isFull();
}

std::optional<UPnPURL> UPnPSSDPDiscoverer::locationFromReply(std::string_view senderAddress,
                                                             std::string_view datagram) {
  if (!isPrivateLANIPv4(senderAddress)) return std::nullopt;
  const std::string text = core::lossyUtf8(datagram.substr(0, receiveBufferBytes));
  auto location = ssdpLocationURL(text);
  // Both are compared as text, so a device can only announce a description on its own address.
  if (!location || location->host != senderAddress) return std::nullopt;
  return location;
}

}  // namespace kestrune
