/*
 * Wraps the raw POSIX calls so that short transfers and interrupted calls do not reach the
 * callers, and opens a path for reading only when it names a regular file. The path readers stack
 * up: readWholeRegularFile calls readRegularFile, which opens through openRegularFile, reads
 * through readAtMost and closes the descriptor again. A descriptor returned by openRegularFile is
 * the caller's to close; writeAll and readAtMost leave theirs open.
 */
#include "descriptorio.h"

#include <QDebug>
#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool writeAll(int fd, const QByteArray& bytes) {
  const char* data = bytes.constData();
  qint64 left = bytes.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    left -= written;
  }
  return true;
}

QByteArray readAtMost(int fd, int max) {
  QByteArray bytes(max, Qt::Uninitialized);
  int got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, static_cast<size_t>(bytes.size() - got));
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the loop just as the end of the file does, so the caller gets the bytes
    // that came before it and cannot tell the two apart.
    if (n <= 0) break;
    got += static_cast<int>(n);
  }
  bytes.truncate(got);
  return bytes;
}

int openRegularFile(const QString& path, qint64* size) {
  const QByteArray name = QFile::encodeName(path);
  struct stat info;
  if (::stat(name.constData(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  // The entry may have changed since; what counts is what the descriptor names. O_NONBLOCK
  // means nothing to a regular file's reads.
  const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return -1;
  }
  *size = static_cast<qint64>(info.st_size);
  return fd;
}

bool readRegularFile(const QString& path, int max, QByteArray* bytes) {
  qint64 size = 0;
  const int fd = openRegularFile(path, &size);
  if (fd < 0) return false;
  *bytes = readAtMost(fd, max);
  ::close(fd);
  return true;
}

bool readWholeRegularFile(const QString& path, int max, QByteArray* bytes) {
  // One byte more than the bound, so that a longer file shows.
  QByteArray read;
  // With max 100, a file of 100 bytes passes, while one of 5000 is read up to byte 101 and
  // refused. max must stay below the largest int.
  if (!readRegularFile(path, max + 1, &read)) return false;
  if (read.size() > max) {
    qDebug() << "Longer than" << max << "bytes, taken as absent:" << path;
    return false;
  }
  *bytes = read;
  return true;
}
