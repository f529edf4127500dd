// Release files as the updater's tests make and check them: SHA-512 hashes and the values of
// product-file lines, gzip streams, and the mode of an entry on disk.
#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QString>

#include <sys/stat.h>
#include <zlib.h>

// The SHA-512 of bytes in lower-case hex, as product files and plans hold it.
inline QString sha512(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha512).toHex());
}

// The value of a product-file line for a file used as downloaded: "<hash>::<size>".
inline QString productFields(const QByteArray& download) {
  return QString("%1::%2").arg(sha512(download)).arg(download.size());
}

// The value of a five-field product-file line: the hash and size of the download, then those
// of the second file (what a packed download unpacks to, or the file a patch starts from),
// then the path the line writes.
inline QString productFields(const QByteArray& download, const QByteArray& second,
                             const QString& path) {
  return QString("%1::%2::%3::%4::%5")
      .arg(sha512(download))
      .arg(download.size())
      .arg(sha512(second))
      .arg(second.size())
      .arg(path);
}

// content as one gzip stream, compressed at zlib's level; empty when zlib fails.
inline QByteArray gzipped(const QByteArray& content, int level = 6) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return QByteArray();
  QByteArray out(int(deflateBound(&z, uLong(content.size()))) + 64, Qt::Uninitialized);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.constData()));
  z.avail_in = uInt(content.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.truncate(int(z.total_out));
  deflateEnd(&z);
  return rc == Z_STREAM_END ? out : QByteArray();
}

// The mode bits (permissions, set-id and sticky) of the entry at path itself, a link not
// followed; -1 when there is none.
inline int modeOf(const QString& path) {
  struct stat st;
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}
