#pragma once

#include <cstdint>
#include <string>

namespace kestrune::test {

// A background pixmap of any size, filled with one colour and published on
// the root window as desktop setters do (_XROOTPMAP_ID): what any client of
// the session may set. It stays while this lives, on a connection of its own.
class RootBackgroundPixmap {
 public:
  RootBackgroundPixmap(const std::string& displayName, int width, int height, std::uint32_t rgb);
  ~RootBackgroundPixmap();
  RootBackgroundPixmap(const RootBackgroundPixmap&) = delete;
  RootBackgroundPixmap& operator=(const RootBackgroundPixmap&) = delete;

  bool isShown() const { return display_ != nullptr; }

 private:
  // Xlib's Display, kept opaque so that users need no Xlib header.
  void* display_ = nullptr;
};

}  // namespace kestrune::test
