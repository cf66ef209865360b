#pragma once

// What a recording of a steady test tone sounds like: the sound tests and the
// sound bench judge 48 kHz stereo PCM16 by these same measures.
#include <cstddef>
#include <vector>

#include "core/base/ByteBuffer.hpp"

namespace kestrune::test {

// Interleaved 16-bit little-endian stereo, each frame folded to one sample in -1...1.
std::vector<float> monoFromPCM16(const core::Bytes& pcm);

double rms(const std::vector<float>& samples);

// The frequency between 100 Hz and 2 kHz with the most energy, in 2 Hz steps.
double dominantFrequency(const std::vector<float>& samples);

// Breaks in a steady 440 Hz tone: the first sample of each block of 10 ms
// whose phase does not follow on from the block before (sound skipped or
// repeated), or that is quiet.
std::vector<std::size_t> phaseBreaks(const std::vector<float>& samples);

}  // namespace kestrune::test
