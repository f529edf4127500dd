#pragma once

#include "fastfileoptaskspecification.h"

// Creates a folder with every missing parent, outermost first, and leaves one DIR_CREATE
// record per folder it made, so that a rollback (newest first) removes the innermost one
// first.
//
// With a top folder, the path must lie below it, and every level is resolved inside it
// (ContainedPath): a level that is a link leading outside fails the task with "Could not
// create dir %1" before anything is made, so no folder appears outside top.
class DirCreateTaskSpecification : public FastFileOpTaskSpecification {
  Q_OBJECT
 public:
  DirCreateTaskSpecification(const QString& path, RollbackDataList* rollbackList, QObject* parent,
                             qreal weight, const QString& topDir = QString());

  bool createDir(const QString& path);

  QString m_topDir;  // the folder the path must stay in; empty for none

 public slots:
  bool doOp() override;
};
