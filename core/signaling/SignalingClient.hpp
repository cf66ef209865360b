#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/url/url.hpp>

#include "core/base/ByteBuffer.hpp"
#include "core/base/Expected.hpp"
#include "core/base/SecretBytes.hpp"
#include "core/base/Uuid.hpp"
#include "core/signaling/OfferReplayGuard.hpp"
#include "core/signaling/SignalingError.hpp"
#include "core/signaling/SignalingPayload.hpp"
#include "core/signaling/SignalingRole.hpp"
#include "core/signaling/SignalingRoomSetup.hpp"

namespace kestrune::core {

class WebSocketConnection;

// The client of the signaling relay for one room (one host, one device). The
// host waits in the room with listen(): it takes the device's sealed offer,
// lets its caller compute the answer, sends it sealed and returns the offer.
// The device calls exchange(): it sends its sealed offer and waits for the
// host's sealed answer. Each call opens its own connection and closes it when
// it ends (1000 after success, 1001 otherwise). Frames that do not open, are
// stale, or come from the caller's own role are skipped and counted.
//
// Runs on a strand of the given io_context; completions run on that strand,
// exactly once. close() may be called from any thread.
class SignalingClient : public std::enable_shared_from_this<SignalingClient> {
 public:
  using Result = Expected<SignalingPayload, SignalingError>;
  using Completion = std::function<void(Result)>;
  // listen's handler gets the offer and answers through `reply`, once, from any thread.
  using Reply = std::function<void(Result)>;
  using OfferHandler = std::function<void(SignalingPayload offer, Reply reply)>;
  // Seconds since 1970, for stamps, proofs and the age window.
  using WallClock = std::function<double()>;

  static constexpr double maxEnvelopeAge = 90;
  static constexpr std::size_t exchangeSkipLimit = 16;
  static constexpr std::size_t listenSkipLimit = 64;
  static constexpr std::size_t maxMessageBytes = 2048;
  static constexpr std::uint16_t closeNormal = 1000;
  static constexpr std::uint16_t closeGoingAway = 1001;

  using Parameters = SignalingRoomSetup;

  // `tls` holds the trust the relay's certificate is checked against
  // (WebSocketConnection::makeClientTlsContext()).
  static Expected<std::shared_ptr<SignalingClient>, SignalingError> make(
      boost::asio::io_context& io, std::shared_ptr<boost::asio::ssl::context> tls, Parameters parameters,
      WallClock wallClock = systemWallClock);
  ~SignalingClient();

  const std::string& baseURL() const { return baseURL_; }
  const std::string& roomID() const { return roomID_; }
  SignalingRole role() const { return role_; }
  double timeout() const { return timeout_; }

  // Device side: the offer must carry the client's role.
  void exchange(SignalingPayload offer, std::optional<double> timeout, Completion completion);
  // Host side: waits up to `window` seconds, pinging every `pingInterval`
  // (0 for none). With a replay guard each (device, nonce) is answered once.
  void listen(double window, double pingInterval, OfferHandler handler, Completion completion,
              std::shared_ptr<OfferReplayGuard> replayGuard = nullptr);
  // Closes for good: a running call fails, later calls fail with disconnected.
  void close();

  static double systemWallClock();
  static Expected<boost::urls::url, SignalingError> makeURL(std::string_view baseURL, std::string_view roomID,
                                                            SignalingRole role, std::int64_t bucket,
                                                            std::string_view proof,
                                                            bool allowLoopbackInsecure);

 private:
  struct Call;

  SignalingClient(boost::asio::io_context& io, std::shared_ptr<boost::asio::ssl::context> tls,
                  Parameters parameters, std::string roomID, WallClock wallClock);

  void startCall(std::shared_ptr<Call> call, boost::urls::url url, double connectTimeout);
  void readNext(std::shared_ptr<Call> call);
  void onMessage(const std::shared_ptr<Call>& call, std::string_view text);
  void skip(const std::shared_ptr<Call>& call);
  void answer(std::shared_ptr<Call> call, SignalingPayload offer);
  void schedulePing(std::shared_ptr<Call> call);
  void succeed(const std::shared_ptr<Call>& call, SignalingPayload payload);
  void fail(const std::shared_ptr<Call>& call, SignalingError error);
  void finish(const std::shared_ptr<Call>& call, Result result, std::uint16_t closeCode);
  Expected<boost::urls::url, SignalingError> connectionURL();
  void completeSoon(Completion completion, SignalingError error);

  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::string baseURL_;
  std::string roomID_;
  SignalingRole role_;
  double timeout_;
  SecretBytes secret_;
  Uuid deviceID_;
  bool allowLoopbackInsecure_;
  WallClock wallClock_;

  // Strand only.
  bool closed_ = false;
  std::shared_ptr<WebSocketConnection> connection_;
};

}  // namespace kestrune::core
