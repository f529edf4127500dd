#include "updaterlock.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptorio.h"

// Who may take what away from the lock's name:
// - A lock counts only while the name still names the file locked: after flock the holder
//   compares the two (device and inode) and opens the name again when they differ.
// - A file at the name that this process can lock is removed only by the holder of its lock,
//   after that comparison: so it is never the file of a holder that has passed it.
// - What no updater of this user can hold a lock on (a FIFO, a folder, a link, a file this
//   process cannot open) is removed under a lock on the temporary folder itself, and only
//   when the name still names what was looked at: two starts that found the same entry
//   cannot take away the lock file that the first of them made in its place.
// - A file of another user is removed only from a temporary folder that is this user's own
//   (its owner, and nobody else may write there): in a folder that users share, such as
//   /tmp, it is another user's lock file.
// Nothing else is ever removed; a folder is removed only when empty. The one lock this
// cannot see is one of another user on a file this user may not read: a run under sudo
// that is still going in the user's folder when the user starts the updater. Its file is
// removed all the same, since such a file is nearly always left by a run that has ended, and
// leaving it would shut every start of the user out for good.

namespace {
const mode_t kMode = S_IRUSR | S_IWUSR;
const int kFolderLockRetryMs = 10;
// Looks at the name for one open: what stands there removed, then the file opened or made,
// and one more look for a name that another start changed between the two.
const int kLooksPerOpen = 3;
// A note is a line or two; whatever a file holds beyond this is none of ours.
const int kMaxNoteBytes = 4096;
// Ends a wait in flock at its bound: sent to the waiting thread alone, to a handler that does
// nothing and is installed without SA_RESTART, so that flock returns with EINTR. It is one
// whose default is to be ignored, so that one that comes after the wait does no harm.
const int kWakeSignal = SIGURG;
// How often the waiting thread is woken past the bound until it has seen it: a signal that
// comes just before it enters flock is spent before the call.
const int kWakeAgainMs = 10;
// How often a wait that has no thread to end it at its bound tries for the lock instead.
const int kPollMs = 10;

UpdaterLock* s_held = nullptr;

QString systemError(const char* what, int error = errno) {
  return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(strerror(error)));
}

bool sameEntry(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

#ifdef Q_OS_MACOS
const struct timespec& changedAt(const struct stat& info) { return info.st_ctimespec; }
#else
const struct timespec& changedAt(const struct stat& info) { return info.st_ctim; }
#endif

// The entry is still the one seen earlier. Device and inode alone do not tell: once the entry
// seen is removed, the next file made (another start's lock file) may get its inode number.
// Such a file differs in its type, mode or owner, or in the time of its last change.
bool stillTheEntrySeen(const struct stat& now, const struct stat& seen) {
  return sameEntry(now, seen) && now.st_mode == seen.st_mode && now.st_uid == seen.st_uid &&
         changedAt(now).tv_sec == changedAt(seen).tv_sec &&
         changedAt(now).tv_nsec == changedAt(seen).tv_nsec;
}

// What stands at the name, as the box names it.
QString describe(const struct stat& info) {
  if (S_ISDIR(info.st_mode)) return QStringLiteral("a folder");
  if (S_ISFIFO(info.st_mode)) return QStringLiteral("a FIFO");
  if (S_ISLNK(info.st_mode)) return QStringLiteral("a link");
  if (S_ISSOCK(info.st_mode)) return QStringLiteral("a socket");
  if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) return QStringLiteral("a device");
  if (info.st_uid != ::geteuid()) return QStringLiteral("a file of another user");
  return QStringLiteral("a file the updater cannot open");
}

// What a removal reports when it fails: the log's text and the box's sentence.
struct Refusal {
  QString error;
  QString obstacle;
};

void refuse(Refusal* refusal, const QString& path, const struct stat& info, const char* what,
            const QString& reason) {
  refusal->error = QStringLiteral("%1: %2").arg(QLatin1String(what), reason);
  refusal->obstacle =
      QStringLiteral(
          "%1 is %2, not the updater's lock file, and the updater cannot remove it (%3).")
          .arg(path, describe(info), reason);
}

