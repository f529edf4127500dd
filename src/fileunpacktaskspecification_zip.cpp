/*
 * Unpacks a gzip file through zlib as one work item. createFunc hands the two paths to a
 * FileUnpackFunc_Zip, whose run calls unzipFile and removes the target if that fails. unzipFile
 * moves the data block by block through one buffer, so memory use does not grow with the file, and
 * reports success only after both files have been closed without an error.
 */
#include "fileunpacktaskspecification_zip.h"

#include <QByteArray>
#include <QDebug>
#include <QFile>

#include <zlib.h>

namespace {
const int kChunkSize = 16384;
}

FileUnpackTaskSpecification_zip::FileUnpackTaskSpecification_zip(RollbackDataList* rollbackList,
                                                                 const QString& source,
                                                                 const QString& target,
                                                                 QObject* parent, qreal weight)
    : SlowFileOpSpecification(failText(source, target), rollbackList, source, target, parent,
                              weight) {}

QString FileUnpackTaskSpecification_zip::failText(const QString& source, const QString& target) {
  return QString("Could not unzip '%1' to '%2'").arg(source, target);
}

ASyncFunc* FileUnpackTaskSpecification_zip::createFunc() {
  return new FileUnpackFunc_Zip(m_source, m_target);
}

FileUnpackFunc_Zip::FileUnpackFunc_Zip(const QString& source, const QString& target)
    : SlowFileOpFunc(source, target) {}

bool FileUnpackFunc_Zip::run() {
  // unzipFile takes the target first, the reverse of the constructor's order. Both are strings, so
  // a swap would compile and empty the source.
  const bool ok = unzipFile(m_target, m_source);
  qDebug() << "unzipFile" << m_source << m_target << ok;
  // Needed for the case where gzopen fails: the target has then already been created empty, and
  // unzipFile returns without removing it.
  if (!ok) QFile::remove(m_target);
  return ok;
}

bool FileUnpackFunc_Zip::unzipFile(const QString& target, const QString& source) {
  QFile out(target);
  if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  gzFile in = gzopen(source.toUtf8().constData(), "rb");
  if (in == nullptr) return false;
  gzrewind(in);
  QByteArray buffer(kChunkSize, Qt::Uninitialized);
  for (;;) {
    // n counts unpacked bytes. For 40000 of them the calls give 16384, 16384, 7232 and then 0,
    // which ends the loop.
    const int n = gzread(in, buffer.data(), static_cast<unsigned>(buffer.size()));
    if (n == 0) {
      // gzread ends a stream that was cut off inside its data or trailer like a complete
      // one; only gzclose tells them apart (Z_BUF_ERROR). Data still in the file's buffer
      // can also fail to reach the disk only now.
      const bool flushed = out.flush();
      out.close();
      const bool complete = gzclose(in) == Z_OK;
      if (!complete || !flushed || out.error() != QFileDevice::NoError) {
        QFile::remove(target);
        return false;
      }
      return true;
    }
    if (n < 0 || out.write(buffer.constData(), n) < n) {
      gzclose(in);
      out.close();
      QFile::remove(target);
      return false;
    }
  }
}
