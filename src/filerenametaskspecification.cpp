#include "filerenametaskspecification.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

FileRenameTaskSpecification::FileRenameTaskSpecification(const QString& oldName,
                                                         const QString& newName,
                                                         RollbackDataList* rollbackList,
                                                         QObject* parent, qreal weight)
    : FastFileOpTaskSpecification(newName, rollbackList, parent, weight), m_oldName(oldName) {}

bool FileRenameTaskSpecification::doOp() {
  // One missing level is made; a failure shows up as a failed rename just below.
  const QString folder = QFileInfo(m_path).path();
  if (!QDir(folder).exists()) QDir().mkdir(folder);

  if (!QFile::rename(m_oldName, m_path)) {
    emit message(QString("Could not rename '%1' to '%2'").arg(m_oldName, m_path));
    return false;
  }
  addRollback(RollbackData(FILE_RENAME, m_oldName, m_path));
  return true;
}
