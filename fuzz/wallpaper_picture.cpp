#include <cstddef>
#include <cstdint>

#include "platform/imagefile/ReducedPictureMessage.hpp"
#include "platform/imagefile/WallpaperImageDecoder.hpp"
#include "platform/posix/WallpaperDecoderProcess.hpp"

namespace {

using namespace kestrune;

// A picture the host would take: its size matches its pixels, within the
// reply's bound, with the unused top byte clear.
void checkWhole(const WallpaperPicture& picture) {
  if (picture.isEmpty()) __builtin_trap();
  if (picture.pixels.size() != static_cast<std::size_t>(picture.width) * picture.height) __builtin_trap();
  if (picture.width > ReducedPictureMessage::maximumSide ||
      picture.height > ReducedPictureMessage::maximumSide)
    __builtin_trap();
  for (const auto pixel : picture.pixels) {
    if (pixel & 0xFF000000u) __builtin_trap();
  }
}

}  // namespace

// The decoder the way the host drives it. JPEG, PNG and WebP are decoded by
// the decoder program's own work, here in this process so that the fuzzer
// sees its coverage, and its reply must reach the host whole. An SVG goes
// through the SVG decoder program itself: librsvg may abort on a document, which
// only the process boundary contains. And the bytes as a reply of a decoder
// gone wrong: the host takes nothing but a whole picture.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const core::ByteView bytes(data, size);
  if (const auto reply = ReducedPictureMessage::parse(bytes)) checkWhole(*reply);

  if (WallpaperImageDecoder::looksLikeSvg(bytes)) {
    static WallpaperDecoderProcess decoder(KESTRUNE_PICTURE_DECODER);
    if (const auto picture = decoder.decode(bytes).picture) checkWhole(*picture);
    return 0;
  }
  const auto picture = ReducedPictureMessage::decodeReduced(bytes);
  if (!picture) return 0;
  const auto received = ReducedPictureMessage::parse(ReducedPictureMessage::encode(*picture));
  if (!received || received->width != picture->width || received->height != picture->height ||
      received->pixels != picture->pixels)
    __builtin_trap();
  checkWhole(*received);
  return 0;
}
