// Feeds arbitrary bytes through the frame reader in pieces of varying size and
// checks every step against a direct reading of the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/channel/SecureFrameReader.hpp"
#include "core/channel/SecureTransport.hpp"

namespace {

using kestrune::core::ByteView;
using kestrune::core::SecureFrameReader;
using kestrune::core::SecureTransport;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

// What the stream should yield from `at`: a frame (with its end), a refusal, or
// nothing yet because the bytes run out first.
struct Expectation {
  SecureFrameReader::Step step;
  std::size_t end = 0;
};

Expectation expect(ByteView stream, std::size_t at) {
  const std::size_t left = stream.size() - at;
  if (left < 4) return {SecureFrameReader::Step::needMore};
  const std::uint32_t length = kestrune::core::readUInt32BigEndian(at, stream);
  if (length < SecureTransport::minimumFrameLength || length > SecureTransport::maximumFrameLength)
    return {SecureFrameReader::Step::oversized};
  if (left < 5) return {SecureFrameReader::Step::needMore};
  const auto maximum = SecureTransport::maximumPayloadLength(stream[at + 4]);
  if (!maximum) return {SecureFrameReader::Step::unknownType};
  if (length - 1 > *maximum) return {SecureFrameReader::Step::oversized};
  if (left < 4 + std::size_t{length}) return {SecureFrameReader::Step::needMore};
  return {SecureFrameReader::Step::frame, at + 4 + length};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte sets how much the "socket" delivers at a time: 1 to 256 bytes.
  const std::size_t piece = std::size_t{data[0]} + 1;
  const ByteView stream(data + 1, size - 1);

  SecureFrameReader reader;
  std::size_t at = 0;     // bytes handed to the reader
  std::size_t start = 0;  // where the current frame began
  Expectation expected = expect(stream, start);
  while (at < stream.size()) {
    const auto span = reader.next();
    require(!span.empty());
    const std::size_t count = std::min({span.size(), piece, stream.size() - at});
    std::memcpy(span.data(), stream.data() + at, count);
    at += count;
    const auto step = reader.consume(count);
    if (step == SecureFrameReader::Step::needMore) {
      // Only a frame still short of bytes, or one whose verdict comes later, waits.
      require(expected.step != SecureFrameReader::Step::frame || at < expected.end);
      continue;
    }
    require(step == expected.step);
    if (step != SecureFrameReader::Step::frame) return 0;  // the reader is spent
    require(at == expected.end);
    const std::uint8_t type = reader.type();
    const auto payload = reader.takePayload();
    require(type == stream[start + 4]);
    require(payload.size() == expected.end - start - 5);
    require(
        std::equal(payload.begin(), payload.end(), stream.begin() + static_cast<std::ptrdiff_t>(start + 5)));
    start = at;
    expected = expect(stream, start);
  }
  // Out of bytes: a verdict was due only if the whole of its header had arrived.
  require(expected.step == SecureFrameReader::Step::needMore ||
          expected.step == SecureFrameReader::Step::frame);
  return 0;
}
