// Work items on the thread pool: messages before results and in order, release in the
// GUI thread after delivery, results after a reset, cancel, and the slow file operation.
#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "asynctaskspecification.h"
#include "fastfileoptaskspecification.h"
#include "slowfileopspecification.h"
#include "tasktestutil.h"

namespace {

// What happened to one work item, written only in the GUI thread.
struct ItemRecord {
  // Set in ScriptTask::runDone, so it stays false when the result never reaches the task.
  bool resultSeen = false;
  bool destroyed = false;
  bool destroyedInGuiThread = false;
  // A copy of resultSeen taken at the moment of release; a result that came later would not turn
  // it true.
  bool destroyedAfterResult = false;
};

// Plays a fixed script in run(): m_messages numbered messages, then either an exception or one
// progress step and the given result. Its destructor notes in the shared record when and where it
// was released.
class ScriptFunc : public ASyncFunc {
 public:
  ScriptFunc(int id, int messages, bool result, std::shared_ptr<ItemRecord> record)
      : m_id(id), m_messages(messages), m_result(result), m_record(record) {}
  // The record's plain bools have no lock. That holds as long as this destructor runs in the GUI
  // thread, where the tests poll them; destroyedInGuiThread lets the tests check just that.
  ~ScriptFunc() override {
    m_record->destroyed = true;
    m_record->destroyedInGuiThread =
        QThread::currentThread() == QCoreApplication::instance()->thread();
    m_record->destroyedAfterResult = m_record->resultSeen;
  }
  bool run() override {
    // Item 1 with 2 messages sends "1:0" and "1:1"; the id shows a message that reached the wrong
    // task, the index one out of order.
    for (int i = 0; i < m_messages; ++i) emit message(QString("%1:%2").arg(m_id).arg(i));
    // Thrown after the messages and before the progress step, so a throwing item has spoken but
    // gives neither progress nor result.
    if (m_throw) throw std::runtime_error("boom");
    emit progress(0.5);
    return m_result;
  }

  bool m_throw = false;

 private:
  int m_id, m_messages;
  bool m_result;
  std::shared_ptr<ItemRecord> m_record;
};

// The task side of the script: createFunc() copies its settings into a new ScriptFunc, which holds
// no pointer back to the task, and runDone() marks the arrival of the result.
class ScriptTask : public ASyncTaskSpecification {
 public:
  ScriptTask(int id, int messages, bool result, QObject* parent = nullptr)
      : ASyncTaskSpecification(parent, 0.5), m_id(id), m_messages(messages), m_result(result) {}
  ASyncFunc* createFunc() override {
    auto* func = new ScriptFunc(m_id, m_messages, m_result, m_record);
    func->m_throw = m_throw;
    return func;
  }
  void runDone(bool result) override {
    // Marked before the base class handles the result, so an item released during that call still
    // counts as released after it.
    m_record->resultSeen = true;
    ASyncTaskSpecification::runDone(result);
  }

  // Shared with the work item, which may outlive the task.
  std::shared_ptr<ItemRecord> m_record = std::make_shared<ItemRecord>();
  // Read once, in createFunc(), so it has to be set before execute().
  bool m_throw = false;

