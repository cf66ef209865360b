/*
 * Carries messages, video and audio as length-prefixed frames over one TLS connection, as client
 * or server. The channel's handlers run on the main queue, while Link keeps the socket, timer and
 * frame queue on the socket's strand; tasks posted each way join the two. Outgoing frames reserve
 * budget under a lock, then queue on the strand and are written one at a time. Incoming frames are
 * also read one at a time, and the next read waits until the handler has run. Nothing connects
 * before start(), and reading begins only after onReady.
 */
#include "core/SecureChannel.hpp"

#include <array>
#include <deque>
#include <mutex>
#include <string_view>
#include <utility>
#include <variant>

#include <openssl/ssl.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "core/SecureFrameReader.hpp"

namespace kestrune::core {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kUnreachable =
    "연결할 수 없습니다. 주소와 같은 네트워크 또는 개인 VPN 연결을 확인하세요.";
constexpr std::string_view kClosed = "연결이 종료되었습니다.";
constexpr std::string_view kNoSessionInfo = "암호화 연결 정보를 확인하지 못했습니다.";
constexpr std::string_view kRefusedCipher = "허용되지 않은 암호화 방식입니다.";
constexpr std::string_view kNoBinding = "연결 인증을 만들지 못했습니다.";
constexpr std::string_view kMalformed = "잘못된 연결 데이터를 받았습니다.";
constexpr std::string_view kTimedOut = "연결 응답 시간이 초과되었습니다.";
constexpr std::string_view kSendFailed = "화면 전송이 끊어졌습니다.";

constexpr auto kWatchdogInterval = std::chrono::seconds(2);
// Measured from the last delivered item. Ticks come every 2 seconds, so silence ends the channel
// roughly 12 to 14 seconds after that item.
constexpr auto kIdleLimit = std::chrono::seconds(12);
// Counts from start() whatever the traffic, so a busy channel also ends after an hour.
constexpr auto kAgeLimit = std::chrono::seconds(3600);
// Small frames go out as one TLS record with their header; large ones are sent
// from the caller's buffer without a copy.
constexpr std::size_t kCoalesceLimit = 16 * 1024;

using Item = std::variant<Message, VideoPacket, AudioPacket>;

// Gives nullopt for a payload its decoder refuses as well as for an unknown type; onRead closes
// the channel on either.
std::optional<Item> decodeItem(std::uint8_t type, ByteView payload) {
  switch (type) {
    case SecureTransport::message:
      if (auto message = Message::decode(payload)) return Item(std::move(message).value());
      return std::nullopt;
    case SecureTransport::video:
      if (auto packet = VideoPacket::decodeBinary(payload)) return Item(std::move(packet).value());
      return std::nullopt;
    case SecureTransport::pcm16Audio:
      if (auto packet = AudioPacket::decodePCM16(payload)) return Item(std::move(packet).value());
      return std::nullopt;
    case SecureTransport::aacELDAudio:
      if (auto packet = AudioPacket::decodeAACELD(payload)) return Item(std::move(packet).value());
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Failures of the address itself, worth trying another route for.
bool isUnreachableError(const error_code& error) {
  return error == asio::error::network_unreachable || error == asio::error::timed_out ||
         error == asio::error::connection_refused || error == asio::error::host_unreachable;
}

}  // namespace

// The strand side of a channel. I/O handlers hold it strongly, so the TLS stream
// outlives every operation on it; it holds the channel itself only weakly.
struct SecureChannel::Link : std::enable_shared_from_this<Link> {
  struct Target {
    std::string host;
    std::uint16_t port;
  };

  struct PendingFrame {
    std::array<std::uint8_t, SecureTransport::frameHeaderBytes> header;
    Bytes bytes;  // the payload, or the whole frame when headerInline
    bool headerInline = false;
    // Payload plus header, as reserved by sendFrame; the same figure must go back through
    // release().
    std::size_t cost = 0;
    CompletionHandler completion;
  };

  Link(MainQueue& queue, tcp::socket socket, std::shared_ptr<SecureTransportParameters> params,
       std::optional<Target> target)
      : mainQueue(queue),
        executor(socket.get_executor()),
        parameters(std::move(params)),
        stream(std::move(socket), parameters->context()),
        resolver(executor),
        establishTimer(executor),
        target(std::move(target)) {}

  // Held by reference, so the queue must outlive the pending I/O as well as the channel.
  MainQueue& mainQueue;
  // Read from the socket before the stream takes it over. Members initialise in declaration order,
  // so this must stay above stream.
  asio::any_io_executor executor;
  std::shared_ptr<SecureTransportParameters> parameters;  // before stream: its SSL reads the key table
  asio::ssl::stream<tcp::socket> stream;
  tcp::resolver resolver;
  asio::steady_timer establishTimer;
  std::optional<Target> target;
  std::weak_ptr<SecureChannel> owner;

  // Strand state.
  bool started = false;
  // Set by closeWithReason or abandon and never cleared; late handlers test it and stop.
  bool closed = false;
  bool reachedReady = false;
  bool handshakeDone = false;
  // True while an asio write uses the front of writeQueue, so that entry may not be moved or
  // removed.
  bool writing = false;
  std::size_t outstandingBytes = 0;
  std::deque<PendingFrame> writeQueue;
  SecureFrameReader reader;

  // Caller threads and strand.
  std::mutex admissionLock;
  // Bytes admitted by sendFrame and not yet released. Unlike outstandingBytes it includes frames
  // still on their way to the strand.
  std::size_t reservedBytes = 0;

  template <class F>
  void onStrand(F&& task) {
    asio::post(executor, std::forward<F>(task));
  }

  void release(std::size_t cost) {
    std::lock_guard lock(admissionLock);
    reservedBytes -= cost;
  }

  void complete(CompletionHandler completion, bool delivered) {
    if (completion)
      mainQueue.post([completion = std::move(completion), delivered] { completion(delivered); });
  }

  // One timer covers resolving, connecting and the TLS handshake together. Without a target the
  // socket is already connected, so the link goes straight to the server handshake.
  void begin() {
    if (closed || started) return;
    started = true;
    establishTimer.expires_after(parameters->connectionTimeout());
    // An expiry already queued when onHandshake cancels the timer still arrives without an error,
    // which is why reachedReady is tested as well.
    establishTimer.async_wait([self = shared_from_this()](const error_code& error) {
      // The time-out of reaching the address counts as the address being unreachable.
      if (!error && !self->closed && !self->reachedReady) self->closeWithReason(kUnreachable, true);
    });
    if (!target) {
      handshake(asio::ssl::stream_base::server);
      return;
    }
    resolver.async_resolve(
        target->host, std::to_string(target->port), tcp::resolver::numeric_service,
        [self = shared_from_this()](const error_code& error, tcp::resolver::results_type results) {
          // A close during resolving must stop here, or connecting would bring the closed socket
          // back into use.
          if (self->closed) return;
          if (error) return self->failConnection(error);
          asio::async_connect(self->stream.next_layer(), results,
                              [self](const error_code& connectError, const tcp::endpoint&) {
                                if (self->closed) return;
                                if (connectError) return self->failConnection(connectError);
                                self->handshake(asio::ssl::stream_base::client);
                              });
        });
  }

  void handshake(asio::ssl::stream_base::handshake_type role) {
    error_code ignored;
    stream.next_layer().set_option(tcp::no_delay(true), ignored);
    stream.async_handshake(
        role, [self = shared_from_this()](const error_code& error) { self->onHandshake(error); });
  }

  // A finished handshake is not enough: the version and cipher suite must match and the binding
  // must be exported before the main queue hears of readiness. Reading is left to finishReady,
  // which starts it after onReady.
  void onHandshake(const error_code& error) {
    if (closed) return;
    if (error) return failConnection(error);
    establishTimer.cancel();
    handshakeDone = true;
    reachedReady = true;

    SSL* ssl = stream.native_handle();
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
    if (cipher == nullptr) return closeWithReason(kNoSessionInfo, false);
    // The mask keeps the two-byte suite number. One exact version and one suite pass, so a change
    // to the TLS context must agree with these constants.
    if (SSL_version(ssl) != SecureTransport::protocolVersion ||
        (SSL_CIPHER_get_protocol_id(cipher) & 0xFFFF) != SecureTransport::cipherSuite) {
      return closeWithReason(kRefusedCipher, false);
    }
    // The exporter derives the same bytes at both ends of a TLS session and different ones in
    // another session, so the binding identifies this connection.
    const std::string_view label = SecureTransport::bindingLabel();
    Bytes binding(SecureTransport::bindingBytes);
    // No context at all (use_context 0), which differs from an empty context.
    if (SSL_export_keying_material(ssl, binding.data(), binding.size(), label.data(), label.size(), nullptr,
                                   0, 0) != 1) {
      return closeWithReason(kNoBinding, false);
    }
    mainQueue.post([owner = owner, binding = std::move(binding)]() mutable {
      if (auto channel = owner.lock()) channel->finishReady(std::move(binding));
    });
  }

  // The text is the same for each early failure, but only address errors are retryable: a refused
  // connection is, a rejected TLS handshake is not.
  void failConnection(const error_code& error) {
    closeWithReason(kUnreachable, !reachedReady && isUnreachableError(error));
  }

  // Reads must not overlap, as the reader has a single position. finishReady and deliver each
  // start a read, and onRead repeats it until a frame is complete.
  void readNext() {
    if (closed) return;
    const auto span = reader.next();
    // The span points into the reader, and the captured self keeps that memory alive until the
    // handler runs.
    asio::async_read(stream, asio::buffer(span.data(), span.size()),
                     [self = shared_from_this(), asked = span.size()](
                         const error_code& error, std::size_t read) { self->onRead(error, read, asked); });
  }

  void onRead(const error_code& error, std::size_t read, std::size_t asked) {
    if (owner.expired() || closed) return;
    // The peer ending the stream also arrives as an error, so an ordinary end is reported as
    // kClosed.
    if (error || read != asked) return closeWithReason(kClosed, false);
    switch (reader.consume()) {
      case SecureFrameReader::Step::needMore:
        return readNext();
      case SecureFrameReader::Step::oversized:
        return closeWithReason(ConnectError::oversizedFrame().message(), false);
      case SecureFrameReader::Step::unknownType:
        return closeWithReason(kMalformed, false);
      case SecureFrameReader::Step::frame:
        break;
    }
    const std::uint8_t type = reader.type();
    const Bytes payload = reader.takePayload();
    auto item = decodeItem(type, payload);
    if (!item) return closeWithReason(kMalformed, false);
    // No read is pending from here until deliver() asks for one. At most one decoded item
    // therefore waits on the main queue, and a slow handler holds back the peer through TCP flow
    // control.
    mainQueue.post([owner = owner, item = std::move(*item)]() mutable {
      auto channel = owner.lock();
      if (!channel) return;
      std::visit([&](auto&& value) { channel->deliver(std::move(value)); }, std::move(item));
    });
  }

  void writeFrame(PendingFrame frame) {
    // A frame posted before a close can arrive after it; it returns its budget and reports false.
    if (closed) {
      release(frame.cost);
      return complete(std::move(frame.completion), false);
    }
    outstandingBytes += frame.cost;
    writeQueue.push_back(std::move(frame));
    if (!writing) writeNext();
  }

  void writeNext() {
    writing = true;
    // The entry stays in the deque during the write because asio reads its buffers. Pushing at the
    // back of a deque leaves this reference valid.
    auto& frame = writeQueue.front();
    auto done = [self = shared_from_this()](const error_code& error, std::size_t) { self->onWritten(error); };
    if (frame.headerInline) {
      asio::async_write(stream, asio::buffer(frame.bytes), std::move(done));
    } else {
      const std::array<asio::const_buffer, 2> buffers{asio::buffer(frame.header), asio::buffer(frame.bytes)};
      asio::async_write(stream, buffers, std::move(done));
    }
  }

  // Runs for failed and cancelled writes too. If the link closed during the write, the frame still
  // settles its budget and completion here, and the closeWithReason call then has no effect.
  void onWritten(const error_code& error) {
    writing = false;
    PendingFrame frame = std::move(writeQueue.front());
    writeQueue.pop_front();
    // With the channel gone there is no sender to credit and nobody to tell; abandon() clears the
    // rest of the queue.
    if (owner.expired()) return;
    outstandingBytes -= frame.cost;
    release(frame.cost);
    complete(std::move(frame.completion), !error);
    if (error) return closeWithReason(kSendFailed, false);
    if (!closed && !writeQueue.empty()) writeNext();
  }

  // Frames admitted but not yet on the wire; the one being written stays for its handler.
  void dropQueued(bool report) {
    const std::size_t keep = writing ? 1 : 0;
    // With three frames queued and the first being written, the last two are removed, newest
    // first.
    while (writeQueue.size() > keep) {
      PendingFrame frame = std::move(writeQueue.back());
      writeQueue.pop_back();
      outstandingBytes -= frame.cost;
      release(frame.cost);
      if (report) complete(std::move(frame.completion), false);
    }
  }

  // The first reason wins, as later calls return at once. The flag is set before anything is
  // cancelled, so the handlers this wakes see it and stop.
  void closeWithReason(std::string_view reason, bool retryable) {
    if (closed) return;
    closed = true;
    establishTimer.cancel();
    resolver.cancel();
    dropQueued(true);
    teardown();
    mainQueue.post([owner = owner, reason = std::string(reason), retryable] {
      if (auto channel = owner.lock()) channel->finishClose(reason, retryable);
    });
  }

  // The channel was released: end everything without reporting to anyone.
  void abandon() {
    if (closed) return;
    closed = true;
    establishTimer.cancel();
    resolver.cancel();
    dropQueued(false);
    teardown();
  }

  void teardown() {
    error_code ignored;
    auto& socket = stream.lowest_layer();
    // A write in progress rules out the close notice, since TLS writes may not overlap. Closing
    // the socket instead makes that write end with an error.
    if (handshakeDone && !writing) {
      // The close notice goes out inline when the socket can take it; shutting the
      // socket down right after ends the wait for the peer's reply at once.
      stream.async_shutdown([self = shared_from_this()](const error_code&) {
        error_code ignoredClose;
        self->stream.lowest_layer().close(ignoredClose);
      });
      socket.shutdown(tcp::socket::shutdown_both, ignored);
    } else {
      socket.close(ignored);
    }
  }
};

SecureChannel::SecureChannel(MainQueue& mainQueue, std::shared_ptr<Link> link)
    : mainQueue_(mainQueue), link_(std::move(link)) {}

std::shared_ptr<SecureChannel> SecureChannel::wrap(MainQueue& mainQueue, std::shared_ptr<Link> link) {
  std::shared_ptr<SecureChannel> channel(new SecureChannel(mainQueue, link));
  // The weak owner can be set only once a shared_ptr exists, so it happens here, before start()
  // can post any work.
  link->owner = channel;
  return channel;
}

// The socket must already be connected and have a strand as its executor, because Link guards its
// strand state with nothing else.
std::shared_ptr<SecureChannel> SecureChannel::make(MainQueue& mainQueue, tcp::socket socket,
                                                   std::shared_ptr<SecureTransportParameters> parameters) {
  return wrap(mainQueue,
              std::make_shared<Link>(mainQueue, std::move(socket), std::move(parameters), std::nullopt));
}

std::shared_ptr<SecureChannel> SecureChannel::connect(MainQueue& mainQueue, IoRuntime& runtime,
                                                      const std::string& host, std::uint16_t port,
                                                      const Uuid& credentialID, const Bytes& secret,
                                                      std::chrono::seconds connectionTimeout) {
  auto parameters = SecureTransport::makeParameters({{credentialID, secret}}, connectionTimeout);
  tcp::socket socket(runtime.makeStrand());
  return wrap(mainQueue, std::make_shared<Link>(mainQueue, std::move(socket), std::move(parameters),
                                                Link::Target{host, port}));
}

std::shared_ptr<SecureChannel> SecureChannel::connectEndpoint(MainQueue& mainQueue, IoRuntime& runtime,
                                                              const ConnectionEndpoint& endpoint,
                                                              const Uuid& credentialID, const Bytes& secret,
                                                              std::chrono::seconds connectionTimeout) {
  return connect(mainQueue, runtime, endpoint.host, endpoint.port, credentialID, secret, connectionTimeout);
}

SecureChannel::~SecureChannel() {
  // The socket may be touched only on the strand, so abandon() runs there, and the copied pointer
  // keeps the link alive after this object is gone.
  auto link = link_;
  link->onStrand([link] { link->abandon(); });
}

void SecureChannel::start() {
  // Repeated calls do nothing, and a channel closed before its start never connects.
  if (started_) return;
  started_ = true;
  if (closeDelivered_) return;
  // Both clocks start here, so time spent connecting counts towards the idle limit.
  createdAt_ = lastReceived_ = mainQueue_.now();
  // A strong pointer in the timer would keep the channel alive through its own watchdog_ member.
  std::weak_ptr<SecureChannel> weak = weak_from_this();
  watchdog_ = ScopedTimer(mainQueue_.scheduleRepeating(kWatchdogInterval, [weak] {
    if (auto channel = weak.lock()) channel->watchdogTick();
  }));
  link_->onStrand([link = link_] { link->begin(); });
}

void SecureChannel::sendMessage(const Message& message) {
  auto text = message.encode();
  // A message that cannot be encoded or is too large closes the channel instead of being dropped
  // unnoticed.
  if (!text || text->size() > SecureTransport::maximumMessagePayload) return close();
  sendFrame(SecureTransport::message, std::move(text).value(), {});
}

void SecureChannel::sendVideo(const VideoPacket& packet, CompletionHandler completion) {
  // The header is taken off the limit rather than added to the size, so no sum can overflow. An
  // oversized packet closes the channel.
  if (packet.data.size() > SecureTransport::maximumVideoPayload - VideoPacket::headerBytes) {
    if (completion) completion(false);
    return close();
  }
  sendFrame(SecureTransport::video, VideoPacket::encodeBinary(packet), std::move(completion));
}

void SecureChannel::sendAudio(const AudioPacket& packet, CompletionHandler completion) {
  // Unlike oversized video, bad samples are refused without closing the channel.
  if (!AudioPacket::isValidSamples(packet.samples, packet.codec)) {
    if (completion) completion(false);
    return;
  }
  if (packet.codec == AudioCodec::aacELD) {
    sendFrame(SecureTransport::aacELDAudio,
              AudioPacket::encodeWithCodecByte(packet.generation, packet.samples, packet.codec),
              std::move(completion));
  } else {
    sendFrame(SecureTransport::pcm16Audio, AudioPacket::encodePCM16(packet.generation, packet.samples),
              std::move(completion));
  }
}

void SecureChannel::close() {
  link_->onStrand([link = link_] { link->closeWithReason(kClosed, false); });
}

// Callers on several threads share only the budget, which the lock guards. A frame over budget
// reports false on the calling thread and closes the channel; an admitted frame reports on the
// main queue.
void SecureChannel::sendFrame(std::uint8_t type, Bytes payload, CompletionHandler completion) {
  const std::size_t cost = payload.size() + SecureTransport::frameHeaderBytes;
  {
    std::unique_lock lock(link_->admissionLock);
    if (link_->reservedBytes + cost > SecureTransport::sendBudget) {
      // Unlocked first, because the completion may send again and would block on the same mutex.
      lock.unlock();
      if (completion) completion(false);
      return close();
    }
    link_->reservedBytes += cost;
  }

  Link::PendingFrame frame;
  frame.cost = cost;
  frame.completion = std::move(completion);
  // The length counts the type byte too: a 300-byte payload gives 301, sent as 00 00 01 2D ahead
  // of the type.
  const std::uint32_t length = static_cast<std::uint32_t>(payload.size() + 1);
  frame.header = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                  static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), type};
  if (payload.size() <= kCoalesceLimit) {
    frame.bytes.reserve(cost);
    frame.bytes.assign(frame.header.begin(), frame.header.end());
    appendRawBytes(frame.bytes, payload);
    frame.headerInline = true;
  } else {
    frame.bytes = std::move(payload);
  }
  link_->onStrand([link = link_, frame = std::move(frame)]() mutable { link->writeFrame(std::move(frame)); });
}

