// Helpers shared by the task tests.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>
#include <QThread>

#include <functional>

#include "taskspecification.h"
#include "wait_bound.h"

// size bytes that do not compress, the same for the same seed.
inline QByteArray randomBytes(int size, quint32 seed) {
  QByteArray out(size, Qt::Uninitialized);
  QRandomGenerator generator(seed);
  for (int i = 0; i < size; ++i) out[i] = static_cast<char>(generator.bounded(256));
  return out;
}

// Runs the event loop until done() holds or the wait bound has passed; returns done().
inline bool waitUntil(const std::function<bool()>& done, int ms = kvtest::waitMs()) {
  QDeadlineTimer deadline(ms);
  while (!done() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThread::yieldCurrentThread();
  }
  return done();
}

// Processes what is queued now, without waiting for more.
inline void drainEvents() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// Records, in order, what a task tells its parent: "message:<text>", "error:<text>",
// "progress:<value>", "finished", "canceled:<state>".
class TaskRecorder {
 public:
  explicit TaskRecorder(TaskSpecification* task) {
    QObject::connect(task, &TaskSpecification::message, task,
                     [this](const QString& text) { events << "message:" + text; });
    QObject::connect(task, &TaskSpecification::error, task,
                     [this](const QString& text) { events << "error:" + text; });
    QObject::connect(task, &TaskSpecification::updateProgress, task,
                     [this](qreal value) { progress << value; });
    QObject::connect(task, &TaskSpecification::finished, task, [this](TaskSpecification*) {
      events << "finished";
      ++ends;
    });
    QObject::connect(task, &TaskSpecification::canceled, task, [this](TaskSpecification* t) {
      events << "canceled:" + QString::number(t->m_state);
      ++ends;
    });
  }

  QStringList messages() const {
    QStringList out;
    for (const QString& e : events)
      if (e.startsWith("message:")) out << e.mid(8);
    return out;
  }

  QStringList events;
  QList<qreal> progress;
  int ends = 0;
};
