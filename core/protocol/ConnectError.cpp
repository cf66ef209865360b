/*
 * Picks the Korean user text for a failure kind; the storage text also carries the status number.
 */
#include "core/protocol/ConnectError.hpp"

#include "core/base/ThisComputerWords.hpp"

namespace kestrune::core {

std::string ConnectError::errorDescription() const {
  switch (kind_) {
    case Kind::storage:
      return "기기 보안 저장소 오류 (" + std::to_string(status_) + ").";
    case Kind::invalidInvite:
      return "올바른 Kestrune 연결 QR이 아닙니다.";
    case Kind::expiredInvite:
      return thisComputerText<"연결 QR이 만료되었습니다. {computer}에서 새 QR을 열어 주세요.">;
    case Kind::invalidMessage:
      return "연결 데이터가 올바르지 않습니다.";
    case Kind::oversizedFrame:
      return "허용된 전송 크기를 초과했습니다.";
    case Kind::randomFailure:
      return "안전한 연결 키를 만들지 못했습니다.";
  }
  // The switch has no default, so compilers can warn about an unhandled Kind; a value outside the
  // enum ends here.
  return {};
}

}  // namespace kestrune::core
