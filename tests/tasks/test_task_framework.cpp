// Composed tasks: start order and parallel limit, failure and cancel handling, the end
// state, progress sums and download figures.
#include <QCoreApplication>
#include <QPointer>

#include <gtest/gtest.h>

#include "composedtaskspecification.h"
#include "tasktestutil.h"

namespace {

// Drives composed tasks through children controlled by hand and checks what the root reports. A
// ScriptedTask notes its start in a shared Tracker and then stays running until the test ends it,
// so the test decides the order of events. The ComposedTaskTest fixture puts such children under a
// TestComposed root and listens through a TaskRecorder. The usual path is build, execute,
// drainEvents, then ending children and draining again, because children start from the event
// loop. Other tests set child states by hand, give children fixed download figures, or delete the
// root inside one of its own signals.
struct Tracker {
  int running = 0;
  int maxRunning = 0;
  QStringList started;
};

// A leaf that starts when told and ends only when the test says so.
class ScriptedTask : public TaskSpecification {
 public:
  ScriptedTask(const QString& name, Tracker* tracker, QObject* parent, qreal weight)
      : TaskSpecification(parent, weight), m_name(name), m_tracker(tracker) {}

  void execute() override {
    m_state = TASK_RUNNING;
    m_tracker->started << m_name;
    // The pre-increment counts this task before the comparison: with one child running, a second
    // start compares 2 with the old peak.
    m_tracker->maxRunning = qMax(m_tracker->maxRunning, ++m_tracker->running);
  }
  void finish() {
    // Must come before setFinished, here as in fail and stop: end lowers the count while m_state
    // is still TASK_RUNNING, and the setter changes that state. The setter goes last also because
    // its signals may release this task.
    end();
    setFinished();
  }
  void fail() {
    end();
    setFailed();
  }
  void stop() {
    end();
    setCanceled();
  }

  // A download stops at once when cancelled and fails when a sibling fails.
  void cancel() override {
    // The base call sets m_cancelRequested even on an idle child. Stopping comes after it and
    // touches no member afterwards, since a slot may delete the root and this child with it.
    TaskSpecification::cancel();
    if (m_stopOnCancel && m_state == TASK_RUNNING) stop();
  }
  void handleOtherTaskCancelled(TaskSpecification*) override {
    ++m_notices;
    if (m_failOnNotice) {
      // A slot on message may delete the root, which owns this child. The QPointer then turns null
      // and fail is skipped instead of running on a destroyed object.
      QPointer<ScriptedTask> self(this);
      emit message(m_name + " aborted");
      if (self) fail();
    }
  }

  bool m_stopOnCancel = false;
  bool m_failOnNotice = false;
  int m_notices = 0;

 private:
  void end() {
    // The state test makes a repeated end harmless: failing the same child twice takes running
    // from 1 to 0 and leaves it there.
    if (m_state == TASK_RUNNING) --m_tracker->running;
  }

  QString m_name;
  // Borrowed, so the tracker must be alive whenever the task is executed or ended.
  Tracker* m_tracker;
};

class TestComposed : public ComposedTaskSpecification {
 public:
  TestComposed(int maxParallel, QObject* parent, qreal weight)
      : ComposedTaskSpecification(maxParallel, parent, weight) {}
  void execute() override {
    // Set before startSubTasks, because without children the task finishes inside that call;
    // setting it afterwards would overwrite TASK_FINISHED.
    m_state = TASK_RUNNING;
    startSubTasks();
  }
};

class ComposedTaskTest : public ::testing::Test {
 protected:
  // Builds a composed task with count scripted children of the given weights.
  void build(int maxParallel, int count, qreal weight = 1.0, qreal childWeight = 0.2) {
    root = new TestComposed(maxParallel, nullptr, weight);
    for (int i = 0; i < count; ++i) {
      auto* child = new ScriptedTask(QString("c%1").arg(i), &tracker, root, childWeight);
      children << child;
      root->addSubTask(child);
    }
    recorder.reset(new TaskRecorder(root));
    // With root as the context object, this connection ends together with the root.
    QObject::connect(root, &TaskSpecification::otherTaskCancelled, root, [this] { ++notices; });
  }
  // A test may have deleted the root already; the QPointer is then null and the delete does
  // nothing. Otherwise the root and its children go here, while tracker and recorder still exist.
  void TearDown() override { delete root.data(); }

