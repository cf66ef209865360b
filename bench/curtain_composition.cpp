// Cost of one 1080p capture picture taken through the privacy curtain (the
// windows composed without the curtain's) beside the plain shared-memory
// grab of the root, in the same run on the same Xvfb screen. The desktop
// holds a panel, a browser page, a video window showing a new frame before
// every picture, a terminal scrolling a line before every picture, and a
// black curtain window over everything that the composed path leaves out.
// Blocks of each path alternate so that both see the same load.
// Run by hand: bench_curtain_composition [--smoke] [pictures per block].
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <X11/Xlib.h>

#include "bench/SmokeMode.hpp"
#include "platform/x11/X11Connection.hpp"
#include "platform/x11/X11ShmImage.hpp"
#include "platform/x11/X11WindowComposer.hpp"
#include "tests/support/interop/XvfbServer.hpp"

using namespace kestrune;
using namespace std::chrono_literals;

namespace {

constexpr int width = 1920;
constexpr int height = 1080;

double median(std::vector<double> values) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double mean(const std::vector<double>& values) {
  if (values.empty()) return NAN;
  double sum = 0;
  for (const double value : values) sum += value;
  return sum / static_cast<double>(values.size());
}

Window makeWindow(Display* x, int left, int top, int w, int h, unsigned long background,
                  bool overrideRedirect) {
  XSetWindowAttributes attributes{};
  attributes.override_redirect = overrideRedirect ? True : False;
  attributes.background_pixel = background;
  const Window window = XCreateWindow(x, DefaultRootWindow(x), left, top, static_cast<unsigned>(w),
                                      static_cast<unsigned>(h), 0, CopyFromParent, InputOutput,
                                      CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(x, window);
  return window;
}

// Lines of text over a window, as a page or a terminal shows them.
void drawText(Display* x, Window window, int w, int h, unsigned long colour) {
  GC gc = XCreateGC(x, window, 0, nullptr);
  XSetForeground(x, gc, colour);
  const std::string line =
      "The quick brown fox jumps over the lazy dog 0123456789 -- curtain composition bench";
  for (int y = 14; y < h; y += 14) {
    for (int left = 4; left < w; left += 520)
      XDrawString(x, window, gc, left, y, line.c_str(), static_cast<int>(line.size()));
  }
  XFreeGC(x, gc);
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = bench::takeSmokeFlag(argc, argv);
  const int perBlock = argc > 1 ? std::max(2, std::atoi(argv[1])) : smoke ? 3 : 60;
  const int blocks = smoke ? 1 : 5;

  test::XvfbServer server(width, height);
  if (!server.isRunning()) {
    std::fprintf(stderr, "cannot run Xvfb: %s\n", server.failure().c_str());
    return 1;
  }

  X11Connection desktop(server.displayName());
  Display* d = desktop.get();
  const unsigned long white = WhitePixel(d, DefaultScreen(d));
  const unsigned long black = BlackPixel(d, DefaultScreen(d));
  const Window panel = makeWindow(d, 0, 0, width, 32, 0x303030, true);
  const Window browser = makeWindow(d, 120, 60, 1400, 900, white, false);
  const Window video = makeWindow(d, 300, 200, 960, 540, black, false);
  const Window terminal = makeWindow(d, 900, 480, 900, 520, 0x101010, false);
  const Window curtain = makeWindow(d, 0, 0, width, height, black, true);
  XSync(d, False);
  GC gc = XCreateGC(d, video, 0, nullptr);
  const std::string line = "$ make -j4 && ./run --all   # building, testing, scrolling like a terminal does";
  // Every picture follows a change, as in a capture run: the video window
  // shows a new frame and the terminal scrolls by a line.
  auto change = [&](int frame) {
    for (int stripe = 0; stripe < 16; ++stripe) {
      XSetForeground(d, gc, static_cast<unsigned long>((frame * 40503 + stripe * 2654435761u) & 0xffffff));
      XFillRectangle(d, video, gc, stripe * 60, 0, 60, 540);
    }
    XCopyArea(d, terminal, terminal, gc, 0, 14, 900, 506, 0, 0);
    XSetForeground(d, gc, 0x101010);
    XFillRectangle(d, terminal, gc, 0, 506, 900, 14);
    XSetForeground(d, gc, 0x40ff40);
    XDrawString(d, terminal, gc, 4, 517, line.c_str(), static_cast<int>(line.size()));
    XSync(d, False);
  };

  X11Connection capture(server.displayName());
  Display* x = capture.get();
  X11ShmImage image(x, width, height);
  if (!image.usable()) {
    std::fprintf(stderr, "no shared-memory image\n");
    return 1;
  }
  const std::set<std::uint32_t> excluded{static_cast<std::uint32_t>(curtain)};

  std::vector<double> plain;
  std::vector<double> composed;  // after the first of a block: only what changed is painted
  std::vector<double> first;     // the first of a block: everything is painted
  bool composedRead = true;
  bool inPlace = false;
  int frame = 0;
  const auto since = [](std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  for (int block = 0; block < blocks; ++block) {
    for (int i = 0; i < perBlock; ++i) {
      change(++frame);
      const auto start = std::chrono::steady_clock::now();
      image.read(DefaultRootWindow(x), 0, 0);
      plain.push_back(since(start));
    }
    X11WindowComposer composer(capture, image, 0, 0);
    if (!composer.isUsable()) {
      std::fprintf(stderr, "the X server cannot compose (no Composite or Render)\n");
      return 1;
    }
    inPlace = composer.composesInPlace();
    // Redirected windows are exposed afresh: their text is drawn again, as a client would.
    drawText(d, panel, width, 32, white);
    drawText(d, browser, 1400, 900, black);
    XSync(d, False);
    for (int i = 0; i < perBlock; ++i) {
      change(++frame);
      XSync(x, False);
      const auto start = std::chrono::steady_clock::now();
      while (XPending(x) > 0) {
        XEvent event;
        XNextEvent(x, &event);
        composer.handleEvent(event);
      }
      composedRead = composer.composeInto(excluded) && composedRead;
      (i == 0 ? first : composed).push_back(since(start));
    }
  }
  // The composed picture shows the browser's white between its text columns, not the curtain's black.
  const auto* pixels = reinterpret_cast<const std::uint32_t*>(image.image()->data);
  const std::uint32_t sample =
      pixels[static_cast<std::size_t>(150) * (image.image()->bytes_per_line / 4) + 635];
  const bool seesThrough = (sample & 0xffffff) == 0xffffff;
  XFreeGC(d, gc);

  const double plainMedian = median(plain);
  const double composedMedian = median(composed);
  std::printf("curtain composition, %dx%d, %zu pictures per path%s\n", width, height, plain.size(),
              smoke ? " (smoke: figures mean nothing)" : "");
  std::printf("  plain root grab (XShm):             median %7.3f ms  mean %7.3f ms\n", plainMedian,
              mean(plain));
  std::printf("  composed without the curtain:       median %7.3f ms  mean %7.3f ms\n", composedMedian,
              mean(composed));
  std::printf("  composed / plain (median):          %7.2f x  (target <= 2.00 x)\n",
              composedMedian / plainMedian);
  std::printf(
      "  first picture (all painted):        median %7.3f ms  (%zu, once per curtain or layout change)\n",
      median(first), first.size());
  std::printf("  composed picture sees through:      %s\n", seesThrough && composedRead ? "yes" : "NO");
  std::printf("  composed in the shared image:       %s\n", inPlace ? "yes (no read)" : "no (one read)");
  return seesThrough && composedRead ? 0 : 1;
}
