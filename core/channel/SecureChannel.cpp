#include "core/channel/SecureChannel.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "core/channel/NegotiatedSession.hpp"
#include "core/channel/SecureChannelCloseReason.hpp"
#include "core/channel/SecureFrameReader.hpp"

namespace kestrune::core {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using Reason = SecureChannelCloseReason::Kind;

constexpr auto kWatchdogInterval = std::chrono::seconds(2);
constexpr auto kIdleLimit = std::chrono::seconds(12);
constexpr auto kAgeLimit = std::chrono::seconds(3600);
// The plaintext of one full TLS record. A frame that fits is sealed as one record
// with its header; a larger one is sealed from its own buffer without a copy.
constexpr std::size_t kRecordPlaintext = 16 * 1024;

using Item = std::variant<Message, VideoPacket, AudioPacket>;

std::optional<Item> decodeItem(std::uint8_t type, Bytes payload) {
  switch (type) {
    case SecureTransport::message:
      if (auto message = Message::decode(payload)) return Item(std::move(message).value());
      return std::nullopt;
    case SecureTransport::video:
      if (auto packet = VideoPacket::decodeBinary(std::move(payload))) return Item(std::move(packet).value());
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

// Where the TLS engine reads ciphertext from and writes it to: buffers the
// channel owns. Whole frames are sealed in one go and leave in one socket write;
// an empty input asks OpenSSL to come back once the socket has delivered more.
struct CipherBuffers {
  Bytes input;
  std::size_t inputBegin = 0;
  std::size_t inputEnd = 0;
  Bytes output;
};

int cipherWrite(BIO* bio, const char* data, std::size_t length, std::size_t* written) {
  auto* buffers = static_cast<CipherBuffers*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  buffers->output.insert(buffers->output.end(), bytes, bytes + length);
  *written = length;
  return 1;
}

int cipherRead(BIO* bio, char* data, std::size_t length, std::size_t* read) {
  auto* buffers = static_cast<CipherBuffers*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const std::size_t available = buffers->inputEnd - buffers->inputBegin;
  if (available == 0) {
    BIO_set_retry_read(bio);
    *read = 0;
    return 0;
  }
  const std::size_t count = std::min(length, available);
  std::memcpy(data, buffers->input.data() + buffers->inputBegin, count);
  buffers->inputBegin += count;
  if (buffers->inputBegin == buffers->inputEnd) buffers->inputBegin = buffers->inputEnd = 0;
  *read = count;
  return 1;
}

long cipherControl(BIO*, int command, long, void*) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int cipherCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// A constant table of functions, made once per process as OpenSSL makes its own.
const BIO_METHOD* cipherBufferMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_TYPE_SOURCE_SINK, "kestrune cipher buffers");
    if (made == nullptr || BIO_meth_set_write_ex(made, cipherWrite) != 1 ||
        BIO_meth_set_read_ex(made, cipherRead) != 1 || BIO_meth_set_ctrl(made, cipherControl) != 1 ||
        BIO_meth_set_create(made, cipherCreate) != 1) {
      throw std::runtime_error("TLS buffer method");
    }
    return made;
  }();
  return method;
}

struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// Ciphertext read from the socket at a time once ready: many records per system call.
constexpr std::size_t kSocketReadBytes = 256 * 1024;
// Until then one TLS 1.2 record at most (header, plaintext, expansion): a
// connection that has proved nothing holds no more than the handshake needs.
constexpr std::size_t kHandshakeReadBytes = 5 + 16 * 1024 + 2048;
// Frames opened ahead of their callbacks, by payload bytes plus a per-frame
// share so that a stream of tiny frames is bounded too. The strand stops opening
// frames at this mark until the main thread has caught up, so the main thread
// still paces what a peer can push; one frame of any size always fits.
constexpr std::size_t kReadAheadBytes = 2 * 1024 * 1024;
constexpr std::size_t kReadAheadFrameShare = 64;
// Events one main-queue task hands out before it yields to the tasks queued
// behind it; the rest follow in a task of their own.
constexpr std::size_t kEventsPerTask = 64;
// Buffers of large frames kept for the next ones once sealed, so that a steady
// stream of video copies into memory already mapped and warm instead of fresh
// pages every frame. Bounded in count and, together, by the send budget they serve.
constexpr std::size_t kSpareBuffers = 4;
constexpr std::size_t kSpareBytesLimit = SecureTransport::sendBudget;
// How long a closing channel may take to finish its last writes and let the
// peer's remaining bytes drain before the socket is closed outright.
constexpr auto kLingerLimit = std::chrono::milliseconds(1000);

}  // namespace

