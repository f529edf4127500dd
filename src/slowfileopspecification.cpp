/*
 * Carries the paths of an operation that writes one target file, and settles its outcome. A
 * success is entered in the rollback list before the base class takes the result, while a failure
 * sends its text first. The list is held by pointer, so it must live until the result has been
 * handled.
 */
#include "slowfileopspecification.h"

SlowFileOpSpecification::SlowFileOpSpecification(const QString& failMessage,
                                                 RollbackDataList* rollbackList,
                                                 const QString& source, const QString& target,
                                                 QObject* parent, qreal weight)
    : ASyncTaskSpecification(parent, weight),
      m_rollbackList(rollbackList),
      m_source(source),
      m_target(target),
      m_failMessage(failMessage) {}

// The patch goes between source and target; the shorter constructor leaves m_patch empty.
SlowFileOpSpecification::SlowFileOpSpecification(const QString& failMessage,
                                                 RollbackDataList* rollbackList,
                                                 const QString& source, const QString& patch,
                                                 const QString& target, QObject* parent,
                                                 qreal weight)
    : ASyncTaskSpecification(parent, weight),
      m_rollbackList(rollbackList),
      m_source(source),
      m_patch(patch),
      m_target(target),
      m_failMessage(failMessage) {}

void SlowFileOpSpecification::runDone(bool result) {
  if (result) {
    // Recorded even when the task is no longer running: the file exists all the same
    // and a rollback must be able to remove it.
    if (m_rollbackList) m_rollbackList->append(RollbackData(FILE_CREATE, m_target));
  } else if (!emitMessage(m_failMessage)) {
    // A receiver of the message has deleted this task, so even the base class call below would
    // touch freed memory.
    return;
  }
  ASyncTaskSpecification::runDone(result);
}

SlowFileOpFunc::SlowFileOpFunc(const QString& source, const QString& target)
    : m_source(source), m_target(target) {}

SlowFileOpFunc::SlowFileOpFunc(const QString& source, const QString& patch, const QString& target)
    : m_source(source), m_patch(patch), m_target(target) {}
