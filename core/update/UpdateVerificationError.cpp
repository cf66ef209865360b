/*
 * Turns a failure kind into the Korean sentence shown to the user. Kinds with a specific cause
 * return their own text, and the rest fall through to a general one.
 */
#include "core/update/UpdateVerificationError.hpp"

namespace kestrune::core {

std::string UpdateVerificationError::message() const {
  switch (kind_) {
    case Kind::invalidDMGDigest:
      return "다운로드한 파일의 무결성(SHA-256) 검증에 실패해 파일을 안전하게 삭제했어요.";
    case Kind::oversizedResponse:
      return "설치 파일 크기가 허용 한도를 초과해 다운로드를 중단했어요.";
    case Kind::invalidURL:
      return "안전한 HTTPS 다운로드 주소가 아니어서 다운로드를 차단했어요.";
    case Kind::networkFailure:
      return "업데이트 파일을 다운로드하지 못했어요. 네트워크 연결을 확인한 뒤 다시 시도해 주세요.";
    case Kind::sessionActive:
      return "원격 연결 중에는 업데이트를 설치할 수 없어요. 연결을 끊은 뒤 다시 시도해 주세요.";
    case Kind::fileSystemFailure:
      return "다운로드 폴더에 설치 파일을 저장하지 못했어요. 저장 공간과 폴더 권한을 확인해 주세요.";
    // These three share the general text below. With no default label, a compiler's switch warning
    // can point out a kind added later.
    case Kind::invalidPublicKey:
    case Kind::invalidManifest:
    case Kind::invalidSignature:
      break;
  }
  return "업데이트 정보 검증에 실패했어요. 잠시 후 다시 확인해 주세요.";
}

}  // namespace kestrune::core
