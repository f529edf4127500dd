#pragma once

#include <QString>

#include "rollback.h"
#include "taskspecification.h"

// A quick file-system change (make a folder, delete, rename) done synchronously in the
// GUI thread: execute() reports `finished` or `canceled` before it returns. A doOp that goes
// on after a message must check that the task still exists (emitMessage says).
class FastFileOpTaskSpecification : public TaskSpecification {
  Q_OBJECT
 public:
  // rollbackList may be null; it is not owned.
  FastFileOpTaskSpecification(const QString& path, RollbackDataList* rollbackList, QObject* parent,
                              qreal weight);

  void addRollback(const RollbackData& record);

  RollbackDataList* m_rollbackList;
  QString m_path;

 public slots:
  void execute() override;
  virtual bool doOp() = 0;
};