// The folder is this user's and nobody else may write there.
bool isOwnFolder(int folderFd) {
  struct stat info;
  return ::fstat(folderFd, &info) == 0 && info.st_uid == ::geteuid() &&
         (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Removes the entry at path as itself (never what a link names; a folder only when empty),
// when the name still names what was seen there. True also when something else stands there
// by now: whoever looks next decides about that. Serialised with every other removal by a
// lock on the folder that holds path.
bool removeEntry(const QString& path, const struct stat& seen, Refusal* refusal) {
  const QByteArray native = QFile::encodeName(path);
  const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
  const int folderFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) {
    refusal->error = systemError("open of the temporary folder");
    return false;
  }
  if (S_ISREG(seen.st_mode) && seen.st_uid != ::geteuid() && !isOwnFolder(folderFd)) {
    refuse(refusal, path, seen, "kept",
           QStringLiteral("the temporary folder is not the user's own"));
    ::close(folderFd);
    return false;
  }
  QElapsedTimer waited;
  waited.start();
  while (::flock(folderFd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || waited.elapsed() >= UpdaterLock::kFolderLockWaitMs) {
      refusal->error = systemError("flock of the temporary folder");
      ::close(folderFd);
      return false;
    }
    QThread::msleep(kFolderLockRetryMs);
  }
  bool removed = true;
  struct stat now;
  if (::lstat(native.constData(), &now) == 0 && stillTheEntrySeen(now, seen)) {
    const int result =
        S_ISDIR(now.st_mode) ? ::rmdir(native.constData()) : ::unlink(native.constData());
    const int error = errno;
    if (result != 0 && error != ENOENT) {
      refuse(refusal, path, now, S_ISDIR(now.st_mode) ? "rmdir" : "unlink",
             QString::fromLocal8Bit(strerror(error)));
      removed = false;
    }
  }
  ::close(folderFd);  // the folder's lock goes with it
  return removed;
}

// Opens the lock file for flock, made when missing: a regular file, of this user (its mode
// set to 0600) or, when this process may open it, of another. -1 with *refusal set when it
// cannot. Read-only is all flock needs, and a umask that took the owner's write bit leaves
// the next open working. O_NONBLOCK keeps a FIFO that appears at the name at the last moment
// from blocking the open; it is removed like any entry that is not a regular file.
int openLockFile(const QString& path, Refusal* refusal) {
  const QByteArray native = QFile::encodeName(path);
  const int flags = O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  for (int round = 0; round < kLooksPerOpen; ++round) {
    struct stat info;
    const int fd = ::open(native.constData(), flags, kMode);
    if (fd >= 0) {
      if (::fstat(fd, &info) != 0) {
        refusal->error = systemError("fstat");
        ::close(fd);
        return -1;
      }
      if (S_ISREG(info.st_mode)) {
        if (info.st_uid == ::geteuid() && (info.st_mode & 07777) != kMode) ::fchmod(fd, kMode);
        return fd;
      }
      ::close(fd);
    } else {
      const int openError = errno;
      if (::lstat(native.constData(), &info) != 0) {
        // Gone since the open (another start removed what it could not open either), or the
        // folder forbids making it, which each look finds again until the looks run out.
        const bool gone = errno == ENOENT && openError != ENOENT;
        refusal->error = systemError("open", openError);
        if (gone) continue;
        return -1;
      }
      // A file of this user that it may read failed for another reason (no descriptor left,
      // no memory): a fault of the process, not of what stands there. Look again when it
      // only appeared after the failed open: another start removed what stood there (a link,
      // a file neither may open, a socket) and made the lock file in its place.
      if (S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & S_IRUSR)) {
        refusal->error = systemError("open", openError);
        if (openError == ELOOP || openError == EISDIR || openError == EACCES || openError == ENXIO)
          continue;
        return -1;
      }
    }
    // Nothing an updater can hold a lock on: a link (each opens without following), a
    // folder, a FIFO, a device, a file this process may not read.
    if (!removeEntry(path, info, refusal)) return -1;
  }
  if (refusal->error.isEmpty()) refusal->error = QStringLiteral("the name keeps changing");
  return -1;
}

