#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/base/Crypto.hpp"
#include "core/base/SecretBytes.hpp"
#include "core/base/Uuid.hpp"
#include "core/channel/TransportChannel.hpp"
#include "core/direct/ConnectionEndpoint.hpp"
#include "core/p2p/P2PCloseReason.hpp"
#include "core/p2p/P2PControlReceiver.hpp"
#include "core/p2p/P2PControlSender.hpp"
#include "core/p2p/P2PDatagram.hpp"
#include "core/p2p/P2PDatagramBatch.hpp"
#include "core/p2p/P2PFrameBufferPool.hpp"
#include "core/p2p/P2PReceiveBuffer.hpp"
#include "core/p2p/P2PRecordCipher.hpp"
#include "core/p2p/P2PRendezvous.hpp"
#include "core/p2p/P2PReplayWindow.hpp"
#include "core/p2p/P2PUDPSocket.hpp"
#include "core/p2p/P2PVideoReassembler.hpp"
#include "core/p2p/X25519PrivateKey.hpp"
#include "core/runtime/IoRuntime.hpp"
#include "core/runtime/MainQueue.hpp"
#include "core/runtime/WorkerLanes.hpp"
#include "core/runtime/WorkerPool.hpp"
#include "core/signaling/SignalingRole.hpp"
#include "core/stun/NATMappingBehavior.hpp"

namespace kestrune::test {
struct P2PUDPChannelTestAccess;
}

namespace kestrune::core {

// The encrypted session channel over one UDP socket between the host and a
// registered device that reached it through signaling: authenticated punches
// open the NAT path, an X25519 handshake keyed with the device secret gives the
// record keys and the 32-byte binding, and sealed records carry a reliable,
// ordered control stream beside unacknowledged video and audio.
//
// The transport state lives on a strand of the I/O runtime; a 50 ms timer runs
// every re-send and time-out. The records of a burst (a video frame going out,
// a read of many datagrams coming in) are sealed or opened by a few helper
// threads of the channel's own within one step of the strand, which hands
// them their counters first and takes the opened records in order; the
// helpers never touch the strand's state and are joined when the channel
// closes. Every callback and completion is posted to the
// main queue in the order the strand produced it; nothing follows onClose.
// A datagram that fails any check is dropped and counted; the channel closes
// only for time-outs, a broken control stream, an exhausted counter or close().
//
// Lifetime: the main queue and the runtime outlive every channel. The timer and
// the socket's wait hold the channel weakly; releasing the last reference
// closes the socket without running onClose.
class P2PUDPChannel final : public TransportChannel, public std::enable_shared_from_this<P2PUDPChannel> {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  enum class State { idle, rendezvous, punching, handshaking, ready, closed };

  struct Parameters {
    SignalingRole role = SignalingRole::host;
    Uuid credentialID;
    SecretBytes secret;  // the device's; its length is checked at start
    std::vector<ConnectionEndpoint> peerEndpoints;
    // The socket bound for this offer, taken over; without one start opens its own.
    std::optional<P2PUDPSocket> socket;
    double connectionTimeout = 10.0;
    double videoStaleTimeout = 0.15;
    bool loopbackOnly = false;
    std::optional<Bytes> localSessionNonce;
    std::optional<Bytes> peerSessionNonce;
    // Replaces the port read from the socket when not 0.
    std::uint16_t localPort = 0;
    // The transport's clock; tests move it by hand.
    std::function<TimePoint()> clock;
    // Threads beside the strand that seal and open the records of a burst,
    // started once the keys are known; unset: what suits this machine.
    std::optional<std::size_t> recordHelpers;
    // Device side without the host's addresses: met through signaling first
    // (P2PUDPChannelRendezvous.cpp). `peerEndpoints`, `loopbackOnly` and the
    // session nonces are then unused; the connection time-out is 1 ... 60 s.
    std::optional<P2PRendezvous> rendezvous;
    // Where the candidates' host names are looked up: a look-up may wait for
    // the resolver's time-out, so it never runs on the strand, and a channel
    // whose names do not resolve holds up no other. Outlives the channel.
    // Unset: on the strand (dotted addresses need no look-up).
    WorkerPool* nameLookups = nullptr;
    // The look-up of one name; unset: the system resolver.
    std::function<std::optional<sockaddr_in>(const std::string& host, std::uint16_t port)> resolve;
  };

  // Counts of what the channel received and refused; readable from any thread.
  struct Statistics {
    std::uint64_t datagramsReceived = 0;
    std::uint64_t droppedUnknownKind = 0;
    std::uint64_t droppedMalformed = 0;        // wrong length or field out of range
    std::uint64_t droppedUnauthenticated = 0;  // MAC, tag or credential failed
    std::uint64_t droppedReplayed = 0;         // counter replayed or too old
    std::uint64_t droppedOutOfState = 0;       // arrived in a state not meant for it
    std::uint64_t videoFramesDropped = 0;      // partial frames abandoned
    std::uint64_t sendFailures = 0;
  };

