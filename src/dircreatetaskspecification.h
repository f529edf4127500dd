#pragma once

#include "fastfileoptaskspecification.h"

// Creates a folder with every missing parent, outermost first, and leaves one DIR_CREATE
// record per folder it made, so that a rollback (newest first) removes the innermost one
// first.
//
// With a top folder, the path must lie below it, and every level is resolved inside it
// (ContainedPath): a level that is a link leading outside fails the task with "Could not
// create dir %1" before anything is made, so no folder appears outside top.
//
// A file where a level should be fails the task with "Could not create dir '%1' because it
// already exists and is not a dir", unless m_setAsideFiles: then the file (a regular file, not
// a link) is set aside under its kept name (SessionLayout::keptName), with a FILE_REPLACE
// record that brings it back, and the folder is made in its place.
class DirCreateTaskSpecification : public FastFileOpTaskSpecification {
  Q_OBJECT
 public:
  DirCreateTaskSpecification(const QString& path, RollbackDataList* rollbackList, QObject* parent,
                             qreal weight, const QString& topDir = QString());

  bool createDir(const QString& path);

  QString m_topDir;              // the folder the path must stay in; empty for none
  bool m_setAsideFiles = false;  // a file in the way of a level is set aside

 public slots:
  bool doOp() override;

 private:
  // Sets aside the file at path; false (nothing changed) when it is no regular file or
  // cannot be moved.
  bool setAside(const QString& path);
};
