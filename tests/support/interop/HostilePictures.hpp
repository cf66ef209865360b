#pragma once

#include <string>
#include <vector>

#include "core/base/ByteBuffer.hpp"

namespace kestrune::test {

// Wallpaper files that were found to crash an image library or to make it
// work without end: two small SVG documents kept as they are, the large ones
// made when asked for.
namespace HostilePictures {

struct Picture {
  std::string name;  // with the file extension the desktop would give it
  core::Bytes bytes;
};

// librsvg 2.54 panics on a convolution kernel of order 22; the panic cannot
// unwind through C, so the process aborts.
core::Bytes convolutionPanic();
// Turbulence of a hundred thousand octaves: hours of work for a few bytes.
core::Bytes endlessTurbulence();

// All of them, the large ones made now (a few seconds and ~100 MB at most).
// `large` false: the small kept files only.
std::vector<Picture> all(bool large = true);

}  // namespace HostilePictures

}  // namespace kestrune::test
