#include "containedpath.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

namespace {

QString withoutTrailingSlash(QString path) {
  while (path.size() > 1 && path.endsWith(QLatin1Char('/'))) path.chop(1);
  return path;
}

// The levels of path below top, or false when path does not lie below top as text. top is
// tried as given (it may hold "../" parts, as the default client folder does), in clean
// absolute form and in canonical form, since callers build their paths from any of them.
bool levelsBelow(const QString& top, const QString& canonicalTop, const QString& path,
                 QStringList* levels) {
  QString rest;
  if (QDir::isRelativePath(path)) {
    rest = path;
  } else {
    const QString forms[] = {withoutTrailingSlash(top),
                             QDir::cleanPath(QFileInfo(top).absoluteFilePath()), canonicalTop};
    bool below = false;
    for (const QString& form : forms) {
      if (form.isEmpty()) continue;
      const QString prefix = form.endsWith(QLatin1Char('/')) ? form : form + QLatin1Char('/');
      if (path == form) {
        below = true;
        break;
      }
      if (path.startsWith(prefix)) {
        rest = path.mid(prefix.size());
        below = true;
        break;
      }
    }
    if (!below) return false;
  }
  levels->clear();
  for (const QString& level : rest.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
    if (level == QLatin1String(".")) continue;
    // After a followed link ".." would climb from the link's target, not from the text.
    if (level == QLatin1String("..")) return false;
    levels->append(level);
  }
  return true;
}

QString joined(const QString& folder, const QString& name) {
  return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

}  // namespace

bool ContainedPath::isInside(const QString& path, const QString& top) {
  const QString p = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
  const QString t = QDir::cleanPath(QFileInfo(top).absoluteFilePath());
  if (t == QLatin1String("/")) return p.startsWith(QLatin1Char('/'));
  return p == t || p.startsWith(t + QLatin1Char('/'));
}

bool ContainedPath::isTaken(const QString& path) {
  const QFileInfo info(path);
  return info.exists() || info.isSymLink();
}

bool ContainedPath::removeEntry(const QString& path) {
  if (!isTaken(path)) return true;
  return QFile::remove(path);
}

bool ContainedPath::removeTree(const QString& path, const std::function<bool()>& stopped) {
  const QFileInfo info(path);
  if (!info.isDir() || info.isSymLink()) return removeEntry(path);
  // A walk of its own: QDir::removeRecursively, where a link cannot be removed, tries again
  // after giving it write permission, which changes the permissions of what the link leads to.
  const QDir dir(path);
  bool ok = true;
  for (const QFileInfo& entry :
       dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
    if (stopped && stopped()) return false;
    ok = removeTree(entry.filePath(), stopped) && ok;
  }
  return ok && QDir().rmdir(path);
}

bool ContainedPath::resolveParents(const QString& top, const QString& path, QString* resolved) {
  return resolve(top, path, false, resolved);
}

bool ContainedPath::resolveAll(const QString& top, const QString& path, QString* resolved) {
  return resolve(top, path, true, resolved);
}

bool ContainedPath::resolve(const QString& top, const QString& path, bool includeLast,
                            QString* resolved) {
  const QString canonicalTop = QFileInfo(top).canonicalFilePath();
  if (canonicalTop.isEmpty()) {
    qDebug() << "ContainedPath: folder missing" << top;
    return false;
  }
  QStringList levels;
  if (!levelsBelow(top, canonicalTop, path, &levels)) {
    qDebug() << "ContainedPath: not below" << top << path;
    return false;
  }

  const int resolvedLevels = includeLast ? levels.size() : levels.size() - 1;
  QString current = canonicalTop;
  int i = 0;
  for (; i < resolvedLevels; ++i) {
    const QString next = joined(current, levels.at(i));
    const QFileInfo info(next);
    if (info.isSymLink()) {
      // Every link on the way to the target is resolved at once; a dangling one gives an
      // empty path.
      const QString target = info.canonicalFilePath();
      if (target.isEmpty() || !isInside(target, canonicalTop)) {
        qDebug() << "ContainedPath: link leads outside" << next << "->" << info.symLinkTarget()
                 << "folder" << canonicalTop;
        return false;
      }
      current = target;
    } else if (info.exists()) {
      current = next;
    } else {
      break;  // nothing below a missing level can be a link yet
    }
  }
  for (; i < levels.size(); ++i) current = joined(current, levels.at(i));
  *resolved = current;
  return true;
}
