// Only a file its owner alone may write is trusted to name the signaling server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/linux/SignalURLConfiguration.hpp"

namespace fs = std::filesystem;
using namespace kestrune;

namespace {

// Gives each test its own folder, named by process id, holding a file that readSystemFile accepts;
// a test then spoils one property at a time.
struct SignalURLConfigurationTest : ::testing::Test {
  fs::path folder;
  fs::path file;
  void SetUp() override {
    folder = fs::temp_directory_path() / ("signal-url-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directory(folder);
    // Modes are set outright because the umask would otherwise decide them, and the refusals
    // depend on exact write bits.
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    file = folder / "signal-url";
    write("  wss://relay.example.net/signal \nsecond line\n");
  }
  void TearDown() override { fs::remove_all(folder); }
  // Removing first also drops a symlink left at this path, so the text lands in a new regular
  // file. The temporary stream closes at the end of its statement, before the mode is set.
  void write(const std::string& text) {
    fs::remove(file);
    std::ofstream(file) << text;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
  }
};

}  // namespace

TEST_F(SignalURLConfigurationTest, ATrustedFileGivesItsFirstLine) {
  EXPECT_EQ(SignalURLConfiguration::readSystemFile(file, ::getuid()), "wss://relay.example.net/signal");
  // An empty file yields a present but empty string, which differs from the nullopt of a refused
  // file.
  write("");
  EXPECT_EQ(SignalURLConfiguration::readSystemFile(file, ::getuid()), "");
}

TEST_F(SignalURLConfigurationTest, AnythingOthersCouldWriteIsIgnored) {
  // Changing the expected owner stands in for a foreign file, since a real chown would need
  // privileges.
  EXPECT_FALSE(SignalURLConfiguration::readSystemFile(file, ::getuid() + 1)) << "another owner";
  EXPECT_FALSE(SignalURLConfiguration::readSystemFile(folder / "missing", ::getuid()));

  fs::permissions(file, fs::perms::group_write, fs::perm_options::add);
  EXPECT_FALSE(SignalURLConfiguration::readSystemFile(file, ::getuid())) << "group-writable file";
  // Each write bit is taken back before the next is added, so every refusal has a single cause.
  fs::permissions(file, fs::perms::group_write, fs::perm_options::remove);
  fs::permissions(file, fs::perms::others_write, fs::perm_options::add);
  EXPECT_FALSE(SignalURLConfiguration::readSystemFile(file, ::getuid())) << "world-writable file";
  fs::permissions(file, fs::perms::others_write, fs::perm_options::remove);

  fs::permissions(folder, fs::perms::others_write, fs::perm_options::add);
  EXPECT_FALSE(SignalURLConfiguration::readSystemFile(file, ::getuid())) << "world-writable folder";
  fs::permissions(folder, fs::perms::others_write, fs::perm_options::remove);

  // The link's target keeps the content and mode that were accepted before, so only the link
  // itself can cause the refusal.
  const auto target = folder / "elsewhere";
  fs::rename(file, target);
  fs::create_symlink(target, file);
  EXPECT_FALSE(SignalURLConfiguration::readSystemFile(file, ::getuid())) << "a link";
  fs::remove(file);

  write(std::string(SignalURLConfiguration::maxFileBytes + 1, 'a'));
  EXPECT_FALSE(SignalURLConfiguration::readSystemFile(file, ::getuid())) << "oversized";
  EXPECT_EQ(SignalURLConfiguration::readSystemFile(folder, ::getuid()), std::nullopt) << "a folder";
}
