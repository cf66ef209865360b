/*
 * Runs the settings store against files on disk and checks what it keeps from a file, what it
 * writes back and what becomes of a file it cannot use. The settings tests plant a file or leave
 * the path empty, build a JsonSettingsFile with the known keys, look at the flags, then call
 * setBool and compare the bytes now on disk. Planting comes before building, because the store
 * takes its values from what it finds at the path. The last test covers AtomicFile's bounded read
 * on paths that are not regular files.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/AtomicFile.hpp"
#include "platform/json/JsonSettingsFile.hpp"
#include "tests/support/fakes/ReadFile.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "kestrune-settings-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
    // buffer.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TemporaryFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the whole test program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// An ofstream does not create folders, so the parents come first. The temporary stream closes at
// the end of its statement, so the text is in the file on return.
void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

const std::vector<std::string> known{"host.keepAwake.v1", "host.allowControl.v1", "host.allowCurtain.v1"};

// Brackets stay balanced at any depth, so only the depth can make the text unacceptable: nested(2,
// "0") gives [[0]].
std::string nested(int depth, const std::string& inner) {
  return std::string(static_cast<std::size_t>(depth), '[') + inner +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST(JsonSettingsFile, KeepsOnlyKnownFlagsAndWritesThemCompactly) {
  TemporaryFolder folder;
  const auto path = folder.path() / "kestrune" / "settings.json";
  writeFile(path, R"({
    "host.keepAwake.v1": false,
    "host.allowControl.v1": 1,
    "host.allowCurtain.v1": "yes",
    "someone.else.v1": {"a": [1, 2, 3]}
  })");
  JsonSettingsFile settings(path, known);
  EXPECT_EQ(settings.boolValue("host.keepAwake.v1"), false);
  EXPECT_EQ(settings.boolValue("host.allowControl.v1"), true);  // a number reads as its flag
  EXPECT_FALSE(settings.hasValue("host.allowCurtain.v1"));      // not a flag: the default holds
  EXPECT_FALSE(settings.hasValue("someone.else.v1"));

  settings.setBool("host.allowCurtain.v1", true);
  settings.setBool("someone.else.v1", true);  // not ours: neither kept nor written
  EXPECT_FALSE(settings.hasValue("someone.else.v1"));
  // The keys come out in alphabetical order, not in the order of the file or of known. The 1 that
  // was read is written as true.
  EXPECT_EQ(test::readFile(path),
            R"({"host.allowControl.v1":true,"host.allowCurtain.v1":true,"host.keepAwake.v1":false})");
  // Dropping unknown keys is ordinary loading and does not count as an unusable file.
  EXPECT_FALSE(fs::exists(settings.setAsidePath()));

  JsonSettingsFile again(path, known);
  EXPECT_EQ(again.boolValue("host.allowCurtain.v1"), true);
  EXPECT_EQ(again.boolValue("host.keepAwake.v1"), false);
}

// A file nested deep around a real setting used to be rewritten indented,
// many times its size and past what the next start reads, so every setting was
// lost at the next start.
TEST(JsonSettingsFile, ADeeplyNestedFileIsSetAsideAndTheNextStartReadsTheNewValue) {
  TemporaryFolder folder;
  const auto path = folder.path() / "settings.json";
  // This is well-formed JSON of only 433 bytes, so the 200 levels are the reason it is refused.
  const std::string original = R"({"host.keepAwake.v1":false,"x":)" + nested(200, "0") + "}";
  writeFile(path, original);
  JsonSettingsFile settings(path, known);
  EXPECT_FALSE(settings.hasValue("host.keepAwake.v1"));
  EXPECT_EQ(test::readFile(settings.setAsidePath()), original);
  EXPECT_FALSE(fs::exists(path));

  settings.setBool("host.allowControl.v1", false);
  // The one flag takes 30 bytes. Any trace of the nested value would push the file past the limit.
  EXPECT_LT(fs::file_size(path), 64u);
  EXPECT_EQ(JsonSettingsFile(path, known).boolValue("host.allowControl.v1"), false);
}

TEST(JsonSettingsFile, AFileThatCannotBeUsedIsMovedAsideAndDefaultsApply) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
  };
  const Case cases[] = {
      {"not JSON", [](const fs::path& p) { writeFile(p, R"({"host.keepAwake.v1": fal)"); }},
      {"not an object", [](const fs::path& p) { writeFile(p, R"([{"host.keepAwake.v1": false}])"); }},
      {"nested past the bound",
       [](const fs::path& p) {
         writeFile(p, R"({"host.keepAwake.v1":false,"x":)" + nested(30000, "") + "}");
       }},
      {"over the read bound",
       [](const fs::path& p) {
         // The padding alone fills the read bound, so the keys and quotes around it carry the file
         // over.
         writeFile(p, R"({"host.keepAwake.v1":false,"pad":")" +
                          std::string(JsonSettingsFile::maximumBytes, 'a') + "\"}");
       }},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case keeps one case's set-aside file from satisfying the next case's
    // check.
    TemporaryFolder folder;
    const auto path = folder.path() / "settings.json";
    c.arrange(path);
    JsonSettingsFile settings(path, known);  // must return: a FIFO with no writer must not block
    EXPECT_FALSE(settings.hasValue("host.keepAwake.v1"));
    // Only existence is checked, since the thing moved may be a FIFO or a folder, which cannot be
    // read back as text.
    EXPECT_TRUE(AtomicFile::exists(settings.setAsidePath()));
    EXPECT_FALSE(AtomicFile::exists(path));
    settings.setBool("host.keepAwake.v1", true);
    EXPECT_EQ(test::readFile(path), R"({"host.keepAwake.v1":true})");
  }
}

// The parent folder is missing too, so setBool has to create it before it can write.
TEST(JsonSettingsFile, AMissingFileIsNoProblem) {
  TemporaryFolder folder;
  const auto path = folder.path() / "none" / "settings.json";
  JsonSettingsFile settings(path, known);
  EXPECT_FALSE(settings.hasValue("host.keepAwake.v1"));
  EXPECT_FALSE(AtomicFile::exists(settings.setAsidePath()));
  settings.setBool("host.keepAwake.v1", false);
  EXPECT_EQ(test::readFile(path), R"({"host.keepAwake.v1":false})");
}

// Opening a FIFO for reading normally waits for a writer, and /dev/zero would happily fill all
// 8192 bytes. Both must be refused for what they are, not for their size.
TEST(AtomicFile, ReadingAFifoOrDeviceRefusesAtOnce) {
  TemporaryFolder folder;
  const auto fifo = folder.path() / "journal.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(std::holds_alternative<AtomicFile::Unreadable>(AtomicFile::read(fifo, 8192)));
  EXPECT_TRUE(std::holds_alternative<AtomicFile::Unreadable>(AtomicFile::read("/dev/zero", 8192)));
}

}  // namespace
}  // namespace kestrune
