/*
 * Gives each presence error kind the Korean sentence shown to the user.
 */
#include "core/presence/PresenceError.hpp"

#include "core/base/ThisComputerWords.hpp"

namespace kestrune::core {

std::string PresenceError::message() const {
  switch (kind_) {
    case Kind::invalidSecret:
      return "유효하지 않은 상태 동기화 비밀 키입니다.";
    case Kind::invalidRoomID:
      return "유효하지 않은 상태 동기화 룸 식별자입니다.";
    case Kind::invalidURL:
      return "유효하지 않은 상태 동기화 서버 주소입니다.";
    case Kind::oversizedPayload:
      return "상태 동기화 데이터 크기가 허용 범위를 초과했습니다.";
    case Kind::malformedEnvelope:
      return "상태 동기화 메시지 형식이 올바르지 않습니다.";
    case Kind::authenticationFailed:
      return "상태 동기화 인증에 실패했습니다.";
    case Kind::noMatchingKey:
      return "현재 기기에서 복호화할 수 있는 상태 키가 없습니다.";
    case Kind::expiredSnapshot:
      // This sentence names the computer, so its {computer} mark goes through thisComputerText.
      return thisComputerText<"수신된 {computer} 상태 정보가 만료되었습니다.">;
    case Kind::disconnected:
      return "상태 동기화 연결이 종료되었습니다.";
  }
  // Reached only for a value outside the enumerators; without a default case, compilers can warn
  // about an unhandled new kind.
  return {};
}

}  // namespace kestrune::core
