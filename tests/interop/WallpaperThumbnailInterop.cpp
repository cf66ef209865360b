// The wallpaper thumbnail against a real X server: the background pixmap the
// test publishes on the root window, with a window of another colour on top,
// and every JPEG checked by tools nobody here wrote (djpeg, sha256sum), also
// the one a device receives at login over the real listener. And a stock
// Debian GNOME desktop: the picture setting read through GSettings (a keyfile
// backend written by the gsettings tool), Debian's own desktop-base pictures,
// compared with librsvg's rsvg-convert.
#include <gtest/gtest.h>

// Before Xlib, whose macros (Status, Bool) would rename words in these headers.
#include "tests/support/interop/LoopbackHost.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <boost/asio/post.hpp>

#include "core/base/Base64.hpp"
#include "core/runtime/IoRuntime.hpp"
#include "core/runtime/WorkerPool.hpp"
#include "host/capture/WallpaperThumbnailEncoding.hpp"
#include "host/capture/WallpaperThumbnailPublisher.hpp"
#include "platform/cairo/CairoWallpaperImaging.hpp"
#include "platform/desktop/DesktopWallpaperSources.hpp"
#include "platform/gio/GSettingsWallpaperSetting.hpp"
#include "platform/imagefile/ReducedPictureMessage.hpp"
#include "platform/posix/WallpaperDecoderProcess.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"
#include "tests/support/interop/ChildProcess.hpp"
#include "tests/support/interop/CountedWallpaperSources.hpp"
#include "tests/support/interop/HostilePictures.hpp"
#include "tests/support/interop/KeyringSession.hpp"
#include "tests/support/interop/RootBackgroundPixmap.hpp"
#include "tests/support/interop/UnderCI.hpp"
#include "tests/support/interop/XvfbServer.hpp"

namespace kestrune {
namespace {

// The picture decoder program as the build made it.
std::shared_ptr<WallpaperDecoderProcess> decoderProcess() {
  return std::make_shared<WallpaperDecoderProcess>(KESTRUNE_PICTURE_DECODER);
}

bool onPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

struct Decoded {
  int width = 0, height = 0;
  std::string rgb;
  std::uint32_t at(int x, int y) const {
    const auto i = (static_cast<std::size_t>(y) * width + x) * 3;
    return (static_cast<std::uint8_t>(rgb[i]) << 16) | (static_cast<std::uint8_t>(rgb[i + 1]) << 8) |
           static_cast<std::uint8_t>(rgb[i + 2]);
  }
};

// A binary PPM of 8-bit samples, as djpeg and dwebp write them.
std::optional<Decoded> parsePpm(const std::string& ppm) {
  std::istringstream in(ppm);
  std::string magic;
  int maxValue = 0;
  Decoded decoded;
  in >> magic >> decoded.width >> decoded.height >> maxValue;
  in.get();
  if (magic != "P6" || maxValue != 255 || decoded.width <= 0 || decoded.height <= 0) return std::nullopt;
  decoded.rgb.assign(std::istreambuf_iterator<char>(in), {});
  if (decoded.rgb.size() != static_cast<std::size_t>(decoded.width) * decoded.height * 3) return std::nullopt;
  return decoded;
}

// Decodes with djpeg into a binary PPM; checks the hash with sha256sum.
std::optional<Decoded> checkWithTools(const WallpaperThumbnail& thumbnail, const std::string& name) {
  const auto bytes = core::base64Decode(thumbnail.base64);
  if (!bytes || bytes->size() != thumbnail.rawByteCount) return std::nullopt;
  const auto path =
      std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + ".jpg");
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  const auto sum = test::ChildProcess::outputOf("sha256sum " + path.string());
  EXPECT_EQ(sum.substr(0, 64), thumbnail.hash) << name;
  const auto ppm = test::ChildProcess::outputOf("djpeg -pnm " + path.string() + " 2>/dev/null");
  std::filesystem::remove(path);
  return parsePpm(ppm);
}

bool near(std::uint32_t pixel, std::uint32_t rgb) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(static_cast<int>((pixel >> shift) & 0xFF) - static_cast<int>((rgb >> shift) & 0xFF)) > 12)
      return false;
  }
  return true;
}

constexpr std::uint32_t wallpaperColour = 0x2E8B57;  // sea green
constexpr std::uint32_t windowColour = 0xFF2020;

// Publishes a solid background pixmap the way desktop setters do, and maps a
// window of another colour over the whole screen.
struct Desktop {
  Display* display = nullptr;
  Desktop(const std::string& name, bool withPixmap) {
    display = XOpenDisplay(name.c_str());
    if (!display) return;
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    const int width = DisplayWidth(display, screen), height = DisplayHeight(display, screen);
    if (withPixmap) {
      const Pixmap pixmap = XCreatePixmap(display, root, width, height, DefaultDepth(display, screen));
      GC gc = XCreateGC(display, pixmap, 0, nullptr);
      XSetForeground(display, gc, wallpaperColour);
      XFillRectangle(display, pixmap, gc, 0, 0, width, height);
      XFreeGC(display, gc);
      const Atom atom = XInternAtom(display, "_XROOTPMAP_ID", False);
      XChangeProperty(display, root, atom, XA_PIXMAP, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&pixmap), 1);
      XSetWindowBackgroundPixmap(display, root, pixmap);
      XClearWindow(display, root);
    }
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = windowColour;
    const Window window = XCreateWindow(display, root, 0, 0, width, height, 0, CopyFromParent, InputOutput,
                                        CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display, window);
    XSync(display, False);
  }
  ~Desktop() {
    if (display) XCloseDisplay(display);
  }
};

