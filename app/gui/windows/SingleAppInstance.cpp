#include "app/gui/windows/SingleAppInstance.hpp"

#include <unistd.h>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QThread>

namespace kestrune {

namespace {

constexpr char raiseRequest[] = "raise\n";

}  // namespace

QString SingleAppInstance::defaultPath() {
  auto base = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (base.isEmpty() || !QDir(base).exists()) {
    base = QDir::tempPath() + QStringLiteral("/kestrune-") + QString::number(::getuid());
  }
  return base + QStringLiteral("/kestrune/app.socket");
}

SingleAppInstance::SingleAppInstance(QString socketPath, QObject* parent)
    : QObject(parent), socketPath_(std::move(socketPath)) {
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

bool SingleAppInstance::claim() {
  const QFileInfo info(socketPath_);
  QDir().mkpath(info.absolutePath());
  // The directory is this user's alone: nobody else may reach the socket.
  QFile::setPermissions(info.absolutePath(),
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  lock_ = std::make_unique<QLockFile>(socketPath_ + QStringLiteral(".lock"));
  // Only a lock whose process is gone is stale, however old it is.
  lock_->setStaleLockTime(0);
  if (!lock_->tryLock(0)) {
    // A running app may still be setting up its socket: it is asked until it answers.
    const QDeadlineTimer deadline(answerMilliseconds);
    while (!deadline.hasExpired()) {
      if (askRunningInstance()) return false;
      if (lock_->tryLock(0)) break;
      QThread::msleep(100);
    }
    if (!lock_->isLocked()) return false;
  }
  QLocalServer::removeServer(socketPath_);
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  server_.listen(socketPath_);
  return true;
}

bool SingleAppInstance::askRunningInstance() const {
  QLocalSocket socket;
  socket.connectToServer(socketPath_);
  if (!socket.waitForConnected(answerMilliseconds / 4)) return false;
  socket.write(raiseRequest);
  if (!socket.waitForBytesWritten(answerMilliseconds / 4)) return false;
  return socket.waitForReadyRead(answerMilliseconds / 2) && socket.readLine(16) == "ok\n";
}

}  // namespace kestrune
