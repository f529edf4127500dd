#pragma once

#include "fastfileoptaskspecification.h"

// Creates a folder with every missing parent, outermost first, and leaves one DIR_CREATE
// record per folder it made, so that a rollback (newest first) removes the innermost one
// first.
class DirCreateTaskSpecification : public FastFileOpTaskSpecification {
  Q_OBJECT
 public:
  DirCreateTaskSpecification(const QString& path, RollbackDataList* rollbackList, QObject* parent,
                             qreal weight);

  bool createDir(const QString& path);

 public slots:
  bool doOp() override;
};