// Runs the main queue until every asked thumbnail has come, within `limit`.
bool pumpUntilAll(test::ManualMainQueue& queue,
                  const std::vector<std::optional<std::optional<WallpaperThumbnail>>>& results,
                  std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto all = [&] {
    return std::all_of(results.begin(), results.end(), [](const auto& r) { return r.has_value(); });
  };
  while (!all() && std::chrono::steady_clock::now() < deadline) {
    queue.runPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return all();
}

// Both thumbnails of the publisher as production wires it: work on a pool,
// results on the main queue.
struct Published {
  std::optional<WallpaperThumbnail> device;
  std::optional<WallpaperThumbnail> presence;
  std::optional<std::string> sourceKey;
};

Published publish(const std::shared_ptr<WallpaperSourcing>& sources) {
  core::IoRuntime runtime(1);
  test::ManualMainQueue queue;
  auto publisher = WallpaperThumbnailPublisher::make(
      queue, sources, std::make_shared<CairoWallpaperImaging>(), [&runtime](std::function<void()> job) {
        boost::asio::post(runtime.context(), std::move(job));
        return true;
      });
  auto await = [&](auto call) {
    std::optional<std::optional<WallpaperThumbnail>> result;
    call([&](std::optional<WallpaperThumbnail> t) { result = std::move(t); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!result && std::chrono::steady_clock::now() < deadline) {
      queue.runPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(result) << "no result within 20 s";
    return result ? *result : std::nullopt;
  };
  Published published;
  published.device = await([&](auto done) { publisher->currentThumbnail(done); });
  published.presence = await([&](auto done) { publisher->refreshThumbnail("seed", done); });
  published.sourceKey = publisher->cachedSourceKey();
  runtime.shutdown();
  return published;
}

struct WallpaperInterop : ::testing::Test {
  void SetUp() override {
    for (const char* tool : {"Xvfb", "djpeg", "sha256sum"}) {
      if (onPath(tool)) continue;
      if (test::underCI()) FAIL() << tool << " is not installed";
      GTEST_SKIP() << tool << " is not installed";
    }
  }
};

TEST_F(WallpaperInterop, TheThumbnailShowsTheRootBackgroundNotTheWindowsOnTop) {
  test::XvfbServer server(1280, 800);
  ASSERT_TRUE(server.isRunning()) << server.failure();
  Desktop desktop(server.displayName(), true);
  ASSERT_TRUE(desktop.display);

  // Through the publisher as production runs it: work on the pool, results on the main queue.
  const auto run = publish(std::make_shared<DesktopWallpaperSources>(
      server.displayName(), WallpaperFilePlaces({}), [] { return std::optional<std::filesystem::path>(); },
      decoderProcess()));
  const auto& device = run.device;
  const auto& published = run.presence;
  ASSERT_TRUE(device);
  ASSERT_TRUE(published);
  EXPECT_FALSE(device->isFallback);
  EXPECT_FALSE(published->isFallback);
  EXPECT_EQ(run.sourceKey, "root:" + published->hash);

  const auto deviceImage = checkWithTools(*device, "device");
  ASSERT_TRUE(deviceImage);
  EXPECT_EQ(deviceImage->width, 480);
  EXPECT_EQ(deviceImage->height, 300);
  const auto publishedImage = checkWithTools(*published, "published");
  ASSERT_TRUE(publishedImage);
  EXPECT_EQ(publishedImage->width, 240);
  EXPECT_LE(published->rawByteCount, WallpaperThumbnailEncoding::compactMaximumBytes);
  for (const auto* image : {&*deviceImage, &*publishedImage}) {
    for (const auto& [x, y] : {std::pair{0.1, 0.1}, {0.5, 0.5}, {0.9, 0.9}}) {
      const auto pixel = image->at(static_cast<int>(x * image->width), static_cast<int>(y * image->height));
      EXPECT_TRUE(near(pixel, wallpaperColour)) << std::hex << pixel;
      EXPECT_FALSE(near(pixel, windowColour));
    }
  }
}

// A 16384 × 2441 root pixmap, the largest a client of the session can set
// that is still read: logins and a refresh that come at once share one read
// of it on the production pool, and a later login reuses what it made.
TEST_F(WallpaperInterop, LoginsAtOnceShareOneReadOfALargeRootPixmap) {
  test::XvfbServer server(1280, 800);
  ASSERT_TRUE(server.isRunning()) << server.failure();
  test::RootBackgroundPixmap shown(server.displayName(), 16384, 2441, wallpaperColour);
  ASSERT_TRUE(shown.isShown());
  auto sources = std::make_shared<test::CountedWallpaperSources>(std::make_shared<DesktopWallpaperSources>(
      server.displayName(), WallpaperFilePlaces({}), [] { return std::optional<std::filesystem::path>(); },
      decoderProcess()));
  const auto pixmap = sources->rootPixmap();
  ASSERT_TRUE(pixmap);
  EXPECT_EQ(pixmap->width, 16384);

  test::ManualMainQueue queue;
  core::WorkerPool workers("test-job", core::WorkerPool::defaultThreads);
  auto publisher = WallpaperThumbnailPublisher::make(
      queue, sources, std::make_shared<CairoWallpaperImaging>(),
      [&workers](WallpaperThumbnailPublisher::Job job) { return workers.post(std::move(job)); });
  // Three devices log in and the published thumbnail is refreshed, all at once.
  std::vector<std::optional<std::optional<WallpaperThumbnail>>> devices(3), published(1);
  for (auto& device : devices)
    publisher->currentThumbnail([&device](std::optional<WallpaperThumbnail> t) { device = std::move(t); });
  publisher->refreshThumbnail("seed",
                              [&](std::optional<WallpaperThumbnail> t) { published[0] = std::move(t); });
  ASSERT_TRUE(pumpUntilAll(queue, devices, std::chrono::seconds(120)));
  ASSERT_TRUE(pumpUntilAll(queue, published, std::chrono::seconds(60)));
  EXPECT_EQ(sources->rootReads, 1);
  EXPECT_EQ(sources->mostReadsAtOnce, 1);
  for (const auto& device : devices) {
    ASSERT_TRUE(*device);
    EXPECT_EQ(**device, **devices.front());
  }
  ASSERT_TRUE(*published[0]);
  EXPECT_FALSE((*published[0])->isFallback);
  EXPECT_EQ(publisher->cachedSourceKey(), "root:" + (*published[0])->hash);
  const auto image = checkWithTools(**devices.front(), "large-root");
  ASSERT_TRUE(image);
  EXPECT_TRUE(near(image->at(image->width / 2, image->height / 2), wallpaperColour));

  std::vector<std::optional<std::optional<WallpaperThumbnail>>> later(1);
  publisher->currentThumbnail([&](std::optional<WallpaperThumbnail> t) { later[0] = std::move(t); });
  ASSERT_TRUE(pumpUntilAll(queue, later, std::chrono::seconds(30)));
  EXPECT_EQ(*later[0], *devices.front());
  EXPECT_EQ(sources->rootReads, 1) << "a later login read the pixmap again";
  publisher.reset();
  workers.shutdown();
}

TEST_F(WallpaperInterop, WithoutABackgroundPixmapOnlyThePlaceholderIsMadeAndItDecodes) {
  test::XvfbServer server(640, 480);
  ASSERT_TRUE(server.isRunning()) << server.failure();
  Desktop desktop(server.displayName(), false);
  ASSERT_TRUE(desktop.display);
  DesktopWallpaperSources sources(
      server.displayName(), WallpaperFilePlaces({}), [] { return std::optional<std::filesystem::path>(); },
      decoderProcess());
  EXPECT_FALSE(sources.rootPixmap());  // never a grab of the screen
  CairoWallpaperImaging imaging;
  const auto placeholder = WallpaperThumbnailEncoding::fallbackThumbnail(imaging, "seed");
  EXPECT_TRUE(placeholder.isFallback);
  const auto decoded = checkWithTools(placeholder, "placeholder");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 240);
  EXPECT_EQ(decoded->height, 150);
}

TEST_F(WallpaperInterop, ADeviceThatShowsTheWallpaperReceivesItAtLogin) {
  test::XvfbServer server(1280, 800);
  ASSERT_TRUE(server.isRunning()) << server.failure();
  Desktop desktop(server.displayName(), true);
  ASSERT_TRUE(desktop.display);

  // The model on its real TLS listener with the publisher wired as production
  // wires it; the device is ConnectCore's own client channel.
  test::LoopbackHost host;
  host.capabilities = {"session-v2", "wallpaper-thumb-v1"};
  host.configure = [&](HostModel::Parameters& parameters) {
    parameters.wallpaperPublisher = WallpaperThumbnailPublisher::make(
        host.queue,
        std::make_shared<DesktopWallpaperSources>(
            server.displayName(), WallpaperFilePlaces({}),
            [] { return std::optional<std::filesystem::path>(); }, decoderProcess()),
        std::make_shared<CairoWallpaperImaging>(), [&host](WallpaperThumbnailPublisher::Job job) {
          boost::asio::post(host.runtime.context(), std::move(job));
          return true;
        });
  };
  ASSERT_TRUE(host.launch());
  auto& login = host.startLogin(host.port, host.device);
  ASSERT_TRUE(
      host.pumpUntil([&] { return login.has(core::MessageKind::wallpaperThumbnail) || login.closed(); },
                     std::chrono::seconds(15)));
  ASSERT_TRUE(login.loggedIn());

  std::optional<core::Message> received;
  for (const auto& message : login.recorder.messages) {
    if (message.kind == core::MessageKind::wallpaperThumbnail) received = message;
  }
  ASSERT_TRUE(received && received->wallpaperThumbnail && received->wallpaperHash);
  EXPECT_EQ(received->hostID, login.recorder.messages[1].hostID);
  const auto& bytes = *received->wallpaperThumbnail;
  const WallpaperThumbnail asReceived{*received->wallpaperHash, core::base64Encode(bytes), bytes.size(),
                                      false};
  const auto image = checkWithTools(asReceived, "received");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 480);
  EXPECT_EQ(image->height, 300);
  for (const auto& [x, y] : {std::pair{0.1, 0.1}, {0.5, 0.5}, {0.9, 0.9}}) {
    const auto pixel = image->at(static_cast<int>(x * image->width), static_cast<int>(y * image->height));
    EXPECT_TRUE(near(pixel, wallpaperColour)) << std::hex << pixel;
  }
  host.shutDown();
}

// ---- A stock Debian GNOME desktop ------------------------------------------

struct Colour {
  double r = 0, g = 0, b = 0;
  double distance(const Colour& other) const {
    return std::max({std::abs(r - other.r), std::abs(g - other.g), std::abs(b - other.b)});
  }
};

std::ostream& operator<<(std::ostream& out, const Colour& c) {
  return out << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

Colour meanOf(const Decoded& image) {
  Colour sum;
  const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
  for (std::size_t i = 0; i < pixels; ++i) {
    sum.r += static_cast<std::uint8_t>(image.rgb[i * 3]);
    sum.g += static_cast<std::uint8_t>(image.rgb[i * 3 + 1]);
    sum.b += static_cast<std::uint8_t>(image.rgb[i * 3 + 2]);
  }
  return {sum.r / pixels, sum.g / pixels, sum.b / pixels};
}

// The mean colours of the picture's quarters, left to right, top to bottom.
std::array<Colour, 4> quarterMeansOf(const Decoded& image) {
  std::array<Colour, 4> means;
  for (int quarter = 0; quarter < 4; ++quarter) {
    Decoded part;
    part.width = image.width / 2, part.height = image.height / 2;
    for (int y = 0; y < part.height; ++y) {
      const auto row = static_cast<std::size_t>(y + (quarter / 2) * part.height) * image.width;
      part.rgb.append(image.rgb, (row + (quarter % 2) * part.width) * 3,
                      static_cast<std::size_t>(part.width) * 3);
    }
    means[quarter] = meanOf(part);
  }
  return means;
}

// The mean colour of an SVG as librsvg's own tool renders it at the device
// thumbnail's 480 × 300 (the pictures compared are 16:10, so nothing is cropped).
std::optional<Colour> rsvgConvertMean(const std::string& svg) {
  const auto png = std::filesystem::temp_directory_path() / ("rsvg-" + std::to_string(::getpid()) + ".png");
  const auto status =
      std::system(("rsvg-convert -w 480 -h 300 -o " + png.string() + " '" + svg + "'").c_str());
  if (status != 0) return std::nullopt;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, png.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_RGB;
  std::string rgb(PNG_IMAGE_SIZE(image), '\0');
  const png_color backdrop{15, 26, 46};  // what shows through, as under the thumbnail
  const bool read = png_image_finish_read(&image, &backdrop, rgb.data(), 0, nullptr);
  std::filesystem::remove(png);
  if (!read) return std::nullopt;
  return meanOf(Decoded{static_cast<int>(image.width), static_cast<int>(image.height), rgb});
}

// The desktop's settings through GSettings' keyfile backend in a folder of the
// test's own, written with the gsettings tool; HOME and the XDG user folders
// (Pictures included) there too. GLib reads these once per process, which is
// why each of these tests needs a process of its own, as ctest gives it.
struct GnomeDesktopInterop : WallpaperInterop {
  std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("wallpaper-home-" + std::to_string(::getpid()));

  void SetUp() override {
    WallpaperInterop::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    for (const char* tool : {"gsettings", "rsvg-convert"}) {
      if (onPath(tool)) continue;
      if (test::underCI()) FAIL() << tool << " is not installed";
      GTEST_SKIP() << tool << " is not installed";
    }
    if (!std::filesystem::exists(debianDescription)) {
      if (test::underCI()) FAIL() << "desktop-base is not installed";
      GTEST_SKIP() << "desktop-base is not installed";
    }
    static bool settingsRead = false;
    if (std::exchange(settingsRead, true)) GTEST_SKIP() << "needs a process of its own (ctest runs it so)";
    std::filesystem::create_directories(home / ".config");
    std::filesystem::create_directories(home / "Pictures");
    std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_PICTURES_DIR=\"$HOME/Pictures\"\n";
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  }
  void TearDown() override { std::filesystem::remove_all(home); }

  void setPicture(const std::filesystem::path& path) {
    const auto command =
        "gsettings set org.gnome.desktop.background picture-uri 'file://" + path.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  // What the user sets by choosing the dark style in GNOME's settings.
  void chooseDarkStyle() {
    const std::string command = "gsettings set org.gnome.desktop.interface color-scheme prefer-dark";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  static constexpr const char* debianDescription = "/usr/share/images/desktop-base/desktop-background.xml";
};

// The 16:10 pictures a background description names.
std::vector<std::string> sixteenByTen(const std::string& description) {
  std::ifstream in(description);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  static const std::regex size(R"re(<size width="(\d+)" height="(\d+)">([^<]+)</size>)re");
  std::vector<std::string> found;
  for (std::sregex_iterator it(text.begin(), text.end(), size), end; it != end; ++it) {
    if (std::stoi((*it)[1]) * 10 == std::stoi((*it)[2]) * 16) found.push_back((*it)[3]);
  }
  return found;
}

TEST_F(GnomeDesktopInterop, DebiansDefaultBackgroundReachesTheDeviceAsDebiansPicture) {
  test::XvfbServer server(1280, 800);
  ASSERT_TRUE(server.isRunning()) << server.failure();
  // Nothing set: GNOME's default, which Debian's desktop-base points at its description.
  ASSERT_EQ(GSettingsWallpaperSetting::pictureFile(), std::filesystem::path(debianDescription));

  const auto published =
      publish(DesktopWallpaperSources::production(server.displayName(), KESTRUNE_PICTURE_DECODER));
  ASSERT_TRUE(published.device);
  ASSERT_TRUE(published.presence);
  EXPECT_FALSE(published.device->isFallback);
  EXPECT_FALSE(published.presence->isFallback);
  ASSERT_TRUE(published.sourceKey);
  EXPECT_EQ(published.sourceKey->rfind("sys:/usr/share/desktop-base/", 0), 0u) << *published.sourceKey;

  const auto pictures = sixteenByTen(std::filesystem::canonical(debianDescription));
  ASSERT_FALSE(pictures.empty());
  const auto expected = rsvgConvertMean(pictures.back());
  ASSERT_TRUE(expected);
  const auto device = checkWithTools(*published.device, "debian-device");
  ASSERT_TRUE(device);
  EXPECT_EQ(device->width, 480);
  EXPECT_EQ(device->height, 300);
  EXPECT_LT(meanOf(*device).distance(*expected), 6) << meanOf(*device) << " vs " << *expected;
  const auto presence = checkWithTools(*published.presence, "debian-presence");
  ASSERT_TRUE(presence);
  EXPECT_LT(meanOf(*presence).distance(*expected), 8) << meanOf(*presence) << " vs " << *expected;
  // Not the placeholder.
  CairoWallpaperImaging imaging;
  const auto placeholder =
      checkWithTools(WallpaperThumbnailEncoding::fallbackThumbnail(imaging, "seed"), "seed");
  ASSERT_TRUE(placeholder);
  EXPECT_GT(meanOf(*placeholder).distance(*expected), 12);
}

TEST_F(GnomeDesktopInterop, APhotoInThePicturesFolderIsNeverOpened) {
  test::XvfbServer server(1280, 800);
  ASSERT_TRUE(server.isRunning()) << server.failure();
  // A real, readable photo where the desktop's own picture chooser puts them.
  CairoWallpaperImaging imaging;
  WallpaperPicture photo{640, 400, std::vector<std::uint32_t>(640 * 400, wallpaperColour)};
  const auto jpeg = imaging.jpeg(photo, 0.9);
  ASSERT_TRUE(jpeg);
  const auto path = home / "Pictures" / "holiday.jpg";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(jpeg->data()), jpeg->size());
  setPicture(path);
  ASSERT_EQ(GSettingsWallpaperSetting::pictureFile(), path);

  const auto published =
      publish(DesktopWallpaperSources::production(server.displayName(), KESTRUNE_PICTURE_DECODER));
  EXPECT_FALSE(published.device);
  ASSERT_TRUE(published.presence);
  EXPECT_TRUE(published.presence->isFallback);
  EXPECT_EQ(published.sourceKey, "fallback:seed");
  EXPECT_EQ(*published.presence, WallpaperThumbnailEncoding::fallbackThumbnail(imaging, "seed"));
}

TEST_F(GnomeDesktopInterop, ASlideshowGivesThePictureOfTheCurrentSlot) {
  test::XvfbServer server(1280, 800);
  ASSERT_TRUE(server.isRunning()) << server.failure();
  // Two of Debian's themes an hour each, started 90 minutes ago (local time,
  // as the format has it): the second is showing for the next half hour.
  const std::string first = "/usr/share/desktop-base/emerald-theme/wallpaper/contents/images/1920x1200.svg";
  const std::string second =
      "/usr/share/desktop-base/homeworld-theme/wallpaper/contents/images/1920x1200.svg";
  const auto firstMean = rsvgConvertMean(first);
  const auto secondMean = rsvgConvertMean(second);
  ASSERT_TRUE(firstMean && secondMean);
  ASSERT_GT(firstMean->distance(*secondMean), 20) << "the themes must look different for this test";

  const std::time_t start = std::time(nullptr) - 90 * 60;
  std::tm local{};
  ::localtime_r(&start, &local);
  const auto places = home / "backgrounds";
  std::filesystem::create_directories(places);
  std::ofstream(places / "slideshow.xml")
      << "<background><starttime><year>" << local.tm_year + 1900 << "</year><month>" << local.tm_mon + 1
      << "</month><day>" << local.tm_mday << "</day><hour>" << local.tm_hour << "</hour><minute>"
      << local.tm_min << "</minute><second>" << local.tm_sec << "</second></starttime>"
      << "<static><duration>3595</duration><file>" << first << "</file></static>"
      << "<transition type=\"overlay\"><duration>5</duration><from>" << first << "</from><to>" << second
      << "</to></transition>"
      << "<static><duration>3600</duration><file>" << second << "</file></static></background>";
  setPicture(places / "slideshow.xml");

  auto folders = WallpaperFilePlaces::defaultFolders();
  folders.push_back(places);  // standing in for a system folder the test cannot write
  const auto published = publish(
      std::make_shared<DesktopWallpaperSources>(server.displayName(), WallpaperFilePlaces(folders),
                                                &GSettingsWallpaperSetting::pictureFile, decoderProcess()));
  ASSERT_TRUE(published.device);
  EXPECT_FALSE(published.device->isFallback);
  EXPECT_EQ(published.sourceKey->rfind("sys:" + second + ":", 0), 0u) << *published.sourceKey;
  const auto device = checkWithTools(*published.device, "slideshow");
  ASSERT_TRUE(device);
  EXPECT_LT(meanOf(*device).distance(*secondMean), 6) << meanOf(*device) << " vs " << *secondMean;
  EXPECT_GT(meanOf(*device).distance(*firstMean), 14);
}

// GNOME's own pictures, as gnome-backgrounds installs them.
constexpr const char* gnomeBackgrounds = "/usr/share/backgrounds/gnome";

bool needGnomeBackgrounds() {
  if (std::filesystem::exists(std::filesystem::path(gnomeBackgrounds) / "adwaita-d.webp")) return true;
  if (test::underCI()) ADD_FAILURE() << "gnome-backgrounds is not installed";
  return false;
}

// The picture as libwebp's own dwebp tool shows it at the device
// thumbnail's 480 × 300: the middle 16:10 band of the square picture.
std::optional<Decoded> dwebpThumbnail(const std::filesystem::path& picture, int width, int height) {
  const int bandHeight = width * 10 / 16;
  const auto ppm = std::filesystem::temp_directory_path() / ("dwebp-" + std::to_string(::getpid()) + ".ppm");
  const auto command = "dwebp -quiet -crop 0 " + std::to_string((height - bandHeight) / 2) + " " +
                       std::to_string(width) + " " + std::to_string(bandHeight) + " -scale 480 300 -ppm '" +
                       picture.string() + "' -o " + ppm.string();
  if (std::system(command.c_str()) != 0) return std::nullopt;
  std::ifstream in(ppm, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::filesystem::remove(ppm);
  return parsePpm(bytes);
}

// Debian 12 in the dark style: desktop-base sets only picture-uri, so GNOME
// shows picture-uri-dark, left at GNOME's own adwaita-d.webp.
TEST_F(GnomeDesktopInterop, InTheDarkStyleGnomesWebpPictureReachesTheDevice) {
  if (!needGnomeBackgrounds()) GTEST_SKIP() << "gnome-backgrounds is not installed";
  if (!onPath("dwebp")) {
    if (test::underCI()) FAIL() << "dwebp is not installed";
    GTEST_SKIP() << "dwebp is not installed";
  }
  test::XvfbServer server(1280, 800);
  ASSERT_TRUE(server.isRunning()) << server.failure();
  chooseDarkStyle();
  const auto dark = std::filesystem::path(gnomeBackgrounds) / "adwaita-d.webp";
  ASSERT_EQ(GSettingsWallpaperSetting::pictureFile(), dark);

  const auto published =
      publish(DesktopWallpaperSources::production(server.displayName(), KESTRUNE_PICTURE_DECODER));
  ASSERT_TRUE(published.device);
  ASSERT_TRUE(published.presence);
  EXPECT_FALSE(published.device->isFallback);
  EXPECT_FALSE(published.presence->isFallback);
  ASSERT_TRUE(published.sourceKey);
  EXPECT_EQ(published.sourceKey->rfind("sys:" + dark.string() + ":", 0), 0u) << *published.sourceKey;

  const auto device = checkWithTools(*published.device, "dark-device");
  ASSERT_TRUE(device);
  EXPECT_EQ(device->width, 480);
  EXPECT_EQ(device->height, 300);
  const auto expected = dwebpThumbnail(dark, 4096, 4096);
  ASSERT_TRUE(expected);
  // The picture's dark and bright parts where dwebp has them, not only its mean colour.
  const auto seen = quarterMeansOf(*device);
  const auto wanted = quarterMeansOf(*expected);
  for (int quarter = 0; quarter < 4; ++quarter)
    EXPECT_LT(seen[quarter].distance(wanted[quarter]), 6)
        << quarter << ": " << seen[quarter] << " vs " << wanted[quarter];
  const auto presence = checkWithTools(*published.presence, "dark-presence");
  ASSERT_TRUE(presence);
  EXPECT_LT(meanOf(*presence).distance(meanOf(*expected)), 8)
      << meanOf(*presence) << " vs " << meanOf(*expected);
}

// Every picture GNOME ships, WebP and SVG, is within the decoder's bounds.
TEST_F(WallpaperInterop, EveryPictureGnomeShipsDecodes) {
  if (!needGnomeBackgrounds()) GTEST_SKIP() << "gnome-backgrounds is not installed";
  const WallpaperFilePlaces places(WallpaperFilePlaces::defaultFolders());
  DesktopWallpaperSources sources(
      ":0", places, [] { return std::optional<std::filesystem::path>(); }, decoderProcess());
  int pictures = 0;
  for (const auto& entry : std::filesystem::directory_iterator(gnomeBackgrounds)) {
    const auto extension = entry.path().extension();
    if (extension != ".webp" && extension != ".svg") continue;
    ++pictures;
    const auto file = places.check(entry.path());
    ASSERT_TRUE(file) << entry.path();
    const auto picture = sources.loadPicture(*file).picture;
    ASSERT_TRUE(picture) << entry.path();
    EXPECT_GE(std::max(picture->width, picture->height), 256) << entry.path();
  }
  EXPECT_GT(pictures, 0);
}

// ---- The picture decoder program -----------------------------------------------

double childCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long childPeakKilobytes() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_maxrss;
}

std::size_t openDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// No child of this process is left, running or unreaped.
bool noChildLeft() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each file that crashed an image library or worked without end: the decoder
// process finishes, refuses or is killed within its limits, the host gets a
// picture only when it is whole, and nothing of the process stays behind.
TEST(WallpaperDecoderProcess, EveryHostilePictureEndsWithinTheDecodersLimits) {
  WallpaperDecoderProcess decoder(KESTRUNE_PICTURE_DECODER);
  const WallpaperDecoderProcess::Limits limits;
  const auto descriptors = openDescriptors();
  for (const auto& hostile : test::HostilePictures::all()) {
    const double cpuBefore = childCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const auto picture = decoder.decode(hostile.bytes).picture;
    const double wall = secondsSince(start);
    const double cpu = childCpuSeconds() - cpuBefore;
    EXPECT_LE(wall, std::chrono::duration<double>(limits.deadline).count() + 0.5) << hostile.name;
    // The soft limit ends it; the kernel's hard limit a second later at worst.
    EXPECT_LE(cpu, limits.cpuSeconds + 1.2) << hostile.name;
    EXPECT_LE(childPeakKilobytes() * 1024l, static_cast<long>(limits.addressSpaceBytes)) << hostile.name;
    EXPECT_TRUE(noChildLeft()) << hostile.name;
    if (picture) {
      EXPECT_FALSE(picture->isEmpty()) << hostile.name;
      EXPECT_LE(std::max(picture->width, picture->height), ReducedPictureMessage::maximumSide)
          << hostile.name;
    }
    std::printf("%-32s %9zu bytes: %s in %.2f s, decoder CPU %.2f s\n", hostile.name.c_str(),
                hostile.bytes.size(), picture ? "decoded" : "nothing", wall, cpu);
    // The panic is the library's; the text chunks are no part of the picture, and not read.
    if (hostile.name == "convolution-panic.svg") {
      EXPECT_FALSE(picture);
    }
    if (hostile.name == "1000-ztxt-chunks.png") {
      EXPECT_TRUE(picture) << "its text chunks were read";
    }
  }
  EXPECT_EQ(openDescriptors(), descriptors);
}

// The host's shutdown kills a decode that would run on, and its waiter
// returns at once: the worker pool the host joins is not held.
TEST(WallpaperDecoderProcess, StopEndsARunawayDecodeAtOnce) {
  WallpaperDecoderProcess::Limits limits;
  limits.cpuSeconds = 30;
  limits.deadline = std::chrono::seconds(30);
  WallpaperDecoderProcess decoder(KESTRUNE_PICTURE_DECODER, limits);
  std::atomic<bool> ended{false};
  std::chrono::steady_clock::time_point returned;
  WallpaperDecodeResult result;
  std::thread waiter([&] {
    result = decoder.decode(test::HostilePictures::endlessTurbulence());
    returned = std::chrono::steady_clock::now();
    ended = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(ended) << "the decode ended by itself";
  const auto stopped = std::chrono::steady_clock::now();
  decoder.stop();
  waiter.join();
  EXPECT_LT(std::chrono::duration<double>(returned - stopped).count(), 0.2);
  EXPECT_FALSE(result.picture);
  // The host's end, no verdict on the file.
  EXPECT_EQ(result.outcome, WallpaperDecodeResult::Outcome::stopped);
  EXPECT_TRUE(noChildLeft());
  // Stopped for good: the next decode does not start.
  EXPECT_FALSE(decoder.decode(test::HostilePictures::endlessTurbulence()).picture);
}

// GNOME's own pictures come back from the decoder process as this process
// decodes them, reduced only past the reply's bound.
TEST(WallpaperDecoderProcess, GnomesPicturesDecodeAsInTheHost) {
  if (!needGnomeBackgrounds()) GTEST_SKIP() << "gnome-backgrounds is not installed";
  WallpaperDecoderProcess decoder(KESTRUNE_PICTURE_DECODER);
  for (const char* name : {"adwaita-l.webp", "blobs-d.svg"}) {
    const auto path = std::filesystem::path(gnomeBackgrounds) / name;
    std::ifstream in(path, std::ios::binary);
    const core::Bytes bytes((std::istreambuf_iterator<char>(in)), {});
    const auto expected = ReducedPictureMessage::decodeReduced(bytes);
    const auto received = decoder.decode(bytes).picture;
    ASSERT_TRUE(expected && received) << name;
    EXPECT_EQ(received->width, expected->width) << name;
    EXPECT_EQ(received->height, expected->height) << name;
    EXPECT_TRUE(received->pixels == expected->pixels) << name;
  }
}

// The host as a device meets it, its wallpaper setting naming each hostile
// file in turn: it keeps serving, every login gets `ready` within a second
// while decodes crash or run on, and a plain picture after them all reaches
// the device. The pictures lie in an allowed place of the test's own.
TEST(WallpaperDecoderProcess, AHostileWallpaperNeverKeepsADeviceFromItsLogin) {
  const auto folder = std::filesystem::temp_directory_path() / ("hostile-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  auto pictures = test::HostilePictures::all();
  for (const auto& picture : pictures)
    std::ofstream(folder / picture.name, std::ios::binary)
        .write(reinterpret_cast<const char*>(picture.bytes.data()),
               static_cast<std::streamsize>(picture.bytes.size()));

  std::mutex settingLock;
  std::filesystem::path setting;
  test::LoopbackHost host;
  // Ends before the host's queue, which its jobs post to.
  core::WorkerPool workers("test-job");
  host.capabilities = {"session-v2", "wallpaper-thumb-v1"};
  host.configure = [&](HostModel::Parameters& parameters) {
    parameters.wallpaperPublisher = WallpaperThumbnailPublisher::make(
        host.queue,
        std::make_shared<DesktopWallpaperSources>(
            ":none", WallpaperFilePlaces({folder}),
            [&] {
              std::lock_guard lock(settingLock);
              return std::optional(setting);
            },
            decoderProcess()),
        std::make_shared<CairoWallpaperImaging>(),
        [&workers](WallpaperThumbnailPublisher::Job job) { return workers.post(std::move(job)); });
  };
  ASSERT_TRUE(host.launch());
  for (const auto& picture : pictures) {
    {
      std::lock_guard lock(settingLock);
      setting = folder / picture.name;
    }
    // The host admits six connections of one address a minute, by its clock.
    host.queue.advance(std::chrono::seconds(31));
    // Two logins, one after the other, while the picture is still being
    // decoded for the first (the device's thumbnail comes after `ready`).
    for (int login = 0; login < 2; ++login) {
      const auto start = std::chrono::steady_clock::now();
      auto& attempt = host.startLogin(host.port, host.device);
      ASSERT_TRUE(
          host.pumpUntil([&] { return attempt.loggedIn() || attempt.closed(); }, std::chrono::seconds(5)))
          << picture.name;
      std::string seen;
      for (const auto& message : attempt.recorder.messages)
        seen += std::to_string(static_cast<int>(message.kind)) +
                (message.text ? "(" + *message.text + ") " : " ");
      if (attempt.recorder.closeReason) seen += "closed: " + *attempt.recorder.closeReason;
      ASSERT_TRUE(attempt.loggedIn()) << picture.name << ": " << seen;
      const double ready = secondsSince(start);
      EXPECT_LT(ready, 1.0) << picture.name << ": ready came late";
      std::printf("%-32s login %d: ready after %.3f s\n", picture.name.c_str(), login + 1, ready);
      ASSERT_TRUE(host.hangUp(attempt)) << picture.name;
    }
    EXPECT_TRUE(host.model->isServing()) << picture.name;
  }
  // A plain picture after them all still reaches a device.
  const auto plain = folder / "plain.jpg";
  {
    CairoWallpaperImaging imaging;
    WallpaperPicture photo{640, 400, std::vector<std::uint32_t>(640 * 400, wallpaperColour)};
    const auto jpeg = imaging.jpeg(photo, 0.9);
    ASSERT_TRUE(jpeg);
    std::ofstream(plain, std::ios::binary).write(reinterpret_cast<const char*>(jpeg->data()), jpeg->size());
    std::lock_guard lock(settingLock);
    setting = plain;
  }
  host.queue.advance(std::chrono::seconds(31));
  auto& last = host.startLogin(host.port, host.device);
  EXPECT_TRUE(host.pumpUntil([&] { return last.has(core::MessageKind::wallpaperThumbnail) || last.closed(); },
                             std::chrono::seconds(40)));
  EXPECT_TRUE(last.has(core::MessageKind::wallpaperThumbnail));
  host.shutDown();
  workers.shutdown();
  std::filesystem::remove_all(folder);
}

// ---- The real host program ---------------------------------------------------------

// The children of a process that run a wallpaper decoder.
std::vector<pid_t> decodersOf(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // pid (comm) state ppid ...: the command name may hold spaces, so it is found by its brackets.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // The kernel keeps 15 bytes of a command's name.
    const auto command = stat.substr(open + 1, close - open - 1);
    if (ppid == parent && (command == "kestrune-pictur" || command == "kestrune-svg-de"))
      found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

// The headless host program on a display of its own, its desktop's picture
// setting naming a hostile file in a system wallpaper folder: a picture that
// makes the image library abort leaves the host running, and SIGTERM ends the
// host within two seconds while a decode runs without end.
TEST(WallpaperHostProgram, AHostileWallpaperNeitherStopsTheHostNorHoldsItsEnd) {
  if (!test::KeyringSession::inside()) {
    test::KeyringSession::runCurrentTest({"Xvfb", "gsettings"});
    return;
  }
  // The picture must lie where the host reads wallpapers from: a system folder.
  const auto folder =
      std::filesystem::path("/usr/share/backgrounds") / ("kestrune-test-" + std::to_string(::getpid()));
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error || ::access(folder.c_str(), W_OK) != 0) {
    if (test::underCI()) FAIL() << "cannot write " << folder;
    GTEST_SKIP() << "cannot write " << folder << " (the test needs root)";
  }
  struct Cleanup {
    std::filesystem::path folder;
    ~Cleanup() { std::filesystem::remove_all(folder); }
  } cleanup{folder};
  const auto home = folder / "home";
  std::filesystem::create_directories(home / ".config");
  test::KeyringDaemon keyring(true);
  ASSERT_TRUE(keyring.ready());
  test::XvfbServer server(1280, 800);
  ASSERT_TRUE(server.isRunning()) << server.failure();
  const std::vector<std::string> environment = {
      "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(), "GSETTINGS_BACKEND=keyfile",
      "DISPLAY=" + server.displayName()};
  const auto choose = [&](const test::HostilePictures::Picture& picture) {
    const auto path = folder / picture.name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(picture.bytes.data()),
               static_cast<std::streamsize>(picture.bytes.size()));
    std::vector<std::string> set = {"gsettings", "set", "org.gnome.desktop.background", "picture-uri",
                                    "file://" + path.string()};
    ASSERT_EQ(test::ChildProcess::run(set, std::chrono::seconds(10), environment), 0);
  };
  const auto waitForDecoder = [](pid_t host) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!decodersOf(host).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };

  for (const auto& picture : test::HostilePictures::all(false)) {
    choose(picture);
    if (HasFatalFailure()) return;
    test::ChildProcess host({KESTRUNE_HOST_BINARY}, std::nullopt, environment);
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(waitForDecoder(host.pid())) << picture.name << ": the host decoded no picture";
    if (picture.name == "convolution-panic.svg") {
      // The decoder aborts within moments; the host serves on.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      EXPECT_TRUE(decodersOf(host.pid()).empty()) << picture.name;
      EXPECT_FALSE(host.waitFor(std::chrono::milliseconds(0))) << "the host ended with the decoder";
    }
    // Asked to end, the host ends within 2 s, also while a decode runs on.
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
    const auto status = host.waitFor(std::chrono::seconds(2));
    EXPECT_TRUE(status) << picture.name << ": still running 2 s after SIGTERM";
    if (status) {
      EXPECT_EQ(*status, 0) << picture.name;
    }
    std::printf("%s: the host ended %.2f s after SIGTERM\n", picture.name.c_str(), secondsSince(asked));
  }
}

// ---- A decode that gave no verdict ---------------------------------------------------

// The process's error output goes to a file while this lives.
class CapturedErrorOutput {
 public:
  explicit CapturedErrorOutput(std::filesystem::path path) : path_(std::move(path)) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) ::dup2(fd, STDERR_FILENO), ::close(fd);
  }
  ~CapturedErrorOutput() {
    std::fflush(stderr);
    if (saved_ >= 0) ::dup2(saved_, STDERR_FILENO), ::close(saved_);
    std::filesystem::remove(path_);
  }
  CapturedErrorOutput(const CapturedErrorOutput&) = delete;
  CapturedErrorOutput& operator=(const CapturedErrorOutput&) = delete;
  std::vector<std::string> lines() const {
    std::fflush(stderr);
    std::ifstream in(path_);
    std::vector<std::string> found;
    for (std::string line; std::getline(in, line);) found.push_back(line);
    return found;
  }

 private:
  std::filesystem::path path_;
  int saved_ = -1;
};

// The publisher as production wires it over a picture file in a folder of
// the test's own, decoded by `decoder`; time on the main queue is the test's.
struct FilePublisherRig {
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("retry-" + std::to_string(::getpid()));
  std::filesystem::path picture = folder / "wallpaper.png";
  test::ManualMainQueue queue;
  core::WorkerPool workers{"test-job", 2};
  std::shared_ptr<test::CountedWallpaperSources> sources;
  std::shared_ptr<WallpaperThumbnailPublisher> publisher;

  explicit FilePublisherRig(std::shared_ptr<WallpaperPictureDecoding> decoder) {
    std::filesystem::create_directories(folder);
    sources = std::make_shared<test::CountedWallpaperSources>(std::make_shared<DesktopWallpaperSources>(
        ":none", WallpaperFilePlaces({folder}), [this] { return std::optional(picture); },
        std::move(decoder)));
    publisher = WallpaperThumbnailPublisher::make(
        queue, sources, std::make_shared<CairoWallpaperImaging>(),
        [this](WallpaperThumbnailPublisher::Job job) { return workers.post(std::move(job)); });
  }
  ~FilePublisherRig() {
    publisher.reset();
    workers.shutdown();
    std::filesystem::remove_all(folder);
  }
  std::optional<WallpaperThumbnail> login() {
    std::vector<std::optional<std::optional<WallpaperThumbnail>>> result(1);
    publisher->currentThumbnail([&](std::optional<WallpaperThumbnail> t) { result[0] = std::move(t); });
    EXPECT_TRUE(pumpUntilAll(queue, result, std::chrono::seconds(20)));
    return result[0] ? *result[0] : std::nullopt;
  }
  std::optional<WallpaperThumbnail> refresh() {
    std::vector<std::optional<std::optional<WallpaperThumbnail>>> result(1);
    publisher->refreshThumbnail("seed",
                                [&](std::optional<WallpaperThumbnail> t) { result[0] = std::move(t); });
    EXPECT_TRUE(pumpUntilAll(queue, result, std::chrono::seconds(20)));
    return result[0] ? *result[0] : std::nullopt;
  }
};

// A lawful PNG of 6000 × 4000 in the wallpaper colour: a quarter of a second
// of the decoder's CPU, long enough to be caught running.
void writeLargePng(const std::filesystem::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 6000;
  image.height = 4000;
  image.format = PNG_FORMAT_RGB;
  std::string rgb(PNG_IMAGE_SIZE(image), '\0');
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    rgb[i] = static_cast<char>(wallpaperColour >> 16);
    rgb[i + 1] = static_cast<char>((wallpaperColour >> 8) & 0xFF);
    rgb[i + 2] = static_cast<char>(wallpaperColour & 0xFF);
  }
  ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr)) << image.message;
}

