#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "core/base/Base64.hpp"
#include "core/protocol/SessionFeatures.hpp"
#include "core/runtime/WorkerPool.hpp"
#include "host/capture/WallpaperThumbnailEncoding.hpp"
#include "host/capture/WallpaperThumbnailPublisher.hpp"
#include "platform/WallpaperDecodeResult.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"

namespace kestrune {
namespace {

namespace Encoding = WallpaperThumbnailEncoding;

core::Bytes jpegOfSize(std::size_t size, std::uint8_t fill = 0x11) {
  core::Bytes bytes(size, fill);
  if (size >= 3) bytes[0] = 0xFF, bytes[1] = 0xD8, bytes[2] = 0xFF;
  return bytes;
}

// Imaging whose JPEG sizes are scripted per bitmap size and quality; records
// every render and encoding it was asked for.
struct ScriptedImaging final : WallpaperImaging {
  std::map<std::tuple<int, int, int>, std::size_t> sizes;  // (w, h, quality %) → bytes
  std::size_t otherwise = 100'000;
  std::vector<std::pair<int, int>> renders;
  std::vector<std::tuple<int, int, int>> encodings;
  bool placeholderWorks = true;
  bool fillWorks = true;

  std::optional<WallpaperPicture> render(const WallpaperPicture&, int w, int h) override {
    renders.emplace_back(w, h);
    return WallpaperPicture{w, h, std::vector<std::uint32_t>(static_cast<std::size_t>(w) * h)};
  }
  std::optional<core::Bytes> jpeg(const WallpaperPicture& p, double quality) override {
    const std::tuple<int, int, int> key{p.width, p.height, static_cast<int>(quality * 100 + 0.5)};
    encodings.push_back(key);
    const auto it = sizes.find(key);
    return jpegOfSize(it == sizes.end() ? otherwise : it->second);
  }
  std::optional<WallpaperPicture> drawPlaceholder(const WallpaperPlaceholderDesign&) override {
    if (!placeholderWorks) return std::nullopt;
    return WallpaperPicture{240, 150, std::vector<std::uint32_t>(240 * 150)};
  }
  std::optional<WallpaperPicture> fill(int w, int h, const WallpaperColour&) override {
    if (!fillWorks) return std::nullopt;
    return WallpaperPicture{w, h, std::vector<std::uint32_t>(static_cast<std::size_t>(w) * h)};
  }
};

const WallpaperPicture picture{1920, 1080, std::vector<std::uint32_t>(1920 * 1080)};

TEST(WallpaperThumbnailEncoding, Sha256HexIsSixtyFourLowerCaseDigits) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& [input, expected] : cases) {
    const auto hex = Encoding::sha256Hex(
        core::ByteView(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
    EXPECT_EQ(hex, expected);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST(WallpaperThumbnailEncoding, BudgetsAndLimits) {
  EXPECT_EQ(Encoding::compactByteLimit(500), 1024u);
  EXPECT_EQ(Encoding::compactByteLimit(8192), 8192u);
  EXPECT_EQ(Encoding::compactByteLimit(100'000), 12288u);

  struct Case {
    core::Bytes jpeg;
    bool compact;  // at the 12,288 limit
    bool device;
  };
  const std::vector<Case> cases = {
      {{}, false, false},
      {jpegOfSize(3), true, false},  // too short for a device
      {jpegOfSize(4), true, true},
      {jpegOfSize(12288), true, true},
      {jpegOfSize(12289), false, true},
      {jpegOfSize(48765), false, true},   // 65,020 characters, two of them slashes: 65,022 escaped
      {jpegOfSize(48768), false, false},  // 65,024 characters, but the marker's slashes push it over
      {jpegOfSize(49152), false, false},
      {jpegOfSize(49153), false, false},
      {core::Bytes(100, 0x00), true, false},  // not a JPEG
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encoding::acceptsCompact(c.jpeg, 12288), c.compact) << c.jpeg.size();
    EXPECT_EQ(Encoding::acceptsDevice(c.jpeg), c.device) << c.jpeg.size();
  }
  // Slashes are escaped in JSON, so they count twice against the frame.
  const auto slashes = jpegOfSize(40'000, 0xFF);  // base64 "////..."
  EXPECT_GT(Encoding::escapedBase64Length(core::base64Encode(slashes)), 65'024u);
  EXPECT_FALSE(Encoding::acceptsDevice(slashes));
}

TEST(WallpaperThumbnailEncoding, LadderStopsAtTheFirstFit) {
  ScriptedImaging imaging;
  imaging.sizes[{240, 150, 62}] = 9000;
  const auto result = Encoding::makeThumbnail(imaging, picture, false, 12288);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->rawByteCount, 9000u);
  EXPECT_FALSE(result->isFallback);
  EXPECT_EQ(imaging.renders.size(), 1u);
  EXPECT_EQ(imaging.encodings.size(), 3u);  // 0.78, 0.70, 0.62
  const auto bytes = core::base64Decode(result->base64);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(result->hash, Encoding::sha256Hex(*bytes));
}

TEST(WallpaperThumbnailEncoding, TooLargeAtEveryQualityMovesToTheNextSize) {
  ScriptedImaging imaging;
  imaging.sizes[{192, 120, 45}] = 5000;
  const auto result = Encoding::makeThumbnail(imaging, picture, true, 8192);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->isFallback);
  EXPECT_EQ(imaging.encodings.back(), std::make_tuple(192, 120, 45));
  EXPECT_EQ(imaging.encodings.size(), 10u);
}

TEST(WallpaperThumbnailEncoding, NothingFitsWithinTheRenderAndEncodingBounds) {
  struct Case {
    bool device;
    std::size_t encodings;
  };
  for (const auto& c : {Case{false, 16}, Case{true, 20}}) {
    ScriptedImaging imaging;
    const auto result = c.device ? Encoding::makeDeviceThumbnail(imaging, picture)
                                 : Encoding::makeThumbnail(imaging, picture, false, 12288);
    EXPECT_FALSE(result);
    EXPECT_EQ(imaging.renders.size(), 3u);
    EXPECT_EQ(imaging.encodings.size(), c.encodings);
  }
  ScriptedImaging imaging;
  EXPECT_FALSE(Encoding::makeDeviceThumbnail(imaging, WallpaperPicture{0, 10, {}}));
  EXPECT_TRUE(imaging.renders.empty());
}

TEST(WallpaperThumbnailEncoding, FallbackAlwaysGivesAMarkedThumbnail) {
  ScriptedImaging drawn;
  drawn.otherwise = 4000;
  const auto placeholder = Encoding::fallbackThumbnail(drawn, "seed");
  EXPECT_TRUE(placeholder.isFallback);
  EXPECT_EQ(placeholder.rawByteCount, 4000u);

  ScriptedImaging plain;  // the placeholder cannot be drawn: a plain picture instead, with no size test
  plain.placeholderWorks = false;
  const auto last = Encoding::fallbackThumbnail(plain, "seed");
  EXPECT_TRUE(last.isFallback);
  EXPECT_EQ(last.rawByteCount, 100'000u);

  ScriptedImaging broken;
  broken.placeholderWorks = false;
  broken.fillWorks = false;
  const auto stored = Encoding::fallbackThumbnail(broken, "seed");
  EXPECT_TRUE(stored.isFallback);
  EXPECT_EQ(stored.rawByteCount, Encoding::storedLastResortJpeg().size());
  EXPECT_TRUE(core::SessionFeatures::isValidWallpaperThumbnail(Encoding::storedLastResortJpeg()));
}

// ---- Publisher ---------------------------------------------------------------

struct FakeSources final : WallpaperSourcing {
  std::optional<WallpaperPicture> root;
  WallpaperRootPixmap pixmap{0x400001, 1280, 800};
  std::optional<WallpaperFile> file;
  std::optional<WallpaperPicture> loaded;
  // Why there is no picture when `loaded` is empty.
  WallpaperDecodeResult::Outcome failure = WallpaperDecodeResult::Outcome::refused;
  int loads = 0;
  int rootReads = 0;
  bool stopped = false;
  std::optional<WallpaperRootPixmap> rootPixmap() override {
    return root ? std::optional<WallpaperRootPixmap>(pixmap) : std::nullopt;
  }
  std::optional<WallpaperPicture> rootPicture(const WallpaperRootPixmap& shown) override {
    ++rootReads;
    return shown == pixmap ? root : std::nullopt;
  }
  std::optional<WallpaperFile> pictureFile() override { return file; }
  WallpaperDecodeResult loadPicture(const WallpaperFile&) override {
    ++loads;
    return loaded ? WallpaperDecodeResult::of(*loaded) : WallpaperDecodeResult::failed(failure);
  }
  void stopLoading() override { stopped = true; }
};

struct PublisherRig {
  test::ManualMainQueue queue;
  std::shared_ptr<FakeSources> sources = std::make_shared<FakeSources>();
  std::shared_ptr<ScriptedImaging> imaging = std::make_shared<ScriptedImaging>();
  std::vector<std::function<void()>> background;
  // From this background job on (counted from 1), the jobs go to a pool that
  // has stopped, which refuses them.
  int refuseFrom = 0;
  int jobs = 0;
  core::WorkerPool stopped{"stopped", 1};
  std::shared_ptr<WallpaperThumbnailPublisher> publisher =
      WallpaperThumbnailPublisher::make(queue, sources, imaging, [this](std::function<void()> job) {
        if (refuseFrom > 0 && ++jobs >= refuseFrom) return stopped.post(std::move(job));
        background.push_back(std::move(job));
        return true;
      });
  PublisherRig() { stopped.shutdown(); }

  // Runs background jobs and main-queue results until both are idle.
  template <class Call>
  std::optional<WallpaperThumbnail> await(Call call) {
    std::optional<std::optional<WallpaperThumbnail>> result;
    call([&](std::optional<WallpaperThumbnail> t) { result = std::move(t); });
    EXPECT_FALSE(result) << "completed before its background work ran";
    while (!background.empty() || queue.runPending() > 0) {
      auto jobs = std::move(background);
      background.clear();
      for (auto& job : jobs) job();
    }
    EXPECT_TRUE(result);
    return result ? *result : std::nullopt;
  }
};

TEST(WallpaperThumbnailPublisher, RootPictureComesFirst) {
  PublisherRig rig;
  rig.imaging->otherwise = 3000;
  rig.sources->root = picture;
  rig.sources->file = WallpaperFile{"/usr/share/backgrounds/a.jpg", 10, 20};
  const auto refreshed = rig.await([&](auto done) { rig.publisher->refreshThumbnail("seed", done); });
  ASSERT_TRUE(refreshed);
  EXPECT_FALSE(refreshed->isFallback);
  EXPECT_EQ(rig.publisher->cachedSourceKey(), "root:" + refreshed->hash);
  EXPECT_EQ(rig.sources->loads, 0);
  const auto device = rig.await([&](auto done) { rig.publisher->currentThumbnail(done); });
  ASSERT_TRUE(device);
  EXPECT_FALSE(device->isFallback);
}

TEST(WallpaperThumbnailPublisher, AnUnchangedFileIsReadOnce) {
  PublisherRig rig;
  rig.imaging->otherwise = 3000;
  rig.sources->file = WallpaperFile{"/usr/share/backgrounds/a.jpg", 10, 20};
  rig.sources->loaded = picture;
  const auto first = rig.await([&](auto done) { rig.publisher->refreshThumbnail("seed", done); });
  const auto second = rig.await([&](auto done) { rig.publisher->refreshThumbnail("seed", done); });
  EXPECT_EQ(rig.sources->loads, 1);
  EXPECT_EQ(first, second);
  EXPECT_EQ(rig.publisher->cachedSourceKey(), "sys:/usr/share/backgrounds/a.jpg:10:20");
  rig.sources->file->modified = 21;  // rewritten in place
  rig.await([&](auto done) { rig.publisher->refreshThumbnail("seed", done); });
  EXPECT_EQ(rig.sources->loads, 2);
}

TEST(WallpaperThumbnailPublisher, WithoutAPictureOnlyThePublishedThumbnailFallsBack) {
  PublisherRig rig;
  rig.imaging->otherwise = 3000;
  rig.sources->file = WallpaperFile{"/usr/share/backgrounds/broken.jpg", 10, 20};  // undecodable
  const auto refreshed = rig.await([&](auto done) { rig.publisher->refreshThumbnail("seed", done); });
  ASSERT_TRUE(refreshed);
  EXPECT_TRUE(refreshed->isFallback);
  rig.sources->file.reset();
  rig.await([&](auto done) { rig.publisher->refreshThumbnail("seed", done); });
  EXPECT_EQ(rig.publisher->cachedSourceKey(), "fallback:seed");
  EXPECT_FALSE(rig.await([&](auto done) { rig.publisher->currentThumbnail(done); }));
}

// A device's login decodes the picture file only when it changed since it
// was last decoded: same path, size, modification time and inode is the
// same picture. The published thumbnail's refresh decodes for both.
TEST(WallpaperThumbnailPublisher, APictureFileIsDecodedOnlyWhenItChanged) {
  struct Change {
    const char* name;
    std::function<void(WallpaperFile&)> apply;
  };
  const Change changes[] = {
      {"rewritten in place", [](WallpaperFile& f) { f.modified = 21; }},
      {"replaced by a file of the same size and time", [](WallpaperFile& f) { f.inode = 8; }},
      {"grown", [](WallpaperFile& f) { f.size = 11; }},
      {"another picture", [](WallpaperFile& f) { f.path = "/usr/share/backgrounds/b.jpg"; }},
  };
  for (const auto& change : changes) {
    PublisherRig rig;
    rig.imaging->otherwise = 3000;
    rig.sources->file = WallpaperFile{"/usr/share/backgrounds/a.jpg", 10, 20, 7};
    rig.sources->loaded = picture;
    auto device = [&] { return rig.await([&](auto done) { rig.publisher->currentThumbnail(done); }); };
    auto refresh = [&] {
      return rig.await([&](auto done) { rig.publisher->refreshThumbnail("seed", done); });
    };

    const auto published = refresh();
    const auto first = device();
    ASSERT_TRUE(published && first) << change.name;
    EXPECT_FALSE(first->isFallback);
    EXPECT_EQ(device(), first) << change.name;
    EXPECT_EQ(refresh(), published) << change.name;
    EXPECT_EQ(rig.sources->loads, 1) << change.name << ": one decode served both";

    change.apply(*rig.sources->file);
    EXPECT_TRUE(device()) << change.name;
    EXPECT_EQ(rig.sources->loads, 2) << change.name;
    device();
    EXPECT_EQ(rig.sources->loads, 2) << change.name;
    EXPECT_NE(refresh(), std::nullopt) << change.name;
    EXPECT_EQ(rig.sources->loads, 2) << change.name << ": the device's decode made the published one too";
    device();
    EXPECT_EQ(rig.sources->loads, 2) << change.name;
  }

  // A file that gives no picture is not read again until it changes.
  PublisherRig rig;
  rig.sources->file = WallpaperFile{"/usr/share/backgrounds/broken.jpg", 10, 20, 7};
  EXPECT_FALSE(rig.await([&](auto done) { rig.publisher->currentThumbnail(done); }));
  EXPECT_FALSE(rig.await([&](auto done) { rig.publisher->currentThumbnail(done); }));
  EXPECT_EQ(rig.sources->loads, 1);
  rig.sources->file->modified = 21;
  rig.sources->loaded = picture;
  rig.imaging->otherwise = 3000;
  EXPECT_TRUE(rig.await([&](auto done) { rig.publisher->currentThumbnail(done); }));
  EXPECT_EQ(rig.sources->loads, 2);
}

// The root pixmap is read again only when the desktop shows another one or
// the same one at another size: a login reuses what the last read made.
TEST(WallpaperThumbnailPublisher, TheRootPixmapIsReadOnlyWhenItChanged) {
  PublisherRig rig;
  rig.imaging->otherwise = 3000;
  rig.sources->root = picture;
  auto device = [&] { return rig.await([&](auto done) { rig.publisher->currentThumbnail(done); }); };
  auto refresh = [&] { return rig.await([&](auto done) { rig.publisher->refreshThumbnail("seed", done); }); };
  const auto published = refresh();
  const auto first = device();
  ASSERT_TRUE(published && first);
  EXPECT_EQ(device(), first);
  EXPECT_EQ(refresh(), published);
  EXPECT_EQ(rig.sources->rootReads, 1) << "one read made both thumbnails";

  rig.sources->pixmap.id = 0x400002;  // the desktop set another picture
  EXPECT_TRUE(device());
  EXPECT_EQ(rig.sources->rootReads, 2);
  rig.sources->pixmap.width = 1920;  // the same pixmap at another size
  EXPECT_TRUE(refresh());
  EXPECT_TRUE(device());
  EXPECT_EQ(rig.sources->rootReads, 3);
  EXPECT_EQ(rig.sources->loads, 0);
}

// However many logins come while a picture file is being decoded, it is
// decoded once and each of them gets that decode's result; a file that gives
// no picture gives the fallback, remembered until the file changes.
TEST(WallpaperThumbnailPublisher, LoginsDuringADecodeShareIt) {
  for (const bool decodes : {true, false}) {
    PublisherRig rig;
    rig.imaging->otherwise = 3000;
    rig.sources->file = WallpaperFile{"/usr/share/backgrounds/a.svg", 10, 20, 7};
    if (decodes) rig.sources->loaded = picture;
    std::vector<std::optional<WallpaperThumbnail>> devices;
    std::optional<std::optional<WallpaperThumbnail>> published;
    rig.publisher->refreshThumbnail("seed", [&](auto t) { published = std::move(t); });
    const auto login = [&] {
      rig.publisher->currentThumbnail([&](auto t) { devices.push_back(std::move(t)); });
    };
    login();
    // The logins' first steps and the refresh's decode are under way; three more logins come.
    auto step = [&] {
      auto jobs = std::move(rig.background);
      rig.background.clear();
      for (auto& job : jobs) job();
      rig.queue.runPending();
    };
    step();
    login(), login(), login();
    while (!rig.background.empty() || rig.queue.runPending() > 0) step();
    EXPECT_EQ(rig.sources->loads, 1) << decodes;
    ASSERT_EQ(devices.size(), 4u);
    for (const auto& device : devices) EXPECT_EQ(device.has_value(), decodes) << decodes;
    ASSERT_TRUE(published && *published);
    EXPECT_EQ((*published)->isFallback, !decodes);
    EXPECT_EQ(rig.publisher->cachedSourceKey(), "sys:/usr/share/backgrounds/a.svg:10:20");

    // Later refreshes and logins decode nothing while the file is unchanged.
    EXPECT_EQ(rig.await([&](auto done) { rig.publisher->refreshThumbnail("seed", done); }), *published);
    EXPECT_EQ(rig.await([&](auto done) { rig.publisher->currentThumbnail(done); }).has_value(), decodes);
    EXPECT_EQ(rig.sources->loads, 1) << decodes;
  }
}

// A large root pixmap costs seconds of CPU and hundreds of megabytes to read:
// however many logins and refreshes come while it is being read, it is read
// once and each of them gets that read's thumbnails. Everything queued in one
// step would run at once on the pool, so no step may read twice.
TEST(WallpaperThumbnailPublisher, RequestsDuringARootPixmapReadShareIt) {
  PublisherRig rig;
  rig.imaging->otherwise = 3000;
  rig.sources->root = picture;
  std::vector<std::optional<WallpaperThumbnail>> devices, published;
  const auto login = [&] {
    rig.publisher->currentThumbnail([&](auto t) { devices.push_back(std::move(t)); });
  };
  const auto refresh = [&] {
    rig.publisher->refreshThumbnail("seed", [&](auto t) { published.push_back(std::move(t)); });
  };
  // Runs the background jobs queued now, then what they posted; the reads they made.
  const auto step = [&] {
    const int before = rig.sources->rootReads;
    auto jobs = std::move(rig.background);
    rig.background.clear();
    for (auto& job : jobs) job();
    rig.queue.runPending();
    return rig.sources->rootReads - before;
  };

  login(), refresh(), login();
  EXPECT_EQ(step(), 0) << "only the look-ups of the pixmap shown";
  login(), refresh();  // while the read is queued
  EXPECT_EQ(step(), 1);
  while (!rig.background.empty() || rig.queue.runPending() > 0) EXPECT_LE(step(), 1);
  EXPECT_EQ(rig.sources->rootReads, 1);
  ASSERT_EQ(devices.size(), 3u);
  ASSERT_EQ(published.size(), 2u);
  for (const auto& device : devices) {
    ASSERT_TRUE(device);
    EXPECT_EQ(device, devices.front());
  }
  for (const auto& thumbnail : published) {
    ASSERT_TRUE(thumbnail);
    EXPECT_FALSE(thumbnail->isFallback);
    EXPECT_EQ(thumbnail, published.front());
  }
  EXPECT_EQ(rig.publisher->cachedSourceKey(), "root:" + published.front()->hash);

  // The desktop shows another picture; a login finds it and its read is
  // queued. A third picture is set and the next login finds that one while
  // the read is still queued: its own read waits until the first one ends.
  devices.clear();
  rig.sources->pixmap.id = 0x400002;
  login();
  EXPECT_EQ(step(), 0);
  ASSERT_EQ(rig.background.size(), 1u) << "the read of the second pixmap";
  rig.sources->pixmap.id = 0x400003;
  login();
  auto lookUp = std::move(rig.background.back());
  rig.background.pop_back();
  lookUp();
  rig.queue.runPending();
  EXPECT_EQ(rig.background.size(), 1u) << "a second read started while the first was queued";
  EXPECT_EQ(step(), 1);  // the second pixmap, gone by now: it gives nothing
  EXPECT_EQ(step(), 1);  // then the third
  while (!rig.background.empty() || rig.queue.runPending() > 0) EXPECT_LE(step(), 1);
  EXPECT_EQ(rig.sources->rootReads, 3);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_FALSE(devices[0]);
  EXPECT_TRUE(devices[1]);
}

// Only the decoder's verdict on a picture file holds until the file changes.
// A decode the deadline stopped on a busy machine, or one that never started,
// is tried again by the first request a minute or more after it, and not
// before; that try's picture then serves the device and the published
// thumbnail alike.
TEST(WallpaperThumbnailPublisher, ADecodeWithoutAVerdictIsTriedAgainAfterAMinute) {
  using Outcome = WallpaperDecodeResult::Outcome;
  struct Case {
    Outcome first;
    bool retried;
  };
  const Case cases[] = {
      {Outcome::decoded, false},
      {Outcome::refused, false},
      {Outcome::timedOut, true},
      {Outcome::notStarted, true},
  };
  for (const auto& c : cases) {
    const auto name = static_cast<int>(c.first);
    PublisherRig rig;
    rig.imaging->otherwise = 3000;
    rig.sources->file = WallpaperFile{"/usr/share/backgrounds/a.webp", 10, 20, 7};
    if (c.first == Outcome::decoded) rig.sources->loaded = picture;
    rig.sources->failure = c.first;
    auto device = [&] { return rig.await([&](auto done) { rig.publisher->currentThumbnail(done); }); };
    auto refresh = [&] {
      return rig.await([&](auto done) { rig.publisher->refreshThumbnail("seed", done); });
    };
    const bool first = c.first == Outcome::decoded;
    EXPECT_EQ(device().has_value(), first) << name;
    const auto placeholder = refresh();
    ASSERT_TRUE(placeholder) << name;
    EXPECT_EQ(placeholder->isFallback, !first) << name;

    // The machine is quiet now: a decode would give the picture.
    rig.sources->loaded = picture;
    rig.queue.advance(std::chrono::seconds(59));
    EXPECT_EQ(device().has_value(), first) << name;
    EXPECT_EQ(refresh(), placeholder) << name;
    EXPECT_EQ(rig.sources->loads, 1) << name << ": tried again within the minute";

    rig.queue.advance(std::chrono::seconds(1));
    const bool later = first || c.retried;
    EXPECT_EQ(device().has_value(), later) << name;
    EXPECT_EQ(rig.sources->loads, c.retried ? 2 : 1) << name;
    const auto published = refresh();
    ASSERT_TRUE(published) << name;
    EXPECT_EQ(published->isFallback, !later) << name;
    EXPECT_EQ(rig.sources->loads, c.retried ? 2 : 1) << name << ": the login's decode served the refresh";
  }
}

// A picture the deadline stops every time stays on the placeholder, and a
// flood of logins and refreshes decodes it no more than once a minute.
TEST(WallpaperThumbnailPublisher, APictureThatNeverEndsInTimeIsDecodedAtMostOnceAMinute) {
  PublisherRig rig;
  rig.imaging->otherwise = 3000;
  rig.sources->file = WallpaperFile{"/usr/share/backgrounds/a.svg", 10, 20, 7};
  rig.sources->failure = WallpaperDecodeResult::Outcome::timedOut;
  for (int second = 0; second <= 600; second += 5) {
    EXPECT_FALSE(rig.await([&](auto done) { rig.publisher->currentThumbnail(done); })) << second;
    const auto published = rig.await([&](auto done) { rig.publisher->refreshThumbnail("seed", done); });
    ASSERT_TRUE(published);
    EXPECT_TRUE(published->isFallback) << second;
    rig.queue.advance(std::chrono::seconds(5));
  }
  EXPECT_EQ(rig.sources->loads, 11) << "at 0 s and every full minute after it";
}

// The host ends: a decode still running is stopped rather than waited for.
TEST(WallpaperThumbnailPublisher, ItsEndStopsTheDecodingOfAPicture) {
  PublisherRig rig;
  rig.sources->file = WallpaperFile{"/usr/share/backgrounds/a.svg", 10, 20, 7};
  rig.publisher->currentThumbnail([](auto) {});
  EXPECT_FALSE(rig.sources->stopped);
  rig.publisher.reset();
  EXPECT_TRUE(rig.sources->stopped);
}

// Work the pool refuses never runs: the completion still comes, from the
// main queue, with no thumbnail, at whichever step the refusal comes.
TEST(WallpaperThumbnailPublisher, AJobThePoolRefusesCompletesWithoutAThumbnail) {
  struct Case {
    const char* name;
    bool device;  // the device's picture, else the published thumbnail
    int refuseFrom;
  };
  const Case cases[] = {
      {"the published thumbnail's first job", false, 1},
      {"the published thumbnail's file job", false, 2},
      {"the device's picture", true, 1},
      {"the device's file job", true, 2},
  };
  for (const auto& c : cases) {
    PublisherRig rig;
    rig.imaging->otherwise = 3000;
    rig.sources->file = WallpaperFile{"/usr/share/backgrounds/a.jpg", 10, 20};
    rig.sources->loaded = picture;
    rig.refuseFrom = c.refuseFrom;
    const auto thumbnail = rig.await([&](auto done) {
      if (c.device)
        rig.publisher->currentThumbnail(done);
      else
        rig.publisher->refreshThumbnail("seed", done);
    });
    EXPECT_FALSE(thumbnail) << c.name;
    EXPECT_FALSE(rig.publisher->cachedSourceKey()) << c.name;
  }
}

}  // namespace
}  // namespace kestrune
