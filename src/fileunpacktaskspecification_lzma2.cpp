/*
 * Restores a packed file through the kvpatch engine as one work item. The specification passes its
 * paths and size limit to a FileUnpackFunc_lzma2, whose run makes a single engine call and returns
 * that call's result. The limit decides which of two engine functions is used.
 */
#include "fileunpacktaskspecification_lzma2.h"

#include <QByteArray>
#include <QDebug>

#include "kvpatch/kvpatch.h"

FileUnpackTaskSpecification_lzma2::FileUnpackTaskSpecification_lzma2(RollbackDataList* rollbackList,
                                                                     const QString& source,
                                                                     const QString& target,
                                                                     QObject* parent, qreal weight)
    : SlowFileOpSpecification(failText(source, target), rollbackList, source, target, parent,
                              weight) {}

QString FileUnpackTaskSpecification_lzma2::failText(const QString& source, const QString& target) {
  return QString("Could not unpack '%1' to '%2'").arg(source, target);
}

ASyncFunc* FileUnpackTaskSpecification_lzma2::createFunc() {
  // The limit is copied into the work item here, so a caller has to set m_restoredLimit after
  // construction but before this call.
  return new FileUnpackFunc_lzma2(m_source, m_target, m_restoredLimit);
}

FileUnpackFunc_lzma2::FileUnpackFunc_lzma2(const QString& source, const QString& target,
                                           qint64 restoredLimit)
    : SlowFileOpFunc(source, target), m_restoredLimit(restoredLimit) {}

bool FileUnpackFunc_lzma2::run() { return unpackFile(m_source, m_target); }

bool FileUnpackFunc_lzma2::unpackFile(const QString& source, const QString& target) {
  const QByteArray sourcePath = source.toUtf8();
  const QByteArray targetPath = target.toUtf8();
  // Any negative limit selects the call without a bound, while 0 is a real limit of no bytes.
  // Testing the sign first also keeps the cast right: -1 as uint64_t would be the largest possible
  // number.
  const bool ok =
      m_restoredLimit < 0
          ? kvpatch::UnpackLzmaFile(sourcePath.constData(), targetPath.constData())
          : kvpatch::UnpackLzmaFileWithin(sourcePath.constData(), targetPath.constData(),
                                          static_cast<uint64_t>(m_restoredLimit));
  qDebug() << "unpackFile" << source << target << ok;
  if (!ok && m_restoredLimit >= 0)
    qDebug() << "The restored file may have at most" << m_restoredLimit << "bytes";
  return ok;
}