// The machine is too busy to give the decoder any time: the first decoder
// this process starts is stopped (SIGSTOP) as soon as it runs, so its CPU
// time stays far inside its limit while the wall-clock deadline passes.
class FirstDecoderStopper {
 public:
  FirstDecoderStopper()
      : thread_([this] {
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          while (!quit_ && std::chrono::steady_clock::now() < deadline) {
            const auto found = decodersOf(::getpid());
            if (!found.empty()) {
              stopped_ = ::kill(found.front(), SIGSTOP) == 0;
              return;
            }
          }
        }) {}
  ~FirstDecoderStopper() {
    quit_ = true;
    thread_.join();
  }
  bool stoppedOne() const { return stopped_; }

 private:
  std::atomic<bool> quit_{false}, stopped_{false};
  std::thread thread_;
};

// A folder of the test's own for decoder programs, removed with all it holds.
struct ProgramFolder {
  std::filesystem::path path;
  explicit ProgramFolder(const std::string& prefix)
      : path(std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path);
  }
  ~ProgramFolder() { std::filesystem::remove_all(path); }
  ProgramFolder(const ProgramFolder&) = delete;
  ProgramFolder& operator=(const ProgramFolder&) = delete;
};

// The thumbnails are checked by djpeg and sha256sum.
struct WallpaperDecodeRetry : ::testing::Test {
  void SetUp() override {
    for (const char* tool : {"djpeg", "sha256sum"}) {
      if (onPath(tool)) continue;
      if (test::underCI()) FAIL() << tool << " is not installed";
      GTEST_SKIP() << tool << " is not installed";
    }
  }
};

