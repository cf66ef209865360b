// Time to turn a 3840 × 2160 wallpaper into thumbnails: decoding the file,
// the device thumbnail and the published one, on one core. The anchor is one
// plain JPEG encoding of the full picture in the same run.
//
// Then GNOME's own backgrounds as a login meets them: the file decoded in
// this process (the anchor) beside the same file decoded by the picture
// decoder program, both followed by the two thumbnails; and what a login
// costs the host process itself, in CPU time, when the picture is plain and
// when it is hostile (the decoder's own CPU time and memory beside it).
//
// And a 16384 x 2441 root pixmap on a private Xvfb, as any client of the
// session may set one: the host's CPU and the reads of the pixmap for logins
// that come at once, beside one login alone (the anchor).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/WorkerPool.hpp"
#include "host/capture/WallpaperThumbnailEncoding.hpp"
#include "host/capture/WallpaperThumbnailPublisher.hpp"
#include "platform/cairo/CairoWallpaperImaging.hpp"
#include "platform/desktop/DesktopWallpaperSources.hpp"
#include "platform/imagefile/WallpaperImageDecoder.hpp"
#include "platform/posix/WallpaperDecoderProcess.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"
#include "tests/support/interop/CountedWallpaperSources.hpp"
#include "tests/support/interop/HostilePictures.hpp"
#include "tests/support/interop/RootBackgroundPixmap.hpp"
#include "tests/support/interop/XvfbServer.hpp"

using namespace kestrune;
using Clock = std::chrono::steady_clock;

namespace {

// A photograph-like picture: smooth sky and ground gradients, a sun, and
// fine texture so the JPEG sizes are realistic.
WallpaperPicture landscape(int width, int height) {
  WallpaperPicture picture{width, height,
                           std::vector<std::uint32_t>(static_cast<std::size_t>(width) * height)};
  std::uint32_t noise = 12345;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      noise = noise * 1103515245u + 12345u;
      const int grain = static_cast<int>((noise >> 16) & 15) - 8;
      const double horizon = height * (0.6 + 0.05 * std::sin(x * 0.004));
      int r, g, b;
      if (y < horizon) {
        r = 40 + y * 120 / height, g = 90 + y * 100 / height, b = 200 - y * 60 / height;
      } else {
        r = 30 + static_cast<int>(20 * std::sin(x * 0.05)),
        g = 110 - (y - static_cast<int>(horizon)) * 40 / height, b = 40;
      }
      const double dx = x - width * 0.7, dy = y - height * 0.3;
      if (dx * dx + dy * dy < (height * 0.08) * (height * 0.08)) r = 250, g = 230, b = 150;
      auto clamp = [](int v) { return static_cast<std::uint32_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
      picture.pixels[static_cast<std::size_t>(y) * width + x] =
          (clamp(r + grain) << 16) | (clamp(g + grain) << 8) | clamp(b + grain);
    }
  }
  return picture;
}

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double cpuMilliseconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

core::Bytes fileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return core::Bytes((std::istreambuf_iterator<char>(in)), {});
}

