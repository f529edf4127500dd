#include "filedeletetaskspecification.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

QString cleanAbsolute(const QString& path) {
  return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// Whether path lies strictly below top (both clean and absolute).
bool isStrictlyInside(const QString& path, const QString& top) {
  const QString prefix = top.endsWith('/') ? top : top + '/';
  return path.startsWith(prefix) && path.size() > prefix.size();
}

}  // namespace

FileDeleteTaskSpecification::FileDeleteTaskSpecification(bool failOnError, const QString& path,
                                                         bool recursive, QObject* parent,
                                                         qreal weight, const QString& topDir)
    : FastFileOpTaskSpecification(path, nullptr, parent, weight),
      m_failOnError(failOnError),
      m_recursive(recursive),
      m_topDir(topDir) {}

bool FileDeleteTaskSpecification::doOp() {
  const QFileInfo info(m_path);
  bool ok;
  if (info.isDir() && !info.isSymLink()) {
    if (m_recursive) {
      ok = QDir(m_path).removeRecursively();
      qDebug() << "Recursively deleted directory" << m_path << ok;
      if (ok) emit message(QString("Recursively deleted directory '%1'").arg(m_path));
    } else {
      ok = removeEmptyDir();
      qDebug() << "Deleted directory" << m_path << ok;
      if (ok) emit message(QString("Deleted directory '%1'").arg(m_path));
    }
  } else {
    ok = QFile::remove(m_path);
    qDebug() << "Deleted file" << m_path << ok;
    if (ok) emit message(QString("Deleted file '%1'").arg(m_path));
  }
  if (ok || !m_failOnError) return true;
  emit message(QString("Could not delete '%1'").arg(m_path));
  return false;
}

// Removes the folder when it is empty, then each parent that has become empty, going up
// until one cannot be removed or the next one would no longer lie inside m_topDir.
bool FileDeleteTaskSpecification::removeEmptyDir() {
  QString current = cleanAbsolute(m_path);
  if (!QDir().rmdir(current)) return false;
  if (m_topDir.isEmpty()) return true;
  const QString top = cleanAbsolute(m_topDir);
  for (;;) {
    current = QFileInfo(current).path();
    if (!isStrictlyInside(current, top) || !QDir().rmdir(current)) break;
  }
  return true;
}
