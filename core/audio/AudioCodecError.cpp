/*
 * Builds the text for each failure kind, adding the numeric status where there is one; a value
 * outside the enum gives an empty string.
 */
#include "core/audio/AudioCodecError.hpp"

namespace kestrune::core {

std::string AudioCodecError::errorDescription() const {
  switch (kind_) {
    case Kind::converterCreationFailed:
      return "AAC-ELD 오디오 변환기를 초기화하지 못했습니다 (" + std::to_string(status_) + ").";
    case Kind::propertySetupFailed:
      return "AAC-ELD 오디오 설정에 실패했습니다 (" + std::to_string(status_) + ").";
    case Kind::invalidBitrate:
      return "지원하지 않는 오디오 비트레이트입니다.";
  }
  return {};
}

}  // namespace kestrune::core
