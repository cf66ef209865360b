/*
 * Turns a close reason into the text shown for it and into a yes or no on trying again. The texts
 * are Korean literals, except that the random failure and oversized message cases take theirs from
 * ConnectError and change with it. The two switches are independent, so a new reason needs a
 * decision in both.
 */
#include "core/p2p/P2PCloseReason.hpp"

#include "core/protocol/ConnectError.hpp"

namespace kestrune::core {

std::string p2pCloseReasonText(P2PCloseReason reason) {
  switch (reason) {
    case P2PCloseReason::closed:
      return "연결이 종료되었습니다.";
    case P2PCloseReason::invalidSecret:
      return "유효하지 않은 기기 비밀 키입니다.";
    case P2PCloseReason::randomFailure:
      return ConnectError::randomFailure().message();
    case P2PCloseReason::socketUnavailable:
      return "UDP 소켓을 열지 못했습니다.";
    case P2PCloseReason::noPeerAddress:
      return "연결할 P2P 주소가 없습니다.";
    case P2PCloseReason::punchTimeout:
      return "P2P 직접 연결 시간이 초과되었습니다.";
    case P2PCloseReason::handshakeTimeout:
      return "P2P 암호화 핸드셰이크 시간이 초과되었습니다.";
    case P2PCloseReason::responseTimeout:
      return "연결 응답 시간이 초과되었습니다.";
    case P2PCloseReason::controlBacklog:
      return "네트워크가 제어 메시지 전송 속도를 따라오지 못합니다. 다시 연결하세요.";
    case P2PCloseReason::counterExhausted:
      return "암호화 패킷 카운터가 한도에 도달했습니다.";
    case P2PCloseReason::oversizedMessage:
      return ConnectError::oversizedFrame().message();
    case P2PCloseReason::invalidMessage:
      return "잘못된 연결 데이터를 받았습니다.";
    case P2PCloseReason::signalingMisconfigured:
      return "시그널링 설정이 올바르지 않습니다.";
    case P2PCloseReason::signalingFailed:
      return "P2P 시그널링에 실패했습니다. 네트워크 또는 방화벽 설정을 확인하세요.";
    case P2PCloseReason::noPeerCandidate:
      return "상대 기기의 연결 후보를 찾지 못했습니다.";
  }
  // Reached only by a value that matches no case above; it reads as a plain close.
  return "연결이 종료되었습니다.";
}

bool isRetryable(P2PCloseReason reason) {
  switch (reason) {
    case P2PCloseReason::socketUnavailable:
    case P2PCloseReason::noPeerAddress:
    case P2PCloseReason::punchTimeout:
    case P2PCloseReason::handshakeTimeout:
    case P2PCloseReason::signalingFailed:
    case P2PCloseReason::noPeerCandidate:
      return true;
    // Any reason not listed counts as final, including one added later: responseTimeout is not
    // retried, while punchTimeout and handshakeTimeout are.
    default:
      return false;
  }
}

}  // namespace kestrune::core