void onWake(int) {}

// One try that does not wait: 0 when taken, else the error of flock (EWOULDBLOCK: held).
int tryLock(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// The wait without a thread to end it at its bound: a try every kPollMs, the last one at the
// bound. As lockWithin returns.
int pollWithin(int fd, std::chrono::steady_clock::time_point bound) {
  for (;;) {
    const int error = tryLock(fd);
    if (error != EWOULDBLOCK) return error;
    const auto now = std::chrono::steady_clock::now();
    if (now >= bound) return EWOULDBLOCK;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        bound - now, std::chrono::milliseconds(kPollMs)));
  }
}

// Blocks in flock until the lock on fd is had or waitMs have passed: the system hands it over
// the moment its holder lets go, where a waiter that tries again now and then can be beaten to
// it by any start that tries in between. 0 when taken, EWOULDBLOCK at the bound, else the
// error of flock.
int lockWithin(int fd, qint64 waitMs) {
  struct sigaction wake {};
  wake.sa_handler = onWake;
  sigemptyset(&wake.sa_mask);
  struct sigaction before {};
  ::sigaction(kWakeSignal, &wake, &before);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, kWakeSignal);
  sigset_t mask;
  ::pthread_sigmask(SIG_UNBLOCK, &only, &mask);

  const auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  const pthread_t waiter = ::pthread_self();
  std::thread watch;
  try {
    watch = std::thread([&] {
      std::unique_lock<std::mutex> lock(mutex);
      if (ended.wait_until(lock, bound, [&] { return done; })) return;
      while (!done) {
        ::pthread_kill(waiter, kWakeSignal);
        ended.wait_for(lock, std::chrono::milliseconds(kWakeAgainMs), [&] { return done; });
      }
    });
  } catch (const std::system_error& e) {
    // The system has no thread to give (its limit reached): nothing could end a wait in flock.
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    ::sigaction(kWakeSignal, &before, nullptr);
    qDebug() << "No thread for the wait for the updater lock, trying it every" << kPollMs
             << "ms instead:" << e.what();
    return pollWithin(fd, bound);
  }
  int error = 0;
  while (::flock(fd, LOCK_EX) != 0) {
    error = errno;
    if (error != EINTR) break;
    // Another signal ends the call too; only the bound ends the wait. A waiter held up past
    // it (a process stopped and continued late) may not have seen its holder let go
    // meanwhile: one try that does not wait, before it gives up.
    if (std::chrono::steady_clock::now() >= bound) {
      error = tryLock(fd);
      break;
    }
    error = 0;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  ended.notify_all();
  watch.join();
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  ::sigaction(kWakeSignal, &before, nullptr);
  return error;
}

// Writes note into the file at path, which must be the file open at fd when fd is given, else
// a regular file of this user; a link is not followed and nothing is made. false when it
// cannot be written whole.
bool writeInto(const QString& path, int fd, const QByteArray& note) {
  const int out =
      ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (out < 0) return false;
  struct stat opened;
  bool ok = ::fstat(out, &opened) == 0 && S_ISREG(opened.st_mode);
  if (ok && fd >= 0) {
    struct stat locked;
    ok = ::fstat(fd, &locked) == 0 && sameEntry(locked, opened);
  } else if (ok) {
    ok = opened.st_uid == ::geteuid();
  }
  ok = ok && ::ftruncate(out, 0) == 0 && writeAll(out, note);
  return ::close(out) == 0 && ok;
}

