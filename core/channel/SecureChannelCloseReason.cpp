/*
 * Maps a close kind to the Korean sentence shown for it, through one switch over the stored kind.
 */
#include "core/channel/SecureChannelCloseReason.hpp"

#include "core/protocol/ConnectError.hpp"

namespace kestrune::core {

std::string SecureChannelCloseReason::message() const {
  switch (kind_) {
    case Kind::unreachable:
      return "연결할 수 없습니다. 주소와 같은 네트워크 또는 개인 VPN 연결을 확인하세요.";
    case Kind::closed:
      return "연결이 종료되었습니다.";
    case Kind::missingSessionInfo:
      return "암호화 연결 정보를 확인하지 못했습니다.";
    case Kind::refusedCipher:
      return "허용되지 않은 암호화 방식입니다.";
    case Kind::bindingFailed:
      return "연결 인증을 만들지 못했습니다.";
    case Kind::oversizedFrame:
      // The shared error's own text: one wording for one failure.
      return ConnectError::oversizedFrame().message();
    case Kind::malformedFrame:
      return "잘못된 연결 데이터를 받았습니다.";
    case Kind::timedOut:
      return "연결 응답 시간이 초과되었습니다.";
    case Kind::sendFailed:
      return "화면 전송이 끊어졌습니다.";
  }
  // Reached only by a kind without a case above. The switch has no default, so compilers can warn
  // when a new enumerator is left out.
  return "연결이 종료되었습니다.";
}

}  // namespace kestrune::core
