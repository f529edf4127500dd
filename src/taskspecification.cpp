/*
 * Keeps a task's state and weighted progress and announces changes by signal. The state is set
 * before the signal goes out, so a receiver that reads m_state sees the outcome. A reset returns
 * the task to idle but keeps its weight.
 */
#include "taskspecification.h"

#include <QPointer>

TaskSpecification::TaskSpecification(QObject* parent, qreal weight)
    : QObject(parent),
      m_cancelRequested(false),
      m_weight(weight),
      m_progress(0),
      m_state(TASK_IDLE) {}

void TaskSpecification::reset() {
  m_cancelRequested = false;
  m_state = TASK_IDLE;
  m_progress = 0 * m_weight;
  emit updateProgress(m_progress);
}

void TaskSpecification::getDownloadProgress(qulonglong& downloadDone, qulonglong& downloadTotal,
                                            qulonglong& speed, bool& downloading) {
  downloadDone = 0;
  downloadTotal = 0;
  speed = 0;
  downloading = false;
}

void TaskSpecification::cancel() { m_cancelRequested = true; }

void TaskSpecification::handleOtherTaskCancelled(TaskSpecification*) {}

// Passes the news on only while this task is running and is not itself the one cancelled.
void TaskSpecification::onOtherTaskCancelled(TaskSpecification* other) {
  if (other != this && m_state == TASK_RUNNING) handleOtherTaskCancelled(other);
}

// With weight 4, a fraction of 0.5 stores and sends 2.
void TaskSpecification::setProgress(qreal fraction) {
  m_progress = fraction * m_weight;
  emit updateProgress(m_progress);
}

// Leaves m_progress on the old weight until it is next set.
void TaskSpecification::setWeight(qreal weight) { m_weight = weight; }

void TaskSpecification::setFinished() {
  m_state = TASK_FINISHED;
  m_progress = m_weight;
  QPointer<TaskSpecification> self(this);
  emit updateProgress(m_weight);
  // The progress signal climbs to the window; should anything there have released the
  // tree, there is nobody left to tell.
  if (!self) return;
  emit finished(this);
}

// The QPointer turns null when a receiver deletes the task; being a local, it can still be read
// then.
bool TaskSpecification::emitMessage(const QString& text) {
  QPointer<TaskSpecification> self(this);
  emit message(text);
  return !self.isNull();
}

void TaskSpecification::setFailed() {
  m_state = TASK_FAILED;
  emit canceled(this);
}

void TaskSpecification::setCanceled() {
  m_state = TASK_CANCELED;
  emit canceled(this);
}