// The strand side of a channel. I/O handlers hold it strongly, so the TLS state
// outlives every operation on it; it holds the channel itself only weakly.
//
// The TLS engine works on memory buffers: a frame is sealed the moment its write
// step runs and joins the ciphertext waiting for the socket, so everything
// sealed while one socket write is in flight leaves in the next single write.
struct SecureChannel::Link : std::enable_shared_from_this<Link> {
  struct Target {
    std::string host;
    std::uint16_t port;
  };

  struct PendingFrame {
    std::array<std::uint8_t, SecureTransport::frameHeaderBytes> header;
    Bytes bytes;  // the payload, or the whole frame when headerInline
    bool headerInline = false;
    std::size_t cost = 0;
    CompletionHandler completion;
  };

  // A sealed frame waiting for its bytes to be taken by the socket.
  struct Sealed {
    std::size_t cost;
    CompletionHandler completion;
  };

  // What the strand hands to the main thread, in the order it happened there:
  // received frames, and the channel's own news.
  struct BecameReady {
    Bytes binding;
  };
  struct Completed {
    std::vector<CompletionHandler> completions;
    bool delivered;
  };
  struct Closed {
    std::string reason;
    bool retryable;
  };
  using News = std::variant<BecameReady, Completed, Closed>;
  struct Event {
    std::optional<Item> item;
    std::optional<News> news;
    std::size_t cost = 0;  // of a received frame, against kReadAheadBytes
  };

  Link(MainQueue& queue, tcp::socket tcpSocket, std::shared_ptr<SecureTransportParameters> params,
       std::optional<Target> target)
      : mainQueue(queue),
        executor(tcpSocket.get_executor()),
        parameters(std::move(params)),
        socket(std::move(tcpSocket)),
        resolver(executor),
        establishTimer(executor),
        lingerTimer(executor),
        target(std::move(target)) {
    ssl.reset(SSL_new(parameters->context().native_handle()));
    BIO* bio = ssl ? BIO_new(cipherBufferMethod()) : nullptr;
    if (bio == nullptr) throw std::runtime_error("TLS session");
    BIO_set_data(bio, &buffers);
    SSL_set_bio(ssl.get(), bio, bio);
    if (this->target) {
      SSL_set_connect_state(ssl.get());
    } else {
      SSL_set_accept_state(ssl.get());
    }
    buffers.input.resize(kHandshakeReadBytes);
  }

  MainQueue& mainQueue;
  asio::any_io_executor executor;
  std::shared_ptr<SecureTransportParameters> parameters;  // outlives ssl: its callbacks read the key table
  CipherBuffers buffers;                                  // outlives ssl: its BIO points here
  std::unique_ptr<SSL, SslDeleter> ssl;
  tcp::socket socket;
  tcp::resolver resolver;
  asio::steady_timer establishTimer;
  asio::steady_timer lingerTimer;
  std::optional<Target> target;
  std::weak_ptr<SecureChannel> owner;

  // Strand state.
  bool started = false;
  bool connected = false;  // the TCP connection exists
  bool closed = false;
  bool reachedReady = false;
  bool handshakeDone = false;
  bool ready = false;    // the session passed its checks and takes frames
  bool reading = false;  // a socket read is in flight
  bool writing = false;  // a socket write is in flight
  bool silent = false;   // released by its owner: report nothing any more
  bool closeReported = false;
  bool peerFinished = false;
  bool socketClosed = false;
  SecureChannelCloseReason closeReason = Reason::closed;
  bool closeRetryable = false;
  std::size_t outstandingBytes = 0;
  std::vector<Sealed> sealed;    // frames whose ciphertext waits in buffers.output
  std::vector<Sealed> inFlight;  // frames whose ciphertext is in the socket write
  Bytes inFlightBytes;
  Bytes stage;  // the first record of a large frame: its header and the payload's start
  std::vector<PendingFrame> earlyFrames;  // admitted before the channel was ready
  SecureFrameReader reader;