  static constexpr std::size_t maximumCandidatePeers = 16;
  static constexpr std::size_t receiveBufferBytes = 20'480;
  // Datagrams read in one turn of the strand before other work gets a turn.
  // The records of a turn are opened on several threads, so a turn of this
  // many takes the strand about as long as 128 opened one by one.
  static constexpr std::size_t datagramsPerWakeup = 512;
  // A burst shorter than this is sealed or opened on the strand alone: waking
  // the helpers would cost more than they save.
  static constexpr std::size_t minimumParallelRecords = 16;
  // A frame is sealed in pieces of this many records, taken by the lanes in
  // order; the strand sends what is sealed once it fills a segmented send.
  static constexpr std::size_t recordsPerPiece = 16;
  static constexpr std::size_t recordsPerSend = 57;
  static constexpr auto tickInterval = std::chrono::milliseconds(50);
  // How long a record helper looks for the next run before it sleeps: a
  // frame's runs follow each other closely, and waking a sleeping thread costs
  // as much as a small run.
  static constexpr auto recordHelperWatch = std::chrono::microseconds(50);

  // Builds the channel; nothing touches the network before start(). The
  // strand is the channel's own, made from `runtime`.
  static std::shared_ptr<P2PUDPChannel> make(MainQueue& mainQueue, IoRuntime& runtime, Parameters parameters);

  ~P2PUDPChannel() override;

  // Main thread.
  std::function<void()> onKeyframeNeeded;
  std::optional<Bytes> binding() const override { return binding_; }
  bool retryableConnectionFailure() const override { return retryable_; }
  std::uint16_t localPort() const { return localPort_; }
  // What STUN learnt of the router during a rendezvous.
  NATMappingBehavior discoveredNATBehavior() const { return discoveredNATBehavior_; }

  // Any thread.
  void start() override;
  void sendMessage(const Message& message) override;
  void sendVideo(const VideoPacket& packet, CompletionHandler completion = {}) override;
  void sendAudio(const AudioPacket& packet, CompletionHandler completion = {}) override;
  void close() override;

  SignalingRole role() const { return role_; }
  double connectionTimeout() const { return connectionTimeout_; }
  double videoStaleTimeout() const { return videoStaleTimeout_; }
  Statistics statistics() const;
  // What the kernel granted the socket after the request; 0 before start.
  int grantedReceiveBufferBytes() const { return grantedReceiveBuffer_.load(); }
  int grantedSendBufferBytes() const { return grantedSendBuffer_.load(); }

  // The two limits the constructor puts on the time-outs.
  static double clampConnectionTimeout(double seconds);
  static double clampVideoStaleTimeout(double seconds);
  static double clampRendezvousConnectionTimeout(double seconds);

 private:
  friend struct kestrune::test::P2PUDPChannelTestAccess;

  // The last counter a record may carry: one below the largest value, so the
  // counter can never wrap to a value already used.
  static constexpr std::uint64_t lastUsableRecordCounter = ~std::uint64_t{0} - 1;

  struct PeerAddress {
    std::uint32_t ip = 0;    // network byte order
    std::uint16_t port = 0;  // network byte order
    friend bool operator==(const PeerAddress&, const PeerAddress&) = default;
  };
  struct Counters {
    std::atomic<std::uint64_t> datagramsReceived{0}, droppedUnknownKind{0}, droppedMalformed{0},
        droppedUnauthenticated{0}, droppedReplayed{0}, droppedOutOfState{0}, videoFramesDropped{0},
        sendFailures{0};
    // Records the helpers opened before the strand took them (tests read it).
    std::atomic<std::uint64_t> recordsOpenedAhead{0};
  };

  P2PUDPChannel(MainQueue& mainQueue, IoRuntime& runtime, Parameters parameters);

  using Step = std::function<void(P2PUDPChannel&)>;

  // Lifecycle, socket and timer (P2PUDPChannel.cpp); all on the strand.
  void startOnStrand();
  // Adds the endpoints' addresses, at most maximumCandidatePeers, then runs
  // `then` on the strand unless the channel closed meanwhile. Host names are
  // looked up on the name look-up pool; without any, all of it happens now.
  void addCandidatePeers(const std::vector<ConnectionEndpoint>& endpoints, Step then);
  void addResolvedPeers(const std::vector<std::optional<sockaddr_in>>& addresses);
  void waitForDatagrams();
  void drainSocket();
  void scheduleTick();
  void tick();
  void terminate(P2PCloseReason reason);
  bool sendDatagram(ByteView datagram, const PeerAddress& to);
  // The clock, or the moment the datagrams being handled were read.
  TimePoint now() const { return receivedAt_ ? *receivedAt_ : clock_(); }
  double ageOf(TimePoint since, TimePoint at) const;
  // Runs on the strand while the channel lives.
  void onStrand(Step step);
  // Runs on the main queue while the channel lives. While the strand handles
  // what one read brought, deliveries are gathered and go to the main queue
  // together, in order, as one task (flushDeliveries).
  void deliver(Step step);
  void flushDeliveries();
  // Handles the datagrams of one read, in order; returns how many there were.
  std::size_t handleRuns(std::span<const P2PReceiveBuffer::Received> runs);

