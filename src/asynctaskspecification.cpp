#include "asynctaskspecification.h"

#include <QDebug>
#include <QThreadPool>

#include <exception>
#include <utility>

namespace {
class PoolWork : public ASyncFunc {
 public:
  explicit PoolWork(std::function<bool()> work) : m_work(std::move(work)) {}
  bool run() override { return m_work(); }

 private:
  const std::function<bool()> m_work;
};
}  // namespace

ASyncTaskSpecification::ASyncTaskSpecification(QObject* parent, qreal weight)
    : TaskSpecification(parent, weight) {}

void ASyncTaskSpecification::execute() {
  ASyncFunc* func = createFunc();
  connectFunc(func);
  QThreadPool::globalInstance()->start(new ASyncRun(func), 0);
  // Setting the state after the start is safe: the result comes back queued and is
  // handled only after execute() has returned.
  m_state = TASK_RUNNING;
}

void ASyncTaskSpecification::reset() {
  QThreadPool::globalInstance()->waitForDone(-1);
  TaskSpecification::reset();
}

void ASyncTaskSpecification::connectFunc(ASyncFunc* func) {
  // All four go to the same receiver through its queue, so messages arrive before the
  // result they precede.
  connect(func, &ASyncFunc::runResult, this, &ASyncTaskSpecification::onRunResult,
          Qt::QueuedConnection);
  connect(func, &ASyncFunc::message, this, &TaskSpecification::message, Qt::QueuedConnection);
  connect(func, &ASyncFunc::error, this, &TaskSpecification::error, Qt::QueuedConnection);
  connect(func, &ASyncFunc::progress, this, &ASyncTaskSpecification::onProgress,
          Qt::QueuedConnection);
}

void ASyncTaskSpecification::runDone(bool result) {
  if (m_state != TASK_RUNNING) return;
  if (result)
    setFinished();
  else
    setFailed();
}

void ASyncTaskSpecification::onRunResult(bool res) { runDone(res); }

void ASyncTaskSpecification::onProgress(qreal progress) { setProgress(progress); }

ASyncFunc::ASyncFunc() : QObject(nullptr) {}

bool ASyncFunc::runSync() {
  const bool result = run();
  emit runResult(result);
  return result;
}

ASyncRun::ASyncRun(ASyncFunc* func) : m_func(func) {}

ASyncRun::~ASyncRun() {
  // The release goes through the GUI thread's queue behind the signals the work item
  // queued there, and only then becomes a deferred deletion. A plain deleteLater from
  // this thread would be a deferred-delete event of its own, which a flush of deferred
  // deletions can handle ahead of the queued signals.
  QMetaObject::invokeMethod(m_func, &QObject::deleteLater, Qt::QueuedConnection);
}

void ASyncRun::run() {
  bool result = false;
  // An exception must not cross into the pool, which would end the process; the task
  // fails instead (an allocation of a huge file, for instance).
  try {
    result = m_func->run();
  } catch (const std::exception& e) {
    qDebug() << "ASyncRun::run: work item threw" << e.what();
  } catch (...) {
    qDebug() << "ASyncRun::run: work item threw";
  }
  emit m_func->runResult(result);
}

void runInPool(QObject* receiver, std::function<bool()> work, std::function<void(bool)> done) {
  auto* func = new PoolWork(std::move(work));
  QObject::connect(func, &ASyncFunc::runResult, receiver, std::move(done), Qt::QueuedConnection);
  QThreadPool::globalInstance()->start(new ASyncRun(func), 0);
}
