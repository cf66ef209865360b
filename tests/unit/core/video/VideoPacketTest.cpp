/*
 * Checks the binary form of a video packet and the big-endian helpers it is built with. A packet
 * is a 13-byte header followed by the frame data: a 4-byte generation, a keyframe byte and the 8
 * bytes of the timestamp's double. The tests pin the exact bytes, the size limits and which header
 * values decode.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/base/ByteBuffer.hpp"
#include "core/video/VideoPacket.hpp"

using namespace kestrune::core;

namespace {
// Takes the keyframe flag as a raw byte, so that values a bool cannot hold, such as 2, can be
// written.
Bytes header(std::uint32_t generation, std::uint8_t keyframe, double pts) {
  Bytes out;
  appendUInt32BigEndian(out, generation);
  out.push_back(keyframe);
  appendUInt64BigEndian(out, std::bit_cast<std::uint64_t>(pts));
  return out;
}
}  // namespace

TEST(VideoPacket, ExactByteForm) {
  const VideoPacket packet{1, true, 1.5, Bytes{0xAA, 0xBB, 0xCC}};
  // 1.5 as a double is 0x3FF8000000000000, which gives the 0x3F, 0xF8 and six zeros.
  EXPECT_EQ(VideoPacket::encodeBinary(packet),
            (Bytes{0, 0, 0, 1, 1, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB, 0xCC}));
}

TEST(VideoPacket, LengthBounds) {
  // A header without data is refused; the smallest packet is 14 bytes.
  EXPECT_FALSE(VideoPacket::decodeBinary(header(1, 0, 0)));
  Bytes fourteen = header(1, 0, 0);
  fourteen.push_back(7);
  const auto one = VideoPacket::decodeBinary(fourteen);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->data, Bytes{7});

  Bytes largest = header(1, 1, 2);
  largest.resize(VideoPacket::maximumEncodedBytes, 0x55);
  // 13 header bytes plus 2,097,152 of data.
  EXPECT_EQ(largest.size(), 2'097'165u);
  const auto read = VideoPacket::decodeBinary(largest);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->data.size(), 2'097'152u);
  largest.push_back(0);
  EXPECT_EQ(VideoPacket::decodeBinary(largest).error(), ConnectError::invalidMessage());
}

TEST(VideoPacket, KeyframeByteAndTimestamps) {
  struct Case {
    std::uint8_t keyframe;
    double pts;
    bool reads;
  };
  const Case cases[] = {
      {0, 0, true},
      {1, 0, true},
      {2, 0, false},
      {0xFF, 0, false},
      {0, -0.0, true},
      {0, 1234.5678, true},
      {0, -0.5, false},
      {0, std::numeric_limits<double>::quiet_NaN(), false},
      {0, std::numeric_limits<double>::infinity(), false},
      {0, -std::numeric_limits<double>::infinity(), false},
  };
  for (const auto& c : cases) {
    Bytes bytes = header(4'294'967'295u, c.keyframe, c.pts);
    bytes.push_back(9);
    const auto packet = VideoPacket::decodeBinary(bytes);
    ASSERT_EQ(static_cast<bool>(packet), c.reads) << int(c.keyframe) << " " << c.pts;
    if (!packet) continue;
    EXPECT_EQ(packet->keyframe, c.keyframe == 1);
    // The bits are compared because -0.0 == 0.0 is true and would hide a lost sign. Negative zero
    // is accepted, as it is not less than zero.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(packet->pts), std::bit_cast<std::uint64_t>(c.pts));
    EXPECT_EQ(packet->generation, 4'294'967'295u);
    EXPECT_EQ(VideoPacket::encodeBinary(*packet), bytes);
  }
}

TEST(ByteBuffer, BigEndianReadsAtOffsetsAndRawAppends) {
  // The 0xFF at each end makes a read that is off by one byte show up in the value.
  const Bytes bytes{0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xFF};
  EXPECT_EQ(readUInt16BigEndian(1, bytes), 0x0102);
  EXPECT_EQ(readUInt32BigEndian(1, bytes), 0x01020304u);
  EXPECT_EQ(readUInt64BigEndian(1, bytes), 0x0102030405060708ull);
  // A slice counts offsets from its own first byte.
  EXPECT_EQ(readUInt16BigEndian(0, ByteView(bytes).subspan(8)), 0x08FF);
  // All bits set shows that bytes are widened without a sign.
  EXPECT_EQ(readUInt64BigEndian(0, Bytes(8, 0xFF)), UINT64_MAX);

  Bytes out = withReservedCapacity(16);
  EXPECT_TRUE(out.empty());
  EXPECT_GE(out.capacity(), 16u);
  // An empty range must append nothing, even when both pointers are null.
  appendRawBytes(out, nullptr, nullptr);
  appendRawBytes(out, bytes.data(), bytes.data());
  EXPECT_TRUE(out.empty());
  // The end pointer is not included, so only the bytes at 1 and 2 are copied.
  appendRawBytes(out, bytes.data() + 1, bytes.data() + 3);
  EXPECT_EQ(out, (Bytes{1, 2}));
}
