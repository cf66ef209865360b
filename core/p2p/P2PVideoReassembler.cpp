#include "core/p2p/P2PVideoReassembler.hpp"

namespace kestrune::core {

P2PVideoReassembler::Outcome P2PVideoReassembler::receive(const P2PVideoFragment& fragment, TimePoint now) {
  Outcome outcome;
  if (!lastGeneration_) {
    lastGeneration_ = fragment.generation;
  } else if (fragment.generation < *lastGeneration_) {
    return outcome;
  } else if (fragment.generation > *lastGeneration_) {
    frames_.clear();
    lastCompletedFrameID_ = 0;
    lastGeneration_ = fragment.generation;
  }
  if (fragment.frameID <= lastCompletedFrameID_) return outcome;

  auto found = frames_.find(fragment.frameID);
  if (found != frames_.end()) {
    const auto& frame = found->second;
    if (frame.generation != fragment.generation || frame.fragmentCount != fragment.fragmentCount ||
        frame.keyframe != fragment.keyframe) {
      return outcome;
    }
  } else {
    if (frames_.size() >= maximumPartialFrames) {
      frames_.erase(frames_.begin());
      outcome.keyframeNeeded = true;
    }
    Assembly frame;
    frame.generation = fragment.generation;
    frame.fragmentCount = fragment.fragmentCount;
    frame.keyframe = fragment.keyframe;
    frame.pts = fragment.pts;
    frame.firstSeenAt = now;
    frame.slices.resize(fragment.fragmentCount);
    found = frames_.emplace(fragment.frameID, std::move(frame)).first;
  }

  auto& frame = found->second;
  auto& slot = frame.slices[fragment.fragmentIndex];
  if (slot) return outcome;
  if (frame.totalBytes + fragment.payload.size() > P2PVideoFragment::maximumFrameBytes) {
    frames_.erase(found);
    outcome.keyframeNeeded = true;
    return outcome;
  }
  slot.emplace(fragment.payload.begin(), fragment.payload.end());
  ++frame.receivedCount;
  frame.totalBytes += fragment.payload.size();
  if (frame.receivedCount < frame.fragmentCount) return outcome;

  VideoPacket packet;
  packet.generation = frame.generation;
  packet.keyframe = frame.keyframe;
  packet.pts = frame.pts;
  packet.data = withReservedCapacity(frame.totalBytes);
  for (const auto& slice : frame.slices) appendRawBytes(packet.data, *slice);
  const std::uint32_t completedID = found->first;
  frames_.erase(found);
  lastCompletedFrameID_ = completedID;
  // Older partial frames can no longer be shown in order.
  const auto older = frames_.lower_bound(completedID);
  if (older != frames_.begin()) {
    frames_.erase(frames_.begin(), older);
    outcome.keyframeNeeded = true;
  }
  outcome.completed = std::move(packet);
  return outcome;
}

bool P2PVideoReassembler::dropStale(TimePoint now, std::chrono::steady_clock::duration timeout) {
  bool dropped = false;
  for (auto it = frames_.begin(); it != frames_.end();) {
    if (now - it->second.firstSeenAt >= timeout) {
      it = frames_.erase(it);
      dropped = true;
    } else {
      ++it;
    }
  }
  return dropped;
}

std::size_t P2PVideoReassembler::bufferedBytes() const {
  std::size_t total = 0;
  for (const auto& [id, frame] : frames_) total += frame.totalBytes;
  return total;
}

}  // namespace kestrune::core
