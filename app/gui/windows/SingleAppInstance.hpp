#pragma once

#include <memory>

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

namespace kestrune {

// One running app per user session. The first start holds a lock file and
// listens on a local socket beside it, in the user's runtime directory; a
// later start finds the lock held, asks the running app (through the socket)
// to bring its main window forward, and ends without starting a host.
class SingleAppInstance final : public QObject {
  Q_OBJECT

 public:
  // How long a later start waits for the running app to answer.
  static constexpr int answerMilliseconds = 2000;

  // The socket's path: "kestrune/app.socket" in $XDG_RUNTIME_DIR, else in a
  // directory of this user's own under the temporary directory.
  static QString defaultPath();

  explicit SingleAppInstance(QString socketPath, QObject* parent = nullptr);
  ~SingleAppInstance() override;

  // True when this is the one instance: it now listens for later starts.
  // False when another runs: it has been asked to come forward.
  bool claim();

 signals:
  // A later start asked for the main window.
  void raiseRequested();

 private:
  bool askRunningInstance() const;

  QString socketPath_;
  std::unique_ptr<QLockFile> lock_;
  QLocalServer server_;
};

}  // namespace kestrune
