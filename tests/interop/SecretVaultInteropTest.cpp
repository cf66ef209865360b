// The local vault on the real Secret Service: gnome-keyring on a private
// session bus, with a throw-away home. Each test re-runs this binary for itself
// under dbus-run-session, so no test ever sees the developer's own keyring.

#include <gtest/gtest.h>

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
#include <vector>

#include "core/base/Uuid.hpp"
#include "core/direct/ConnectionEndpoint.hpp"
#include "core/trust/LocalVault.hpp"
#include "platform/secret/SecretServiceStore.hpp"
#include "tests/support/interop/KeyringSession.hpp"

using namespace kestrune;
using core::ConnectError;
using core::LocalVault;
using core::SecretStore;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Drives LocalVault through SecretServiceStore against a live keyring daemon and checks the
// outcome from outside as well, with secret-tool and by searching the files on disk. Under
// KEYRING_TEST the outer run only starts the session, and the test body runs in the inner one. A
// body that needs the service starts a KeyringDaemon and waits for it to be ready before it makes
// a store and a vault. Expected storage failures are compared as status codes, which storageStatus
// takes from the exception.
std::string randomHex(std::size_t bytes) {
  std::random_device device;
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    // Two digits and the terminator; the mask keeps each value within two digits, so 16 bytes give
    // 32 characters.
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", device() & 0xFF);
    out += pair;
  }
  return out;
}

// Runs a shell command on the session bus; its output, or none when it failed.
std::optional<std::string> shell(const std::string& command, const std::string& input = {}) {
  // A pipe from popen goes one way here, so a command that is given input has its output left
  // uncaptured: success then returns an empty string, not what the command printed.
  if (!input.empty()) {
    FILE* pipe = popen(command.c_str(), "w");
    if (pipe == nullptr) return std::nullopt;
    std::fwrite(input.data(), 1, input.size(), pipe);
    // Closing the pipe is what tells the command that its input has ended; pclose then waits for
    // it and gives its exit status.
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
  // A failed search counts as no items, so a count of 0 does not tell the two apart.
  if (!out) return 0;
  int count = 0;
  std::size_t start = 0;
  while (start < out->size()) {
    const auto end = out->find('\n', start);
    // Counts only the lines that open an item with its bracketed path: "[/a]", "label = x", "[/b]"
    // gives 2.
    if (out->compare(start, 2, "[/") == 0) ++count;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return count;
}

// None means the call threw nothing. Exceptions other than ConnectError pass through and fail the
// test, so a decoding error is not mistaken for a storage status.
std::optional<std::int32_t> storageStatus(const std::function<void()>& call) {
  try {
    call();
  } catch (const ConnectError& error) {
    return error.status();
  }
  return std::nullopt;
}

// Compares raw bytes file by file, so it finds only text stored unencoded and in one piece. A file
// that cannot be opened reads as empty and counts as not containing it.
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
#define KEYRING_TEST(name)                                   \
  void name##Body();                                         \
  TEST(SecretVaultInterop, name) {                           \
    if (!test::KeyringSession::inside()) {                   \
      test::KeyringSession::runCurrentTest({"secret-tool"}); \
      return;                                                \
    }                                                        \
    name##Body();                                            \
  }                                                          \
  void name##Body()

KEYRING_TEST(SaveLoadOverwriteDelete) {
  test::KeyringDaemon daemon(true);
  ASSERT_TRUE(daemon.ready()) << "gnome-keyring did not take the secret service name";
  SecretServiceStore store;
  const LocalVault vault(store);

  // An account without an item loads as none and does not throw; only a failing service or an
  // unreadable value does.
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
  // The values differ, so the load shows which one won, while the item count catches a leftover
  // first item that a load alone could miss.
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
  test::KeyringDaemon daemon(true);
  ASSERT_TRUE(daemon.ready());
  // Uses the same account name under a different service, so only the service attribute separates
  // the two items. A vault that matched on the account alone would load, overwrite or delete this
  // one.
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
    // The scope ends this daemon before the files are searched and before the next one starts on
    // the same home, so the later load has to come from disk.
    test::KeyringDaemon daemon(true);
    ASSERT_TRUE(daemon.ready());
    SecretServiceStore store;
    LocalVault(store).save(marker, "host.presence.master.v1");
  }
  const fs::path keyring = fs::path(std::getenv("XDG_DATA_HOME")) / "keyrings" / "login.keyring";
  // Without this check the searches below would also pass if nothing had been written at all.
  ASSERT_TRUE(fs::exists(keyring)) << "the item must live in the persistent login keyring";
  EXPECT_FALSE(filesContain(home, marker)) << "the secret is readable in the clear under " << home;
  // Drops the 7 characters of "marker-" and looks for the 32 random digits alone, which also
  // catches a copy stored without the prefix.
  EXPECT_FALSE(filesContain(home, marker.substr(7))) << "part of the secret is readable in the clear";

  {
    test::KeyringDaemon daemon(true);
    ASSERT_TRUE(daemon.ready());
    SecretServiceStore store;
    EXPECT_EQ(LocalVault(store).load<std::string>("host.presence.master.v1"), marker)
        << "kept across restarts";
  }
  {
    // Locked: the vault fails at once with a storage error instead of prompting.
    test::KeyringDaemon daemon(false);
    ASSERT_TRUE(daemon.ready());
    SecretServiceStore store;
    const LocalVault vault(store);
    const auto started = Clock::now();
    EXPECT_EQ(storageStatus([&] { (void)vault.load<std::string>("host.presence.master.v1"); }),
              SecretStore::interactionNotAllowed);
    EXPECT_EQ(storageStatus([&] { vault.save(std::string("x"), "host.presence.master.v1"); }),
              SecretStore::interactionNotAllowed);
    // A new account is tried besides the existing one, since creating an item and replacing one
    // could fail differently.
    EXPECT_EQ(storageStatus([&] { vault.save(std::string("x"), "host.new.v1"); }),
              SecretStore::interactionNotAllowed);
    EXPECT_EQ(storageStatus([&] { vault.remove("host.presence.master.v1"); }),
              SecretStore::interactionNotAllowed);
    // Four calls that each waited out the timeout would take four times the bound, so staying
    // under three shows that they did not all do so.
    EXPECT_LT(Clock::now() - started, SecretServiceStore::defaultCallTimeout * 3);
  }
}

KEYRING_TEST(AStalledServiceCostsAtMostTheCallBound) {
  test::KeyringDaemon daemon(true);
  ASSERT_TRUE(daemon.ready());
  // A short bound keeps the stall brief. The save below runs before the pause, so the store has
  // already worked once and the item exists when the load fails.
  SecretServiceStore store(std::chrono::milliseconds(300));
  const LocalVault vault(store);
  vault.save(std::string("before"), "host.identity.v1");

  daemon.pause();
  const auto started = Clock::now();
  EXPECT_EQ(storageStatus([&] { (void)vault.load<std::string>("host.identity.v1"); }),
            SecretStore::notAvailable);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
  // Has to come before the next save, which uses the same store and vault: recovery must not need
  // a new store.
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
  // With a working service, removing a missing item is no error; without one it must fail, or a
  // caller would believe the secret was gone.
  EXPECT_EQ(storageStatus([&] { vault.remove("host.identity.v1"); }), SecretStore::notAvailable);
  const fs::path home(std::getenv("HOME"));
  // Searches for the account name because the saved value, a single "x", would turn up in
  // unrelated files.
  EXPECT_FALSE(filesContain(home, "host.identity.v1"));
}