// A lawful picture the deadline killed on a busy machine is no fault of the
// file: a login a minute later, the machine quiet again, decodes it anew and
// the device and the published thumbnail get it; before that minute a login
// starts no decode.
TEST_F(WallpaperDecodeRetry, APictureTheDeadlineStoppedGetsItsThumbnailAtALaterLogin) {
  FilePublisherRig rig(decoderProcess());
  writeLargePng(rig.picture);
  if (HasFatalFailure()) return;
  {
    FirstDecoderStopper busy;
    EXPECT_FALSE(rig.login());
    EXPECT_TRUE(busy.stoppedOne()) << "the decoder ended before it could be stopped";
  }
  const auto placeholder = rig.refresh();
  ASSERT_TRUE(placeholder);
  EXPECT_TRUE(placeholder->isFallback);
  EXPECT_TRUE(noChildLeft());
  EXPECT_EQ(rig.sources->loads, 1);

  rig.queue.advance(std::chrono::seconds(30));
  EXPECT_FALSE(rig.login());
  EXPECT_EQ(rig.sources->loads, 1) << "decoded again within the minute";

  rig.queue.advance(std::chrono::seconds(31));
  const auto device = rig.login();
  ASSERT_TRUE(device);
  EXPECT_EQ(rig.sources->loads, 2);
  const auto published = rig.refresh();
  ASSERT_TRUE(published);
  EXPECT_FALSE(published->isFallback);
  EXPECT_EQ(rig.sources->loads, 2);
  const auto image = checkWithTools(*device, "retried");
  ASSERT_TRUE(image);
  EXPECT_TRUE(near(image->at(image->width / 2, image->height / 2), wallpaperColour));
}

