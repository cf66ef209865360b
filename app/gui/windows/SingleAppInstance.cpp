#include "app/gui/windows/SingleAppInstance.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QThread>

namespace kestrune {

namespace {

constexpr char raiseRequest[] = "raise\n";

}  // namespace

QString SingleAppInstance::defaultFolder() {
  const auto runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QDir(runtime).exists()) return runtime + QStringLiteral("/kestrune");
  return QDir::tempPath() + QStringLiteral("/kestrune-") + QString::number(::getuid());
}

SingleAppInstance::SingleAppInstance(QString folder, QObject* parent)
    : QObject(parent), folder_(std::move(folder)) {
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (auto* socket = server_.nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        // Anything but a whole request line is ignored.
        while (socket->canReadLine()) {
          if (socket->readLine(64) == raiseRequest) {
            socket->write("ok\n");
            emit raiseRequested();
          }
        }
        if (socket->bytesAvailable() > 64) socket->abort();
      });
    }
  });
}

SingleAppInstance::~SingleAppInstance() {
  server_.close();
}

QString SingleAppInstance::socketPath() const {
  return folder_ + QStringLiteral("/app.socket");
}

QString SingleAppInstance::checkFolder() const {
  const auto path = QFile::encodeName(folder_);
  if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
    return QStringLiteral("%1 cannot be made: %2").arg(folder_, QString::fromLocal8Bit(std::strerror(errno)));
  }
  // Under the shared temporary directory another user may have made the
  // folder first, or put a link there: the socket and the lock go only into a
  // directory that is this user's and closed to everyone else.
  struct stat info {};
  if (::lstat(path.constData(), &info) != 0) {
    return QStringLiteral("%1 cannot be read: %2").arg(folder_, QString::fromLocal8Bit(std::strerror(errno)));
  }
  if (!S_ISDIR(info.st_mode)) return QStringLiteral("%1 is not a directory").arg(folder_);
  if (info.st_uid != ::geteuid()) {
    return QStringLiteral("%1 belongs to another user (uid %2)").arg(folder_).arg(info.st_uid);
  }
  // A folder nobody else could write into holds nothing of theirs: it is
  // closed to 0700 (an earlier version left its folder readable by all).
  const auto mode = info.st_mode & 07777;
  if ((mode & 0022) != 0) {
    return QStringLiteral("%1 can be written by other users (mode %2)")
        .arg(folder_, QString::number(mode, 8).rightJustified(4, u'0'));
  }
  if (mode != 0700 && ::chmod(path.constData(), 0700) != 0) {
    return QStringLiteral("%1 cannot be closed to other users: %2")
        .arg(folder_, QString::fromLocal8Bit(std::strerror(errno)));
  }
  return {};
}

SingleAppInstance::Claim SingleAppInstance::claim() {
  if (const auto problem = checkFolder(); !problem.isEmpty()) return {Outcome::refused, problem};
  lock_ = std::make_unique<QLockFile>(socketPath() + QStringLiteral(".lock"));
  // Only a lock whose process is gone is stale, however old it is.
  lock_->setStaleLockTime(0);
  if (!lock_->tryLock(0)) {
    if (lock_->error() != QLockFile::LockFailedError) {
      return {Outcome::refused, QStringLiteral("the lock file in %1 cannot be made").arg(folder_)};
    }
    // A running app may still be setting up its socket: it is asked until it answers.
    const QDeadlineTimer deadline(answerMilliseconds);
    while (!deadline.hasExpired()) {
      if (askRunningInstance(deadline)) return {Outcome::raised, {}};
      if (lock_->tryLock(0)) break;
      QThread::msleep(100);
    }
    if (!lock_->isLocked()) return {Outcome::noAnswer, {}};
  }
  QLocalServer::removeServer(socketPath());
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_.listen(socketPath())) {
    // Without the socket no later start could reach this one: the lock goes,
    // so that they are not told of a window that nobody brings forward.
    const auto problem =
        QStringLiteral("%1 cannot be listened on: %2").arg(socketPath(), server_.errorString());
    lock_->unlock();
    return {Outcome::refused, problem};
  }
  return {Outcome::claimed, {}};
}

bool SingleAppInstance::askRunningInstance(const QDeadlineTimer& deadline) const {
  const auto left = [&deadline] { return static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1)); };
  QLocalSocket socket;
  socket.connectToServer(socketPath());
  if (!socket.waitForConnected(left())) return false;
  socket.write(raiseRequest);
  if (!socket.waitForBytesWritten(left())) return false;
  return socket.waitForReadyRead(left()) && socket.readLine(16) == "ok\n";
}

}  // namespace kestrune
