#include "composedtaskspecification.h"

#include <QPointer>
#include <QtGlobal>

ComposedTaskSpecification::ComposedTaskSpecification(int maxParallel, QObject* parent, qreal weight)
    : TaskSpecification(parent, weight),
      // With no room for a child nothing would ever start, and the task would end failed
      // without a word.
      m_maxParallel(qMax(1, maxParallel)),
      m_subTaskCanceled(false),
      m_doneReported(false) {
  // Queued, so that a child never starts inside the signal of a sibling that just ended
  // and the stack unwinds between children.
  connect(this, &ComposedTaskSpecification::startNextTask, this,
          &ComposedTaskSpecification::onStartNextTask, Qt::QueuedConnection);
}

ComposedTaskSpecification::~ComposedTaskSpecification() {
  // The children this task is the QObject parent of go with QObject's destructor right
  // after this one, at once. A deferred deletion for each would only be taken back again,
  // one search of the whole event queue per child: with the thousands of children of a
  // large release, seconds of a blocked window.
  releaseSubTasks(true);
}

void ComposedTaskSpecification::addSubTask(TaskSpecification* child) {
  m_allTasks.append(child);
  m_pendingTasks.append(child);
  connectSubTask(child);
  onUpdateProgress(0);
}

void ComposedTaskSpecification::connectSubTask(TaskSpecification* child) {
  connect(child, &TaskSpecification::finished, this, &ComposedTaskSpecification::onSubTaskFinished);
  connect(child, &TaskSpecification::canceled, this, &ComposedTaskSpecification::onSubTaskCanceled);
  connect(child, &TaskSpecification::error, this, &TaskSpecification::error);
  connect(child, &TaskSpecification::updateProgress, this,
          &ComposedTaskSpecification::onUpdateProgress);
  connect(child, &TaskSpecification::message, this, &TaskSpecification::message);
  connect(this, &TaskSpecification::otherTaskCancelled, child,
          &TaskSpecification::onOtherTaskCancelled);
}

void ComposedTaskSpecification::startSubTasks() {
  m_state = TASK_RUNNING;
  const int n = qMin(m_pendingTasks.size(), m_maxParallel);
  if (n == 0) {
    m_doneReported = true;
    subtasksDone();
    return;
  }
  for (int i = 0; i < n; ++i) emit startNextTask();
}

void ComposedTaskSpecification::onStartNextTask() {
  // A call queued before a reset must not start anything in the idle task.
  if (m_state == TASK_IDLE) return;
  if (m_pendingTasks.isEmpty() || m_subTaskCanceled || m_cancelRequested) {
    if (m_runningTasks.isEmpty() && !m_doneReported) {
      m_doneReported = true;
      subtasksDone();
    }
    return;
  }
  TaskSpecification* child = m_pendingTasks.takeFirst();
  m_runningTasks.append(child);
  child->execute();
}

void ComposedTaskSpecification::onSubTaskFinished(TaskSpecification* child) {
  m_runningTasks.removeOne(child);
  m_doneTasks.append(child);
  emit startNextTask();
}

void ComposedTaskSpecification::onSubTaskCanceled(TaskSpecification* child) {
  m_runningTasks.removeOne(child);
  m_doneTasks.append(child);
  if (!m_subTaskCanceled) {
    m_subTaskCanceled = true;
    QPointer<ComposedTaskSpecification> self(this);
    // Running siblings react at once (a download aborts and reports), and their
    // reports may open a message box whose event loop releases this task.
    emit otherTaskCancelled(child);
    if (!self) return;
  }
  if (m_runningTasks.isEmpty() && !m_doneReported) {
    m_doneReported = true;
    subtasksDone();
  }
}

TaskState ComposedTaskSpecification::subTasksResult() const {
  for (TaskSpecification* child : m_allTasks) {
    if (child->m_state == TASK_FAILED) return TASK_FAILED;
  }
  bool allFinished = true;
  for (TaskSpecification* child : m_allTasks) {
    if (child->m_state == TASK_CANCELED) return TASK_CANCELED;
    if (child->m_state != TASK_FINISHED) allFinished = false;
  }
  if (allFinished) return TASK_FINISHED;
  if (m_cancelRequested) return TASK_CANCELED;
  return m_subTaskCanceled ? TASK_FAILED : TASK_RUNNING;
}

void ComposedTaskSpecification::subtasksDone() {
  switch (subTasksResult()) {
    case TASK_CANCELED: setCanceled(); break;
    case TASK_FINISHED: setFinished(); break;
    default:
      // TASK_RUNNING here means children were left unstarted without a reason: a failure.
      setFailed();
      break;
  }
}

void ComposedTaskSpecification::releaseSubTasks(bool ownedGoWithThis) {
  for (TaskSpecification* child : qAsConst(m_allTasks)) {
    QObject::disconnect(child, nullptr, this, nullptr);
    if (!ownedGoWithThis || child->parent() != this) child->deleteLater();
  }
  m_allTasks.clear();
  m_pendingTasks.clear();
  m_runningTasks.clear();
  m_doneTasks.clear();
}

void ComposedTaskSpecification::deleteSubTasks() {
  releaseSubTasks(false);
  // The flags describe children that are gone; left set, they would keep the next run
  // from starting any of the new children.
  m_subTaskCanceled = false;
  m_doneReported = false;
}

void ComposedTaskSpecification::reset() {
  const QList<TaskSpecification*> children = m_allTasks;
  for (TaskSpecification* child : children) child->reset();
  m_pendingTasks = m_allTasks;
  m_runningTasks.clear();
  m_doneTasks.clear();
  m_subTaskCanceled = false;
  m_doneReported = false;
  TaskSpecification::reset();
}

void ComposedTaskSpecification::getDownloadProgress(qulonglong& downloadDone,
                                                    qulonglong& downloadTotal, qulonglong& speed,
                                                    bool& downloading) {
  downloading = false;
  for (TaskSpecification* child : qAsConst(m_allTasks)) {
    qulonglong done = 0, total = 0, childSpeed = 0;
    bool childDownloading = false;
    child->getDownloadProgress(done, total, childSpeed, childDownloading);
    if (childDownloading) downloading = true;
    speed += childSpeed;
    if (total != 0) {
      downloadDone += done;
      downloadTotal += total;
    }
  }
}

void ComposedTaskSpecification::cancel() {
  m_cancelRequested = true;
  if (m_state != TASK_RUNNING) return;
  // A child that stops at once reports during this loop, which can end this task, change
  // the lists or, through a message box, release the whole tree.
  QPointer<ComposedTaskSpecification> self(this);
  QList<QPointer<TaskSpecification>> children;
  for (TaskSpecification* child : qAsConst(m_allTasks)) children.append(child);
  for (const QPointer<TaskSpecification>& child : qAsConst(children)) {
    if (!self) return;
    if (child) child->cancel();
  }
}

void ComposedTaskSpecification::handleOtherTaskCancelled(TaskSpecification* other) {
  emit otherTaskCancelled(other);
}

void ComposedTaskSpecification::onUpdateProgress(qreal) {
  qreal sum = 0;
  for (TaskSpecification* child : qAsConst(m_allTasks)) sum += child->m_progress;
  setProgress(sum);
}
