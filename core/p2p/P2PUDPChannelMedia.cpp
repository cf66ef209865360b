// Video and audio of the direct UDP channel: frames cut into unacknowledged
// records and put back together, audio packets as one record or PCM slices.
#include <cmath>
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
  if (!valid) return finish(false);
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

bool P2PUDPChannel::sendVideoFragments(const VideoPacket& packet) {
  if (state_ != State::ready || !activePeer_) return false;
  const std::uint32_t frameID = nextVideoFrameID_++;
  const std::size_t count = P2PVideoFragment::fragmentCountFor(packet.data.size());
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

void P2PUDPChannel::sendAudio(const AudioPacket& packet, CompletionHandler completion) {
  auto finish = [this, completion](bool delivered) {
    if (!completion) return;
    deliver([completion, delivered](P2PUDPChannel&) { completion(delivered); });
  };
  if (!AudioPacket::isValidSamples(packet.samples, packet.codec)) return finish(false);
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
