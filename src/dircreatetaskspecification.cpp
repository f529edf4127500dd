/*
 * Makes a folder by recursion towards the root: createDir first sees to a missing parent, then
 * makes the folder itself and records it for rollback. doOp is the entry and, when a top folder is
 * set, passes on the resolved path instead of the given one. A file in the way either fails the
 * task or is moved off by setAside, whose record comes before that of the folder taking its place;
 * undone newest first, the folder is gone before the file returns.
 */
#include "dircreatetaskspecification.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

#include "containedpath.h"
#include "sessionlayout.h"

DirCreateTaskSpecification::DirCreateTaskSpecification(const QString& path,
                                                       RollbackDataList* rollbackList,
                                                       QObject* parent, qreal weight,
                                                       const QString& topDir)
    : FastFileOpTaskSpecification(path, rollbackList, parent, weight), m_topDir(topDir) {}

bool DirCreateTaskSpecification::doOp() {
  if (m_topDir.isEmpty()) return createDir(m_path);
  QString resolved;
  if (!ContainedPath::resolveAll(m_topDir, m_path, &resolved)) {
    qDebug() << "Refusing to create a folder outside" << m_topDir << m_path;
    emit message(QString("Could not create dir %1").arg(m_path));
    return false;
  }
  return createDir(resolved);
}

bool DirCreateTaskSpecification::createDir(const QString& givenPath) {
  // A trailing or doubled "/" would make the parent of "A/B/" the folder itself and
  // create "A/B/B".
  const QString path = QDir::cleanPath(givenPath);
  const QFileInfo info(path);
  // Links are followed here: a link to a folder counts as that folder, while a dangling link
  // counts as missing and makes the mkdir below fail.
  if (info.exists()) {
    if (info.isDir()) return true;
    if (!m_setAsideFiles || !setAside(path)) {
      emit message(QString("Could not create dir '%1' because it already exists and is not a dir")
                       .arg(path));
      return false;
    }
  }

  const QDir parentDir = info.dir();
  // The recursion stops here. A missing relative "A/B" leads to createDir("A"), whose parent is
  // ".", so it fails unless "A" exists already.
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

bool DirCreateTaskSpecification::setAside(const QString& path) {
  const QFileInfo info(path);
  if (!info.isFile() || info.isSymLink()) return false;
  // Whatever has the kept name is ours, left by a run that was ended on the way.
  const QString kept = SessionLayout::keptName(path);
  // The kept name must be free first, since rename() cannot put a file in the place of a folder.
  if (!ContainedPath::removeTree(kept)) return false;
  if (std::rename(QFile::encodeName(path).constData(), QFile::encodeName(kept).constData()) != 0)
    return false;
  qDebug() << "Set aside a file where a folder comes" << path << kept;
  addRollback(RollbackData(FILE_REPLACE, kept, path));
  return true;
}