  // Caller threads and strand.
  std::mutex admissionLock;
  std::size_t reservedBytes = 0;
  std::vector<PendingFrame> outbox;  // admitted, not yet taken by the strand
  bool outboxPosted = false;         // a strand task will take the outbox
  std::vector<Bytes> spareBuffers;   // sealed large frames' buffers, for the next ones
  std::size_t spareBytes = 0;        // their capacity together

  // An empty buffer of at least `capacity`, a spare one when there is one.
  Bytes takeBuffer(std::size_t capacity) {
    Bytes buffer;
    {
      std::lock_guard lock(admissionLock);
      if (!spareBuffers.empty()) {
        buffer = std::move(spareBuffers.back());
        spareBuffers.pop_back();
        spareBytes -= buffer.capacity();
      }
    }
    buffer.clear();
    buffer.reserve(capacity);
    return buffer;
  }

  void keepBuffer(Bytes buffer) {
    const std::size_t capacity = buffer.capacity();
    if (capacity <= kRecordPlaintext) return;
    std::lock_guard lock(admissionLock);
    if (spareBuffers.size() >= kSpareBuffers || spareBytes + capacity > kSpareBytesLimit) return;
    spareBytes += capacity;
    spareBuffers.push_back(std::move(buffer));
  }

  // Strand and main thread: events wait here for the main thread, which takes
  // them in batches, one main-queue task per batch rather than per frame.
  std::mutex inboxLock;
  std::deque<Event> inbox;
  std::size_t inboxBytes = 0;  // cost of the received frames not yet handed to their callback
  bool inboxPosted = false;    // a main-queue task will take what the inbox holds
  bool readParked = false;     // the strand stopped opening frames for want of room
  // Set by close() on any thread: the frames still waiting are not delivered.
  std::atomic<bool> closeRequested{false};

  template <class F>
  void onStrand(F&& task) {
    asio::post(executor, std::forward<F>(task));
  }

  // Strand: writes what the callers admitted since the last take, in order.
  void takeOutbox() {
    std::vector<PendingFrame> frames;
    {
      std::lock_guard lock(admissionLock);
      frames.swap(outbox);
      outboxPosted = false;
    }
    for (auto& frame : frames) writeFrame(std::move(frame));
  }

  void release(std::size_t cost) {
    std::lock_guard lock(admissionLock);
    reservedBytes -= cost;
  }

  // Strand: queues an event for the main thread. True when the received frames
  // waiting there have used up the read-ahead room.
  bool hand(Event event) {
    bool post = false;
    bool full = false;
    {
      std::lock_guard lock(inboxLock);
      inboxBytes += event.cost;
      inbox.push_back(std::move(event));
      full = inboxBytes >= kReadAheadBytes;
      if (!inboxPosted) inboxPosted = post = true;
    }
    if (post) postDrain();
    return full;
  }

  void postDrain() {
    mainQueue.post([owner = owner] {
      if (auto channel = owner.lock()) channel->link_->drain(channel);
    });
  }

  // Main thread: hands out the events waiting, in order, up to a batch. A
  // callback that closes or releases the channel stops the frames behind it;
  // completions and the close still run.
  void drain(const std::shared_ptr<SecureChannel>& channel) {
    std::vector<Event> batch;
    {
      std::lock_guard lock(inboxLock);
      const std::size_t count = std::min(inbox.size(), kEventsPerTask);
      batch.reserve(count);
      for (std::size_t i = 0; i < count; ++i) {
        batch.push_back(std::move(inbox.front()));
        inbox.pop_front();
      }
    }
    std::size_t handed = 0;
    for (const auto& event : batch) handed += event.cost;
    for (auto& event : batch) {
      // Only this task still holds a channel whose owner let it go during the
      // batch: the rest ends quietly, as the release asked.
      if (channel.use_count() == 1) break;
      if (event.item) {
        if (closeRequested.load()) continue;
        std::visit([&](auto&& value) { channel->deliver(std::move(value)); }, std::move(*event.item));
      } else if (!event.news) {
        continue;
      } else if (auto* ready = std::get_if<BecameReady>(&*event.news)) {
        channel->finishReady(std::move(ready->binding));
      } else if (auto* completed = std::get_if<Completed>(&*event.news)) {
        for (const auto& completion : completed->completions) completion(completed->delivered);
      } else if (auto* closedEvent = std::get_if<Closed>(&*event.news)) {
        channel->finishClose(closedEvent->reason, closedEvent->retryable);
      }
    }
    bool more = false;
    bool resume = false;
    {
      std::lock_guard lock(inboxLock);
      inboxBytes -= handed;
      if (readParked && inboxBytes < kReadAheadBytes) {
        readParked = false;
        resume = true;
      }
      more = !inbox.empty();
      inboxPosted = more;
    }
    if (resume) onStrand([link = shared_from_this()] { link->readNext(); });
    if (more) postDrain();
  }

