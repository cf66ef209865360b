/*
 * Turns each error kind into a fixed Korean sentence, adding the error code's own message for
 * transport failures.
 */
#include "core/signaling/SignalingError.hpp"

namespace kestrune::core {

std::string SignalingError::errorDescription() const {
  switch (kind_) {
    case Kind::invalidSecret:
      return "유효하지 않은 기기 비밀 키입니다.";
    case Kind::invalidRoomID:
      return "유효하지 않은 시그널링 룸 식별자입니다.";
    case Kind::invalidURL:
      return "유효하지 않은 시그널링 서버 주소입니다.";
    case Kind::oversizedPayload:
      return "시그널링 데이터 크기가 허용 범위를 초과했습니다.";
    case Kind::malformedEnvelope:
      return "시그널링 메시지 형식이 올바르지 않습니다.";
    case Kind::expiredPayload:
      return "시그널링 메시지가 만료되었습니다.";
    case Kind::authenticationFailed:
      return "시그널링 메시지 인증에 실패했습니다.";
    case Kind::timeout:
      return "시그널링 응답 시간이 초과되었습니다.";
    case Kind::disconnected:
      return "시그널링 연결이 종료되었습니다.";
    case Kind::transport:
      return "시그널링 서버와 통신하지 못했습니다. (" + code_.message() + ")";
  }
  // Each listed kind returns above, so this serves only a value outside the enum. Without a
  // default case, compilers can warn when a new kind is left out.
  return {};
}

}  // namespace kestrune::core
