/*
 * Checks the JSON text frame that carries an envelope as base64: its exact form, its size limit
 * and what decoding refuses. Encoding and decoding are run against each other wherever a frame
 * fits. Escaping matters to the size, since each "/" in the base64 text takes two characters in
 * the frame.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/base/Base64.hpp"
#include "core/signaling/SignalingWireFrame.hpp"

using namespace kestrune::core;

namespace {

// An envelope of `length` bytes whose base64 text holds exactly `slashes` "/"
// (each 3-byte group 00 00 3F encodes as "AAA/"; zero bytes give "A").
Bytes envelopeWithSlashes(std::size_t length, std::size_t slashes) {
  Bytes envelope(length, 0);
  // Needs slashes * 3 <= length, or the write would run past the end.
  for (std::size_t i = 0; i < slashes; ++i) envelope[i * 3 + 2] = 0x3F;
  return envelope;
}

}  // namespace

TEST(SignalingWireFrame, ExactTextWithEscapedSlashes) {
  const Bytes envelope = {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x3F};
  const auto frame = SignalingWireFrame::encode(envelope);
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, R"({"v":2,"envelope":"\/\/\/\/AAA\/"})");
  EXPECT_EQ(SignalingWireFrame::decode(*frame).value(), envelope);
  // Unescaped slashes, white space and another key order read the same.
  EXPECT_EQ(SignalingWireFrame::decode(R"( { "envelope" : "////AAA/", "v" : 2, "x": null } )").value(),
            envelope);
}

TEST(SignalingWireFrame, FrameLimitBindsBeforeTheEnvelopeLimit) {
  struct Case {
    std::size_t length;
    std::size_t slashes;
    bool fits;
  };
  // The JSON around the envelope takes 21 characters. 1518 bytes make 2024 of base64, so 2045 in
  // total; three escaped slashes reach 2048 exactly and a fourth goes over. 1519 bytes need
  // another group of four and give 2049 with no slash at all.
  const Case cases[] = {{1518, 0, true},  {1518, 3, true},  {1518, 4, false},
                        {1519, 0, false}, {1536, 0, false}, {1500, 20, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.length << " bytes, " << c.slashes << " slashes");
    const Bytes envelope = envelopeWithSlashes(c.length, c.slashes);
    const std::string text = base64Encode(envelope);
    // Guards the helper: a wrong slash count would make the sizes above meaningless.
    ASSERT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '/')), c.slashes);
    const auto frame = SignalingWireFrame::encode(envelope);
    if (c.fits) {
      ASSERT_TRUE(frame);
      EXPECT_LE(frame->size(), 2048u);
      EXPECT_EQ(SignalingWireFrame::decode(*frame).value(), envelope);
    } else {
      EXPECT_EQ(frame.error(), SignalingError::oversizedPayload());
    }
  }
  // One byte above the envelope's own limit of 1536.
  EXPECT_EQ(SignalingWireFrame::encode(Bytes(1537, 0)).error(), SignalingError::oversizedPayload());
}

TEST(SignalingWireFrame, DecodingRefusals) {
  struct Case {
    std::string text;
    SignalingError error;
  };
  // Empty text shares the error for text over 2048 characters. The version must be the number 2,
  // not a string. The base64 must be strict: complete groups of four, no line break (the "\n" is a
  // JSON escape that decodes to one) and no "-" or "_" from the URL alphabet.
  const Case cases[] = {
      {"", SignalingError::oversizedPayload()},
      {std::string(2049, ' '), SignalingError::oversizedPayload()},
      {R"({"v":1,"envelope":"AAAA"})", SignalingError::malformedEnvelope()},
      {R"({"v":3,"envelope":"AAAA"})", SignalingError::malformedEnvelope()},
      {R"({"v":"2","envelope":"AAAA"})", SignalingError::malformedEnvelope()},
      {R"({"envelope":"AAAA"})", SignalingError::malformedEnvelope()},
      {R"({"v":2})", SignalingError::malformedEnvelope()},
      {R"({"v":2,"envelope":"AAA"})", SignalingError::malformedEnvelope()},
      {R"({"v":2,"envelope":"AA\nAA"})", SignalingError::malformedEnvelope()},
      {R"({"v":2,"envelope":"AA-_"})", SignalingError::malformedEnvelope()},
      {R"({"v":2,"envelope":12})", SignalingError::malformedEnvelope()},
      {"not json", SignalingError::malformedEnvelope()},
      {"[2]", SignalingError::malformedEnvelope()},
  };
  for (const auto& c : cases) {
    // Shortened because one case is 2049 spaces.
    SCOPED_TRACE(c.text.substr(0, 60));
    const auto decoded = SignalingWireFrame::decode(c.text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.error);
  }
}
