/*
 * Renames one file, optionally confined to a top folder: doOp() resolves both names, makes the new
 * name's folder if needed, renames, and records the change for rollback only once it has
 * succeeded.
 */
#include "filerenametaskspecification.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "containedpath.h"

FileRenameTaskSpecification::FileRenameTaskSpecification(const QString& oldName,
                                                         const QString& newName,
                                                         RollbackDataList* rollbackList,
                                                         QObject* parent, qreal weight,
                                                         const QString& topDir)
    : FastFileOpTaskSpecification(newName, rollbackList, parent, weight),
      m_oldName(oldName),
      m_topDir(topDir) {}

bool FileRenameTaskSpecification::doOp() {
  QString from = m_oldName;
  QString to = m_path;
  if (!m_topDir.isEmpty() && (!ContainedPath::resolveParents(m_topDir, m_oldName, &from) ||
                              !ContainedPath::resolveParents(m_topDir, m_path, &to))) {
    qDebug() << "Refusing to rename outside the folder" << m_topDir << m_oldName << m_path;
    // No member is used after this, since a receiver of the message may release the task.
    emit message(QString("Could not rename '%1' to '%2'").arg(m_oldName, m_path));
    return false;
  }

  // One missing level is made; a failure shows up as a failed rename just below.
  const QString folder = QFileInfo(to).path();
  if (!QDir(folder).exists()) QDir().mkdir(folder);

  // QFile::rename never overwrites, so an existing file of the new name fails the task here.
  if (!QFile::rename(from, to)) {
    emit message(QString("Could not rename '%1' to '%2'").arg(m_oldName, m_path));
    return false;
  }
  // Records the resolved paths, the ones really renamed, while the messages name the paths as
  // given.
  addRollback(RollbackData(FILE_RENAME, from, to));
  return true;
}
