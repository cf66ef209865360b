/*
 * Keeps an X screen changing from a background thread, in one of three scenes: a jumping block,
 * scrolling text, or a video that ffmpeg renders and sends through a pipe. Each scene opens its
 * own display connection on that thread, loops until stop_ is set and counts its pictures in
 * frames_. A failure to open the display there is only noted in failed_, after the constructor has
 * returned, so callers learn the outcome from waitUntilShowing(). The destructor sets stop_, ends
 * the decoder if there is one, and joins the thread.
 */
#include "tests/support/interop/ScreenPainter.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "tests/support/interop/ChildProcess.hpp"

namespace kestrune::test {

namespace {

using Clock = std::chrono::steady_clock;
// Whole microseconds: at 60 frames a second this is 16,666, with the remainder dropped.
constexpr auto framePeriod = std::chrono::microseconds(1'000'000 / ScreenPainter::sceneRate);

// An empty list leaves the thread on whatever cores it already had.
void pinCurrentThread(const std::vector<int>& cores) {
  if (cores.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int core : cores) CPU_SET(core, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Makes the list that taskset -c takes: cores 2 and 3 become "2,3".
std::string coreList(const std::vector<int>& cores) {
  std::string list;
  for (const int core : cores) list += (list.empty() ? "" : ",") + std::to_string(core);
  return list;
}

// Prose-like lines of differing length, the same on every run.
std::string pageLine(std::uint64_t index) {
  static const char* const words[] = {"the",     "capture", "engine", "sends",    "frames", "to",
                                      "a",       "device",  "over",   "loopback", "while",  "text",
                                      "scrolls", "past",    "at",     "sixty",    "lines",  "of",
                                      "prose",   "and",     "code",   "{",        "}",      "return;"};
  constexpr std::size_t count = sizeof words / sizeof words[0];
  if (index % 9 == 8) return {};  // paragraph break
  std::string line;
  std::uint64_t state = index * 2654435761u + 17;
  const std::size_t length = 40 + static_cast<std::size_t>(state % 110);
  while (line.size() < length) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    // The high bits choose the word, because the low bits of such a generator repeat after short
    // cycles.
    line += words[(state >> 33) % count];
    line += ' ';
  }
  return line;
}

}  // namespace

ScreenPainter::ScreenPainter(const std::string& displayName, Scene scene, std::vector<int> cores) {
  if (scene == Scene::fullMotionVideo) {
    // ffmpeg renders the test pattern at the scene's rate (-re) and hands raw
    // pictures over a pipe; this client puts them on the screen as a player would.
    int fds[2];
    if (pipe(fds) != 0) {
      failed_ = true;
      return;
    }
    // ffmpeg has to be told the picture size before it starts, so a short-lived connection reads
    // it from the screen. If the display cannot be opened the width stays 0, which is turned into
    // a failure below.
    Display* probe = XOpenDisplay(displayName.c_str());
    const int width = probe ? DisplayWidth(probe, DefaultScreen(probe)) : 0;
    const int height = probe ? DisplayHeight(probe, DefaultScreen(probe)) : 0;
    if (probe) XCloseDisplay(probe);
    std::vector<std::string> argv;
    if (!cores.empty()) argv = {"taskset", "-c", coreList(cores)};
    const std::vector<std::string> ffmpeg = {"ffmpeg",
                                             "-hide_banner",
                                             "-nostdin",
                                             "-loglevel",
                                             "error",
                                             "-re",
                                             "-f",
                                             "lavfi",
                                             "-i",
                                             "testsrc2=size=" + std::to_string(width) + "x" +
                                                 std::to_string(height) +
                                                 ":rate=" + std::to_string(sceneRate),
                                             "-f",
                                             "rawvideo",
                                             "-pix_fmt",
                                             "bgr0",
                                             "pipe:" + std::to_string(fds[1])};
    argv.insert(argv.end(), ffmpeg.begin(), ffmpeg.end());
    decoder_ = std::make_unique<ChildProcess>(argv, fds[1]);
    // While this process held a write end, the reader would never see end of file after the
    // decoder exits.
    close(fds[1]);
    if (!decoder_->started() || width == 0) {
      close(fds[0]);
      failed_ = true;
      return;
    }
    // The thread takes copies of the name and the cores because it outlives the constructor's
    // arguments. From here on it owns the read end and closes it.
    thread_ = std::thread([this, displayName, cores, readFd = fds[0]] {
      pinCurrentThread(cores);
      playVideo(displayName, readFd);
      close(readFd);
    });
    return;
  }
  thread_ = std::thread([this, displayName, scene, cores] {
    pinCurrentThread(cores);
    if (scene == Scene::scrollingText) {
      paintScrollingText(displayName);
    } else {
      paintMovingBlock(displayName);
    }
  });
}

ScreenPainter::~ScreenPainter() {
  // Set before the decoder is stopped, so that playVideo() takes the end of the pipe for a
  // requested stop and not for a failure.
  stop_ = true;
  // The player's read ends when its decoder is gone.
  if (decoder_) decoder_->stop();
  if (thread_.joinable()) thread_.join();
}

bool ScreenPainter::waitUntilShowing(std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  // Looks every 10 milliseconds and also gives up early once isShowing() turns false, so a scene
  // that failed need not use up the whole timeout.
  while (framesShown() == 0 && isShowing() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return framesShown() > 0;
}

// Reads the processor time of the painting thread alone; what ffmpeg uses in its own process is
// not included. Without a running thread the answer is 0.
double ScreenPainter::cpuSeconds() {
  clockid_t clock;
  timespec used{};
  if (!thread_.joinable() || pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 ||
      clock_gettime(clock, &used) != 0)
    return 0;
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

const char* ScreenPainter::name(Scene scene) {
  switch (scene) {
    case Scene::movingBlock:
      return "moving block";
    case Scene::fullMotionVideo:
      return "full-motion video";
    case Scene::scrollingText:
      return "scrolling text";
  }
  return "";
}

void ScreenPainter::paintMovingBlock(const std::string& displayName) {
  Display* display = XOpenDisplay(displayName.c_str());
  if (!display) {
    failed_ = true;
    return;
  }
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  GC gc = XCreateGC(display, root, 0, nullptr);
  const int width = DisplayWidth(display, screen);
  const int height = DisplayHeight(display, screen);
  unsigned long step = 0;
  while (!stop_) {
    XSetForeground(display, gc, 0x202020);
    XFillRectangle(display, root, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
    // The mask adds at most 0x3f to each colour byte, so the sum never carries into the next one:
    // the colours range from 0x3060c0, used at step 0, to 0x6f9fff.
    XSetForeground(display, gc, 0x3060c0 + (step * 2654435761u & 0x3f3f3f));
    // The block moves 24 pixels right and 13 down per step, and each coordinate wraps by itself.
    // At a width of 1280 the range is 1080, so x is back at 0 after 45 steps. The screen must be
    // larger than 200 pixels both ways, since the remainder is taken by the difference.
    const int x = static_cast<int>((step * 24) % static_cast<unsigned long>(width - 200));
    const int y = static_cast<int>((step * 13) % static_cast<unsigned long>(height - 200));
    XFillRectangle(display, root, gc, x, y, 200, 200);
    // Sends the requests without waiting for the server, so this scene counts frames sent, while
    // the other two count frames the server has processed.
    XFlush(display);
    ++step;
    ++frames_;
    // The pause comes on top of the drawing time, so the rate stays a little under 62.5 frames a
    // second.
    usleep(16'000);
  }
  XFreeGC(display, gc);
  XCloseDisplay(display);
}

void ScreenPainter::paintScrollingText(const std::string& displayName) {
  Display* display = XOpenDisplay(displayName.c_str());
  if (!display) {
    failed_ = true;
    return;
  }
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  GC gc = XCreateGC(display, root, 0, nullptr);
  // The server's built-in font: present on every X server, Xvfb included.
  XFontStruct* font = XLoadQueryFont(display, "fixed");
  if (font) XSetFont(display, gc, font->fid);
  const int ascent = font ? font->ascent : 11;
  const int lineHeight = font ? font->ascent + font->descent + 3 : 16;
  const int width = DisplayWidth(display, screen);
  const int height = DisplayHeight(display, screen);
  const int margin = 48;
  constexpr int pixelsPerFrame = 4;  // 240 px/s, a brisk reading scroll

  auto drawLine = [&](std::uint64_t index, int top) {
    const auto line = pageLine(index);
    // The line after each empty one is blue like a heading: 0, 9, 18 and so on.
    XSetForeground(display, gc, index % 9 == 0 ? 0x1a4fa0 : 0x202020);
    XDrawString(display, root, gc, margin, top + ascent, line.data(), static_cast<int>(line.size()));
  };
  XSetForeground(display, gc, 0xffffff);
  XFillRectangle(display, root, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
  std::uint64_t nextLine = 0;
  // Fills the page with the lines that fit whole: at a height of 1080 and 16 pixels a line, that
  // is 67.
  for (int top = 0; top + lineHeight <= height; top += lineHeight) drawLine(nextLine++, top);
  // Where the next line's top edge sits, below the bottom while it is not yet due.
  int nextTop = static_cast<int>(nextLine) * lineHeight;
  auto deadline = Clock::now();
  while (!stop_) {
    // Moves the page up within the server, with no pixels sent over the connection. The copy
    // leaves the lowest four rows as they were, so they are cleared right after.
    XCopyArea(display, root, root, gc, 0, pixelsPerFrame, static_cast<unsigned>(width),
              static_cast<unsigned>(height - pixelsPerFrame), 0, 0);
    nextTop -= pixelsPerFrame;
    XSetForeground(display, gc, 0xffffff);
    XFillRectangle(display, root, gc, 0, height - pixelsPerFrame, static_cast<unsigned>(width),
                   pixelsPerFrame);
    // A line is drawn whole once its top reaches the screen; the copies carry it up.
    while (nextTop < height) {
      XSetForeground(display, gc, 0xffffff);
      XFillRectangle(display, root, gc, 0, nextTop, static_cast<unsigned>(width),
                     static_cast<unsigned>(height - nextTop));
      drawLine(nextLine++, nextTop);
      nextTop += lineHeight;
    }
    // Waiting for the server keeps requests from piling up when it is slower than this loop.
    XSync(display, False);
    ++frames_;
    // Counting from the previous deadline instead of from now keeps small oversleeps from adding
    // up.
    deadline += framePeriod;
    const auto now = Clock::now();
    if (deadline < now) deadline = now;  // late: no burst to catch up
    std::this_thread::sleep_until(deadline);
  }
  if (font) XFreeFont(display, font);
  XFreeGC(display, gc);
  XCloseDisplay(display);
}

void ScreenPainter::playVideo(const std::string& displayName, int readFd) {
  Display* display = XOpenDisplay(displayName.c_str());
  if (!display) {
    failed_ = true;
    return;
  }
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  const int width = DisplayWidth(display, screen);
  const int height = DisplayHeight(display, screen);
  XShmSegmentInfo segment{};
  XImage* image = XShmCreateImage(display, DefaultVisual(display, screen),
                                  static_cast<unsigned>(DefaultDepth(display, screen)), ZPixmap, nullptr,
                                  &segment, static_cast<unsigned>(width), static_cast<unsigned>(height));
  // ffmpeg delivers bgr0, four bytes a pixel, and the rows are read straight into the image, so it
  // must use 32 bits a pixel as well.
  if (!image || image->bits_per_pixel != 32) {
    if (image) XDestroyImage(image);
    XCloseDisplay(display);
    failed_ = true;
    return;
  }
  // Uses the image's own row length, padding included; 1920 x 1080 without padding takes 7680 *
  // 1080 = 8,294,400 bytes.
  const std::size_t frameBytes = static_cast<std::size_t>(image->bytes_per_line) * height;
  segment.shmid = shmget(IPC_PRIVATE, frameBytes, IPC_CREAT | 0600);
  // shmat reports failure as -1 and not as null. A failed shmget is given the same value, so one
  // comparison covers both.
  segment.shmaddr = image->data =
      segment.shmid >= 0 ? static_cast<char*>(shmat(segment.shmid, nullptr, 0)) : reinterpret_cast<char*>(-1);
  segment.readOnly = False;
  const bool attached = segment.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(display, &segment);
  if (segment.shmid >= 0) {
    // XShmAttach only queues its request. The server must have attached before the segment is
    // marked for removal.
    XSync(display, False);
    shmctl(segment.shmid, IPC_RMID, nullptr);  // gone once both sides detach
  }
  if (!attached) {
    failed_ = true;
  } else {
    GC gc = XCreateGC(display, root, 0, nullptr);
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
    while (!stop_) {
      // Rows arrive packed; the image may pad them.
      bool complete = true;
      for (int y = 0; y < height && complete; ++y) {
        char* target = image->data + static_cast<std::size_t>(image->bytes_per_line) * y;
        std::size_t got = 0;
        while (got < rowBytes) {
          // A pipe hands over whatever it holds at the moment, often less than a row, so reading
          // goes on until the row is full. End of file or an error gives up the whole picture.
          const auto n = read(readFd, target + got, rowBytes - got);
          if (n <= 0) {
            complete = false;
            break;
          }
          got += static_cast<std::size_t>(n);
        }
      }
      // A picture cut short is never put on the screen.
      if (!complete) break;
      XShmPutImage(display, root, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width),
                   static_cast<unsigned>(height), False);
      // The server takes the pixels directly from the shared memory. Without this wait the next
      // picture could overwrite them while they are still being copied.
      XSync(display, False);
      ++frames_;
    }
    if (!stop_) failed_ = true;  // the decoder ended on its own
    XFreeGC(display, gc);
    XShmDetach(display, &segment);
  }
  // Lets the server finish the detach before the memory is unmapped on this side.
  XSync(display, False);
  // The pixels belong to the shared segment, which shmdt releases below, so the image is parted
  // from them before it is destroyed.
  image->data = nullptr;
  XDestroyImage(image);
  if (segment.shmaddr != reinterpret_cast<char*>(-1) && segment.shmaddr) shmdt(segment.shmaddr);
  XCloseDisplay(display);
}

}  // namespace kestrune::test