  void complete(CompletionHandler completion, bool delivered) {
    if (!completion || silent) return;
    std::vector<CompletionHandler> completions;
    completions.push_back(std::move(completion));
    hand({std::nullopt, Completed{std::move(completions), delivered}});
  }

  // One release and one main-queue task for a whole socket write's frames.
  void completeAll(std::vector<Sealed>& frames, bool delivered) {
    if (frames.empty()) return;
    std::size_t cost = 0;
    for (const auto& frame : frames) cost += frame.cost;
    outstandingBytes -= cost;
    {
      std::lock_guard lock(admissionLock);
      reservedBytes -= cost;
    }
    std::vector<CompletionHandler> completions;
    if (!silent) {
      for (auto& frame : frames) {
        if (frame.completion) completions.push_back(std::move(frame.completion));
      }
    }
    frames.clear();
    if (completions.empty()) return;
    hand({std::nullopt, Completed{std::move(completions), delivered}});
  }

  void begin() {
    if (closed || started) return;
    started = true;
    establishTimer.expires_after(parameters->connectionTimeout());
    establishTimer.async_wait([self = shared_from_this()](const error_code& error) {
      if (error || self->closed || self->reachedReady) return;
      // Reaching an address that never answers is worth trying another route for;
      // a peer that connected to us and then stalls its handshake is not.
      if (self->target) return self->closeWithReason(Reason::unreachable, true);
      self->closeWithReason(Reason::timedOut, false);
    });
    if (!target) {
      connected = true;
      startHandshake();
      return;
    }
    resolver.async_resolve(
        target->host, std::to_string(target->port), tcp::resolver::numeric_service,
        [self = shared_from_this()](const error_code& error, tcp::resolver::results_type results) {
          if (self->closed) return;
          if (error) return self->failConnection(error);
          asio::async_connect(self->socket, results,
                              [self](const error_code& connectError, const tcp::endpoint&) {
                                if (self->closed) return;
                                if (connectError) return self->failConnection(connectError);
                                self->connected = true;
                                self->startHandshake();
                              });
        });
  }

  void startHandshake() {
    error_code ignored;
    // Control messages are small and answered at once: no waiting for more bytes.
    socket.set_option(tcp::no_delay(true), ignored);
    continueHandshake();
  }

