#include "dircreatetaskspecification.h"

#include <QDir>
#include <QFileInfo>

DirCreateTaskSpecification::DirCreateTaskSpecification(const QString& path,
                                                       RollbackDataList* rollbackList,
                                                       QObject* parent, qreal weight)
    : FastFileOpTaskSpecification(path, rollbackList, parent, weight) {}

bool DirCreateTaskSpecification::doOp() { return createDir(m_path); }

bool DirCreateTaskSpecification::createDir(const QString& givenPath) {
  // A trailing or doubled "/" would make the parent of "A/B/" the folder itself and
  // create "A/B/B".
  const QString path = QDir::cleanPath(givenPath);
  const QFileInfo info(path);
  if (info.exists()) {
    if (info.isDir()) return true;
    emit message(
        QString("Could not create dir '%1' because it already exists and is not a dir").arg(path));
    return false;
  }

  const QDir parentDir = info.dir();
  if (parentDir.path() == QLatin1String(".") || info.isRoot()) {
    emit message(QString("Could not create dir %1").arg(m_path));
    return false;
  }
  if (!parentDir.exists() && !createDir(parentDir.path())) return false;

  if (!parentDir.mkdir(QDir(path).dirName())) {
    emit message(QString("unable to create dir %1").arg(path));
    return false;
  }
  addRollback(RollbackData(DIR_CREATE, path));
  return true;
}