// What a login needs from a picture file: the picture, then both thumbnails.
template <class Decode>
bool thumbnailsOf(CairoWallpaperImaging& imaging, const core::Bytes& file, Decode decode) {
  const auto picture = decode(file);
  if (!picture) return false;
  const auto device = WallpaperThumbnailEncoding::makeDeviceThumbnail(imaging, *picture);
  const auto compact = WallpaperThumbnailEncoding::makeThumbnail(imaging, *picture, false, 12288);
  return device && compact;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// GNOME's pictures: in this process (the anchor) and through the decoder program.
int gnomeBackgrounds(CairoWallpaperImaging& imaging, WallpaperDecoderProcess& decoder, bool smoke) {
  const std::filesystem::path folder = "/usr/share/backgrounds/gnome";
  std::vector<std::filesystem::path> pictures;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    pictures.push_back(entry.path());
  std::sort(pictures.begin(), pictures.end());
  if (pictures.empty()) {
    std::printf("GNOME backgrounds: %s is missing (package gnome-backgrounds)\n", folder.c_str());
    return 0;
  }
  if (smoke) pictures.resize(1);
  const int rounds = smoke ? 1 : 7;
  std::printf("GNOME backgrounds, file -> both thumbnails, median of %d, wall time\n", rounds);
  std::printf("%-22s %10s %14s %14s %7s\n", "picture", "bytes", "anchor: in-proc", "decoder proc", "ratio");
  double anchorSum = 0, processSum = 0;
  for (const auto& path : pictures) {
    const auto file = fileBytes(path);
    std::vector<double> inProcess, viaProcess;
    for (int round = 0; round < rounds; ++round) {
      auto start = Clock::now();
      if (!thumbnailsOf(imaging, file, [](const core::Bytes& b) { return WallpaperImageDecoder::decode(b); }))
        return 1;
      inProcess.push_back(millisecondsSince(start));
      start = Clock::now();
      if (!thumbnailsOf(imaging, file, [&](const core::Bytes& b) { return decoder.decode(b).picture; }))
        return 1;
      viaProcess.push_back(millisecondsSince(start));
    }
    const double anchor = median(inProcess), process = median(viaProcess);
    anchorSum += anchor, processSum += process;
    std::printf("%-22s %10zu %11.1f ms %11.1f ms %6.2fx\n", path.filename().c_str(), file.size(), anchor,
                process, process / anchor);
  }
  std::printf("%-22s %10s %11.1f ms %11.1f ms %6.2fx (target <= 1.5x)\n", "all", "", anchorSum, processSum,
              processSum / anchorSum);
  return 0;
}

// Decoding in the host's own process, as it was done before the decoder program.
struct InProcessDecoding final : WallpaperPictureDecoding {
  WallpaperDecodeResult decode(core::ByteView file) override {
    auto picture = WallpaperImageDecoder::decode(file);
    if (!picture) return WallpaperDecodeResult::failed(WallpaperDecodeResult::Outcome::refused);
    return WallpaperDecodeResult::of(std::move(*picture));
  }
  void stop() override {}
};

// Logins as the host serves them: the publisher on a worker pool, GNOME's
// picture set on the desktop. The first login after the host starts (or the
// picture changes) decodes it; the logins after it reuse that decode.
int publisherLogins(const std::shared_ptr<WallpaperPictureDecoding>& decoding, const char* name, bool smoke) {
  const std::filesystem::path picture = "/usr/share/backgrounds/gnome/adwaita-l.webp";
  if (!std::filesystem::exists(picture)) return 0;
  core::WorkerPool workers("bench-job");
  test::ManualMainQueue queue;
  auto sources = std::make_shared<DesktopWallpaperSources>(
      ":none", WallpaperFilePlaces(WallpaperFilePlaces::defaultFolders()),
      [picture] { return std::optional(picture); }, decoding);
  auto publisher = WallpaperThumbnailPublisher::make(
      queue, sources, std::make_shared<CairoWallpaperImaging>(),
      [&workers](std::function<void()> job) { return workers.post(std::move(job)); });
  const auto login = [&] {
    const auto start = Clock::now();
    bool done = false, made = false;
    publisher->currentThumbnail(
        [&](std::optional<WallpaperThumbnail> t) { done = true, made = t.has_value(); });
    while (!done) {
      queue.runPending();
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return made ? millisecondsSince(start) : -1.0;
  };
  const double first = login();
  std::vector<double> later;
  for (int i = 0; i < (smoke ? 1 : 9); ++i) later.push_back(login());
  std::printf("%-42s %9.1f ms %14.2f ms\n", name, first, median(later));
  publisher.reset();
  workers.shutdown();
  return first < 0 ? 1 : 0;
}

// Logins with a 16384 x 2441 root pixmap: each row on a fresh publisher (so
// the pixmap is not read yet) with the worker pool the host has, all logins
// asked at once. Reads of the pixmap are counted at the real X11 reader.
int largeRootPixmapLogins() {
  test::XvfbServer server(1280, 800);
  if (!server.isRunning()) {
    std::printf("large root pixmap: no Xvfb (%s)\n", server.failure().c_str());
    return 0;
  }
  const test::RootBackgroundPixmap shown(server.displayName(), 16384, 2441, 0x2E8B57);
  if (!shown.isShown()) return 1;
  std::printf("a 16384x2441 root pixmap, logins at once, %zu worker threads\n",
              core::WorkerPool::defaultThreads);
  std::printf("%-28s %7s %6s %8s %12s %11s %s\n", "", "logins", "reads", "at once", "host CPU", "wall",
              "thumbnails");
  for (const int logins : {1, 4}) {
    core::WorkerPool workers("bench-job");
    test::ManualMainQueue queue;
    auto sources = std::make_shared<test::CountedWallpaperSources>(std::make_shared<DesktopWallpaperSources>(
        server.displayName(), WallpaperFilePlaces({}), [] { return std::optional<std::filesystem::path>(); },
        std::make_shared<InProcessDecoding>()));
    auto publisher = WallpaperThumbnailPublisher::make(
        queue, sources, std::make_shared<CairoWallpaperImaging>(),
        [&workers](std::function<void()> job) { return workers.post(std::move(job)); });
    const double hostBefore = cpuMilliseconds(RUSAGE_SELF);
    const auto start = Clock::now();
    int done = 0, made = 0;
    for (int i = 0; i < logins; ++i)
      publisher->currentThumbnail(
          [&](std::optional<WallpaperThumbnail> t) { ++done, made += t.has_value(); });
    while (done < logins && millisecondsSince(start) < 120'000) {
      queue.runPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double wall = millisecondsSince(start);
    const double host = cpuMilliseconds(RUSAGE_SELF) - hostBefore;
    std::printf("%-28s %7d %6d %8d %9.1f ms %8.1f ms %d\n",
                logins == 1 ? "anchor: one login alone" : "logins at once", logins, sources->rootReads.load(),
                sources->mostReadsAtOnce.load(), host, wall, made);
    publisher.reset();
    workers.shutdown();
    if (made != logins) return 1;
  }
  return 0;
}

// One login's decode through the decoder program: the host's CPU, the decoder's.
int loginCosts(CairoWallpaperImaging& imaging, WallpaperDecoderProcess& decoder, const core::Bytes& plain,
               bool smoke) {
  struct Case {
    std::string name;
    core::Bytes file;
  };
  std::vector<Case> cases = {{"plain: adwaita-l.webp (or the 4K JPEG)", plain}};
  for (auto& hostile : test::HostilePictures::all(!smoke))
    cases.push_back({"hostile: " + hostile.name, std::move(hostile.bytes)});
  std::printf("one login's picture through the decoder program\n");
  std::printf("%-42s %10s %12s %12s %12s %s\n", "picture", "wall", "host CPU", "decoder CPU", "decoder RSS",
              "result");
  {
    // The anchor: the plain picture decoded in this process, as the host did before.
    const double hostBefore = cpuMilliseconds(RUSAGE_SELF);
    const auto start = Clock::now();
    const bool made =
        thumbnailsOf(imaging, plain, [](const core::Bytes& b) { return WallpaperImageDecoder::decode(b); });
    std::printf("%-42s %7.1f ms %9.1f ms %12s %12s %s\n", "anchor: plain, decoded in this process",
                millisecondsSince(start), cpuMilliseconds(RUSAGE_SELF) - hostBefore, "-", "-",
                made ? "thumbnails" : "none");
  }
  for (const auto& c : cases) {
    const double hostBefore = cpuMilliseconds(RUSAGE_SELF);
    const double childBefore = cpuMilliseconds(RUSAGE_CHILDREN);
    const auto start = Clock::now();
    const bool made =
        thumbnailsOf(imaging, c.file, [&](const core::Bytes& b) { return decoder.decode(b).picture; });
    const double wall = millisecondsSince(start);
    const double host = cpuMilliseconds(RUSAGE_SELF) - hostBefore;
    const double child = cpuMilliseconds(RUSAGE_CHILDREN) - childBefore;
    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    std::printf("%-42s %7.1f ms %9.1f ms %9.1f ms %9ld KB %s\n", c.name.c_str(), wall, host, child,
                children.ru_maxrss, made ? "thumbnails" : "none (fallback)");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  const int rounds = smoke ? 1 : 20;
  CairoWallpaperImaging imaging;
  const auto source = landscape(3840, 2160);

  auto start = Clock::now();
  const auto file = imaging.jpeg(source, 0.90);
  const double anchor = millisecondsSince(start);
  if (!file) {
    std::fprintf(stderr, "could not encode the test wallpaper\n");
    return 1;
  }

  double decode = 0, device = 0, compact = 0, placeholder = 0;
  std::size_t deviceBytes = 0, compactBytes = 0;
  for (int i = 0; i < rounds; ++i) {
    start = Clock::now();
    const auto picture = WallpaperImageDecoder::decode(*file);
    decode += millisecondsSince(start);
    if (!picture) return 1;
    start = Clock::now();
    const auto d = WallpaperThumbnailEncoding::makeDeviceThumbnail(imaging, *picture);
    device += millisecondsSince(start);
    start = Clock::now();
    const auto c = WallpaperThumbnailEncoding::makeThumbnail(imaging, *picture, false, 12288);
    compact += millisecondsSince(start);
    start = Clock::now();
    const auto f = WallpaperThumbnailEncoding::fallbackThumbnail(imaging, "seed-" + std::to_string(i));
    placeholder += millisecondsSince(start);
    if (!d || !c || !f.isFallback) return 1;
    deviceBytes = d->rawByteCount;
    compactBytes = c->rawByteCount;
  }
  // The root pixmap path skips the decode but renders from the full picture.
  start = Clock::now();
  const auto fromFullPicture = WallpaperThumbnailEncoding::makeDeviceThumbnail(imaging, source);
  const double fullRender = millisecondsSince(start);
  if (!fromFullPicture) return 1;

  std::printf("wallpaper 3840x2160, JPEG %zu bytes, %d round(s), one thread\n", file->size(), rounds);
  std::printf("anchor: full-size JPEG encode                 %8.2f ms\n", anchor);
  std::printf("decode (scaled to cover 960 px)               %8.2f ms\n", decode / rounds);
  std::printf("device thumbnail (%zu bytes)                  %8.2f ms\n", deviceBytes, device / rounds);
  std::printf("published thumbnail (%zu bytes)               %8.2f ms\n", compactBytes, compact / rounds);
  std::printf("file -> device thumbnail total                %8.2f ms (target <= 50)\n",
              (decode + device) / rounds);
  std::printf("root picture 3840x2160 -> device thumbnail    %8.2f ms\n", fullRender);
  std::printf("placeholder                                   %8.2f ms\n", placeholder / rounds);

  WallpaperDecoderProcess decoder(KESTRUNE_PICTURE_DECODER);
  if (gnomeBackgrounds(imaging, decoder, smoke) != 0) {
    std::fprintf(stderr, "a GNOME background gave no thumbnails\n");
    return 1;
  }
  std::printf(
      "a device's login with adwaita-l.webp set, through the publisher on a worker pool, wall time\n");
  std::printf("%-42s %12s %17s\n", "picture decoded", "first login", "later (median)");
  if (publisherLogins(std::make_shared<InProcessDecoding>(), "anchor: in this process", smoke) != 0 ||
      publisherLogins(std::make_shared<WallpaperDecoderProcess>(KESTRUNE_PICTURE_DECODER),
                      "by the decoder program", smoke) != 0) {
    std::fprintf(stderr, "a login got no thumbnail\n");
    return 1;
  }
  if (largeRootPixmapLogins() != 0) {
    std::fprintf(stderr, "a login got no thumbnail of the large root pixmap\n");
    return 1;
  }
  const auto gnomePlain = fileBytes("/usr/share/backgrounds/gnome/adwaita-l.webp");
  return loginCosts(imaging, decoder, gnomePlain.empty() ? *file : gnomePlain, smoke);
}
