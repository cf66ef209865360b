#pragma once

#include <cstddef>
#include <string>

#include "core/base/ByteBuffer.hpp"
#include "core/protocol/StreamDescription.hpp"

namespace kestrune::test {

// A received stream written back as an H.264/HEVC Annex B elementary stream,
// the form a stock decoder (ffprobe, libavcodec's parser) reads: the stream
// description's parameter sets first, then each access unit's length-prefixed
// NAL units behind start codes.
class AnnexBStream {
 public:
  explicit AnnexBStream(const core::StreamDescription& description);

  // Appends one access unit; false (and nothing appended) when its length
  // prefixes do not frame it exactly.
  bool appendAccessUnit(core::ByteView accessUnit);

  const std::string& bytes() const { return bytes_; }
  std::size_t accessUnits() const { return accessUnits_; }

  // The NAL units of one access unit behind start codes; none when the framing is broken.
  static bool toAnnexB(core::ByteView accessUnit, std::string& out);

 private:
  std::string bytes_;
  std::size_t accessUnits_ = 0;
};

}  // namespace kestrune::test