  void continueHandshake() {
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl.get());
    flushOutput();
    if (result == 1) return onHandshake();
    const int reason = SSL_get_error(ssl.get(), result);
    ERR_clear_error();
    if (reason == SSL_ERROR_WANT_READ) return readSocket();
    failConnection(asio::error::no_protocol_option);
  }

  void onHandshake() {
    establishTimer.cancel();
    handshakeDone = true;
    reachedReady = true;

    auto judged = NegotiatedSession::read(ssl.get()).judge();
    if (!judged) return closeWithReason(judged.error(), false);
    Bytes binding = std::move(judged).value();
    ready = true;
    // The connection now takes frames: those sent while it was being set up go
    // first, in the order they were sent.
    buffers.input.resize(kSocketReadBytes);
    auto early = std::move(earlyFrames);
    earlyFrames.clear();
    for (auto& frame : early) writeFrame(std::move(frame));
    if (closed) return;
    hand({std::nullopt, BecameReady{std::move(binding)}});
  }

  void failConnection(const error_code& error) {
    closeWithReason(Reason::unreachable, !reachedReady && isUnreachableError(error));
  }

  // Reading: ciphertext comes from the socket only when the engine has used up
  // what it holds, and only while a frame is wanted.

  void readSocket() {
    if (reading || socketClosed) return;
    reading = true;
    auto& input = buffers.input;
    socket.async_read_some(asio::buffer(input.data() + buffers.inputEnd, input.size() - buffers.inputEnd),
                           [self = shared_from_this()](const error_code& error, std::size_t count) {
                             self->onSocketRead(error, count);
                           });
  }

  void onSocketRead(const error_code& error, std::size_t count) {
    reading = false;
    if (closed) return drained(error, count);
    if (error || count == 0) {
      if (!handshakeDone) return failConnection(error);
      return closeWithReason(Reason::closed, false);
    }
    buffers.inputEnd += count;
    if (!handshakeDone) return continueHandshake();
    readFrame();
  }

  // Frames are wanted: once the ready callback returned, and again whenever the
  // main thread has made room after the strand stopped for want of it.
  void readNext() {
    if (closed || owner.expired()) return;
    readFrame();
  }

  void readFrame() {
    for (;;) {
      const auto span = reader.next();
      std::size_t count = 0;
      ERR_clear_error();
      if (SSL_read_ex(ssl.get(), span.data(), span.size(), &count) != 1) {
        const int reason = SSL_get_error(ssl.get(), 0);
        ERR_clear_error();
        if (reason == SSL_ERROR_WANT_READ) return readSocket();
        // The peer's close notice, a bad record or anything else ends the channel.
        return closeWithReason(Reason::closed, false);
      }
      switch (reader.consume(count)) {
        case SecureFrameReader::Step::needMore:
          continue;
        case SecureFrameReader::Step::oversized:
          return closeWithReason(Reason::oversizedFrame, false);
        case SecureFrameReader::Step::unknownType:
          return closeWithReason(Reason::malformedFrame, false);
        case SecureFrameReader::Step::frame:
          break;
      }
      const std::uint8_t type = reader.type();
      Bytes payload = reader.takePayload();
      const std::size_t cost = payload.size() + kReadAheadFrameShare;
      Event event{decodeItem(type, std::move(payload)), std::nullopt, cost};
      if (!event.item) return closeWithReason(Reason::malformedFrame, false);
      if (hand(std::move(event))) {
        std::lock_guard lock(inboxLock);
        // The main thread may have made room meanwhile; then go on at once.
        if (inboxBytes >= kReadAheadBytes) {
          readParked = true;
          return;
        }
      }
    }
  }

  // Writing.

  void writeFrame(PendingFrame frame) {
    if (closed) {
      release(frame.cost);
      return complete(std::move(frame.completion), false);
    }
    // A frame sent while the connection is being set up waits for it, within
    // the same budget, like bytes handed to a connection that is not open yet.
    if (!ready) return earlyFrames.push_back(std::move(frame));
    outstandingBytes += frame.cost;
    const bool sealedWell = seal(frame);
    sealed.push_back({frame.cost, std::move(frame.completion)});
    if (!frame.headerInline) keepBuffer(std::move(frame.bytes));
    if (!sealedWell) return closeWithReason(Reason::sendFailed, false);
    flushOutput();
  }

  bool sealBytes(const std::uint8_t* data, std::size_t size) {
    std::size_t written = 0;
    ERR_clear_error();
    const bool ok = size == 0 || (SSL_write_ex(ssl.get(), data, size, &written) == 1 && written == size);
    ERR_clear_error();
    return ok;
  }

  bool seal(const PendingFrame& frame) {
    if (frame.headerInline) return sealBytes(frame.bytes.data(), frame.bytes.size());
    // The header shares the first full record with the payload's start, so no
    // record carries only five bytes.
    const std::size_t head = std::min(frame.bytes.size(), kRecordPlaintext - frame.header.size());
    stage.assign(frame.header.begin(), frame.header.end());
    stage.insert(stage.end(), frame.bytes.begin(), frame.bytes.begin() + static_cast<std::ptrdiff_t>(head));
    return sealBytes(stage.data(), stage.size()) &&
           sealBytes(frame.bytes.data() + head, frame.bytes.size() - head);
  }

  // Starts a socket write of everything sealed so far, unless one is in flight.
  void flushOutput() {
    if (writing || socketClosed || buffers.output.empty()) return;
    writing = true;
    std::swap(inFlightBytes, buffers.output);
    buffers.output.clear();
    std::swap(inFlight, sealed);
    asio::async_write(
        socket, asio::buffer(inFlightBytes),
        [self = shared_from_this()](const error_code& error, std::size_t) { self->onWritten(error); });
  }

  void onWritten(const error_code& error) {
    writing = false;
    inFlightBytes.clear();
    completeAll(inFlight, !error);
    if (error) {
      if (!closed && handshakeDone) return closeWithReason(Reason::sendFailed, false);
      if (!closed) return failConnection(error);
      // Closing: what is still sealed cannot go out any more.
      completeAll(sealed, false);
      buffers.output.clear();
      return continueClosing();
    }
    if (closed) return continueClosing();
    flushOutput();
  }

  // Closing. The first close wins. Frames whose write step ran before it, and
  // the close notice after them, still go out; then the sending side ends and
  // whatever the peer still sends is read and dropped, so that closing the
  // socket does not reset the connection while the peer is reading our last
  // frame. All of it within kLingerLimit; onClose follows the last completion.

  void closeWithReason(SecureChannelCloseReason reason, bool retryable) {
    if (closed) return;
    closed = true;
    closeReason = reason;
    closeRetryable = retryable;
    beginClosing();
  }

  // The channel was released: end everything without reporting to anyone.
  void abandon() {
    silent = true;
    if (closed) return;
    closed = true;
    beginClosing();
  }

  // Frames that waited for a connection that never became ready.
  void releaseEarlyFrames() {
    auto early = std::move(earlyFrames);
    earlyFrames.clear();
    for (auto& frame : early) {
      release(frame.cost);
      complete(std::move(frame.completion), false);
    }
  }

  void beginClosing() {
    establishTimer.cancel();
    resolver.cancel();
    releaseEarlyFrames();
    if (!connected) {
      closeSocket();
      return reportClose();
    }
    if (handshakeDone) {
      ERR_clear_error();
      SSL_shutdown(ssl.get());  // queues the close notice; the peer's reply is not awaited
      ERR_clear_error();
    }
    lingerTimer.expires_after(kLingerLimit);
    lingerTimer.async_wait([self = shared_from_this()](const error_code& error) {
      if (error) return;
      self->closeSocket();
    });
    flushOutput();
    continueClosing();
    // Ciphertext not yet opened is dropped with whatever else the peer still sends.
    if (!reading) buffers.inputBegin = buffers.inputEnd = 0;
    readSocket();
  }

  void continueClosing() {
    if (writing) return;
    if (socketClosed) {
      completeAll(sealed, false);
      buffers.output.clear();
    }
    if (!buffers.output.empty()) return flushOutput();
    if (!socketClosed) {
      error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
    completeAll(sealed, false);  // only a frame that failed to seal can be left here
    reportClose();
    if (peerFinished) closeSocket();
  }

  // A read that completes after the close only drains.
  void drained(const error_code& error, std::size_t) {
    buffers.inputBegin = buffers.inputEnd = 0;
    if (socketClosed) return;
    if (error) {
      peerFinished = true;
      // Once our last bytes are out there is nothing left to wait for.
      if (!writing && buffers.output.empty()) closeSocket();
      return;
    }
    readSocket();
  }

  void closeSocket() {
    if (socketClosed) return;
    socketClosed = true;
    lingerTimer.cancel();
    error_code ignored;
    socket.close(ignored);
    // A write still in flight completes as aborted and finishes the close from there.
    if (!writing) continueClosing();
  }

  void reportClose() {
    if (closeReported) return;
    closeReported = true;
    if (silent) return;
    hand({std::nullopt, Closed{closeReason.message(), closeRetryable}});
  }
};

