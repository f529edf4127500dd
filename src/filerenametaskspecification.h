#pragma once

#include "fastfileoptaskspecification.h"

// Renames one file and records how to rename it back. m_path is the new name.
//
// With a top folder, the levels above both names are resolved inside it (ContainedPath); a
// level that is a link leading outside fails the rename before anything is touched.
class FileRenameTaskSpecification : public FastFileOpTaskSpecification {
  Q_OBJECT
 public:
  FileRenameTaskSpecification(const QString& oldName, const QString& newName,
                              RollbackDataList* rollbackList, QObject* parent, qreal weight,
                              const QString& topDir = QString());

  QString m_oldName;
  QString m_topDir;  // the folder both names must stay in; empty for none

 public slots:
  bool doOp() override;
};
