// The local vault on the real Secret Service: gnome-keyring on a private
// session bus, with a throw-away home. Each test re-runs this binary for itself
// under dbus-run-session, so no test ever sees the developer's own keyring.

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/base/Uuid.hpp"
#include "core/direct/ConnectionEndpoint.hpp"
#include "core/trust/LocalVault.hpp"
#include "platform/secret/SecretServiceStore.hpp"

extern char** environ;

using namespace kestrune;
using core::ConnectError;
using core::LocalVault;
using core::SecretStore;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr const char* sessionVariable = "KESTRUNE_KEYRING_SESSION";
constexpr const char* keyringPassword = "pw";
constexpr auto childTimeLimit = std::chrono::seconds(60);

bool insideKeyringSession() {
  return std::getenv(sessionVariable) != nullptr;
}

bool onPath(const std::string& tool) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / tool;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

std::string randomHex(std::size_t bytes) {
  std::random_device device;
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", device() & 0xFF);
    out += pair;
  }
  return out;
}

// Spawns argv in its own process group with the given environment.
pid_t spawnGroup(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  std::vector<char*> args, envs;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : environment) envs.push_back(const_cast<char*>(e.c_str()));
  envs.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, args[0], nullptr, &attributes, args.data(), envs.data());
  posix_spawnattr_destroy(&attributes);
  return error == 0 ? pid : -1;
}

// Waits up to `limit` for the process; kills it (and its group) when it overstays.
std::optional<int> waitBounded(pid_t pid, std::chrono::milliseconds limit, bool group) {
  const auto giveUp = Clock::now() + limit;
  int status = 0;
  while (Clock::now() < giveUp) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(group ? -pid : pid, SIGKILL);
  waitpid(pid, &status, 0);
  return std::nullopt;
}

// Parent side: runs the current test again inside a fresh session bus with a
// throw-away home, and fails when the child does.
void runInsideKeyringSession() {
  for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool", "dbus-daemon"})
    if (!onPath(tool)) GTEST_SKIP() << tool << " is not installed (scripts/bootstrap installs it)";

  char pattern[] = "/tmp/kestrune-keyring-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path home(pattern);
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);

  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    for (const char* dropped : {"HOME=", "XDG_", "DBUS_", "DISPLAY=", "WAYLAND_DISPLAY=", "GNOME_KEYRING"})
      if (entry.starts_with(dropped)) goto skip;
    environment.emplace_back(entry);
  skip:;
  }
  environment.push_back(std::string(sessionVariable) + "=1");
  environment.push_back("HOME=" + home.string());
  environment.push_back("XDG_DATA_HOME=" + (home / "data").string());
  environment.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  environment.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
  environment.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());

  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  // Resolved here: in the child, /proc/self/exe would name dbus-run-session.
  const auto self = fs::read_symlink("/proc/self/exe").string();
  const pid_t pid = spawnGroup({"dbus-run-session", "--", self, filter}, environment);
  ASSERT_GT(pid, 0);
  const auto status = waitBounded(pid, childTimeLimit, true);
  kill(-pid, SIGKILL);  // whatever the session left behind
  std::error_code ignored;
  fs::remove_all(home, ignored);
  ASSERT_TRUE(status.has_value()) << "the keyring session did not finish within " << childTimeLimit.count()
                                  << " s";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "the test failed inside its keyring session";
}