  // Punching and handshake (P2PUDPChannelHandshake.cpp).
  void handleDatagram(ByteView datagram, const PeerAddress& sender);
  void punchAllCandidates();
  void handlePunch(ByteView datagram, const PeerAddress& sender);
  void handlePunchAck(ByteView datagram, const PeerAddress& sender);
  void sendClientHello(const PeerAddress& to);
  void handleClientHello(ByteView datagram, const PeerAddress& sender);
  void handleServerHello(ByteView datagram, const PeerAddress& sender);
  void installKeys(const Crypto::SymmetricKey& tx, const Crypto::SymmetricKey& rx, Bytes binding);
  void becomeReady();

  // Sealed records and the control stream (P2PUDPChannelRecords.cpp).
  bool sealAndSend(std::uint8_t type, ByteView plaintext, const PeerAddress& to);
  // The same for a burst: seals into outgoing_, sent by flushOutgoing (also
  // when outgoing_ fills up, so it never holds more than one batch).
  bool sealIntoBatch(std::uint8_t type, ByteView plaintext, const PeerAddress& to);
  bool flushOutgoing(const PeerAddress& to);
  // `opened`, when given, is what opening this very record beforehand gave
  // (openRecordsAhead), in place of opening it here.
  void openSealedDatagram(ByteView datagram, std::uint8_t type, const PeerAddress& sender,
                          const std::optional<std::size_t>* opened = nullptr);
  // Opens, on the record helpers, the records among incoming_ that the checks
  // before opening would let through, each in place, while the strand takes
  // them in order (`handleInOrder`) as if it had opened them itself. False
  // when there were too few to share out: nothing was opened.
  bool openRecordsAhead(const std::function<void()>& handleInOrder);
  // A run of the record helpers; the keys they use outlive it even when the
  // strand closes the channel during it (releaseRecordKeys).
  void runRecordWorkers(std::size_t parts, const WorkerLanes::Job& job,
                        const std::function<void()>& alongside);
  // Drops the record keys and the helpers, at once or at the end of the run.
  void releaseRecordKeys();
  // The cipher of a lane of the record helpers (lane 0: the strand's own).
  P2PRecordCipher& txCipherOf(std::size_t lane) { return lane == 0 ? *txCipher_ : *txLaneCiphers_[lane - 1]; }
  P2PRecordCipher& rxCipherOf(std::size_t lane) { return lane == 0 ? *rxCipher_ : *rxLaneCiphers_[lane - 1]; }
  void enqueueControlMessage(Bytes encoded);
  void pumpControlQueue();
  void sendControlChunk(const P2PControlSender::Chunk& chunk);
  void sendAcknowledgement(const PeerAddress& to);
  void handleControlRecord(ByteView plaintext, const PeerAddress& sender);
  void handleAcknowledgementRecord(ByteView plaintext);

  // Video and audio (P2PUDPChannelMedia.cpp).
  // Completes a send refused before it reached the strand, through the strand.
  void refuseSend(CompletionHandler completion);
  bool sendVideoFragments(const VideoPacket& packet);
  // The same on the record helpers, for a frame whose records all get a counter.
  bool sealVideoFragmentsInParallel(const VideoPacket& packet, std::uint32_t frameID, std::size_t count);
  bool sendAudioRecords(const AudioPacket& packet);
  void handleVideoFragment(ByteView plaintext);
  void handleAudioRecord(ByteView plaintext);
  void signalKeyframeNeeded();

  // Rendezvous (P2PUDPChannelRendezvous.cpp); on the strand.
  struct Rendezvous;
  static std::shared_ptr<Rendezvous> makeRendezvous(P2PRendezvous settings);
  void beginRendezvous(P2PUDPSocket socket);
  void finishSTUN(const STUNDiscoveryResult& result);
  void sendOffer(const STUNDiscoveryResult& result);
  void finishExchange(SignalingExchanging::Result result);
  void completeRendezvous(const SignalingPayload& answer);
  void failSignaling();
  void endRendezvous();

  // Main thread.
  void finishReady(Bytes binding);
  void finishClose(const std::string& reason, bool retryable, bool reachedReady);

  MainQueue& mainQueue_;
  IoRuntime::Strand strand_;
  std::function<TimePoint()> clock_;

