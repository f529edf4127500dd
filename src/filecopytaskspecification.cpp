/*
 * Copies one file over another as a slow file operation: the task words its failure text up front,
 * and createFunc() hands both paths to a FileCopyFunc, whose run() does the copying.
 */
#include "filecopytaskspecification.h"

#include <QDebug>
#include <QFile>

FileCopyTaskSpecification::FileCopyTaskSpecification(RollbackDataList* rollbackList,
                                                     const QString& source, const QString& target,
                                                     QObject* parent, qreal weight)
    : SlowFileOpSpecification(failText(source, target), rollbackList, source, target, parent,
                              weight) {}

QString FileCopyTaskSpecification::failText(const QString& source, const QString& target) {
  return QString("Could not copy '%1' to '%2'").arg(source, target);
}

ASyncFunc* FileCopyTaskSpecification::createFunc() { return new FileCopyFunc(m_source, m_target); }

FileCopyFunc::FileCopyFunc(const QString& source, const QString& target)
    : SlowFileOpFunc(source, target) {}

bool FileCopyFunc::run() {
  qDebug() << "run" << m_source << m_target;
  // QFile::copy never overwrites; the copy takes the place of the installed file.
  if (QFile::exists(m_target)) QFile::remove(m_target);
  // A target that could not be removed needs no test of its own: copy() then finds it still there
  // and returns false.
  return QFile::copy(m_source, m_target);
}
