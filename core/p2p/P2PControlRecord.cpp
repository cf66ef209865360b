/*
 * Lays out control records as big-endian bytes and reads them back. The same 11-byte
 * acknowledgement block stands alone in a bare acknowledgement and follows the sequence number in
 * a control chunk. Decoding checks only the length and the flag; callers apply hasValidChunk
 * before they use the fragment.
 */
#include "core/p2p/P2PControlRecord.hpp"

namespace kestrune::core {

namespace {

void appendAcknowledgement(Bytes& out, const P2PAcknowledgement& acknowledgement) {
  out.push_back(acknowledgement.present ? 1 : 0);
  appendUInt16BigEndian(out, acknowledgement.highest);
  appendUInt64BigEndian(out, acknowledgement.bits);
}

P2PAcknowledgement readAcknowledgement(ByteView bytes, std::size_t offset) {
  // Does no bounds check of its own: callers must ensure 11 bytes from offset, being flag (1),
  // highest (2) and bits (8).
  return {bytes[offset] == 1, readUInt16BigEndian(offset + 1, bytes), readUInt64BigEndian(offset + 3, bytes)};
}

}  // namespace

Bytes P2PControlRecord::encode() const {
  Bytes out = withReservedCapacity(headBytes + chunk.size());
  appendUInt16BigEndian(out, sequence);
  appendAcknowledgement(out, acknowledgement);
  appendUInt32BigEndian(out, messageID);
  appendUInt16BigEndian(out, fragmentIndex);
  appendUInt16BigEndian(out, fragmentCount);
  appendRawBytes(out, chunk);
  return out;
}

Bytes P2PControlRecord::encodeAcknowledgement(const P2PAcknowledgement& acknowledgement) {
  Bytes out = withReservedCapacity(acknowledgementBytes);
  appendAcknowledgement(out, acknowledgement);
  return out;
}

std::optional<P2PControlRecord> P2PControlRecord::decode(ByteView plaintext) {
  // The length test comes first because it guards every fixed offset below. Byte 2 is the
  // acknowledgement flag, right after the 2-byte sequence.
  if (plaintext.size() < headBytes || plaintext[2] > 1) return std::nullopt;
  P2PControlRecord record;
  record.sequence = readUInt16BigEndian(0, plaintext);
  record.acknowledgement = readAcknowledgement(plaintext, 2);
  // The sequence (2) and acknowledgement (11) put the message identifier at 13; its 4 bytes and
  // two 2-byte fragment fields end the head at 21.
  record.messageID = readUInt32BigEndian(13, plaintext);
  record.fragmentIndex = readUInt16BigEndian(17, plaintext);
  record.fragmentCount = readUInt16BigEndian(19, plaintext);
  record.chunk.assign(plaintext.begin() + headBytes, plaintext.end());
  return record;
}

bool P2PControlRecord::hasValidChunk() const {
  // These limits alone allow 64 * 1050 = 67,200 bytes, so the receiver enforces its 65,536-byte
  // message limit separately.
  return fragmentCount != 0 && fragmentCount <= maximumFragments && fragmentIndex < fragmentCount &&
         !chunk.empty() && chunk.size() <= chunkSize;
}

std::optional<P2PAcknowledgement> P2PControlRecord::decodeAcknowledgement(ByteView plaintext) {
  if (plaintext.size() != acknowledgementBytes || plaintext[0] != 1) return std::nullopt;
  return readAcknowledgement(plaintext, 0);
}

}  // namespace kestrune::core
