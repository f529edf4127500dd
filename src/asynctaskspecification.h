#pragma once

#include <QObject>
#include <QRunnable>

#include <functional>

#include "taskspecification.h"

class ASyncFunc;

// A leaf task whose work runs on the global thread pool, so that hashing, copying,
// unpacking and the like never block the GUI thread. The work item reports back through
// queued signals only, in the order it sent them; its result ends the task.
//
// cancel() does not stop a work item that has started: it runs to its end and its result
// still ends the task.
class ASyncTaskSpecification : public TaskSpecification {
  Q_OBJECT
 public:
  ASyncTaskSpecification(QObject* parent, qreal weight);

 public slots:
  void execute() override;
  // Blocks until the whole global pool is idle (not only this task's work), so that no
  // result of the previous run can still be computing.
  void reset() override;

  // Makes this task's work item, created in the GUI thread and handed to the pool.
  virtual ASyncFunc* createFunc() = 0;
  virtual void connectFunc(ASyncFunc* func);
  // Ends the task with the work item's result; a result that arrives when the task is
  // not running (after a reset) is dropped.
  virtual void runDone(bool result);

  void onRunResult(bool res);
  void onProgress(qreal progress);
};

// The work of an asynchronous task. It has no parent and belongs to the GUI thread, but
// run() executes on a pool thread: it may read only what it was given at construction
// and the file system, never its task.
class ASyncFunc : public QObject {
  Q_OBJECT
 public:
  ASyncFunc();

  virtual bool run() = 0;
  // Runs the work on the caller's thread and reports its result the same way.
  bool runSync();

 signals:
  void runResult(bool res);
  void message(QString message);
  void error(QString error);
  void progress(qreal progress);
};

// Hands a work item to the pool. The pool deletes the runnable after run(); the runnable
// then has the work item released by the GUI thread's event loop, after the queued
// signals it sent have been delivered.
class ASyncRun : public QRunnable {
 public:
  explicit ASyncRun(ASyncFunc* func);
  ~ASyncRun() override;

  void run() override;

 private:
  ASyncFunc* m_func;
};

// Runs work on the global thread pool, as a work item that belongs to no task, then done with
// work's result in receiver's thread, through its event queue like a work item's result. done
// does not run when receiver is gone by then. For work that must not hold up the GUI thread
// yet is no step of its own: a file that is flushed to the disk as it is written. work may
// read only what it captured and the file system.
void runInPool(QObject* receiver, std::function<bool()> work, std::function<void(bool)> done);
