#pragma once

#include <QList>

#include "taskspecification.h"

// A task made of ordered children. It starts them in list order, at most m_maxParallel
// at a time and always from the event loop, sums their progress, relays their messages
// and errors, stops starting children after the first one that fails or is cancelled,
// tells the running siblings about it, and ends once, with a state derived from all of
// its children (subTasksResult).
//
// The children are QObject children of the composed task; the lists only hold pointers.
class ComposedTaskSpecification : public TaskSpecification {
  Q_OBJECT
 public:
  ComposedTaskSpecification(int maxParallel, QObject* parent, qreal weight);
  ~ComposedTaskSpecification() override;

  void addSubTask(TaskSpecification* child);
  void startSubTasks();
  TaskState subTasksResult() const;
  void deleteSubTasks();

  QList<TaskSpecification*> m_allTasks;
  QList<TaskSpecification*> m_pendingTasks;
  QList<TaskSpecification*> m_runningTasks;
  QList<TaskSpecification*> m_doneTasks;
  int m_maxParallel;
  bool m_subTaskCanceled;  // a child reported `canceled`; nothing further starts
  bool m_doneReported;     // subtasksDone has been called

 public slots:
  void reset() override;
  // Adds the children's figures to what the caller passed in.
  void getDownloadProgress(qulonglong& downloadDone, qulonglong& downloadTotal, qulonglong& speed,
                           bool& downloading) override;
  void cancel() override;
  // Passes the notice on to this task's own children.
  void handleOtherTaskCancelled(TaskSpecification* other) override;

  virtual void subtasksDone();
  virtual void connectSubTask(TaskSpecification* child);

  void onStartNextTask();
  void onUpdateProgress(qreal doneFrac);
  void onSubTaskFinished(TaskSpecification* child);
  void onSubTaskCanceled(TaskSpecification* child);

 signals:
  void startNextTask();

 private:
  // Disconnects the children and empties the lists. Each child is deleted later, except,
  // with ownedGoWithThis, those this task is the QObject parent of: they go with it.
  void releaseSubTasks(bool ownedGoWithThis);
};
