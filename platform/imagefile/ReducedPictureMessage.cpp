/*
 * Shrinks decoded wallpapers and carries them between processes as one flat message. On the
 * sending side, decodeReduced turns a file's bytes into a bounded picture, and send or encode lays
 * it out as header plus pixels. On the receiving side, parse rebuilds the picture, checking
 * everything before it allocates. Neither encode nor send checks the size bound, so a picture that
 * has not been through reduced may be refused by parse.
 */
#include "platform/imagefile/ReducedPictureMessage.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "platform/imagefile/WallpaperImageDecoder.hpp"

namespace kestrune::ReducedPictureMessage {

namespace {

constexpr std::uint8_t magic[4] = {'K', 'P', 'I', 'C'};

// Writes the parts in order, resuming after a short write or a signal.
bool writeWhole(int fd, std::vector<core::ByteView> parts) {
  for (auto part : parts) {
    while (!part.empty()) {
      const auto wrote = ::write(fd, part.data(), part.size());
      // Must come before the failure test: an interrupted write also returns a negative count, but
      // nothing was sent and the same bytes can be tried again.
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return false;
      part = part.subspan(static_cast<std::size_t>(wrote));
    }
  }
  return true;
}

}  // namespace

WallpaperPicture reduced(WallpaperPicture picture) {
  const int longer = std::max(picture.width, picture.height);
  if (picture.isEmpty() || longer <= maximumSide) return picture;
  // Rounded up so the result never exceeds the bound: a longer side of 4000 gives (4000 + 1919) /
  // 1920 = 3, and 4000 × 3001 becomes 1334 × 1001.
  const int factor = (longer + maximumSide - 1) / maximumSide;
  WallpaperPicture out;
  out.width = (picture.width + factor - 1) / factor;
  out.height = (picture.height + factor - 1) / factor;
  out.pixels.assign(static_cast<std::size_t>(out.width) * out.height, 0);
  for (int y = 0; y < out.height; ++y) {
    // Blocks at the bottom and right edges may be cut short; in the 4000 × 3001 case the last
    // corner block is a single pixel, hence the count taken per block.
    const int y0 = y * factor, y1 = std::min(picture.height, y0 + factor);
    for (int x = 0; x < out.width; ++x) {
      const int x0 = x * factor, x1 = std::min(picture.width, x0 + factor);
      std::uint64_t r = 0, g = 0, b = 0;
      for (int sy = y0; sy < y1; ++sy) {
        const auto* row = &picture.pixels[static_cast<std::size_t>(sy) * picture.width];
        for (int sx = x0; sx < x1; ++sx) {
          r += (row[sx] >> 16) & 0xFF;
          g += (row[sx] >> 8) & 0xFF;
          b += row[sx] & 0xFF;
        }
      }
      const auto count = static_cast<std::uint64_t>(y1 - y0) * static_cast<std::uint64_t>(x1 - x0);
      // Adding half the count rounds to nearest: a sum of 10 over 4 pixels gives 3. A mean cannot
      // pass 255, so no channel spills into its neighbour.
      out.pixels[static_cast<std::size_t>(y) * out.width + x] = static_cast<std::uint32_t>(
          ((r + count / 2) / count << 16) | ((g + count / 2) / count << 8) | (b + count / 2) / count);
    }
  }
  return out;
}

std::optional<WallpaperPicture> decodeReduced(core::ByteView file) {
  auto picture = WallpaperImageDecoder::decode(file);
  if (!picture || picture->isEmpty()) return std::nullopt;
  // Still needed after the decoder's own scaling: a JPEG shrinks there by 8 at most, so one 16000
  // wide arrives at 2000 and is halved here.
  return reduced(std::move(*picture));
}

core::Bytes encode(const WallpaperPicture& picture) {
  // Sized once and written in place: GCC 12 at -O2 loses track of a reserve()
  // and takes the header's appends for writes past the four magic bytes.
  core::Bytes out(headerBytes + picture.pixels.size() * 4);
  std::copy(std::begin(magic), std::end(magic), out.begin());
  for (int b = 0; b < 4; ++b) {
    // Most significant byte first: 1920 is stored as 00 00 07 80.
    const int shift = 8 * (3 - b);
    out[4 + b] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(picture.width) >> shift);
    out[8 + b] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(picture.height) >> shift);
  }
  auto* pixels = out.data() + headerBytes;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(pixels, picture.pixels.data(), picture.pixels.size() * 4);
  } else {
    for (std::size_t i = 0; i < picture.pixels.size(); ++i)
      for (int b = 0; b < 4; ++b) pixels[i * 4 + b] = static_cast<std::uint8_t>(picture.pixels[i] >> (8 * b));
  }
  // The unused top byte goes out clear.
  for (std::size_t i = 3; i < picture.pixels.size() * 4; i += 4) pixels[i] = 0;
  return out;
}

bool send(int fd, WallpaperPicture picture) {
  if constexpr (std::endian::native != std::endian::little) {
    const auto whole = encode(picture);
    return writeWhole(fd, {{whole.data(), whole.size()}});
  }
  core::Bytes header(std::begin(magic), std::end(magic));
  core::appendUInt32BigEndian(header, static_cast<std::uint32_t>(picture.width));
  core::appendUInt32BigEndian(header, static_cast<std::uint32_t>(picture.height));
  // Changes only this function's own picture, which was taken by value.
  for (auto& pixel : picture.pixels) pixel &= 0x00FFFFFFu;
  return writeWhole(fd, {{header.data(), header.size()},
                         {reinterpret_cast<const std::uint8_t*>(picture.pixels.data()),
                          picture.pixels.size() * sizeof(std::uint32_t)}});
}

std::optional<WallpaperPicture> parse(core::ByteView reply) {
  // The length comes first because the magic and header reads below rely on twelve bytes being
  // there.
  if (reply.size() < headerBytes || reply.size() > maximumBytes) return std::nullopt;
  if (!std::equal(std::begin(magic), std::end(magic), reply.begin())) return std::nullopt;
  const auto width = core::readUInt32BigEndian(4, reply);
  const auto height = core::readUInt32BigEndian(8, reply);
  // Checked while still unsigned, so the casts to int and the pixel product below cannot overflow.
  if (width == 0 || height == 0 || width > static_cast<std::uint32_t>(maximumSide) ||
      height > static_cast<std::uint32_t>(maximumSide))
    return std::nullopt;
  const std::size_t pixels = static_cast<std::size_t>(width) * height;
  // Neither missing nor trailing bytes pass: a 2 × 1 picture must be exactly 12 + 8 = 20 bytes.
  // This also keeps the copy below inside the reply.
  if (reply.size() != headerBytes + pixels * 4) return std::nullopt;
  WallpaperPicture picture;
  picture.width = static_cast<int>(width);
  picture.height = static_cast<int>(height);
  picture.pixels.resize(pixels);
  const auto* data = reply.data() + headerBytes;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(picture.pixels.data(), data, pixels * 4);
  } else {
    for (std::size_t i = 0; i < pixels; ++i)
      picture.pixels[i] = std::uint32_t{data[i * 4]} | std::uint32_t{data[i * 4 + 1]} << 8 |
                          std::uint32_t{data[i * 4 + 2]} << 16 | std::uint32_t{data[i * 4 + 3]} << 24;
  }
  // Whatever the decoder wrote there, the top byte is the picture's unused one.
  for (auto& pixel : picture.pixels) pixel &= 0x00FFFFFFu;
  return picture;
}

}  // namespace kestrune::ReducedPictureMessage
