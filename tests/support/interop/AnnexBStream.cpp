#include "tests/support/interop/AnnexBStream.hpp"

namespace kestrune::test {
namespace {

void appendNALUnit(std::string& out, core::ByteView unit) {
  out.append("\0\0\0\1", 4);
  out.append(reinterpret_cast<const char*>(unit.data()), unit.size());
}

}  // namespace

AnnexBStream::AnnexBStream(const core::StreamDescription& description) {
  if (description.vps) appendNALUnit(bytes_, *description.vps);
  appendNALUnit(bytes_, description.sps);
  appendNALUnit(bytes_, description.pps);
}

bool AnnexBStream::appendAccessUnit(core::ByteView accessUnit) {
  if (!toAnnexB(accessUnit, bytes_)) return false;
  ++accessUnits_;
  return true;
}

bool AnnexBStream::toAnnexB(core::ByteView accessUnit, std::string& out) {
  const auto kept = out.size();
  std::size_t offset = 0;
  while (offset + 4 <= accessUnit.size()) {
    const std::size_t length = core::readUInt32BigEndian(offset, accessUnit);
    if (length == 0 || length > accessUnit.size() - offset - 4) break;
    appendNALUnit(out, accessUnit.subspan(offset + 4, length));
    offset += 4 + length;
  }
  if (offset == accessUnit.size()) return true;
  out.resize(kept);
  return false;
}

}  // namespace kestrune::test
