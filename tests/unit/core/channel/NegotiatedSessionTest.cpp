#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/channel/NegotiatedSession.hpp"
#include "core/channel/SecureChannelCloseReason.hpp"

namespace kestrune::core {
namespace {

// What the checks after a completed handshake refuse, and with which text.
// OpenSSL, as we configure it, never completes a handshake that would fail
// them; they are the last word should that configuration ever be wrong.
TEST(NegotiatedSessionTest, OnlyTLS12WithTheOneSuiteAndAnExportedBindingIsAccepted) {
  const Bytes binding(32, 0x5C);
  struct Case {
    const char* name;
    NegotiatedSession session;
    std::optional<std::string> refusal;
  };
// GCC 12 at -O2 takes the optionals of this initializer list for uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  const std::vector<Case> cases = {
      {"the allowed session", {true, 0x0303, 0xCCAC, binding}, std::nullopt},
      {"no suite reported", {false, 0, 0, binding}, "암호화 연결 정보를 확인하지 못했습니다."},
      {"TLS 1.3", {true, 0x0304, 0xCCAC, binding}, "허용되지 않은 암호화 방식입니다."},
      {"TLS 1.1", {true, 0x0302, 0xCCAC, binding}, "허용되지 않은 암호화 방식입니다."},
      {"another PSK suite", {true, 0x0303, 0x00A8, binding}, "허용되지 않은 암호화 방식입니다."},
      {"export failed", {true, 0x0303, 0xCCAC, std::nullopt}, "연결 인증을 만들지 못했습니다."},
      {"export too short", {true, 0x0303, 0xCCAC, Bytes(31, 1)}, "연결 인증을 만들지 못했습니다."},
      // The version is judged before the binding: no binding from a refused session.
      {"TLS 1.3 without a binding", {true, 0x0304, 0xCCAC, std::nullopt}, "허용되지 않은 암호화 방식입니다."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto judged = c.session.judge();
    if (!c.refusal) {
      ASSERT_TRUE(judged.hasValue());
      EXPECT_EQ(judged.value(), binding);
    } else {
      ASSERT_FALSE(judged.hasValue());
      EXPECT_EQ(judged.error().message(), *c.refusal);
    }
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

TEST(SecureChannelCloseReasonTest, EveryReasonHasItsText) {
  using Kind = SecureChannelCloseReason::Kind;
  const std::vector<std::pair<Kind, std::string>> texts = {
      {Kind::unreachable, "연결할 수 없습니다. 주소와 같은 네트워크 또는 개인 VPN 연결을 확인하세요."},
      {Kind::closed, "연결이 종료되었습니다."},
      {Kind::missingSessionInfo, "암호화 연결 정보를 확인하지 못했습니다."},
      {Kind::refusedCipher, "허용되지 않은 암호화 방식입니다."},
      {Kind::bindingFailed, "연결 인증을 만들지 못했습니다."},
      {Kind::oversizedFrame, "허용된 전송 크기를 초과했습니다."},
      {Kind::malformedFrame, "잘못된 연결 데이터를 받았습니다."},
      {Kind::timedOut, "연결 응답 시간이 초과되었습니다."},
      {Kind::sendFailed, "화면 전송이 끊어졌습니다."},
  };
  for (const auto& [kind, text] : texts) EXPECT_EQ(SecureChannelCloseReason(kind).message(), text);
}

}  // namespace
}  // namespace kestrune::core
