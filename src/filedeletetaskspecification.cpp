#include "filedeletetaskspecification.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "containedpath.h"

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
  QString path = m_path;
  QString top = m_topDir.isEmpty() ? QString() : cleanAbsolute(m_topDir);
  bool ok = false;
  bool skipped = false;
  if (!m_topDir.isEmpty()) {
    // A level above the entry that is a link leading outside the top folder would make the
    // deletion empty a folder there: such an entry is skipped.
    if (ContainedPath::resolveParents(m_topDir, m_path, &path)) {
      top = QFileInfo(m_topDir).canonicalFilePath();
      if (path == top) skipped = true;  // the top folder itself is never deleted
    } else {
      skipped = true;
    }
    if (skipped) qDebug() << "Refusing to delete outside the folder" << m_topDir << m_path;
  }

  // Every text goes out through `message`, whose receivers may release this task.
  const QFileInfo info(path);
  if (skipped) {
    ok = false;
  } else if (info.isDir() && !info.isSymLink()) {
    if (m_recursive) {
      ok = QDir(path).removeRecursively();
      qDebug() << "Recursively deleted directory" << path << ok;
      if (ok && !emitMessage(QString("Recursively deleted directory '%1'").arg(m_path))) return ok;
    } else {
      ok = removeEmptyDir(path, top);
      qDebug() << "Deleted directory" << path << ok;
      if (ok && !emitMessage(QString("Deleted directory '%1'").arg(m_path))) return ok;
    }
  } else {
    ok = QFile::remove(path);
    qDebug() << "Deleted file" << path << ok;
    if (ok && !emitMessage(QString("Deleted file '%1'").arg(m_path))) return ok;
  }
  if (ok || !m_failOnError) return true;
  emit message(QString("Could not delete '%1'").arg(m_path));
  return false;
}

// Removes the folder when it is empty, then each parent that has become empty, going up
// until one cannot be removed or the next one would no longer lie inside top.
bool FileDeleteTaskSpecification::removeEmptyDir(const QString& path, const QString& top) {
  QString current = cleanAbsolute(path);
  if (!QDir().rmdir(current)) return false;
  if (top.isEmpty()) return true;
  for (;;) {
    current = QFileInfo(current).path();
    if (!isStrictlyInside(current, top) || !QDir().rmdir(current)) break;
  }
  return true;
}