// The decoder program is missing (a broken install, removed under a running
// host): the host says so once on its error output, however many logins
// meet it, tries again a minute later, and once the program is back the
// picture reaches the device.
TEST_F(WallpaperDecodeRetry, AMissingDecoderIsSaidOnceAndTriedAgainLater) {
  const ProgramFolder folder("decoders-");
  const auto& programs = folder.path;
  const auto program = programs / WallpaperDecoderProcess::programName;
  FilePublisherRig rig(std::make_shared<WallpaperDecoderProcess>(program));
  writeLargePng(rig.picture);
  if (HasFatalFailure()) return;
  CapturedErrorOutput errors(programs.string() + ".stderr");

  EXPECT_FALSE(rig.login());
  const auto placeholder = rig.refresh();
  ASSERT_TRUE(placeholder);
  EXPECT_TRUE(placeholder->isFallback);
  EXPECT_FALSE(rig.login());
  EXPECT_EQ(rig.sources->loads, 1);
  rig.queue.advance(std::chrono::seconds(61));
  EXPECT_FALSE(rig.login());
  EXPECT_EQ(rig.sources->loads, 2) << "not tried again after a minute";
  const auto said = errors.lines();
  ASSERT_EQ(said.size(), 1u) << "said " << said.size() << " times";
  EXPECT_NE(said[0].find(program.string()), std::string::npos) << said[0];

  std::filesystem::copy_file(KESTRUNE_PICTURE_DECODER, program);
  rig.queue.advance(std::chrono::seconds(61));
  const auto device = rig.login();
  EXPECT_TRUE(device);
  EXPECT_EQ(rig.sources->loads, 3);
  const auto published = rig.refresh();
  ASSERT_TRUE(published);
  EXPECT_FALSE(published->isFallback);
  EXPECT_EQ(errors.lines().size(), 1u);
}