// The name still names the file open at fd.
bool namesFile(const QString& path, int fd) {
  struct stat open, named;
  return ::fstat(fd, &open) == 0 && ::lstat(QFile::encodeName(path).constData(), &named) == 0 &&
         sameEntry(open, named);
}

// Stamps the lock file with the file system's time now and returns it; invalid when the
// file cannot be stamped, so that nothing is taken for older than the lock.
QDateTime stampNow(int fd) {
  struct stat info;
  if (::futimens(fd, nullptr) != 0 || ::fstat(fd, &info) != 0) return QDateTime();
#ifdef Q_OS_MACOS
  const struct timespec& time = info.st_mtimespec;
#else
  const struct timespec& time = info.st_mtim;
#endif
  return QDateTime::fromMSecsSinceEpoch(qint64(time.tv_sec) * 1000 + time.tv_nsec / 1000000,
                                        Qt::UTC);
}
}  // namespace

UpdaterLock::UpdaterLock(const QString& path) : m_path(path) {}

UpdaterLock::~UpdaterLock() { release(); }

UpdaterLock::Result UpdaterLock::acquire(int waitMs) {
  if (m_fd >= 0) return Taken;
  m_error.clear();
  m_obstacle.clear();
  // A temporary folder that does not exist yet has no other updater in it.
  QDir().mkpath(QFileInfo(m_path).absolutePath());
  QElapsedTimer waited;
  waited.start();
  for (int opened = 0; opened < kMaxOpens; ++opened) {
    Refusal refusal;
    const int fd = openLockFile(m_path, &refusal);
    if (fd < 0) {
      m_error = refusal.error;
      m_obstacle = refusal.obstacle;
      return Failed;
    }
    int error = 0;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0 && (error = errno) == EINTR) error = 0;
    if (error == EWOULDBLOCK) {
      const qint64 left = waitMs - waited.elapsed();
      error = left > 0 ? lockWithin(fd, left) : EWOULDBLOCK;
      if (error == EWOULDBLOCK) {
        ::close(fd);
        return Held;
      }
    }
    if (error != 0) {
      m_error = systemError("flock", error);
      ::close(fd);
      return Failed;
    }
    if (!namesFile(m_path, fd)) {
      // Replaced between the open and the lock: this lock is on a file no other updater
      // opens any more, beside whoever locks the one at the name.
      ::close(fd);
      continue;
    }
    struct stat info;
    if (::fstat(fd, &info) == 0 && info.st_uid != ::geteuid()) {
      // A file of another user that nobody holds (a run under sudo left it): its lock,
      // just taken, makes its removal safe; the file is made anew as this user's.
      Refusal refusal;
      const bool removed = removeEntry(m_path, info, &refusal);
      ::close(fd);
      if (!removed) {
        m_error = refusal.error;
        m_obstacle = refusal.obstacle;
        return Failed;
      }
      continue;
    }
    m_fd = fd;
    m_takenAt = stampNow(fd);
    s_held = this;
    return Taken;
  }
  m_error = QStringLiteral("the lock file's name changed %1 times while it was being locked")
                .arg(kMaxOpens);
  return Failed;
}

void UpdaterLock::release() {
  if (m_fd < 0) return;
  ::close(m_fd);
  m_fd = -1;
  m_takenAt = QDateTime();
  if (s_held == this) s_held = nullptr;
}

bool UpdaterLock::writeNote(const QByteArray& note) {
  if (m_fd < 0) return false;
  // The lock's own descriptor is read-only; the name is opened once more for the write, and
  // the file it gives must be the one locked.
  return writeInto(m_path, m_fd, note);
}

bool UpdaterLock::leaveNote(const QString& path, const QByteArray& note) {
  return writeInto(path, -1, note);
}

QByteArray UpdaterLock::readNote(const QString& path) {
  const int fd =
      ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return QByteArray();
  struct stat info;
  QByteArray note;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid())
    note = readAtMost(fd, kMaxNoteBytes);
  ::close(fd);
  return note;
}

UpdaterLock* UpdaterLock::heldByThisProcess() { return s_held; }