// Further ticks may post more closes before finishClose arrives; the link ignores them.
void SecureChannel::watchdogTick() {
  if (closeDelivered_) return;
  const auto now = mainQueue_.now();
  if (now - lastReceived_ > kIdleLimit || now - createdAt_ > kAgeLimit) {
    link_->onStrand([link = link_] { link->closeWithReason(kTimedOut, false); });
  }
}

// The binding is stored first so that onReady can read it. The copied handler and self keep both
// alive if the handler replaces itself or drops the last reference.
void SecureChannel::finishReady(Bytes binding) {
  if (closeDelivered_) return;
  binding_ = std::move(binding);
  auto self = shared_from_this();
  if (auto handler = onReady) handler();
  link_->onStrand([link = link_] { link->readNext(); });
}

// Taking the item by value makes ItemType the plain type that the is_same tests compare.
template <class ItemType>
void SecureChannel::deliver(ItemType item) {
  if (closeDelivered_) return;
  lastReceived_ = mainQueue_.now();
  auto self = shared_from_this();
  if constexpr (std::is_same_v<ItemType, Message>) {
    if (auto handler = onMessage) handler(item);
  } else if constexpr (std::is_same_v<ItemType, VideoPacket>) {
    if (auto handler = onVideo) handler(item);
  } else {
    if (auto handler = onAudio) handler(item);
  }
  // Asked for even when no handler is set, since otherwise reading would stop for good.
  link_->onStrand([link = link_] { link->readNext(); });
}

// closeDelivered_ is set before the handler runs, so items still queued are ignored. Clearing the
// handlers afterwards breaks cycles in which one holds the channel, and binding_ goes last so
// onClose can still read it.
void SecureChannel::finishClose(const std::string& reason, bool retryable) {
  if (closeDelivered_) return;
  closeDelivered_ = true;
  watchdog_.cancel();
  if (retryable) retryable_ = true;
  auto self = shared_from_this();
  if (auto handler = std::move(onClose)) handler(reason);
  onMessage = nullptr;
  onVideo = nullptr;
  onAudio = nullptr;
  onReady = nullptr;
  onClose = nullptr;
  binding_.reset();
}

}  // namespace kestrune::core
