#pragma once

#include <QString>

#include "asynctaskspecification.h"
#include "rollback.h"

// The asynchronous base of operations that write one target file from a source (copy,
// unpack, patch). On success the target is recorded as created; on failure the complete
// failure text goes out after the work item's own messages.
class SlowFileOpSpecification : public ASyncTaskSpecification {
  Q_OBJECT
 public:
  SlowFileOpSpecification(const QString& failMessage, RollbackDataList* rollbackList,
                          const QString& source, const QString& target, QObject* parent,
                          qreal weight);
  SlowFileOpSpecification(const QString& failMessage, RollbackDataList* rollbackList,
                          const QString& source, const QString& patch, const QString& target,
                          QObject* parent, qreal weight);

  RollbackDataList* m_rollbackList;  // may be null; not owned
  QString m_source;
  QString m_patch;  // empty for operations without one
  QString m_target;
  QString m_failMessage;

 public slots:
  void runDone(bool result) override;
};

// The work item of a slow file operation: copies of the task's paths.
class SlowFileOpFunc : public ASyncFunc {
  Q_OBJECT
 public:
  SlowFileOpFunc(const QString& source, const QString& target);
  SlowFileOpFunc(const QString& source, const QString& patch, const QString& target);

  QString m_source;
  QString m_patch;
  QString m_target;
};
