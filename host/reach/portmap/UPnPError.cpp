/*
 * Turns failures into the Korean texts shown to the owner, with several kinds sharing one text.
 */
#include "host/reach/portmap/UPnPError.hpp"

namespace kestrune {

namespace {
constexpr const char* refusedText = "공유기에서 UPnP 포트 매핑 요청이 거부되었습니다.";
constexpr const char* securityText = "공유기 응답이 보안 검사 기준에 맞지 않아 매핑을 중단했습니다.";
}  // namespace

std::string UPnPError::message() const {
  switch (kind) {
    case Kind::httpStatus:
    case Kind::soapFault:
      return refusedText;
    case Kind::invalidURL:
    case Kind::redirectRejected:
    case Kind::responseTooLarge:
    case Kind::invalidXML:
      return securityText;
    case Kind::invalidExternalIP:
      return "공유기가 유효한 공인 IPv4 주소를 제공하지 않았습니다 (이중 NAT 또는 CGNAT 가능).";
    case Kind::noGatewayFound:
      return "자동 포트 매핑(NAT-PMP·UPnP)을 지원하는 공유기를 찾지 못했습니다.";
    case Kind::invalidLocalAddress:
      return "로컬 공유기 네트워크 주소를 확인하지 못했습니다.";
    case Kind::cancelled:
      return "자동 포트 매핑이 취소되었습니다.";
  }
  // Reached only if kind holds a value outside the enumeration, since each case above returns.
  return refusedText;
}

// The text is the same whatever the error; the cause can be read only from code.
std::string UPnPNetworkError::message() const {
  return "공유기 자동 포트 매핑(UPnP)을 사용할 수 없습니다.";
}

}  // namespace kestrune
