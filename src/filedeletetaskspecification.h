#pragma once

#include "fastfileoptaskspecification.h"

// Deletes one file or folder. A deletion is never undone, so it records nothing.
//
// A folder removed without m_recursive must be empty; the parents that it leaves empty
// go too, but only those strictly inside m_topDir, and none at all when m_topDir is
// empty. A symbolic link is removed as a link, never followed.
//
// With m_topDir the levels above the path are resolved inside it (ContainedPath): a level
// that is a link leading outside makes the task skip the entry, as a removal that failed,
// and nothing outside is touched.
class FileDeleteTaskSpecification : public FastFileOpTaskSpecification {
  Q_OBJECT
 public:
  FileDeleteTaskSpecification(bool failOnError, const QString& path, bool recursive,
                              QObject* parent, qreal weight, const QString& topDir = QString());

  bool m_failOnError;
  bool m_recursive;
  QString m_topDir;  // the folder whose emptied subfolders may be removed going up

 public slots:
  bool doOp() override;

 private:
  bool removeEmptyDir(const QString& path, const QString& top);
};
