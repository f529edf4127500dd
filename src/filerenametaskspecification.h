#pragma once

#include "fastfileoptaskspecification.h"

// Renames one file and records how to rename it back. m_path is the new name.
class FileRenameTaskSpecification : public FastFileOpTaskSpecification {
  Q_OBJECT
 public:
  FileRenameTaskSpecification(const QString& oldName, const QString& newName,
                              RollbackDataList* rollbackList, QObject* parent, qreal weight);

  QString m_oldName;

 public slots:
  bool doOp() override;
};
