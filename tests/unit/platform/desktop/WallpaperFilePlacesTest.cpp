/*
 * Tests which files WallpaperFilePlaces accepts from a list of allowed folders, and how
 * DesktopWallpaperSources turns the current wallpaper setting into a picture file on top of that.
 * Each test builds real files, links and folders in a scratch tree, then asks for a verdict on
 * their paths. The path runs from setting to pictureFile(), through a slide description if the
 * setting names one, and then to loadPicture() for decoding. The source objects hold callbacks
 * that read local variables, so a test changes the setting or the clock by assigning to those
 * variables between calls.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "platform/desktop/DesktopWallpaperSources.hpp"
#include "platform/desktop/WallpaperFilePlaces.hpp"
#include "platform/posix/WallpaperDecoderProcess.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

struct Places : ::testing::Test {
  // The process id keeps test processes running at the same time out of each other's trees, since
  // TearDown removes the whole root.
  fs::path root = fs::temp_directory_path() / ("wallpaper-places-" + std::to_string(::getpid()));
  fs::path allowed = root / "backgrounds";
  fs::path outside = root / "private";

  void SetUp() override {
    fs::create_directories(allowed / "sub");
    fs::create_directories(outside);
  }
  void TearDown() override { fs::remove_all(root); }
  // The temporary stream closes at the end of the statement, so the bytes are on file before the
  // next line looks at them.
  void write(const fs::path& path, std::size_t size) { std::ofstream(path) << std::string(size, 'x'); }
  // Sets the length without writing data, so files at the size limit cost almost no disk space
  // where the file system supports holes.
  void sparse(const fs::path& path, std::uintmax_t size) {
    std::ofstream(path).close();
    fs::resize_file(path, size);
  }
};

TEST_F(Places, TheFileCheckAcceptsOnlyRegularFilesOfSensibleSizeInsideAnAllowedPlace) {
  write(allowed / "ok.jpg", 10);
  write(allowed / "sub" / "deep.png", 10);
  write(allowed / ".hidden.jpg", 10);
  write(allowed / "list.PLIST", 10);
  write(allowed / "empty.jpg", 0);
  sparse(allowed / "limit.jpg", WallpaperFilePlaces::maximumSize);
  // One byte past limit.jpg, so the two files together pin the limit as inclusive.
  sparse(allowed / "huge.jpg", WallpaperFilePlaces::maximumSize + 1);
  write(outside / "secret.jpg", 10);
  fs::create_symlink(outside / "secret.jpg", allowed / "escape.jpg");
  fs::create_symlink(allowed / "ok.jpg", allowed / "inside-link.jpg");
  fs::create_directories(allowed / "folder.jpg");
  // Opening a FIFO for reading normally blocks until a writer appears, so a check that simply
  // opened it would hang here.
  ASSERT_EQ(::mkfifo((allowed / "pipe.jpg").c_str(), 0600), 0);

  const WallpaperFilePlaces places({allowed});
  // A path containing ".." is refused even when it resolves to an accepted file, as with
  // sub/../ok.jpg.
  const std::vector<std::pair<fs::path, bool>> cases = {
      {allowed / "ok.jpg", true},
      {allowed / "sub" / "deep.png", true},
      {allowed / "limit.jpg", true},
      {allowed / "inside-link.jpg", true},
      {allowed, false},                           // the folder itself
      {fs::path(allowed.native() + "/"), false},  // the folder itself
      {allowed / ".hidden.jpg", false},
      {allowed / "list.PLIST", false},
      {allowed / "empty.jpg", false},
      {allowed / "huge.jpg", false},
      {outside / "secret.jpg", false},  // outside every place
      {allowed / "escape.jpg", false},  // a link leading out
      {allowed / ".." / "private" / "secret.jpg", false},
      {allowed / "sub" / ".." / "ok.jpg", false},
      {allowed / "folder.jpg", false},  // not a regular file
      {allowed / "pipe.jpg", false},
      {allowed / "missing.jpg", false},
      {"backgrounds/ok.jpg", false},                         // relative
      {fs::path(allowed.native() + "-other/x.jpg"), false},  // a sibling sharing the prefix
  };
  for (const auto& [path, accepted] : cases) EXPECT_EQ(places.check(path).has_value(), accepted) << path;

  // A link that stays inside is reported by its target's path and size. The expected path is
  // canonical too, because the temporary directory may itself be reached through a link.
  const auto checked = places.check(allowed / "inside-link.jpg");
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->path, fs::canonical(allowed / "ok.jpg"));
  EXPECT_EQ(checked->size, 10u);
  EXPECT_GT(checked->modified, 0);
}

TEST_F(Places, AFileSwappedAfterItsCheckIsNotRead) {
  write(allowed / "ok.jpg", 10);
  write(outside / "secret.jpg", 10);
  const WallpaperFilePlaces places({allowed});
  const auto checked = places.check(allowed / "ok.jpg");
  ASSERT_TRUE(checked);
  EXPECT_EQ(places.read(*checked)->size(), 10u);
  fs::remove(allowed / "ok.jpg");
  // The replacement has the same name and the same 10 bytes in length, so neither of those can
  // reveal the swap.
  fs::create_symlink(outside / "secret.jpg", allowed / "ok.jpg");
  EXPECT_FALSE(places.read(*checked));
}

TEST_F(Places, SourcesGiveNothingForAnUnreadablePicture) {
  // Corrupt, truncated and non-image files inside an allowed place decode to nothing.
  const unsigned char jpegStart[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F'};
  std::ofstream(allowed / "truncated.jpg").write(reinterpret_cast<const char*>(jpegStart), sizeof jpegStart);
  write(allowed / "text.jpg", 100);
  // Captured by reference below: each assignment changes what the next pictureFile() sees.
  fs::path current;
  DesktopWallpaperSources sources(
      ":0", WallpaperFilePlaces({allowed}), [&] { return std::optional(current); },
      std::make_shared<WallpaperDecoderProcess>(KESTRUNE_PICTURE_DECODER));
  for (const auto* name : {"truncated.jpg", "text.jpg"}) {
    current = allowed / name;
    // The file check passes because it doesn't judge the contents; only the decoding in
    // loadPicture() fails.
    const auto file = sources.pictureFile();
    ASSERT_TRUE(file) << name;
    EXPECT_FALSE(sources.loadPicture(*file).picture) << name;
  }
  current = outside / "x.jpg";
  EXPECT_FALSE(sources.pictureFile());
}

TEST_F(Places, ABackgroundDescriptionLeadsToThePictureItShowsNowWhichPassesTheSameChecks) {
  // As Debian lays it out: a link in one place to a description in another,
  // which names its pictures there and, relatively, beside itself.
  const fs::path theme = root / "theme";
  fs::create_directories(theme);
  write(theme / "day.jpg", 10);
  write(allowed / "night.jpg", 10);
  write(outside / "photo.jpg", 10);
  const auto describe = [&](const fs::path& path, const std::string& slides) {
    std::ofstream(path) << "<background><starttime><year>2020</year><month>1</month><day>1</day>"
                           "<hour>0</hour><minute>0</minute><second>0</second></starttime>"
                        << slides << "</background>";
  };
  // Each slide lasts 3600 seconds, so two of them fill the slots 0 h to 1 h and 1 h to 2 h after
  // the start time.
  const auto still = [](const std::string& file) {
    return "<static><duration>3600</duration><file>" + file + "</file></static>";
  };
  describe(theme / "show.xml", still((theme / "day.jpg").string()) + still((allowed / "night.jpg").string()));
  fs::create_symlink(theme / "show.xml", allowed / "current.xml");
  describe(allowed / "relative.xml", still("night.jpg"));
  describe(allowed / "personal.xml", still((outside / "photo.jpg").string()));
  // relative.xml does lead to a picture when set directly, so a refusal here comes from the
  // nesting alone.
  describe(allowed / "nested.xml", still((allowed / "relative.xml").string()));
  // The picture it names is in an allowed place, so only the description's own location can cause
  // the refusal.
  describe(outside / "elsewhere.xml", still((allowed / "night.jpg").string()));
  fs::create_symlink(outside / "elsewhere.xml", allowed / "escape.xml");
  std::ofstream(allowed / "huge.xml") << std::string(WallpaperFilePlaces::maximumDescriptionSize + 1, ' ');

  fs::path current;
  std::tm start{};
  // tm_year counts from 1900 and tm_mon from 0, so this is 1 January 2020, midnight local time,
  // matching the starttime above. The -1 lets mktime work out daylight saving. Adding 90 minutes
  // lands in the second slot.
  start.tm_year = 120, start.tm_mday = 1, start.tm_isdst = -1;
  auto now = std::chrono::system_clock::from_time_t(std::mktime(&start)) + std::chrono::minutes(90);
  // No decoder is given, as this test calls only pictureFile() and never loads a picture.
  DesktopWallpaperSources sources(
      ":0", WallpaperFilePlaces({allowed, theme}), [&] { return std::optional(current); }, nullptr,
      [&] { return now; });
  const auto shown = [&](const fs::path& setting) -> std::optional<fs::path> {
    current = setting;
    const auto file = sources.pictureFile();
    if (!file) return std::nullopt;
    return file->path;
  };
  // The current.xml link resolves into the theme; its second slot runs from 1 h to 2 h.
  EXPECT_EQ(shown(allowed / "current.xml"), fs::canonical(allowed / "night.jpg"));
  // Now 30 minutes after the start, inside the first slot.
  now -= std::chrono::hours(1);
  EXPECT_EQ(shown(allowed / "current.xml"), fs::canonical(theme / "day.jpg"));
  EXPECT_EQ(shown(allowed / "relative.xml"), fs::canonical(allowed / "night.jpg"));
  EXPECT_FALSE(shown(allowed / "personal.xml"));  // a picture outside every place
  EXPECT_FALSE(shown(allowed / "nested.xml"));    // a description names pictures only
  EXPECT_FALSE(shown(allowed / "escape.xml"));    // a link to a description elsewhere
  EXPECT_FALSE(shown(outside / "elsewhere.xml"));
  EXPECT_FALSE(shown(allowed / "huge.xml"));
  // A description is never decoded as a picture.
  const WallpaperFilePlaces places({allowed, theme});
  // The two checks are exclusive by kind: the description passes only checkDescription(), and the
  // picture is refused there.
  EXPECT_FALSE(places.check(allowed / "relative.xml"));
  EXPECT_TRUE(places.checkDescription(allowed / "relative.xml"));
  EXPECT_FALSE(places.checkDescription(allowed / "night.jpg"));
}

}  // namespace
}  // namespace kestrune