SecureChannel::SecureChannel(MainQueue& mainQueue, std::shared_ptr<Link> link)
    : mainQueue_(mainQueue), link_(std::move(link)) {}

std::shared_ptr<SecureChannel> SecureChannel::wrap(MainQueue& mainQueue, std::shared_ptr<Link> link) {
  std::shared_ptr<SecureChannel> channel(new SecureChannel(mainQueue, link));
  link->owner = channel;
  return channel;
}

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
  auto link = link_;
  link->onStrand([link] { link->abandon(); });
}

bool SecureChannel::closeRequestedByOwner() const {
  return link_->closeRequested.load();
}

void SecureChannel::start() {
  if (started_) return;
  started_ = true;
  if (closeDelivered_) return;
  createdAt_ = lastReceived_ = mainQueue_.now();
  std::weak_ptr<SecureChannel> weak = weak_from_this();
  watchdog_ = ScopedTimer(mainQueue_.scheduleRepeating(kWatchdogInterval, [weak] {
    if (auto channel = weak.lock()) channel->watchdogTick();
  }));
  link_->onStrand([link = link_] { link->begin(); });
}

void SecureChannel::sendMessage(const Message& message) {
  auto text = message.encode();
  if (!text || text->size() > SecureTransport::maximumMessagePayload) return close();
  sendFrame(SecureTransport::message, std::move(text).value(), {});
}

