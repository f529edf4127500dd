#include "updaterlock.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// How often a waiting updater tries again: it takes over within a twentieth of a second
// of the holder's end, at a cost of nothing worth measuring.
const int kRetryMs = 50;
const mode_t kMode = S_IRUSR | S_IWUSR;
// A note is a line or two; whatever a file holds beyond this is none of ours.
const int kMaxNoteBytes = 4096;

UpdaterLock* s_held = nullptr;

QString systemError(const char* what) {
  return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(strerror(errno)));
}

// Opens the lock file for flock; -1 with *error set when it cannot. Read-only is all flock
// needs, and a umask that took the owner's write bit leaves the next open working. O_NONBLOCK
// keeps a FIFO planted at the name from blocking the open; the type check below refuses it.
int openLockFile(const QString& path, QString* error) {
  const QByteArray native = QFile::encodeName(path);
  const int flags = O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  int fd = ::open(native.constData(), flags, kMode);
  if (fd < 0 && errno == ELOOP) {
    // A link at the name: no updater can hold a lock through it (each opens without
    // following), so it is removed as itself and the file made anew where it stood.
    if (::unlink(native.constData()) != 0 && errno != ENOENT) {
      *error = systemError("unlink");
      return -1;
    }
    fd = ::open(native.constData(), flags | O_EXCL, kMode);
  }
  if (fd < 0) {
    *error = systemError("open");
    return -1;
  }
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    *error = systemError("fstat");
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    *error = QStringLiteral("not a file of this user");
    ::close(fd);
    return -1;
  }
  if ((info.st_mode & 07777) != kMode) ::fchmod(fd, kMode);
  return fd;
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
  // A temporary folder that does not exist yet has no other updater in it.
  QDir().mkpath(QFileInfo(m_path).absolutePath());
  const int fd = openLockFile(m_path, &m_error);
  if (fd < 0) return Failed;
  QElapsedTimer waited;
  waited.start();
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      m_error = systemError("flock");
      ::close(fd);
      return Failed;
    }
    const qint64 left = waitMs - waited.elapsed();
    if (left <= 0) {
      ::close(fd);
      return Held;
    }
    // The last try comes at the bound itself: a holder that ends just inside it is caught.
    QThread::msleep(static_cast<unsigned long>(std::min<qint64>(kRetryMs, left)));
  }
  m_fd = fd;
  m_takenAt = stampNow(fd);
  s_held = this;
  return Taken;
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
  const int fd =
      ::open(QFile::encodeName(m_path).constData(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat locked;
  struct stat opened;
  bool ok = ::fstat(m_fd, &locked) == 0 && ::fstat(fd, &opened) == 0 &&
            locked.st_dev == opened.st_dev && locked.st_ino == opened.st_ino &&
            ::ftruncate(fd, 0) == 0;
  const char* data = note.constData();
  qint64 left = note.size();
  while (ok && left > 0) {
    const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
    if (written < 0 && errno == EINTR) continue;
    ok = written > 0;
    if (ok) {
      data += written;
      left -= written;
    }
  }
  return ::close(fd) == 0 && ok;
}

QByteArray UpdaterLock::readNote(const QString& path) {
  const int fd =
      ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return QByteArray();
  struct stat info;
  QByteArray note;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) {
    note.resize(kMaxNoteBytes);
    int got = 0;
    while (got < note.size()) {
      const ssize_t n = ::read(fd, note.data() + got, static_cast<size_t>(note.size() - got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<int>(n);
    }
    note.truncate(got);
  }
  ::close(fd);
  return note;
}

UpdaterLock* UpdaterLock::heldByThisProcess() { return s_held; }