  Tracker tracker;
  QPointer<TestComposed> root;
  // Plain pointers to objects owned by root, so they dangle as soon as the root is deleted.
  QList<ScriptedTask*> children;
  std::unique_ptr<TaskRecorder> recorder;
  int notices = 0;
};

TEST_F(ComposedTaskTest, NoChildrenFinishesInsideExecute) {
  build(1, 0, 0.4);
  root->execute();
  EXPECT_EQ(root->m_state, TASK_FINISHED);
  EXPECT_EQ(recorder->events, QStringList{"finished"});
  ASSERT_FALSE(recorder->progress.isEmpty());
  // Finishing reports the root's full weight, 0.4, although no child added anything to the sum.
  EXPECT_EQ(recorder->progress.last(), 0.4);
}

TEST_F(ComposedTaskTest, ParallelLimitOfTwoIsNeverExceeded) {
  build(2, 5);
  root->execute();
  EXPECT_TRUE(tracker.started.isEmpty())
      << "children start from the event loop, not inside execute";
  drainEvents();
  EXPECT_EQ(tracker.started, (QStringList{"c0", "c1"}));

  // Ending c1 before c0 shows that any child that ends frees a slot, whatever its place in the
  // list.
  children[1]->finish();
  drainEvents();
  EXPECT_EQ(tracker.started, (QStringList{"c0", "c1", "c2"}));
  children[0]->finish();
  drainEvents();
  EXPECT_EQ(tracker.started.size(), 4);
  EXPECT_EQ(tracker.started.last(), "c3");
  children[2]->finish();
  drainEvents();
  EXPECT_EQ(tracker.started.last(), "c4");
  children[3]->finish();
  children[4]->finish();
  drainEvents();

  EXPECT_EQ(tracker.maxRunning, 2);
  EXPECT_EQ(root->m_state, TASK_FINISHED);
  EXPECT_EQ(recorder->ends, 1);
  EXPECT_EQ(root->m_doneTasks.size(), 5);
}

TEST_F(ComposedTaskTest, FirstSequentialFailureStopsTheRest) {
  build(1, 3, 0.5, 0.3);
  root->execute();
  drainEvents();
  children[0]->setProgress(0.5);
  children[0]->fail();
  drainEvents();
  EXPECT_EQ(tracker.started, QStringList{"c0"});
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(root->m_state, TASK_FAILED);
  EXPECT_EQ(recorder->ends, 1);
  // Child progress 0.5 times child weight 0.3 times root weight 0.5 gives 0.075. EXPECT_EQ
  // compares exactly, so the grouping of the factors has to round as the task code does.
  EXPECT_EQ(root->m_progress, (0.5 * 0.3) * 0.5) << "failing leaves the progress where it was";
}

TEST_F(ComposedTaskTest, TwoParallelFailuresNotifyOnceAndReportAfterTheLast) {
  build(2, 2);
  root->execute();
  drainEvents();
  children[0]->fail();
  // No drainEvents comes before this check, so the notice must reach the sibling within the
  // failing call itself.
  EXPECT_EQ(children[1]->m_notices, 1);
  EXPECT_EQ(recorder->ends, 0) << "a sibling still runs";
  children[1]->fail();
  drainEvents();
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(recorder->ends, 1);
  EXPECT_EQ(root->m_state, TASK_FAILED);
}

TEST_F(ComposedTaskTest, ChildCanceledTwiceIsReportedOnce) {
  build(1, 1);
  root->execute();
  drainEvents();
  children[0]->fail();
  children[0]->fail();
  drainEvents();
  // The list gets an entry for each report, so its size is not the number of distinct children.
  EXPECT_EQ(root->m_doneTasks.size(), 2);
  EXPECT_EQ(recorder->ends, 1);
}

TEST_F(ComposedTaskTest, FailingSiblingsThroughNoticeGiveFailedAfterCancel) {
  // A cancel reaching several downloads: the first stops cancelled, the others fail
  // through the notice, and a failure anywhere wins.
  build(3, 3);
  for (ScriptedTask* c : children) c->m_failOnNotice = true;
  children[0]->m_stopOnCancel = true;
  root->execute();
  drainEvents();
  root->cancel();
  drainEvents();
  EXPECT_EQ(children[0]->m_state, TASK_CANCELED);
  EXPECT_EQ(children[1]->m_state, TASK_FAILED);
  EXPECT_EQ(root->m_state, TASK_FAILED);
  EXPECT_EQ(recorder->ends, 1);
  // c0 has m_failOnNotice set as well but sends no message: it was the one that stopped, and a
  // task ignores the notice about itself.
  EXPECT_EQ(recorder->messages(), (QStringList{"c1 aborted", "c2 aborted"}));
}

TEST_F(ComposedTaskTest, CancelWhileAChildRunsStartsNothingMore) {
  build(1, 3);
  root->execute();
  drainEvents();
  root->cancel();
  EXPECT_TRUE(children[0]->m_cancelRequested);
  EXPECT_TRUE(children[2]->m_cancelRequested) << "idle children get the flag too";
  children[0]->finish();
  drainEvents();
  EXPECT_EQ(tracker.started, QStringList{"c0"});
  // c0 finished normally, but c1 and c2 are still idle, so not all children are finished and the
  // cancel request decides the result.
  EXPECT_EQ(root->m_state, TASK_CANCELED);
  EXPECT_EQ(recorder->ends, 1);
}

TEST_F(ComposedTaskTest, CancelAfterEverythingFinishedChangesNothing) {
  build(2, 2);
  root->execute();
  drainEvents();
  children[0]->finish();
  children[1]->finish();
  drainEvents();
  root->cancel();
  drainEvents();
  EXPECT_EQ(root->m_state, TASK_FINISHED);
  EXPECT_EQ(root->subTasksResult(), TASK_FINISHED);
  EXPECT_EQ(recorder->ends, 1);
}

// subTasksResult over mixes of child states and flags, in the order of its tests:
// failed first, then cancelled, then all finished, then the cancel request, then the
// sibling flag.
struct ResultCase {
  const char* name;
  // One child is made for each entry, in this order.
  QList<int> states;
  bool cancelRequested;
  bool subTaskCanceled;
  int expected;
};

class SubTasksResultTest : public ::testing::TestWithParam<ResultCase> {};

TEST_P(SubTasksResultTest, FollowsTheOrderOfTests) {
  const ResultCase& c = GetParam();
  Tracker tracker;
  TestComposed root(1, nullptr, 1.0);
  for (int state : c.states) {
    auto* child = new ScriptedTask("c", &tracker, &root, 0.1);
    // The state is written directly, so no child is executed and no event loop is needed.
    child->m_state = state;
    root.addSubTask(child);
  }
  root.m_cancelRequested = c.cancelRequested;
  root.m_subTaskCanceled = c.subTaskCanceled;
  EXPECT_EQ(root.subTasksResult(), c.expected);
}

// In IdleAfterSiblingFlag no child failed or was cancelled, not all are finished and no cancel was
// requested, so the sibling flag gives TASK_FAILED. StillRunning matches none of the tests and
// stays TASK_RUNNING.
const ResultCase kResultCases[] = {
    {"NoChildren", {}, false, false, TASK_FINISHED},
    {"AllFinished", {TASK_FINISHED, TASK_FINISHED}, false, false, TASK_FINISHED},
    {"AllFinishedDespiteCancel", {TASK_FINISHED}, true, false, TASK_FINISHED},
    {"FailedBeatsCanceled", {TASK_CANCELED, TASK_FAILED}, true, true, TASK_FAILED},
    {"FailedBeforeIdle", {TASK_FAILED, TASK_IDLE}, false, true, TASK_FAILED},
    {"CanceledChild", {TASK_FINISHED, TASK_CANCELED, TASK_IDLE}, false, true, TASK_CANCELED},
    {"CancelRequestWithPending", {TASK_FINISHED, TASK_IDLE}, true, false, TASK_CANCELED},
    {"IdleAfterSiblingFlag", {TASK_FINISHED, TASK_IDLE}, false, true, TASK_FAILED},
    {"StillRunning", {TASK_RUNNING}, false, false, TASK_RUNNING},
};

INSTANTIATE_TEST_SUITE_P(Mixes, SubTasksResultTest, ::testing::ValuesIn(kResultCases),
                         [](const ::testing::TestParamInfo<ResultCase>& info) {
                           // GoogleTest builds the test name from this, so each case name must be
                           // unique and hold only letters, digits and underscores.
                           return std::string(info.param.name);
                         });

TEST(ComposedProgressTest, HalfWeightsUnderPointFourSendPointTwo) {
  Tracker tracker;
  TestComposed root(1, nullptr, 0.4);
  auto* a = new ScriptedTask("a", &tracker, &root, 0.5);
  auto* b = new ScriptedTask("b", &tracker, &root, 0.5);
  root.addSubTask(a);
  root.addSubTask(b);
  TaskRecorder recorder(&root);
  root.execute();
  drainEvents();
  a->finish();
  ASSERT_FALSE(recorder.progress.isEmpty());
  // One finished child of weight 0.5 under a root of weight 0.4 gives 0.5 * 0.4 = 0.2.
  EXPECT_EQ(recorder.progress.last(), 0.2);
}

TEST(ComposedProgressTest, UnnormalisedWeightsSumInListOrderAndSnapOnFinish) {
  // The step-two root: its children weigh 1.2 in all, so its value passes 1.0.
  const QList<qreal> weights = {0.1, 0.05, 0.4, 0.1, 0.4, 0.05, 0.1};
  Tracker tracker;
  TestComposed root(1, nullptr, 1.0);
  QList<ScriptedTask*> children;
  for (qreal w : weights) {
    children << new ScriptedTask("c", &tracker, &root, w);
    root.addSubTask(children.last());
  }
  TaskRecorder recorder(&root);
  root.execute();
  qreal expected = 0;
  for (int i = 0; i < children.size(); ++i) {
    // With a limit of one, child i starts only when the events that follow the end of its
    // predecessor are handled.
    drainEvents();
    children[i]->setProgress(0.5);
    qreal partial = 0;
    // Added up afresh in list order, because the comparison is exact and floating-point sums
    // depend on their order. For i = 2 this gives 0.1 + 0.05 = 0.15, and half of the weight 0.4
    // raises it to 0.35.
    for (int j = 0; j < i; ++j) partial += weights[j];
    EXPECT_EQ(root.m_progress, partial + 0.5 * weights[i]);
    children[i]->finish();
    expected = partial + weights[i];
    // The last child is left out: once the root finishes, 1.0 replaces the sum of about 1.2.
    if (i + 1 < children.size()) {
      EXPECT_EQ(root.m_progress, expected);
    }
  }
  drainEvents();
  EXPECT_GT(expected, 1.0);
  EXPECT_EQ(root.m_state, TASK_FINISHED);
  EXPECT_EQ(root.m_progress, 1.0);
  EXPECT_EQ(recorder.progress.last(), 1.0);
}

class FixedDownload : public TaskSpecification {
 public:
  FixedDownload(qulonglong done, qulonglong total, qulonglong speed, bool downloading,
                QObject* parent)
      : TaskSpecification(parent, 0.1),
        m_done(done),
        m_total(total),
        m_speed(speed),
        m_downloading(downloading) {}
  void execute() override {}
  void getDownloadProgress(qulonglong& done, qulonglong& total, qulonglong& speed,
                           bool& downloading) override {
    // Overwrites the caller's variables instead of adding to them, so the composed task has to do
    // the summing itself.
    done = m_done;
    total = m_total;
    speed = m_speed;
    downloading = m_downloading;
  }
  qulonglong m_done, m_total, m_speed;
  bool m_downloading;
};

TEST(ComposedDownloadProgressTest, AddsToTheCallersFiguresAndSkipsZeroTotals) {
  TestComposed root(1, nullptr, 1.0);
  root.addSubTask(new FixedDownload(5, 0, 7, false, &root));
  root.addSubTask(new FixedDownload(10, 100, 3, true, &root));
  qulonglong done = 1, total = 2, speed = 4;
  bool downloading = true;
  root.getDownloadProgress(done, total, speed, downloading);
  // The child with total 0 adds its speed but not its 5 done: done is 1 + 10, total 2 + 100 and
  // speed 4 + 7 + 3.
  EXPECT_EQ(done, 11u);
  EXPECT_EQ(total, 102u);
  EXPECT_EQ(speed, 14u);
  EXPECT_TRUE(downloading);

  TestComposed quiet(1, nullptr, 1.0);
  quiet.addSubTask(new FixedDownload(5, 0, 7, false, &quiet));
  done = total = speed = 0;
  // downloading is still true from the first call and must come back false, so the caller's value
  // is not kept.
  quiet.getDownloadProgress(done, total, speed, downloading);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(speed, 7u);
  EXPECT_FALSE(downloading);
}

// A message box opened from a task's signal runs a nested event loop in which the tree
// can be released. These tests delete the root right inside such a signal; under
// AddressSanitizer any later use of the deleted tasks fails the test.
TEST_F(ComposedTaskTest, RootDeletedWhileSiblingsAreNotifiedIsNotTouchedAgain) {
  build(2, 2);
  children[1]->m_failOnNotice = true;
  QObject::connect(root, &TaskSpecification::message, [this] { delete root.data(); });
  root->execute();
  drainEvents();
  // The failure of c0 notifies c1, whose message deletes the root and both children while these
  // calls are still on the stack. Afterwards only the QPointer root may be looked at.
  children[0]->fail();
  drainEvents();
  EXPECT_TRUE(root.isNull());
}

TEST_F(ComposedTaskTest, RootDeletedDuringCancelLoopIsNotTouchedAgain) {
  build(3, 3);
  for (ScriptedTask* c : children) c->m_stopOnCancel = true;
  QObject::connect(root, &TaskSpecification::otherTaskCancelled, [this] { delete root.data(); });
  root->execute();
  drainEvents();
  // The first child to stop makes the root emit otherTaskCancelled, which deletes the root while
  // its cancel is still going through the children.
  root->cancel();
  drainEvents();
  EXPECT_TRUE(root.isNull());
}

// Released, a composed task takes its children with it: those it is the QObject parent of
// at once, as QObject does (without a deferred deletion each, which made releasing
// thousands of them quadratic), any other one by deferred deletion.
TEST(ComposedReleaseTest, OwnChildrenGoAtOnceOthersByDeferredDeletion) {
  Tracker tracker;
  auto* root = new TestComposed(1, nullptr, 1.0);
  QPointer<ScriptedTask> own = new ScriptedTask("own", &tracker, root, 0.5);
  // Without a QObject parent, deleting the root does not destroy this child by itself; the
  // composed task has to schedule that.
  QPointer<ScriptedTask> other = new ScriptedTask("other", &tracker, nullptr, 0.5);
  root->addSubTask(own);
  root->addSubTask(other);
  root->execute();
  drainEvents();
  ASSERT_EQ(own->m_state, TASK_RUNNING);
  delete root;
  EXPECT_TRUE(own.isNull());
  ASSERT_FALSE(other.isNull());
  other->finish();  // no longer connected to anything
  // Outside a running event loop, processEvents leaves deferred deletions waiting, so they are
  // sent by type here.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(other.isNull());
}

TEST_F(ComposedTaskTest, ResetThenExecuteRunsTheChildrenAgain) {
  build(1, 1);
  root->execute();
  drainEvents();
  children[0]->fail();
  drainEvents();
  ASSERT_EQ(root->m_state, TASK_FAILED);
  // The failed child must be able to start again, and its later finish must give TASK_FINISHED
  // with no trace of the first run.
  root->reset();
  EXPECT_EQ(root->m_state, TASK_IDLE);
  root->execute();
  drainEvents();
  ASSERT_EQ(children[0]->m_state, TASK_RUNNING);
  children[0]->finish();
  drainEvents();
  EXPECT_EQ(root->m_state, TASK_FINISHED);
}

TEST(TaskSpecificationTest, SettersAndNotices) {
  // leaf is the task under test; other only serves as a different task to name in the notices and
  // is not executed.
  struct Leaf : TaskSpecification {
    Leaf() : TaskSpecification(nullptr, 0.25) {}
    void execute() override { m_state = TASK_RUNNING; }
    void handleOtherTaskCancelled(TaskSpecification*) override { ++notices; }
    int notices = 0;
  } leaf, other;
  TaskRecorder recorder(&leaf);

  leaf.onOtherTaskCancelled(&other);
  EXPECT_EQ(leaf.notices, 0) << "an idle task ignores the notice";
  leaf.execute();
  leaf.onOtherTaskCancelled(&leaf);
  EXPECT_EQ(leaf.notices, 0) << "a task ignores its own failure";
  leaf.onOtherTaskCancelled(&other);
  EXPECT_EQ(leaf.notices, 1);

  leaf.setProgress(2.0);
  // 2.0 times the weight 0.25 is 0.5, twice what a complete task would show.
  EXPECT_EQ(leaf.m_progress, 0.5) << "no clamping";
  leaf.setFailed();
  leaf.setFailed();
  // setFailed does not filter repeats: each call is reported, and the progress stays as it was.
  EXPECT_EQ(recorder.events, (QStringList{"canceled:3", "canceled:3"}));
  EXPECT_EQ(leaf.m_progress, 0.5);
  // Raises the cancel flag on a task that has already ended, so that the check after reset has
  // something to prove.
  leaf.cancel();
  leaf.reset();
  EXPECT_FALSE(leaf.m_cancelRequested);
  EXPECT_EQ(leaf.m_state, TASK_IDLE);
  EXPECT_EQ(recorder.progress.last(), 0.0);
}

}  // namespace
