#include "tests/support/interop/HostilePictures.hpp"

#include <zlib.h>

#include <cstring>

#include "core/base/Base64.hpp"

namespace kestrune::test::HostilePictures {

namespace {

core::Bytes bytesOf(const std::string& text) {
  return core::Bytes(text.begin(), text.end());
}

const char* const svgOpen =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" ";

// ---- PNG, written chunk by chunk --------------------------------------------

void appendBigEndian(core::Bytes& out, std::uint32_t value) {
  core::appendUInt32BigEndian(out, value);
}

void appendChunk(core::Bytes& out, const char* type, const core::Bytes& data) {
  appendBigEndian(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  const auto crc = ::crc32(0, out.data() + start, static_cast<uInt>(out.size() - start));
  appendBigEndian(out, static_cast<std::uint32_t>(crc));
}

core::Bytes deflated(const core::Bytes& raw) {
  uLongf size = ::compressBound(static_cast<uLong>(raw.size()));
  core::Bytes out(size);
  ::compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9);
  out.resize(size);
  return out;
}

// The image data of an 8-bit RGB picture of one colour: every row the same,
// so it is streamed through zlib without holding the picture.
core::Bytes flatImageData(std::uint32_t width, std::uint32_t height) {
  core::Bytes row(1 + static_cast<std::size_t>(width) * 3);
  for (std::size_t i = 1; i < row.size(); i += 3) row[i] = 0x30, row[i + 1] = 0x60, row[i + 2] = 0x90;
  z_stream stream{};
  ::deflateInit(&stream, 1);
  core::Bytes out;
  std::uint8_t buffer[65536];
  for (std::uint32_t y = 0; y <= height; ++y) {
    const bool last = y == height;
    stream.next_in = last ? nullptr : row.data();
    stream.avail_in = last ? 0 : static_cast<uInt>(row.size());
    do {
      stream.next_out = buffer;
      stream.avail_out = sizeof buffer;
      ::deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
      out.insert(out.end(), buffer, buffer + (sizeof buffer - stream.avail_out));
    } while (stream.avail_out == 0);
  }
  ::deflateEnd(&stream);
  return out;
}

core::Bytes pngHeader(std::uint32_t width, std::uint32_t height) {
  core::Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  core::Bytes header;
  appendBigEndian(header, width);
  appendBigEndian(header, height);
  header.insert(header.end(), {8, 2, 0, 0, 0});  // 8-bit RGB, no interlace
  appendChunk(out, "IHDR", header);
  return out;
}

core::Bytes flatPng(std::uint32_t width, std::uint32_t height, int textChunks) {
  auto out = pngHeader(width, height);
  if (textChunks > 0) {
    // Each chunk a keyword and 8 MB of spaces, packed to a few kilobytes.
    core::Bytes text = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};
    const auto packed = deflated(core::Bytes(8 * 1024 * 1024 - 16, ' '));
    text.insert(text.end(), packed.begin(), packed.end());
    for (int i = 0; i < textChunks; ++i) appendChunk(out, "zTXt", text);
  }
  appendChunk(out, "IDAT", flatImageData(width, height));
  appendChunk(out, "IEND", {});
  return out;
}

// ---- Large SVG documents -----------------------------------------------------

std::string blurOverRectangles() {
  std::string svg =
      std::string(svgOpen) +
      "width=\"3840\" height=\"2160\"><filter id=\"b\"><feGaussianBlur stdDeviation=\"400\"/></filter>"
      "<g filter=\"url(#b)\">";
  for (int i = 0; i < 2000; ++i) {
    svg += "<rect x=\"" + std::to_string(i % 80 * 48) + "\" y=\"" + std::to_string(i / 80 * 86) +
           "\" width=\"40\" height=\"80\" fill=\"#" + (i % 2 ? "3a6" : "c84") + "\" filter=\"url(#b)\"/>";
  }
  return svg + "</g></svg>";
}

// Long runs of text in a few hundred elements: within the element bound, but
// every glyph is shaped and drawn.
std::string manyTexts(std::size_t bytes) {
  std::string words;
  while (words.size() < 16000) words += "The quick brown fox jumps over the lazy dog. ";
  std::string svg = std::string(svgOpen) + "width=\"1920\" height=\"1200\">";
  const std::string line = "<text x=\"10\" y=\"40\" font-size=\"30\">" + words + "</text>";
  while (svg.size() + line.size() < bytes) svg += line;
  return svg + "</svg>";
}

std::string embeddedPng(const core::Bytes& png) {
  return std::string(svgOpen) +
         "width=\"1920\" height=\"1200\"><image width=\"1920\" height=\"1200\" "
         "xlink:href=\"data:image/png;base64," +
         core::base64Encode(png) + "\"/></svg>";
}

std::string markersAtEveryVertex() {
  std::string svg =
      std::string(svgOpen) +
      "width=\"1920\" height=\"1200\"><filter id=\"b\"><feGaussianBlur stdDeviation=\"60\"/></filter>"
      "<marker id=\"m\" markerWidth=\"2000\" markerHeight=\"2000\" refX=\"1000\" refY=\"1000\" "
      "markerUnits=\"userSpaceOnUse\"><circle cx=\"1000\" cy=\"1000\" r=\"900\" fill=\"#48c\" "
      "filter=\"url(#b)\"/></marker><polyline fill=\"none\" stroke=\"#000\" marker-mid=\"url(#m)\" "
      "points=\"";
  for (int i = 0; i < 1200; ++i) svg += std::to_string(i % 40 * 48) + "," + std::to_string(i / 40 * 40) + " ";
  return svg + "\"/></svg>";
}

}  // namespace

core::Bytes convolutionPanic() {
  std::string kernel;
  for (int i = 0; i < 22 * 22; ++i) kernel += i ? " 1" : "1";
  return bytesOf(
      std::string(svgOpen) +
      "width=\"100\" height=\"100\"><filter id=\"f\"><feConvolveMatrix order=\"22\" kernelMatrix=\"" +
      kernel + "\"/></filter><rect width=\"100\" height=\"100\" fill=\"#48c\" filter=\"url(#f)\"/></svg>");
}

core::Bytes endlessTurbulence() {
  return bytesOf(
      std::string(svgOpen) +
      "width=\"1600\" height=\"1000\"><filter id=\"t\"><feTurbulence baseFrequency=\"0.01\" "
      "numOctaves=\"100000\"/></filter><rect width=\"1600\" height=\"1000\" filter=\"url(#t)\"/></svg>");
}

std::vector<Picture> all(bool large) {
  std::vector<Picture> pictures = {{"convolution-panic.svg", convolutionPanic()},
                                   {"endless-turbulence.svg", endlessTurbulence()}};
  if (!large) return pictures;
  pictures.push_back({"blur-over-2000-rectangles.svg", bytesOf(blurOverRectangles())});
  pictures.push_back({"text-8.4MB.svg", bytesOf(manyTexts(8'400'000))});
  pictures.push_back({"embedded-png-16384.svg", bytesOf(embeddedPng(flatPng(16384, 16384, 0)))});
  pictures.push_back({"markers-at-every-vertex.svg", bytesOf(markersAtEveryVertex())});
  pictures.push_back({"1000-ztxt-chunks.png", flatPng(1920, 1200, 1000)});
  return pictures;
}

}  // namespace kestrune::test::HostilePictures
