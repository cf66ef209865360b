// The wallpaper thumbnail against a real X server: the background pixmap the
// test publishes on the root window, with a window of another colour on top,
// and every JPEG checked by tools nobody here wrote (djpeg, sha256sum), also
// the one a device receives at login over the real listener.
#include <gtest/gtest.h>

// Before Xlib, whose macros (Status, Bool) would rename words in these headers.
#include "tests/support/interop/LoopbackHost.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/post.hpp>

#include "core/base/Base64.hpp"
#include "core/runtime/IoRuntime.hpp"
#include "host/capture/WallpaperThumbnailEncoding.hpp"
#include "host/capture/WallpaperThumbnailPublisher.hpp"
#include "platform/cairo/CairoWallpaperImaging.hpp"
#include "platform/desktop/DesktopWallpaperSources.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"
#include "tests/support/interop/ChildProcess.hpp"
#include "tests/support/interop/UnderCI.hpp"
#include "tests/support/interop/XvfbServer.hpp"

namespace kestrune {
namespace {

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
  core::IoRuntime runtime(1);
  test::ManualMainQueue queue;
  DesktopWallpaperSources::PictureFileLookup noFile = [] { return std::optional<std::filesystem::path>(); };
  auto sources =
      std::make_shared<DesktopWallpaperSources>(server.displayName(), WallpaperFilePlaces({}), noFile);
  auto publisher = WallpaperThumbnailPublisher::make(
      queue, sources, std::make_shared<CairoWallpaperImaging>(),
      [&runtime](std::function<void()> job) { boost::asio::post(runtime.context(), std::move(job)); });
  auto await = [&](auto call) {
    std::optional<std::optional<WallpaperThumbnail>> result;
    call([&](std::optional<WallpaperThumbnail> t) { result = std::move(t); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!result && std::chrono::steady_clock::now() < deadline) {
      queue.runPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(result) << "no result within 10 s";
    return result ? *result : std::nullopt;
  };

  const auto device = await([&](auto done) { publisher->currentThumbnail(done); });
  const auto published = await([&](auto done) { publisher->refreshThumbnail("seed", done); });
  runtime.shutdown();
  ASSERT_TRUE(device);
  ASSERT_TRUE(published);
  EXPECT_FALSE(device->isFallback);
  EXPECT_FALSE(published->isFallback);
  EXPECT_EQ(publisher->cachedSourceKey(), "root:" + published->hash);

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

TEST_F(WallpaperInterop, WithoutABackgroundPixmapOnlyThePlaceholderIsMadeAndItDecodes) {
  test::XvfbServer server(640, 480);
  ASSERT_TRUE(server.isRunning()) << server.failure();
  Desktop desktop(server.displayName(), false);
  ASSERT_TRUE(desktop.display);
  DesktopWallpaperSources sources(server.displayName(), WallpaperFilePlaces({}),
                                  [] { return std::optional<std::filesystem::path>(); });
  EXPECT_FALSE(sources.rootPicture());  // never a grab of the screen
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
        std::make_shared<DesktopWallpaperSources>(server.displayName(), WallpaperFilePlaces({}),
                                                  [] { return std::optional<std::filesystem::path>(); }),
        std::make_shared<CairoWallpaperImaging>(), [&host](WallpaperThumbnailPublisher::Job job) {
          boost::asio::post(host.runtime.context(), std::move(job));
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

}  // namespace
}  // namespace kestrune
