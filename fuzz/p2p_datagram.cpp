// Feeds arbitrary datagrams to every reader of the direct UDP channel and the
// reassembly they lead to, and checks what is accepted against the rules a
// reader of a hostile network must keep: exact lengths, fields in range,
// bounded memory, and that what was read writes back to the same bytes.
#include <cstddef>
#include <cstdint>

#include "core/p2p/P2PControlReceiver.hpp"
#include "core/p2p/P2PControlRecord.hpp"
#include "core/p2p/P2PDatagram.hpp"
#include "core/p2p/P2PRecordCipher.hpp"
#include "core/p2p/P2PReplayWindow.hpp"
#include "core/p2p/P2PVideoReassembler.hpp"

namespace {

using namespace kestrune::core;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

Crypto::SymmetricKey fixedKey(std::uint8_t fill) {
  Crypto::SymmetricKey key;
  key.fill(fill);
  return key;
}

void readPlaintexts(ByteView bytes, P2PControlReceiver& control, P2PVideoReassembler& video,
                    P2PVideoReassembler::TimePoint now) {
  if (const auto record = P2PControlRecord::decode(bytes)) {
    require(bytes.size() >= P2PControlRecord::headBytes);
    require(Bytes(bytes.begin(), bytes.end()) == record->encode());
    const auto outcome = control.receive(*record);
    if (!record->hasValidChunk()) require(!outcome.acknowledge && outcome.delivered.empty());
    require(control.assemblyCount() <= P2PControlReceiver::messageWindow + 1);
    require(control.bufferedBytes() <=
            (P2PControlReceiver::messageWindow + 1) * P2PControlReceiver::maximumMessageBytes);
  }
  if (const auto ack = P2PControlRecord::decodeAcknowledgement(bytes)) {
    require(bytes.size() == P2PControlRecord::acknowledgementBytes && ack->present);
    require(P2PControlRecord::encodeAcknowledgement(*ack) == Bytes(bytes.begin(), bytes.end()));
  }
  if (const auto fragment = P2PVideoFragment::decode(bytes)) {
    require(fragment->fragmentCount >= 1 && fragment->fragmentCount <= P2PVideoFragment::maximumFragments);
    require(fragment->fragmentIndex < fragment->fragmentCount);
    require(!fragment->payload.empty() && fragment->payload.size() <= P2PVideoFragment::fragmentSize);
    Bytes again;
    fragment->encode(again);
    // -0 is written as +0; everything else comes back as it was.
    if (fragment->pts != 0) require(again == Bytes(bytes.begin(), bytes.end()));
    const auto outcome = video.receive(*fragment, now);
    if (outcome.completed) require(outcome.completed->data.size() <= P2PVideoFragment::maximumFrameBytes);
    require(video.partialCount() <= P2PVideoReassembler::maximumPartialFrames);
    require(video.bufferedBytes() <=
            P2PVideoReassembler::maximumPartialFrames * P2PVideoFragment::maximumFrameBytes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  const auto punchKey = fixedKey(0x50);
  const Bytes secret(32, 0x53);

  const auto kind = P2PDatagram::kindOf(input);
  if (kind) require(size >= 1 && input[0] == *kind);
  for (const auto receiver : {SignalingRole::host, SignalingRole::client}) {
    if (const auto punch = P2PDatagram::verifyPunch(input, receiver, punchKey)) {
      require(size == P2PDatagram::punchBytes && punch->sender != receiver);
      require(P2PDatagram::makePunch(punch->type, punch->sender, punch->nonce, punchKey) ==
              Bytes(input.begin(), input.end()));
    }
  }
  if (const auto hello = P2PDatagram::verifyClientHello(input, secret)) {
    require(size == P2PDatagram::helloBytes);
    require(P2PDatagram::makeClientHello(*hello, secret) == Bytes(input.begin(), input.end()));
  }
  if (P2PDatagram::readServerHello(input)) require(size == P2PDatagram::helloBytes && input[0] == 65);

  // As a sealed record: the replay window, then the tag.
  P2PRecordCipher opener(fixedKey(0x4B), {0x43, 0x32, 0x53, 0x00});
  P2PReplayWindow window;
  if (const auto counter = P2PRecordCipher::counterOf(input)) {
    require(size >= P2PRecordCipher::overheadBytes);
    if (window.wouldAccept(*counter)) {
      if (const auto plain = opener.open(input))
        require(plain->size() + P2PRecordCipher::overheadBytes == size);
    }
  }

  // The input as a run of plaintexts, each led by a 2-byte length, through one
  // control receiver and one video reassembler; and the whole input as one.
  P2PControlReceiver control;
  P2PVideoReassembler video;
  const auto now = P2PVideoReassembler::TimePoint{} + std::chrono::hours(1);
  readPlaintexts(input, control, video, now);
  std::size_t offset = 0;
  while (offset + 2 <= size) {
    const std::size_t length = readUInt16BigEndian(offset, input);
    offset += 2;
    if (length > size - offset) break;
    readPlaintexts(input.subspan(offset, length), control, video, now);
    offset += length;
  }

  // Sealing the input and opening it again gives it back; any change to the
  // record refuses it.
  P2PRecordCipher sealer(fixedKey(0x4B), {0x43, 0x32, 0x53, 0x00});
  Bytes record;
  require(sealer.seal(66, 1 + size, input, record));
  const auto opened = opener.open(record);
  require(opened && *opened == Bytes(input.begin(), input.end()));
  if (!record.empty()) {
    record[size % record.size()] ^= 0x01;
    require(!opener.open(record));
  }
  return 0;
}