bool secretServiceHasOwner() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000,
      nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_error_free(error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

bool waitForOwner(bool wanted) {
  const auto giveUp = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < giveUp) {
    if (secretServiceHasOwner() == wanted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// gnome-keyring's secret component in the foreground, unlocking (and on first
// start creating) the login keyring with a known password when asked to.
class KeyringDaemon {
 public:
  explicit KeyringDaemon(bool unlock) {
    int input[2];
    if (pipe(input) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(input[0], STDIN_FILENO);
      close(input[0]);
      close(input[1]);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      if (unlock)
        execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--components=secrets",
               "--unlock", nullptr);
      else
        execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--components=secrets",
               nullptr);
      _exit(127);
    }
    close(input[0]);
    if (unlock) (void)!write(input[1], keyringPassword, std::char_traits<char>::length(keyringPassword));
    close(input[1]);
    ready_ = pid_ > 0 && waitForOwner(true);
  }

  ~KeyringDaemon() { stop(); }

  bool ready() const { return ready_; }
  void pause() { kill(pid_, SIGSTOP); }
  void resume() { kill(pid_, SIGCONT); }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    waitBounded(pid_, std::chrono::seconds(5), false);
    pid_ = -1;
    waitForOwner(false);
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Runs a shell command on the session bus; its output, or none when it failed.
std::optional<std::string> shell(const std::string& command, const std::string& input = {}) {
  if (!input.empty()) {
    FILE* pipe = popen(command.c_str(), "w");
    if (pipe == nullptr) return std::nullopt;
    std::fwrite(input.data(), 1, input.size(), pipe);
    return pclose(pipe) == 0 ? std::optional<std::string>("") : std::nullopt;
  }
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  return pclose(pipe) == 0 ? std::optional<std::string>(out) : std::nullopt;
}

std::string serviceArgument() {
  return "service " + std::string(LocalVault::service);
}

// How many items secret-tool finds for this account of the vault's service.
int itemsFor(const std::string& account) {
  const auto out = shell("secret-tool search --all " + serviceArgument() + " account " + account + " 2>&1");
  if (!out) return 0;
  int count = 0;
  std::size_t start = 0;
  while (start < out->size()) {
    const auto end = out->find('\n', start);
    if (out->compare(start, 2, "[/") == 0) ++count;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return count;
}

std::optional<std::int32_t> storageStatus(const std::function<void()>& call) {
  try {
    call();
  } catch (const ConnectError& error) {
    return error.status();
  }
  return std::nullopt;
}

bool filesContain(const fs::path& root, const std::string& needle) {
  for (const auto& entry :
       fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (content.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// Defines a test whose body runs only inside its own keyring session.
#define KEYRING_TEST(name)         \
  void name##Body();               \
  TEST(SecretVaultInterop, name) { \
    if (!insideKeyringSession()) { \
      runInsideKeyringSession();   \
      return;                      \
    }                              \
    name##Body();                  \
  }                                \
  void name##Body()

KEYRING_TEST(SaveLoadOverwriteDelete) {
  KeyringDaemon daemon(true);
  ASSERT_TRUE(daemon.ready()) << "gnome-keyring did not take the secret service name";
  SecretServiceStore store;
  const LocalVault vault(store);

  EXPECT_EQ(vault.load<core::Uuid>("host.identity.v1"), std::nullopt);

  const auto id = *core::Uuid::parse("0F8E2A6C-3B1D-4C5E-9A7B-112233445566");
  vault.save(id, "host.identity.v1");
  EXPECT_EQ(vault.load<core::Uuid>("host.identity.v1"), id);
  // Another client of the service finds the item by its service and account
  // and reads exactly the JSON text.
  EXPECT_EQ(shell("secret-tool lookup " + serviceArgument() + " account host.identity.v1"),
            "\"0F8E2A6C-3B1D-4C5E-9A7B-112233445566\"");

  const core::ConnectionEndpoint first{"203.0.113.9", 52781}, second{"198.51.100.20", 443};
  vault.save(first, "host.external.v1");
  vault.save(second, "host.external.v1");
  EXPECT_EQ(vault.load<core::ConnectionEndpoint>("host.external.v1"), second);
  EXPECT_EQ(itemsFor("host.external.v1"), 1) << "an overwrite replaces the item instead of adding one";

  vault.remove("host.external.v1");
  EXPECT_EQ(vault.load<core::ConnectionEndpoint>("host.external.v1"), std::nullopt);
  EXPECT_EQ(itemsFor("host.external.v1"), 0);
  EXPECT_NO_THROW(vault.remove("host.external.v1"));
  EXPECT_NO_THROW(vault.remove("never.saved.v1"));
  EXPECT_EQ(vault.load<core::Uuid>("host.identity.v1"), id) << "other accounts keep their items";

  // An item that is not the requested type fails as a decoding error.
  EXPECT_THROW(vault.load<core::ConnectionEndpoint>("host.identity.v1"), core::JsonError);
}

KEYRING_TEST(AnotherServiceIsUntouched) {
  KeyringDaemon daemon(true);
  ASSERT_TRUE(daemon.ready());
  ASSERT_TRUE(
      shell("secret-tool store --label=other service com.example.other account host.identity.v1", "theirs"));
  SecretServiceStore store;
  const LocalVault vault(store);

  EXPECT_EQ(vault.load<std::string>("host.identity.v1"), std::nullopt);
  vault.save(std::string("ours"), "host.identity.v1");
  EXPECT_EQ(vault.load<std::string>("host.identity.v1"), "ours");
  vault.remove("host.identity.v1");
  EXPECT_EQ(shell("secret-tool lookup service com.example.other account host.identity.v1"), "theirs");
}

KEYRING_TEST(SecretsAreEncryptedAtRestAndNeedTheUnlockedKeyring) {
  const fs::path home(std::getenv("HOME"));
  const std::string marker = "marker-" + randomHex(16);
  {
    KeyringDaemon daemon(true);
    ASSERT_TRUE(daemon.ready());
    SecretServiceStore store;
    LocalVault(store).save(marker, "host.presence.master.v1");
  }
  const fs::path keyring = fs::path(std::getenv("XDG_DATA_HOME")) / "keyrings" / "login.keyring";
  ASSERT_TRUE(fs::exists(keyring)) << "the item must live in the persistent login keyring";
  EXPECT_FALSE(filesContain(home, marker)) << "the secret is readable in the clear under " << home;
  EXPECT_FALSE(filesContain(home, marker.substr(7))) << "part of the secret is readable in the clear";

  {
    KeyringDaemon daemon(true);
    ASSERT_TRUE(daemon.ready());
    SecretServiceStore store;
    EXPECT_EQ(LocalVault(store).load<std::string>("host.presence.master.v1"), marker)
        << "kept across restarts";
  }
  {
    // Locked: the vault fails at once with a storage error instead of prompting.
    KeyringDaemon daemon(false);
    ASSERT_TRUE(daemon.ready());
    SecretServiceStore store;
    const LocalVault vault(store);
    const auto started = Clock::now();
    EXPECT_EQ(storageStatus([&] { (void)vault.load<std::string>("host.presence.master.v1"); }),
              SecretStore::interactionNotAllowed);
    EXPECT_EQ(storageStatus([&] { vault.save(std::string("x"), "host.presence.master.v1"); }),
              SecretStore::interactionNotAllowed);
    EXPECT_EQ(storageStatus([&] { vault.save(std::string("x"), "host.new.v1"); }),
              SecretStore::interactionNotAllowed);
    EXPECT_EQ(storageStatus([&] { vault.remove("host.presence.master.v1"); }),
              SecretStore::interactionNotAllowed);
    EXPECT_LT(Clock::now() - started, SecretServiceStore::defaultCallTimeout * 3);
  }
}

KEYRING_TEST(AStalledServiceCostsAtMostTheCallBound) {
  KeyringDaemon daemon(true);
  ASSERT_TRUE(daemon.ready());
  SecretServiceStore store(std::chrono::milliseconds(300));
  const LocalVault vault(store);
  vault.save(std::string("before"), "host.identity.v1");

  daemon.pause();
  const auto started = Clock::now();
  EXPECT_EQ(storageStatus([&] { (void)vault.load<std::string>("host.identity.v1"); }),
            SecretStore::notAvailable);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
  daemon.resume();

  // The store opens the service again once it answers.
  vault.save(std::string("after"), "host.identity.v1");
  EXPECT_EQ(vault.load<std::string>("host.identity.v1"), "after");
}

KEYRING_TEST(NoSessionBusMeansNoStorage) {
  // No bus at all, and no way to launch one: every call fails, nothing is kept.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrune-bus", 1);
  SecretServiceStore store;
  const LocalVault vault(store);
  EXPECT_EQ(storageStatus([&] { vault.save(std::string("x"), "host.identity.v1"); }),
            SecretStore::notAvailable);
  EXPECT_EQ(storageStatus([&] { (void)vault.load<std::string>("host.identity.v1"); }),
            SecretStore::notAvailable);
  EXPECT_EQ(storageStatus([&] { vault.remove("host.identity.v1"); }), SecretStore::notAvailable);
  const fs::path home(std::getenv("HOME"));
  EXPECT_FALSE(filesContain(home, "host.identity.v1"));
}
