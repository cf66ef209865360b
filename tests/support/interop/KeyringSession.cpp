/*
 * Runs a test inside a private session bus and manages a keyring daemon there. The parent builds a
 * child environment around a throw-away home, starts its own binary again under dbus-run-session
 * with a filter for the current test, and turns the exit status into a gtest result. A variable
 * set for that child is how the test knows which side it is on. In the child, the daemon is forked
 * directly, and readiness is judged by polling the bus for the secrets name.
 */
#include "tests/support/interop/KeyringSession.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/interop/UnderCI.hpp"

extern char** environ;

namespace kestrune::test {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* sessionVariable = "KESTRUNE_KEYRING_SESSION";
constexpr const char* keyringPassword = "pw";
constexpr auto childTimeLimit = std::chrono::seconds(90);

// Tries each PATH entry in turn: with "/usr/bin:/bin" it looks in /usr/bin, drops nine characters
// including the colon, then looks in /bin. An unset or empty PATH finds nothing.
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

// Spawns argv in its own process group with the given environment.
pid_t spawnGroup(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  // These pointers borrow from the caller's strings, which outlive the spawn call. Both arrays
  // must end in a null pointer.
  std::vector<char*> args, envs;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : environment) envs.push_back(const_cast<char*>(e.c_str()));
  envs.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's own pid its group id, so a later kill(-pid) reaches its descendants
  // in that group without touching the test process.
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
    // WNOHANG yields 0 while the child still runs. The status returned is the raw wait status,
    // which the caller has to decode with WIFEXITED and its relatives.
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(group ? -pid : pid, SIGKILL);
  // Reaps the killed child so that no zombie is left.
  waitpid(pid, &status, 0);
  return std::nullopt;
}

// The bus daemon itself answers this query, so the result holds even while the keyring is paused.
// A failed call leaves no "true" in the output and counts as no owner.
bool secretServiceHasOwner() {
  FILE* pipe = popen(
      "dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null",
      "r");
  if (pipe == nullptr) return false;
  std::string out;
  char buffer[256];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  pclose(pipe);
  return out.find("true") != std::string::npos;
}

// Polls until ownership matches `wanted`; false means that ten seconds passed without it.
bool waitForOwner(bool wanted) {
  const auto giveUp = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < giveUp) {
    if (secretServiceHasOwner() == wanted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

bool KeyringSession::inside() {
  return std::getenv(sessionVariable) != nullptr;
}

void KeyringSession::runCurrentTest(std::initializer_list<const char*> alsoNeeded) {
  std::vector<const char*> tools{"dbus-run-session", "dbus-daemon", "dbus-send", "gnome-keyring-daemon"};
  tools.insert(tools.end(), alsoNeeded.begin(), alsoNeeded.end());
  for (const char* tool : tools) {
    if (onPath(tool)) continue;
    // FAIL and GTEST_SKIP both return from this function, so nothing is created or spawned when a
    // tool is missing.
    if (underCI()) FAIL() << tool << " is not installed (scripts/bootstrap installs it)";
    GTEST_SKIP() << tool << " is not installed (scripts/bootstrap installs it)";
  }

  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char pattern[] = "/tmp/kestrune-keyring-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path home(pattern);
  fs::create_directories(home / "run");
  // The runtime directory has to be accessible by its owner alone, whatever the umask gave it.
  fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);

  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool dropped = false;
    // Left in place, these would lead the child to the developer's own home, bus, display or
    // keyring. They are dropped before the private values are appended, so no variable appears
    // twice.
    for (const char* prefix : {"HOME=", "XDG_", "DBUS_", "DISPLAY=", "WAYLAND_DISPLAY=", "GNOME_KEYRING"})
      dropped |= entry.starts_with(prefix);
    if (!dropped) environment.emplace_back(entry);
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
  // The group can outlive its leader. Killing it before the removal below keeps leftovers from
  // writing into the directory while it is deleted.
  kill(-pid, SIGKILL);  // whatever the session left behind
  // Cleanup comes before the assertions because a failing ASSERT returns at once; the error code
  // keeps a failed removal from throwing.
  std::error_code ignored;
  fs::remove_all(home, ignored);
  ASSERT_TRUE(status.has_value()) << "the keyring session did not finish within " << childTimeLimit.count()
                                  << " s";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "the test failed inside its keyring session";
}

// If the pipe or the fork fails, ready_ stays false and the other methods do nothing, since they
// act only on a positive pid_.
KeyringDaemon::KeyringDaemon(bool unlock) {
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
    if (unlock) {
      execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--components=secrets",
             "--unlock", nullptr);
    } else {
      execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--components=secrets", nullptr);
    }
    // Reached only when exec fails. _exit skips the exit handlers and buffered output inherited
    // from the test process.
    _exit(127);
  }
  // The parent keeps only the write end; closing that one afterwards gives the daemon the end of
  // input that completes the password.
  close(input[0]);
  if (pid_ > 0 && unlock)
    (void)!write(input[1], keyringPassword, std::char_traits<char>::length(keyringPassword));
  close(input[1]);
  ready_ = pid_ > 0 && waitForOwner(true);
}

KeyringDaemon::~KeyringDaemon() {
  stop();
}

void KeyringDaemon::pause() {
  // A stopped process keeps its bus connection, so the name still has an owner while calls to it
  // go unanswered.
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void KeyringDaemon::resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

void KeyringDaemon::stop() {
  if (pid_ <= 0) return;
  // A paused daemon would not act on SIGTERM until continued, and would sit out the whole five
  // seconds before being killed.
  kill(pid_, SIGCONT);
  kill(pid_, SIGTERM);
  waitBounded(pid_, std::chrono::seconds(5), false);
  // Makes a second stop harmless, including the destructor's after an explicit one.
  pid_ = -1;
  waitForOwner(false);
}

}  // namespace kestrune::test
