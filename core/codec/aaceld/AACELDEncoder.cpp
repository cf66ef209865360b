/*
 * Cuts a stream of interleaved stereo PCM into 480-frame blocks and codes each block into one
 * packet. Input gathers in a pending buffer under the lock; each full block is split into two
 * channels, run through one filterbank per channel and handed to the frame coder with a bit
 * allowance. Filterbank history and the bit reservoir carry over between blocks, so blocks must be
 * coded in stream order.
 */
#include "core/codec/aaceld/AACELDEncoder.hpp"

#include <algorithm>

namespace kestrune::core {

Expected<std::unique_ptr<AACELDEncoder>, AudioCodecError> AACELDEncoder::create(std::uint32_t bitrate) {
  if (bitrate < minimumBitrate || bitrate > maximumBitrate)
    return Unexpected{AudioCodecError::invalidBitrate()};
  int status = 0;
  auto left = aaceld::AACELDFilterbank::create(status);
  if (!left) return Unexpected{AudioCodecError::converterCreationFailed(status)};
  auto right = aaceld::AACELDFilterbank::create(status);
  if (!right) return Unexpected{AudioCodecError::converterCreationFailed(status)};
  return std::unique_ptr<AACELDEncoder>(new AACELDEncoder(bitrate, std::move(left), std::move(right)));
}

// A packet lasts 10 ms, so its share is bitrate / 100: 128,000 gives 1,280 bits.
AACELDEncoder::AACELDEncoder(std::uint32_t bitrate, std::unique_ptr<aaceld::AACELDFilterbank> left,
                             std::unique_ptr<aaceld::AACELDFilterbank> right)
    : bitrate_(bitrate),
      bitsPerPacket_(static_cast<int>(bitrate / (48'000 / aaceld::kFrameLength))),
      filterbanks_{std::move(left), std::move(right)} {}

std::size_t AACELDEncoder::pendingByteCount() {
  std::lock_guard guard(lock_);
  return pendingPCM_.size();
}

std::vector<Bytes> AACELDEncoder::encode(ByteView pcm) {
  std::vector<Bytes> packets;
  if (pcm.empty()) return packets;
  std::lock_guard guard(lock_);
  pendingPCM_.insert(pendingPCM_.end(), pcm.begin(), pcm.end());
  if (pendingPCM_.size() > maximumPendingBytes) {
    // Rounds up to whole 4-byte frames so the buffer still starts on a left sample: 2 bytes too
    // many drop 4.
    const std::size_t excess = (pendingPCM_.size() - maximumPendingBytes + 3) / 4 * 4;
    pendingPCM_.erase(pendingPCM_.begin(), pendingPCM_.begin() + static_cast<std::ptrdiff_t>(excess));
  }
  const std::size_t packetBytes = pcmBytesPerPacket();
  std::size_t consumed = 0;
  while (pendingPCM_.size() - consumed >= packetBytes) {
    Bytes packet = encodePacket(pendingPCM_.data() + consumed);
    consumed += packetBytes;
    if (!packet.empty()) packets.push_back(std::move(packet));
  }
  // Erasing once after the loop avoids shifting the buffer for each packet; under 1,920 bytes
  // stay.
  pendingPCM_.erase(pendingPCM_.begin(), pendingPCM_.begin() + static_cast<std::ptrdiff_t>(consumed));
  return packets;
}

Bytes AACELDEncoder::encodePacket(const std::uint8_t* pcm) {
  for (int i = 0; i < aaceld::kFrameLength; ++i) {
    const auto left = static_cast<std::int16_t>(pcm[4 * i] | (pcm[4 * i + 1] << 8));
    const auto right = static_cast<std::int16_t>(pcm[4 * i + 2] | (pcm[4 * i + 3] << 8));
    samples_[0][i] = left;
    samples_[1][i] = right;
  }
  filterbanks_[0]->analyse(samples_[0], spectra_[0].data());
  filterbanks_[1]->analyse(samples_[1], spectra_[1].data());
  const int allowance = bitsPerPacket_ + reservoirBits_;
  const std::size_t size = coder_.encode(spectra_[0], spectra_[1], allowance, output_, sizeof(output_));
  const int used = static_cast<int>(size * 8);
  // With 1,280 bits per packet and an empty reservoir, a 125-byte packet uses 1,000 and leaves
  // 280. The upper clamp keeps any allowance within two packets' bits.
  reservoirBits_ = std::clamp(allowance - used, 0, bitsPerPacket_);
  return Bytes(output_, output_ + size);
}

void AACELDEncoder::reset() {
  std::lock_guard guard(lock_);
  pendingPCM_.clear();
  for (auto& filterbank : filterbanks_) filterbank->reset();
  coder_.reset();
  reservoirBits_ = 0;
}

}  // namespace kestrune::core