  // Fixed after construction.
  const SignalingRole role_;
  const Uuid credentialID_;
  const std::array<std::uint8_t, 16> credentialBytes_;
  const SecretBytes secret_;
  Crypto::SymmetricKey punchKey_;  // replaced once, on the strand, when a rendezvous completes
  const std::size_t recordHelpers_;
  const std::vector<ConnectionEndpoint> peerEndpoints_;
  WorkerPool* const nameLookups_;
  const std::function<std::optional<sockaddr_in>(const std::string&, std::uint16_t)> resolve_;
  const bool loopbackOnly_;
  const double connectionTimeout_;
  const double videoStaleTimeout_;

  // Main thread.
  std::optional<Bytes> binding_;
  bool retryable_ = false;
  std::uint16_t localPort_ = 0;
  NATMappingBehavior discoveredNATBehavior_ = NATMappingBehavior::unknown;

  // Any thread.
  std::atomic<bool> startRequested_{false};
  std::atomic<int> grantedReceiveBuffer_{0};
  std::atomic<int> grantedSendBuffer_{0};
  Counters counters_;
  // Frame buffers: filled by the sender's thread and freed by the strand
  // (outgoing), filled by the strand and freed on the main thread (incoming).
  P2PFrameBufferPool outgoingFrames_, incomingFrames_;

  // Any thread: asks a running STUN discovery to give up.
  std::shared_ptr<std::atomic<bool>> stunCancelled_ = std::make_shared<std::atomic<bool>>(false);

  // Strand.
  State state_ = State::idle;
  std::shared_ptr<Rendezvous> rendezvous_;
  std::optional<P2PUDPSocket> givenSocket_;
  boost::asio::ip::udp::socket socket_;
  boost::asio::steady_timer timer_;
  std::vector<PeerAddress> candidatePeers_;
  std::optional<PeerAddress> activePeer_;
  P2PDatagram::PunchNonce punchNonce_{};
  std::optional<X25519PrivateKey> ephemeralKey_;
  std::array<std::uint8_t, P2PDatagram::handshakeNonceBytes> localHandshakeNonce_{};
  std::optional<Bytes> cachedClientHello_, cachedServerHello_, acceptedServerHello_;
  std::optional<std::array<std::uint8_t, 32>> acceptedClientPublicKey_;
  std::optional<std::array<std::uint8_t, 16>> acceptedClientNonce_;
  bool receivedPunchAck_ = false;
  std::unique_ptr<P2PRecordCipher> txCipher_, rxCipher_;
  // From the keys to the close: the helpers and one cipher each per direction.
  std::unique_ptr<WorkerLanes> workers_;
  std::vector<std::unique_ptr<P2PRecordCipher>> txLaneCiphers_, rxLaneCiphers_;
  bool inRecordRun_ = false;
  bool releaseAfterRun_ = false;
  std::optional<Bytes> derivedBinding_;
  bool everReady_ = false;
  std::uint64_t txCounter_ = 0;
  P2PReplayWindow replayWindow_;
  P2PControlSender controlSender_;
  P2PControlReceiver controlReceiver_;
  std::uint32_t nextVideoFrameID_ = 1;
  P2PVideoReassembler videoReassembler_{&incomingFrames_};
  TimePoint lastKeyframeSignalAt_{};
  TimePoint createdAt_{}, startedAt_{}, lastReceived_{};
  TimePoint lastKeepaliveSentAt_{}, lastPunchSentAt_{}, lastHandshakeSentAt_{};
  P2PReceiveBuffer receiveBuffer_;
  // The datagrams of one read while the strand handles them.
  struct Incoming {
    std::span<std::uint8_t> datagram;
    PeerAddress sender;
    bool openedAhead = false;
    std::size_t piece = 0;              // of the run that opens it ahead
    std::optional<std::size_t> opened;  // the plaintext's length, in place; nothing: failed
  };
  std::vector<Incoming> incoming_;
  std::vector<std::size_t> aheadIndices_;  // those openRecordsAhead opens
  // Per piece of aheadIndices_: whether its lane is done with it.
  std::unique_ptr<std::atomic<std::uint8_t>[]> openedPieces_;
  std::size_t openedPiecesRoom_ = 0;
  std::optional<TimePoint> receivedAt_;
  bool gatheringDeliveries_ = false;
  std::vector<Step> gatheredDeliveries_;
  Bytes plaintextBuffer_;
  Bytes sendBuffer_;
  P2PDatagramBatch outgoing_;
  // While a frame is sealed: per record, whether the cipher sealed it; per
  // piece, whether its lane is done with it.
  std::vector<std::uint8_t> sealed_;
  std::unique_ptr<std::atomic<std::uint8_t>[]> sealedPieces_;
  std::size_t sealedPiecesRoom_ = 0;
};

}  // namespace kestrune::core