void SecureChannel::sendVideo(const VideoPacket& packet, CompletionHandler completion) {
  if (packet.data.size() > SecureTransport::maximumVideoPayload - VideoPacket::headerBytes) {
    if (completion) completion(false);
    return close();
  }
  const std::size_t size = VideoPacket::headerBytes + packet.data.size();
  if (size + SecureTransport::frameHeaderBytes <= kRecordPlaintext) {
    return sendFrame(SecureTransport::video, VideoPacket::encodeBinary(packet), std::move(completion));
  }
  // The header alone, then the access unit copied once into a warm buffer.
  Bytes payload = link_->takeBuffer(size);
  appendRawBytes(payload, VideoPacket::encodeBinary(packet.generation, packet.keyframe, packet.pts, {}));
  appendRawBytes(payload, packet.data);
  sendFrame(SecureTransport::video, std::move(payload), std::move(completion));
}

void SecureChannel::sendAudio(const AudioPacket& packet, CompletionHandler completion) {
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
  link_->closeRequested = true;
  link_->onStrand([link = link_] { link->closeWithReason(Reason::closed, false); });
}

void SecureChannel::refuse(const std::string& source, std::chrono::steady_clock::duration retryAfter) {
  if (!started_) refusal_ = Refusal{source, retryAfter};
  close();
}

void SecureChannel::sendFrame(std::uint8_t type, Bytes payload, CompletionHandler completion) {
  const std::size_t cost = payload.size() + SecureTransport::frameHeaderBytes;
  {
    std::unique_lock lock(link_->admissionLock);
    if (link_->reservedBytes + cost > SecureTransport::sendBudget) {
      lock.unlock();
      if (completion) completion(false);
      return close();
    }
    link_->reservedBytes += cost;
  }

  // Sealed outside the lock; frames sent back to back then share one strand task.
  Link::PendingFrame frame;
  frame.cost = cost;
  frame.completion = std::move(completion);
  const std::uint32_t length = static_cast<std::uint32_t>(payload.size() + 1);
  frame.header = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                  static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), type};
  if (cost <= kRecordPlaintext) {
    frame.bytes.reserve(cost);
    frame.bytes.assign(frame.header.begin(), frame.header.end());
    appendRawBytes(frame.bytes, payload);
    frame.headerInline = true;
  } else {
    frame.bytes = std::move(payload);
  }
  bool post = false;
  {
    std::lock_guard lock(link_->admissionLock);
    link_->outbox.push_back(std::move(frame));
    if (!link_->outboxPosted) link_->outboxPosted = post = true;
  }
  if (post) link_->onStrand([link = link_] { link->takeOutbox(); });
}

void SecureChannel::watchdogTick() {
  if (closeDelivered_) return;
  const auto now = mainQueue_.now();
  if (now - lastReceived_ > kIdleLimit || now - createdAt_ > kAgeLimit) {
    link_->onStrand([link = link_] { link->closeWithReason(Reason::timedOut, false); });
  }
}

void SecureChannel::finishReady(Bytes binding) {
  if (closeDelivered_) return;
  binding_ = std::move(binding);
  auto self = shared_from_this();
  if (auto handler = onReady) handler();
  link_->onStrand([link = link_] { link->readNext(); });
}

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
}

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
