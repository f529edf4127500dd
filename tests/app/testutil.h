// Small helpers of the Qt test programs.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <functional>
#include <ostream>

#include "taskspecification.h"
#include "wait_bound.h"

inline bool writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  return file.write(bytes) == bytes.size();
}

inline QByteArray readFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return QByteArray();
  return file.readAll();
}

// Runs the event loop until done() holds or timeoutMs have passed (by default the wait bound);
// returns done().
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs = kvtest::waitMs()) {
  QDeadlineTimer deadline(timeoutMs);
  while (!done() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return done();
}

// Runs task to its end (finished or canceled, within the wait bound); the messages it sent, in
// order.
inline QStringList runTaskToEnd(TaskSpecification& task, int timeoutMs = kvtest::waitMs()) {
  QStringList messages;
  int ends = 0;
  QObject::connect(&task, &TaskSpecification::message, &task,
                   [&](const QString& text) { messages << text; });
  QObject::connect(&task, &TaskSpecification::finished, &task, [&] { ++ends; });
  QObject::connect(&task, &TaskSpecification::canceled, &task, [&] { ++ends; });
  task.execute();
  if (!waitUntil([&] { return ends > 0; }, timeoutMs)) messages << "<the task did not end>";
  return messages;
}

inline QString configDir() { return qEnvironmentVariable("KV3_CONFIG_DIR"); }

// Readable QString values in failed checks.
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}
