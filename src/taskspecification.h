#pragma once

#include <QObject>
#include <QString>

// The state of a task. Failing and cancelling both end with the `canceled` signal; whoever
// needs to tell them apart reads m_state.
enum TaskState {
  TASK_IDLE = 0,
  TASK_RUNNING = 1,
  TASK_FINISHED = 2,
  TASK_FAILED = 3,
  TASK_CANCELED = 4
};

// One step of an update. A task is started once with execute() and ends with `finished`
// (success) or `canceled` (failure or cancellation). Its progress is the fraction done
// times its weight, so a parent sums its children's progress without normalising.
//
// Tasks live in the GUI thread. Their signals usually reach slots that can open a message
// box, whose nested event loop may delete this task; code that emits a signal and then
// goes on must check that the task still exists (emitMessage for `message`, a QPointer for
// the other signals).
class TaskSpecification : public QObject {
  Q_OBJECT
 public:
  TaskSpecification(QObject* parent, qreal weight);

  void setProgress(qreal fraction);
  void setWeight(qreal weight);
  void setFinished();
  void setFailed();
  void setCanceled();

  bool m_cancelRequested;
  qreal m_weight;
  qreal m_progress;  // fraction done x m_weight
  int m_state;       // a TaskState

 public slots:
  virtual void execute() = 0;
  virtual void reset();
  // Adds nothing by default; only downloads and composed tasks report byte counts.
  virtual void getDownloadProgress(qulonglong& downloadDone, qulonglong& downloadTotal,
                                   qulonglong& speed, bool& downloading);
  // Only records the request; a kind that can stop early overrides it.
  virtual void cancel();
  // Another child of the same composed parent failed or was cancelled.
  virtual void handleOtherTaskCancelled(TaskSpecification* other);

  void onOtherTaskCancelled(TaskSpecification* other);

 protected:
  // Sends text through `message`. False when a receiver released this task meanwhile: the
  // caller must then return at once, touching no member.
  [[nodiscard]] bool emitMessage(const QString& text);

 signals:
  void finished(TaskSpecification* task);
  void canceled(TaskSpecification* task);
  void error(QString errorMessage);
  void updateProgress(qreal doneFrac);  // carries m_progress, not a fraction
  void message(QString message);
  void otherTaskCancelled(TaskSpecification* task);
};
