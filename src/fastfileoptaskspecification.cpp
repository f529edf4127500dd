#include "fastfileoptaskspecification.h"

#include <QPointer>

FastFileOpTaskSpecification::FastFileOpTaskSpecification(const QString& path,
                                                         RollbackDataList* rollbackList,
                                                         QObject* parent, qreal weight)
    : TaskSpecification(parent, weight), m_rollbackList(rollbackList), m_path(path) {}

void FastFileOpTaskSpecification::execute() {
  m_state = TASK_RUNNING;
  // doOp reports through `message`, whose receivers may release this task (a message box
  // runs an event loop); a released task has nobody left to tell.
  QPointer<FastFileOpTaskSpecification> self(this);
  const bool ok = doOp();
  if (!self) return;
  if (ok)
    setFinished();
  else
    setFailed();
}

void FastFileOpTaskSpecification::addRollback(const RollbackData& record) {
  if (m_rollbackList) m_rollbackList->append(record);
}
