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
  return new FileUnpackFunc_lzma2(m_source, m_target);
}

FileUnpackFunc_lzma2::FileUnpackFunc_lzma2(const QString& source, const QString& target)
    : SlowFileOpFunc(source, target) {}

bool FileUnpackFunc_lzma2::run() { return unpackFile(m_source, m_target); }

bool FileUnpackFunc_lzma2::unpackFile(const QString& source, const QString& target) {
  const QByteArray sourcePath = source.toUtf8();
  const QByteArray targetPath = target.toUtf8();
  const bool ok = kvpatch::UnpackLzmaFile(sourcePath.constData(), targetPath.constData());
  qDebug() << "unpackFile" << source << target << ok;
  return ok;
}
