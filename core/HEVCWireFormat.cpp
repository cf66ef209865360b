#include "core/HEVCWireFormat.hpp"

namespace kestrune::core::HEVCWireFormat {

namespace {
bool isParameterSet(ByteView set, std::uint8_t typeHeaderBits) {
  // Forbidden-zero bit clear, nuh_temporal_id_plus1 non-zero, type in bits 1..6.
  return set.size() >= 2 && (set[0] & 0x80) == 0 && (set[1] & 0x07) != 0 && (set[0] & 0x7E) == typeHeaderBits;
}
}  // namespace

bool hasValidParameterSets(ByteView vps, ByteView sps, ByteView pps) {
  return isParameterSet(vps, vpsType << 1) && isParameterSet(sps, spsType << 1) &&
         isParameterSet(pps, ppsType << 1);
}

}  // namespace kestrune::core::HEVCWireFormat
