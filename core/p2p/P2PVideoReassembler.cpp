/*
 * Collects fragments into partial frames keyed by frame ID and hands out a packet when the last
 * missing slot is filled. receive first filters by generation and by the last completed ID, then
 * finds or opens the frame, places the payload and, on completion, drops older partials. dropStale
 * removes frames by age; the owner has to call it, as receive checks no timeout.
 */
#include "core/p2p/P2PVideoReassembler.hpp"

namespace kestrune::core {

P2PVideoReassembler::Outcome P2PVideoReassembler::receive(const P2PVideoFragment& fragment, TimePoint now) {
  Outcome outcome;
  // The decoder lets nothing else through; slots are placed by index, so the
  // reassembler checks again rather than write outside its frame.
  if (fragment.fragmentCount == 0 || fragment.fragmentIndex >= fragment.fragmentCount ||
      fragment.payload.empty() || fragment.payload.size() > P2PVideoFragment::fragmentSize) {
    return outcome;
  }
  // The first fragment sets the generation. A later, higher one starts over with frame IDs counted
  // from nothing, and a lower one is a leftover that is ignored.
  if (!lastGeneration_) {
    lastGeneration_ = fragment.generation;
  } else if (fragment.generation < *lastGeneration_) {
    return outcome;
  } else if (fragment.generation > *lastGeneration_) {
    frames_.clear();
    lastCompletedFrameID_ = 0;
    lastGeneration_ = fragment.generation;
  }
  // The mark starts at 0, so usable frame IDs begin at 1.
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
      // The map is ordered by frame ID, so begin() is the lowest ID held, whatever its arrival
      // time.
      frames_.erase(frames_.begin());
      outcome.keyframeNeeded = true;
    }
    Assembly frame;
    frame.generation = fragment.generation;
    frame.fragmentCount = fragment.fragmentCount;
    frame.keyframe = fragment.keyframe;
    frame.pts = fragment.pts;
    frame.firstSeenAt = now;
    // The buffer has to be empty when it arrives, because data.size() is compared with slot
    // offsets below.
    if (buffers_ != nullptr) frame.data = buffers_->take();
    frame.data.reserve(std::size_t{fragment.fragmentCount} * P2PVideoFragment::fragmentSize);
    frame.lengths.assign(fragment.fragmentCount, 0);
    found = frames_.emplace(fragment.frameID, std::move(frame)).first;
  }

  auto& frame = found->second;
  auto& length = frame.lengths[fragment.fragmentIndex];
  // A repeated fragment ends here, before it can be counted twice.
  if (length != 0) return outcome;
  // This limit is tighter than the count limit: 1,906 full fragments make 2,096,600 bytes, which
  // leaves 552 for a 1,907th.
  if (frame.totalBytes + fragment.payload.size() > P2PVideoFragment::maximumFrameBytes) {
    frames_.erase(found);
    outcome.keyframeNeeded = true;
    return outcome;
  }
  const std::size_t offset = std::size_t{fragment.fragmentIndex} * P2PVideoFragment::fragmentSize;
  if (offset == frame.data.size()) {
    frame.data.insert(frame.data.end(), fragment.payload.begin(), fragment.payload.end());
  } else {
    // Out of order: the gap before it is filled by the fragments still to come.
    if (frame.data.size() < offset + fragment.payload.size())
      frame.data.resize(offset + fragment.payload.size());
    std::copy(fragment.payload.begin(), fragment.payload.end(), frame.data.begin() + offset);
  }
  length = static_cast<std::uint16_t>(fragment.payload.size());
  ++frame.receivedCount;
  frame.totalBytes += fragment.payload.size();
  if (frame.receivedCount < frame.fragmentCount) return outcome;

  // Every fragment but the last is full in a frame from a conforming sender,
  // so the slots already lie back to back; shorter ones are closed up.
  if (frame.data.size() != frame.totalBytes) {
    // With lengths 1100, 500 and 300, data holds 2,500 bytes for a total of 1,900, and the last
    // slot moves from 2,200 to 1,600. The write position never passes the slot being read.
    std::size_t write = 0;
    for (std::size_t index = 0; index < frame.fragmentCount; ++index) {
      const auto slot = frame.data.begin() + index * P2PVideoFragment::fragmentSize;
      std::copy(slot, slot + frame.lengths[index], frame.data.begin() + write);
      write += frame.lengths[index];
    }
    frame.data.resize(write);
  }
  VideoPacket packet;
  packet.generation = frame.generation;
  packet.keyframe = frame.keyframe;
  packet.pts = frame.pts;
  packet.data = std::move(frame.data);
  const std::uint32_t completedID = found->first;
  frames_.erase(found);
  lastCompletedFrameID_ = completedID;
  // Older partial frames can no longer be shown in order.
  const auto older = frames_.lower_bound(completedID);
  // The outcome can thus carry a finished packet and a keyframe request together.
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
