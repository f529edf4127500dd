// One updater at a time: every updater of a user shares the fixed names of the temporary
// folder (the arguments file, the starter script, the session folders), so each process
// holds an exclusive lock on a file there (SessionLayout::lockFilePath) for its whole life.
// The lock is flock(2)'s: the system releases it when the process ends, however it ends.
// The file is opened close-on-exec, so that no program the updater starts (install
// commands, the starter script, the client) inherits it, and without following a link.
// The temporary folder is the user's own: whatever stands at the name and no updater can
// hold a lock on is removed as itself and the file made anew.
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

  // How often one acquire opens the name again after finding it replaced between the open
  // and the lock (each removal of what stood there replaces it once), before it fails.
  static constexpr int kMaxOpens = 5;
  // What a removal at the name waits for the lock on the temporary folder, which removals
  // take one at a time for the few calls each lasts: the bound only keeps a program that
  // holds that lock for good from holding the start up for good.
  static constexpr int kFolderLockWaitMs = 5000;

  // Takes the lock, waiting until waitMs have passed for its holder to let go of it (0: one try).
  // The wait blocks in the system, which hands the lock over the moment the holder lets go (a start
  // that tries just then may still come first), and tries once more at the bound: a waiter held up
  // meanwhile (a stopped process) may not have seen the holder let go. Without a thread to end that
  // wait at the bound, it tries every few milliseconds instead, to the bound. The lock file is made
  // when missing (mode 0600, its folder too). What stands at its name and cannot be the lock of a
  // running updater is removed as itself, never followed, and the file made anew: a link, a FIFO,
  // an empty folder, a file this process may not open (of this user with mode 000, or of root as a
  // run under sudo leaves); a file of another user that it may open once its lock is taken (while
  // another updater holds it, it stays: Held). A file of another user goes only from a folder that
  // is this user's own, a folder that holds anything never. What cannot be removed fails, with
  // obstacle() set. Taken only while the name still names the file locked; also when this object
  // already holds it.
  Result acquire(int waitMs);
  // Gives the lock up; the file stays, for the next updater to lock.
  void release();
  bool isHeld() const { return m_fd >= 0; }
  QString path() const { return m_path; }
  QString errorString() const { return m_error; }
  // After Failed because something stands at the name that cannot be removed: a sentence for
  // the user that names the path, what stands there and why it stays. Empty otherwise.
  QString obstacle() const { return m_obstacle; }
  // When the lock was taken, in the clock of the file system that holds the temporary
  // folder (the lock file's time, set as it is taken): what the file system stamped later
  // was made while this object held the lock. Invalid while it holds none.
  QDateTime takenAt() const { return m_takenAt; }

  // A few words the holder leaves in the lock file for whoever looks (the staged updater says
  // there that it holds the lock): they replace what the file held. Only while this object
  // holds the lock, and only into the very file it locked (a link or another file put at the
  // name since is not written). false when it cannot be written whole.
  bool writeNote(const QByteArray& note);
  // A note left without the lock (a waiter says who waits, for the holder): it replaces what
  // the lock file at path holds, when that is a regular file of this user (a link is not
  // followed, nothing is made). false when it cannot be written whole.
  static bool leaveNote(const QString& path, const QByteArray& note);
  // What the lock file at path holds, at most a few kilobytes; empty when it is no file of
  // this user (a link is not followed) or cannot be read.
  static QByteArray readNote(const QString& path);

  // The lock this process holds, or null: the last one taken and not yet released.
  static UpdaterLock* heldByThisProcess();

 private:
  QString m_path;
  int m_fd = -1;
  QString m_error;
  QString m_obstacle;
  QDateTime m_takenAt;
};
