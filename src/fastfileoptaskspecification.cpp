#include "fastfileoptaskspecification.h"

FastFileOpTaskSpecification::FastFileOpTaskSpecification(const QString& path,
                                                         RollbackDataList* rollbackList,
                                                         QObject* parent, qreal weight)
    : TaskSpecification(parent, weight), m_rollbackList(rollbackList), m_path(path) {}

void FastFileOpTaskSpecification::execute() {
  m_state = TASK_RUNNING;
  if (doOp())
    setFinished();
  else
    setFailed();
}

void FastFileOpTaskSpecification::addRollback(const RollbackData& record) {
  if (m_rollbackList) m_rollbackList->append(record);
}
