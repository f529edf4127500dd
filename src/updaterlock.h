// One updater at a time: every updater of a user shares the fixed names of the temporary
// folder (the arguments file, the starter script, the session folders), so each process
// holds an exclusive lock on a file there (SessionLayout::lockFilePath) for its whole life.
// The lock is flock(2)'s: the system releases it when the process ends, however it ends.
// The file is opened close-on-exec, so that no program the updater starts (install
// commands, the starter script, the client) inherits it, and without following a link.
#pragma once

#include <QDateTime>
#include <QString>

class UpdaterLock {
 public:
  enum Result {
    Taken,   // this object holds the lock
    Held,    // another holder has it (another updater process)
    Failed,  // the lock file cannot be opened or locked; errorString() says why
  };

  // path: the lock file. Nothing is opened before acquire.
  explicit UpdaterLock(const QString& path);
  // Releases the lock when this object holds it.
  ~UpdaterLock();
  UpdaterLock(const UpdaterLock&) = delete;
  UpdaterLock& operator=(const UpdaterLock&) = delete;

  // Takes the lock, trying again until waitMs have passed (0: one try). The lock file is
  // made when missing (mode 0600, its folder too); a link at its name is removed, never
  // followed, and the file made anew. Anything else at the name that is not a file of this
  // user fails. Taken also when this object already holds it.
  Result acquire(int waitMs);
  // Gives the lock up; the file stays, for the next updater to lock.
  void release();
  bool isHeld() const { return m_fd >= 0; }
  QString path() const { return m_path; }
  QString errorString() const { return m_error; }
  // When the lock was taken, in the clock of the file system that holds the temporary
  // folder (the lock file's time, set as it is taken): what the file system stamped later
  // was made while this object held the lock. Invalid while it holds none.
  QDateTime takenAt() const { return m_takenAt; }

  // A few words the holder leaves in the lock file for whoever looks (the staged updater says
  // there that it holds the lock): they replace what the file held. Only while this object
  // holds the lock, and only into the very file it locked (a link or another file put at the
  // name since is not written). false when it cannot be written whole.
  bool writeNote(const QByteArray& note);
  // What the lock file at path holds, at most a few kilobytes; empty when it is no file of
  // this user (a link is not followed) or cannot be read.
  static QByteArray readNote(const QString& path);

  // The lock this process holds, or null: the last one taken and not yet released.
  static UpdaterLock* heldByThisProcess();

 private:
  QString m_path;
  int m_fd = -1;
  QString m_error;
  QDateTime m_takenAt;
};