 private:
  int m_id, m_messages;
  bool m_result;
};

TEST(ASyncTaskTest, HundredsOfWorkItemsDeliverMessagesBeforeResultsInOrder) {
  const int kTasks = 400;
  const int kMessages = 20;
  std::vector<std::unique_ptr<ScriptTask>> tasks;
  std::vector<std::unique_ptr<TaskRecorder>> recorders;
  for (int i = 0; i < kTasks; ++i) {
    // Multiples of 3 fail: tasks 0, 3, ... 399, that is 134 of the 400, mixed among the 266 that
    // succeed.
    tasks.emplace_back(new ScriptTask(i, kMessages, i % 3 != 0));
    recorders.emplace_back(new TaskRecorder(tasks.back().get()));
  }
  // Started in a loop of its own, so every recorder is attached before the first item can send
  // anything.
  for (auto& task : tasks) task->execute();
  ASSERT_TRUE(waitUntil([&] {
    // The end of the task is not enough to wait for: the flags checked below are written when the
    // item is released, which is expected after the result.
    for (int i = 0; i < kTasks; ++i)
      if (recorders[i]->ends == 0 || !tasks[i]->m_record->destroyed) return false;
    return true;
  }));

  for (int i = 0; i < kTasks; ++i) {
    QStringList expected;
    for (int m = 0; m < kMessages; ++m) expected << QString("message:%1:%2").arg(i).arg(m);
    expected << (i % 3 != 0 ? "finished" : "canceled:3");
    EXPECT_EQ(recorders[i]->events, expected) << "task " << i;
    EXPECT_EQ(recorders[i]->ends, 1);
    const ItemRecord& r = *tasks[i]->m_record;
    EXPECT_TRUE(r.destroyedInGuiThread) << "task " << i;
    EXPECT_TRUE(r.destroyedAfterResult) << "task " << i;
  }
  EXPECT_EQ(tasks[1]->m_progress, tasks[1]->m_weight) << "a finished task has its full weight";
  // Task 0 fails, as 0 % 3 is 0. Its item reported 0.5 and the task's weight is 0.5, which makes
  // 0.25; these values are exact in binary, so comparing for equality works.
  EXPECT_EQ(tasks[0]->m_progress, 0.5 * 0.5) << "a failed task keeps the work item's last progress";
}

TEST(ASyncTaskTest, ResultAfterResetIsDropped) {
  ScriptTask task(1, 2, true);
  TaskRecorder recorder(&task);
  task.execute();
  task.reset();  // waits until the pool is idle, so the result is already queued
  ASSERT_TRUE(waitUntil([&] { return task.m_record->destroyed; }));
  // The checks below are about something that does not happen, so whatever is still queued is
  // delivered first.
  drainEvents();
  EXPECT_EQ(task.m_state, TASK_IDLE);
  EXPECT_EQ(recorder.ends, 0);
}

TEST(ASyncTaskTest, CancelLeavesAStartedWorkItemRunning) {
  ScriptTask task(1, 0, true);
  TaskRecorder recorder(&task);
  task.execute();
  task.cancel();
  // Read before the test waits for the result: cancel() itself must not change the state, and the
  // item's true result then finishes the task as usual.
  EXPECT_EQ(task.m_state, TASK_RUNNING);
  ASSERT_TRUE(waitUntil([&] { return recorder.ends > 0; }));
  EXPECT_EQ(task.m_state, TASK_FINISHED);
}

TEST(ASyncTaskTest, WorkItemThatThrowsFailsItsTask) {
  ScriptTask task(1, 1, true);
  task.m_throw = true;
  TaskRecorder recorder(&task);
  task.execute();
  ASSERT_TRUE(waitUntil([&] { return recorder.ends > 0 && task.m_record->destroyed; }));
  // An exception ends the task with the same event as a false result, and the message sent before
  // the throw still arrives.
  EXPECT_EQ(recorder.events, (QStringList{"message:1:0", "canceled:3"}));
}

TEST(ASyncTaskTest, TaskDeletedWhileItsWorkItemRunsLosesTheResultOnly) {
  auto* task = new ScriptTask(1, 50, true);
  // A share of the record taken before the delete, as the task's own pointer goes with it.
  std::shared_ptr<ItemRecord> record = task->m_record;
  task->execute();
  delete task;
  // Nothing may reach the deleted task, and the work item is still released.
  ASSERT_TRUE(waitUntil([&] { return record->destroyed; }));
  EXPECT_FALSE(record->resultSeen);
  EXPECT_TRUE(record->destroyedInGuiThread);
}

// A slow file operation whose work item says something and gives a fixed result.
class TalkingFunc : public SlowFileOpFunc {
 public:
  TalkingFunc(const QString& source, const QString& target, bool result)
      : SlowFileOpFunc(source, target), m_result(result) {}
  bool run() override {
    emit message("item says");
    return m_result;
  }
  bool m_result;
};

// "src" and "dst" are only names here: the item's run() touches no file, so the tests see just
// what the base class does around it.
class TalkingOp : public SlowFileOpSpecification {
 public:
  TalkingOp(bool result, RollbackDataList* list)
      : SlowFileOpSpecification("Could not talk 'src' to 'dst'", list, "src", "dst", nullptr, 1.0),
        m_result(result) {}
  ASyncFunc* createFunc() override { return new TalkingFunc(m_source, m_target, m_result); }
  bool m_result;
};

TEST(SlowFileOpTest, FailureSendsItemMessagesThenFailTextThenCanceled) {
  RollbackDataList list;
  TalkingOp op(false, &list);
  TaskRecorder recorder(&op);
  op.execute();
  ASSERT_TRUE(waitUntil([&] { return recorder.ends > 0; }));
  // The fail text is the one given to the constructor, and it comes after the item's own message.
  EXPECT_EQ(recorder.events, (QStringList{"message:item says",
                                          "message:Could not talk 'src' to 'dst'", "canceled:3"}));
  EXPECT_TRUE(list.isEmpty());
}

TEST(SlowFileOpTest, SuccessRecordsTheTargetOnlyWithAList) {
  RollbackDataList list;
  TalkingOp recorded(true, &list);
  TalkingOp unrecorded(true, nullptr);
  TaskRecorder a(&recorded), b(&unrecorded);
  recorded.execute();
  unrecorded.execute();
  ASSERT_TRUE(waitUntil([&] { return a.ends > 0 && b.ends > 0; }));
  EXPECT_EQ(recorded.m_state, TASK_FINISHED);
  EXPECT_EQ(unrecorded.m_state, TASK_FINISHED);
  // One entry from two successful operations: the one with a null list finishes too, but records
  // nothing.
  ASSERT_EQ(list.size(), 1);
  EXPECT_EQ(list[0].op, FILE_CREATE);
  EXPECT_EQ(list[0].path, "dst");
}

TEST(FastFileOpTest, ReportsBeforeExecuteReturns) {
  struct Op : FastFileOpTaskSpecification {
    Op(bool ok) : FastFileOpTaskSpecification("p", nullptr, nullptr, 1.0), m_ok(ok) {}
    bool doOp() override {
      addRollback(RollbackData(FILE_CREATE, m_path));  // no list: nothing happens
      return m_ok;
    }
    bool m_ok;
  } good(true), bad(false);
  TaskRecorder a(&good), b(&bad);
  good.execute();
  bad.execute();
  // There is no waitUntil before this: the operation has to run and report inside execute().
  EXPECT_EQ(a.events, QStringList{"finished"});
  EXPECT_EQ(b.events, QStringList{"canceled:3"});
}

}  // namespace
