#pragma once

#include <memory>

#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

namespace kestrune {

// One running app per user session. The first start holds a lock file and
// listens on a local socket beside it, in a folder of this user's own; a
// later start finds the lock held, asks the running app (through the socket)
// to bring its main window forward, and ends without starting a host.
class SingleAppInstance final : public QObject {
  Q_OBJECT

 public:
  // How long a later start waits for the running app to answer.
  static constexpr int answerMilliseconds = 2000;

  enum class Outcome {
    claimed,   // this is the one instance: it now listens for later starts
    raised,    // another runs and brought its window forward
    noAnswer,  // another holds the lock but did not answer in time
    refused,   // the folder, the lock or the socket cannot be used safely
  };
  struct Claim {
    Outcome outcome;
    // What stood in the way, for `refused`.
    QString problem;
  };

  // "kestrune" in $XDG_RUNTIME_DIR, else "kestrune-<uid>" in the temporary
  // directory, where anyone may have made that name first.
  static QString defaultFolder();

  // `folder` holds the lock and the socket; it is made when missing and must
  // be a directory of this user's own that nobody else could write into; it
  // is then closed to everyone else (mode 0700).
  explicit SingleAppInstance(QString folder, QObject* parent = nullptr);
  ~SingleAppInstance() override;

  Claim claim();
  QString socketPath() const;

 signals:
  // A later start asked for the main window.
  void raiseRequested();

 private:
  // Empty when the folder is this user's own, else what is wrong with it.
  QString checkFolder() const;
  // Asks the running app to come forward; it must answer before `deadline`.
  bool askRunningInstance(const QDeadlineTimer& deadline) const;

  QString folder_;
  std::unique_ptr<QLockFile> lock_;
  QLocalServer server_;
};

}  // namespace kestrune
