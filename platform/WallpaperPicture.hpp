#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/ByteBuffer.hpp"
#include "platform/WallpaperPlaceholderDesign.hpp"

namespace kestrune {

// A picture in memory: 4 bytes a pixel, each pixel one native-endian 32-bit
// word 0x00RRGGBB (the top byte unused), rows of 4 × width bytes, top row first.
struct WallpaperPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;

  bool isEmpty() const { return width <= 0 || height <= 0; }
};

// A configured picture file that passed the place checks, with what its
// source key is made of: size in bytes and modification time in whole seconds;
// and its inode, which tells a file replaced by another (a package update
// renames the new one into place) from the same file unchanged.
struct WallpaperFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  std::uint64_t inode = 0;

  friend bool operator==(const WallpaperFile&, const WallpaperFile&) = default;
};

// The background pixmap the root window shows, by its server id and size:
// what tells that the picture changed without reading its pixels.
struct WallpaperRootPixmap {
  std::uint64_t id = 0;
  int width = 0;
  int height = 0;

  friend bool operator==(const WallpaperRootPixmap&, const WallpaperRootPixmap&) = default;
};

// Holds a picture, so it has a header of its own that includes this one.
struct WallpaperDecodeResult;

// Where the desktop picture comes from. Only what shows the wallpaper alone is
// read, never the screen: a screen grab would leak the open windows.
// Every operation may run on any thread.
class WallpaperSourcing {
 public:
  virtual ~WallpaperSourcing() = default;
  // The root window's background pixmap, when the desktop publishes one.
  virtual std::optional<WallpaperRootPixmap> rootPixmap() = 0;
  // The picture that pixmap holds, while it is still there at that size.
  virtual std::optional<WallpaperPicture> rootPicture(const WallpaperRootPixmap& pixmap) = 0;
  // The desktop's configured picture file, when it passes the place checks.
  virtual std::optional<WallpaperFile> pictureFile() = 0;
  // Checks the file again and decodes it, bounded; a picture, or why there is none.
  virtual WallpaperDecodeResult loadPicture(const WallpaperFile& file) = 0;
  // The host is stopping: a running loadPicture ends at once with nothing,
  // and so does every later one.
  virtual void stopLoading() = 0;
};

// Drawing and JPEG encoding for the thumbnails. Pure functions of their
// inputs; may run on any thread.
class WallpaperImaging {
 public:
  virtual ~WallpaperImaging() = default;
  // The picture covering a width × height bitmap over the backdrop colour,
  // centred, cropped and never stretched; nothing when it cannot be made.
  virtual std::optional<WallpaperPicture> render(const WallpaperPicture& picture, int width, int height) = 0;
  // quality 0 to 1; nothing when encoding fails.
  virtual std::optional<core::Bytes> jpeg(const WallpaperPicture& picture, double quality) = 0;
  virtual std::optional<WallpaperPicture> drawPlaceholder(const WallpaperPlaceholderDesign& design) = 0;
  // A plain 16 × 10 picture of one colour, for the last resort.
  virtual std::optional<WallpaperPicture> fill(int width, int height, const WallpaperColour& colour) = 0;
};

}  // namespace kestrune