// A copy of the picture decoder whose build names a library no machine has:
// the dynamic loader refuses to start it, as on an install that lost one.
void writeDecoderMissingALibrary(const std::filesystem::path& path) {
  std::ifstream in(KESTRUNE_PICTURE_DECODER, std::ios::binary);
  std::string program((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string needed = "libstdc++.so.6", missing = "libstdc++.so.0";
  std::size_t renamed = 0;
  for (auto at = program.find(needed); at != std::string::npos; at = program.find(needed, at)) {
    program.replace(at, needed.size(), missing);
    ++renamed;
  }
  ASSERT_GT(renamed, 0u) << "the decoder names no " << needed;
  std::ofstream(path, std::ios::binary) << program;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

void writeScript(const std::filesystem::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// A decoder that ends without judging the file (a library it needs is
// missing, it could not set its limits or write its reply) says nothing of
// the file: the host says so once and tries the picture again a minute
// later. A refusal or a crash is the file's verdict, kept until the file
// changes, and nothing is said.
TEST_F(WallpaperDecodeRetry, ADecoderThatCouldNotDoItsJobIsSaidOnceAndTriedAgainLater) {
  const ProgramFolder folder("jobless-");
  const auto& programs = folder.path;
  const auto png = programs / "large.png";
  writeLargePng(png);
  if (HasFatalFailure()) return;

  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> write;
    std::string said;  // what the line says why; empty: a verdict, nothing said
  };
  const auto exits = [](int status) {
    return
        [status](const std::filesystem::path& path) { writeScript(path, "exit " + std::to_string(status)); };
  };
  const Case cases[] = {
      {"a library it needs is missing", writeDecoderMissingALibrary,
       "a library it needs could not be loaded"},
      {"it could not set its limits", exits(3), "it could not set its limits"},
      {"it could not write its reply", exits(5), "it could not write its reply"},
      {"it refused the file", exits(1), ""},
      {"it crashed on the file", [](const auto& path) { writeScript(path, "kill -SEGV $$"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto program = programs / WallpaperDecoderProcess::programName;
    std::filesystem::remove(program);
    c.write(program);
    if (HasFatalFailure()) return;
    FilePublisherRig rig(std::make_shared<WallpaperDecoderProcess>(program));
    std::filesystem::copy_file(png, rig.picture, std::filesystem::copy_options::overwrite_existing);
    CapturedErrorOutput errors(programs.string() + ".stderr");

    EXPECT_FALSE(rig.login());
    EXPECT_FALSE(rig.login());
    EXPECT_EQ(rig.sources->loads, 1);
    rig.queue.advance(std::chrono::seconds(61));
    EXPECT_FALSE(rig.login());
    const bool retried = !c.said.empty();
    EXPECT_EQ(rig.sources->loads, retried ? 2 : 1);
    const auto said = errors.lines();
    ASSERT_EQ(said.size(), retried ? 1u : 0u) << ::testing::PrintToString(said);
    if (retried) {
      EXPECT_NE(said[0].find(program.string()), std::string::npos) << said[0];
      EXPECT_NE(said[0].find(c.said), std::string::npos) << said[0];
    }
  }
}

}  // namespace
}  // namespace kestrune
