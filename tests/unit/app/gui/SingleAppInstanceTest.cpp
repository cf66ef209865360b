// One app per user: a later start is told the truth about the running one,
// and the lock and the socket live only in a folder of this user's own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QTemporaryDir>

#include "app/gui/windows/SingleAppInstance.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using Outcome = SingleAppInstance::Outcome;

class SingleAppInstanceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "unit_gui";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) application_ = std::make_unique<QCoreApplication>(argc, argv);
  }
  static void TearDownTestSuite() { application_.reset(); }
  static inline std::unique_ptr<QCoreApplication> application_;

  // A later start, on a thread of its own, while this thread's event loop
  // runs (or, with `answering` false, does not) for the running app.
  static SingleAppInstance::Claim laterStart(const QString& folder, bool answering = true) {
    auto result = std::async(std::launch::async, [folder] {
      SingleAppInstance later(folder);
      return later.claim();
    });
    while (answering && result.wait_for(10ms) != std::future_status::ready) QCoreApplication::processEvents();
    return result.get();
  }

  QTemporaryDir base;
  QString folder = base.path() + QStringLiteral("/kestrune");
};

TEST_F(SingleAppInstanceTest, ALaterStartBringsTheRunningAppForward) {
  SingleAppInstance running(folder);
  int raised = 0;
  QObject::connect(&running, &SingleAppInstance::raiseRequested, [&raised] { ++raised; });
  ASSERT_EQ(running.claim().outcome, Outcome::claimed);
  QFileInfo made(folder);
  EXPECT_EQ(made.permissions().toInt() & 0x0077, 0) << "the folder is open to others";
  EXPECT_EQ(laterStart(folder).outcome, Outcome::raised);
  EXPECT_EQ(raised, 1);
}

// The running app is stuck (its event loop does not run): the later start
// says it got no answer, instead of saying a window was brought forward.
TEST_F(SingleAppInstanceTest, ARunningAppThatDoesNotAnswerIsReportedAsSuch) {
  SingleAppInstance running(folder);
  ASSERT_EQ(running.claim().outcome, Outcome::claimed);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(laterStart(folder, false).outcome, Outcome::noAnswer);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 10s);
}

// An app that cannot listen keeps no lock: the next start runs, instead of
// being told that a window it cannot reach was brought forward.
TEST_F(SingleAppInstanceTest, AnAppThatCannotListenSaysSoAndLeavesTheLock) {
  SingleAppInstance first(folder);
  ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/app.socket/in-the-way")));
  const auto claim = first.claim();
  EXPECT_EQ(claim.outcome, Outcome::refused);
  EXPECT_TRUE(claim.problem.contains(QStringLiteral("app.socket"))) << claim.problem.toStdString();
  ASSERT_TRUE(QDir(folder + QStringLiteral("/app.socket")).removeRecursively());
  SingleAppInstance next(folder);
  EXPECT_EQ(next.claim().outcome, Outcome::claimed);
}

// Under the shared temporary directory the folder may have been made by
// someone else first: it is used only when it is this user's own and nobody
// else could write into it.
TEST_F(SingleAppInstanceTest, AFolderThatIsNotThisUsersOwnIsRefused) {
  struct Case {
    const char* name;
    std::function<bool(const QByteArray&)> make;
    Outcome outcome;
  };
  const QByteArray elsewhere = QFile::encodeName(base.path() + QStringLiteral("/elsewhere"));
  const Case cases[] = {
      {"writable by others",
       [](const QByteArray& path) { return ::mkdir(path, 0777) == 0 && ::chmod(path, 0777) == 0; },
       Outcome::refused},
      {"a link to a folder",
       [&elsewhere](const QByteArray& path) {
         return ::mkdir(elsewhere, 0700) == 0 && ::symlink(elsewhere, path) == 0;
       },
       Outcome::refused},
      {"a file",
       [](const QByteArray& path) { return QFile(QFile::decodeName(path)).open(QIODevice::WriteOnly); },
       Outcome::refused},
      // Left readable by an earlier version: closed, then used.
      {"readable by others",
       [](const QByteArray& path) { return ::mkdir(path, 0755) == 0 && ::chmod(path, 0755) == 0; },
       Outcome::claimed},
  };
  for (const auto& c : cases) {
    QTemporaryDir scratch;
    const auto path = scratch.path() + QStringLiteral("/kestrune");
    ASSERT_TRUE(c.make(QFile::encodeName(path))) << c.name;
    SingleAppInstance instance(path);
    const auto claim = instance.claim();
    EXPECT_EQ(claim.outcome, c.outcome) << c.name << ": " << claim.problem.toStdString();
    EXPECT_FALSE(QFile::exists(path + QStringLiteral("/app.socket.lock")) && c.outcome == Outcome::refused)
        << c.name;
    if (c.outcome == Outcome::claimed) {
      EXPECT_EQ(QFileInfo(path).permissions().toInt() & 0x0077, 0) << c.name;
    }
    ::rmdir(elsewhere);
  }
  // Made by another user first; only root can make one here.
  if (::geteuid() == 0) {
    ASSERT_EQ(::mkdir(QFile::encodeName(folder), 0700), 0);
    ASSERT_EQ(::chown(QFile::encodeName(folder), 65534, 65534), 0);
    SingleAppInstance instance(folder);
    const auto claim = instance.claim();
    EXPECT_EQ(claim.outcome, Outcome::refused);
    EXPECT_TRUE(claim.problem.contains(QStringLiteral("another user"))) << claim.problem.toStdString();
  }
}

}  // namespace
}  // namespace kestrune
