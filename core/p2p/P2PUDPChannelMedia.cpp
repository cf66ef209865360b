// Video and audio of the direct UDP channel: frames cut into unacknowledged
// records and put back together, audio packets as one record or PCM slices.
#include <netinet/in.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>

#include "core/p2p/P2PUDPChannel.hpp"
#include "core/p2p/P2PVideoFragment.hpp"

namespace kestrune::core {

namespace {

constexpr std::size_t audioSliceSize = 1024;
constexpr double keyframeSignalIntervalSeconds = 0.25;

}  // namespace

void P2PUDPChannel::sendVideo(const VideoPacket& packet, CompletionHandler completion) {
  auto finish = [this, completion](bool delivered) {
    if (!completion) return;
    deliver([completion, delivered](P2PUDPChannel&) { completion(delivered); });
  };
  const bool valid = !packet.data.empty() && packet.data.size() <= P2PVideoFragment::maximumFrameBytes &&
                     std::isfinite(packet.pts) && packet.pts >= 0;
  if (!valid) return refuseSend(std::move(completion));
  // One copy of the frame for the strand, however often the closure moves,
  // into a buffer an earlier frame left behind.
  auto frame = std::make_shared<VideoPacket>();
  frame->generation = packet.generation;
  frame->keyframe = packet.keyframe;
  frame->pts = packet.pts;
  frame->data = outgoingFrames_.take();
  frame->data.assign(packet.data.begin(), packet.data.end());
  onStrand([frame = std::move(frame), finish](P2PUDPChannel& self) {
    finish(self.sendVideoFragments(*frame));
    self.outgoingFrames_.give(std::move(frame->data));
  });
}

void P2PUDPChannel::refuseSend(CompletionHandler completion) {
  if (!completion) return;
  // Refused on the sender's thread, but answered from the strand: deliveries
  // are the strand's to gather, and the answer must not overtake those of
  // sends that went before it.
  onStrand([completion = std::move(completion)](P2PUDPChannel& self) {
    self.deliver([completion](P2PUDPChannel&) { completion(false); });
  });
}

bool P2PUDPChannel::sendVideoFragments(const VideoPacket& packet) {
  if (state_ != State::ready || !activePeer_) return false;
  const std::uint32_t frameID = nextVideoFrameID_++;
  const std::size_t count = P2PVideoFragment::fragmentCountFor(packet.data.size());
  if (workers_ && count >= minimumParallelRecords && txCipher_ &&
      lastUsableRecordCounter - txCounter_ >= count) {
    return sealVideoFragmentsInParallel(packet, frameID, count);
  }
  const ByteView data(packet.data);
  Bytes plaintext = withReservedCapacity(P2PVideoFragment::headBytes + P2PVideoFragment::fragmentSize);
  bool all = true;
  for (std::size_t index = 0; index < count; ++index) {
    const std::size_t start = index * P2PVideoFragment::fragmentSize;
    P2PVideoFragment fragment;
    fragment.generation = packet.generation;
    fragment.frameID = frameID;
    fragment.fragmentIndex = static_cast<std::uint16_t>(index);
    fragment.fragmentCount = static_cast<std::uint16_t>(count);
    fragment.keyframe = packet.keyframe;
    fragment.pts = packet.pts;
    fragment.payload = data.subspan(start, std::min(P2PVideoFragment::fragmentSize, data.size() - start));
    plaintext.clear();
    fragment.encode(plaintext);
    all &= sealIntoBatch(P2PDatagram::videoRecord, plaintext, *activePeer_);
    if (state_ == State::closed) return false;
  }
  all &= flushOutgoing(*activePeer_);
  return all;
}

bool P2PUDPChannel::sealVideoFragmentsInParallel(const VideoPacket& packet, std::uint32_t frameID,
                                                 std::size_t count) {
  constexpr std::size_t fullRecord =
      P2PRecordCipher::overheadBytes + P2PVideoFragment::headBytes + P2PVideoFragment::fragmentSize;
  const ByteView data(packet.data);
  // Counters in fragment order, fixed before any record is sealed: the wire
  // is the same as sealing one after the other.
  const std::uint64_t firstCounter = txCounter_ + 1;
  txCounter_ += count;
  const std::size_t lastPayload = data.size() - (count - 1) * P2PVideoFragment::fragmentSize;
  const std::size_t base = outgoing_.count();
  std::uint8_t* records = outgoing_.appendRun(
      count, fullRecord, P2PRecordCipher::overheadBytes + P2PVideoFragment::headBytes + lastPayload);
  // The frame in pieces taken by the lanes in order; the strand sends each
  // stretch of sealed pieces while the helpers seal the next.
  const std::size_t pieces = (count + recordsPerPiece - 1) / recordsPerPiece;
  if (sealedPiecesRoom_ < pieces) {
    sealedPieces_ = std::make_unique<std::atomic<std::uint8_t>[]>(pieces);
    sealedPiecesRoom_ = pieces;
  }
  for (std::size_t piece = 0; piece < pieces; ++piece)
    sealedPieces_[piece].store(0, std::memory_order_relaxed);
  sealed_.assign(count, 0);
  std::size_t sentPieces = 0;
  bool all = true;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = activePeer_->ip;
  to.sin_port = activePeer_->port;
  const int fd = socket_.native_handle();
  auto sendSealed = [&] {
    std::size_t ready = sentPieces;
    while (ready < pieces && sealedPieces_[ready].load(std::memory_order_acquire) != 0) ++ready;
    // A run of pieces at a time, or what is left at the end.
    if (ready == sentPieces || (ready < pieces && (ready - sentPieces) * recordsPerPiece < recordsPerSend))
      return;
    const std::size_t first = sentPieces * recordsPerPiece;
    const std::size_t last = std::min(count, ready * recordsPerPiece);
    // A record the cipher failed on stays behind, as it would one by one.
    std::size_t from = first;
    for (std::size_t index = first; index <= last; ++index) {
      if (index < last && sealed_[index] != 0) continue;
      if (index > from) {
        const std::size_t whole = outgoing_.sendPart(fd, to, base + from, base + index);
        if (whole < index - from)
          counters_.sendFailures.fetch_add(index - from - whole, std::memory_order_relaxed);
        all &= whole == index - from;
      }
      if (index < last) all = false;
      from = index + 1;
    }
    sentPieces = ready;
  };
  runRecordWorkers(
      pieces,
      [&](std::size_t lane, std::size_t piece) {
        auto& cipher = txCipherOf(lane);
        P2PVideoFragment fragment;
        fragment.generation = packet.generation;
        fragment.frameID = frameID;
        fragment.fragmentCount = static_cast<std::uint16_t>(count);
        fragment.keyframe = packet.keyframe;
        fragment.pts = packet.pts;
        const std::size_t end = std::min(count, (piece + 1) * recordsPerPiece);
        for (std::size_t index = piece * recordsPerPiece; index < end; ++index) {
          const std::size_t start = index * P2PVideoFragment::fragmentSize;
          const std::size_t length = std::min(P2PVideoFragment::fragmentSize, data.size() - start);
          std::uint8_t* record = records + index * fullRecord;
          fragment.fragmentIndex = static_cast<std::uint16_t>(index);
          fragment.encodeHead(record + P2PRecordCipher::headBytes);
          std::memcpy(record + P2PRecordCipher::headBytes + P2PVideoFragment::headBytes, data.data() + start,
                      length);
          sealed_[index] = cipher.sealInPlace(P2PDatagram::videoRecord, firstCounter + index, record,
                                              P2PVideoFragment::headBytes + length)
                               ? 1
                               : 0;
        }
        sealedPieces_[piece].store(1, std::memory_order_release);
      },
      sendSealed);
  outgoing_.clear();
  return all;
}

void P2PUDPChannel::sendAudio(const AudioPacket& packet, CompletionHandler completion) {
  auto finish = [this, completion](bool delivered) {
    if (!completion) return;
    deliver([completion, delivered](P2PUDPChannel&) { completion(delivered); });
  };
  if (!AudioPacket::isValidSamples(packet.samples, packet.codec)) return refuseSend(std::move(completion));
  onStrand([packet, finish](P2PUDPChannel& self) { finish(self.sendAudioRecords(packet)); });
}

bool P2PUDPChannel::sendAudioRecords(const AudioPacket& packet) {
  if (state_ != State::ready || !activePeer_) return false;
  if (packet.codec != AudioCodec::pcm16 || packet.samples.size() <= audioSliceSize) {
    return sealAndSend(P2PDatagram::audioRecord,
                       AudioPacket::encodeWithCodecByte(packet.generation, packet.samples, packet.codec),
                       *activePeer_);
  }
  const ByteView samples(packet.samples);
  bool all = true;
  for (std::size_t start = 0; start < samples.size(); start += audioSliceSize) {
    const auto slice = samples.subspan(start, std::min(audioSliceSize, samples.size() - start));
    all &= sealAndSend(P2PDatagram::audioRecord,
                       AudioPacket::encodeWithCodecByte(packet.generation, slice, AudioCodec::pcm16),
                       *activePeer_);
    if (state_ == State::closed) return false;
  }
  return all;
}

void P2PUDPChannel::handleVideoFragment(ByteView plaintext) {
  const auto fragment = P2PVideoFragment::decode(plaintext);
  if (!fragment) {
    counters_.droppedMalformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto outcome = videoReassembler_.receive(*fragment, now());
  if (outcome.keyframeNeeded) {
    counters_.videoFramesDropped.fetch_add(1, std::memory_order_relaxed);
    signalKeyframeNeeded();
  }
  if (outcome.completed) {
    deliver([packet = std::move(*outcome.completed)](P2PUDPChannel& self) mutable {
      if (self.onVideo) self.onVideo(packet);
      // The owner kept what it needed; the buffer serves the next frame.
      self.incomingFrames_.give(std::move(packet.data));
    });
  }
}

void P2PUDPChannel::handleAudioRecord(ByteView plaintext) {
  if (plaintext.size() < 6) {
    counters_.droppedMalformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::optional<AudioPacket> packet;
  if (plaintext[4] == 1) {
    auto decoded = AudioPacket::decodeAACELD(plaintext);
    if (decoded) packet = std::move(*decoded);
  } else if (plaintext[4] == 0) {
    AudioPacket pcm;
    pcm.generation = readUInt32BigEndian(0, plaintext);
    pcm.codec = AudioCodec::pcm16;
    pcm.samples.assign(plaintext.begin() + 5, plaintext.end());
    if (AudioPacket::isValidSamples(pcm.samples, AudioCodec::pcm16)) packet = std::move(pcm);
  }
  if (!packet) {
    counters_.droppedMalformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  deliver([packet = std::move(*packet)](P2PUDPChannel& self) {
    if (self.onAudio) self.onAudio(packet);
  });
}

void P2PUDPChannel::signalKeyframeNeeded() {
  const auto at = now();
  if (ageOf(lastKeyframeSignalAt_, at) < keyframeSignalIntervalSeconds) return;
  lastKeyframeSignalAt_ = at;
  deliver([](P2PUDPChannel& self) {
    if (self.onKeyframeNeeded) self.onKeyframeNeeded();
  });
}

}  // namespace kestrune::core
