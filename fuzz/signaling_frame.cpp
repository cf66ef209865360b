// Feeds arbitrary text to the signaling frame reader, and what it yields on
// to the envelope opener, checking the bounds every accepted value keeps.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/signaling/SignalingEnvelope.hpp"
#include "core/signaling/SignalingWireFrame.hpp"

namespace {

using namespace kestrune::core;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto envelope = SignalingWireFrame::decode(text);
  if (!envelope) {
    const bool sizeRefusal = envelope.error() == SignalingError::oversizedPayload();
    require(sizeRefusal == (size == 0 || size > SignalingWireFrame::maxFrameBytes));
    return 0;
  }
  require(size >= 1 && size <= SignalingWireFrame::maxFrameBytes);
  require(envelope->size() <= SignalingEnvelope::maxEnvelopeBytes);
  // A frame that reads also writes: the writer's form reads back to the same bytes.
  if (const auto rewritten = SignalingWireFrame::encode(*envelope)) {
    const auto again = SignalingWireFrame::decode(*rewritten);
    require(again.hasValue() && *again == *envelope);
  }
  // Random bytes never authenticate; the opener must refuse them without harm.
  static const Bytes secret(32, 0x42);
  static const std::string room(64, 'a');
  const auto opened = SignalingEnvelope::open(*envelope, secret, room, 1'700'000'000.0, 90);
  require(!opened.hasValue());
  return 0;
}
