// The run's optional log file and the message handler that every Qt message goes through.
#pragma once

#include <QDateTime>
#include <QMutex>
#include <QString>
#include <QTextStream>
#include <QtGlobal>

class QFile;

// Local time of a line, with the milliseconds after a colon.
extern const QString s_timeFormat;

class LogFile {
 public:
  // Made on the first call, which tests the marker kv3_update_log in the temporary
  // directory and opens the file when it is there; never destroyed.
  static LogFile& instance();

  // Opens the log in korvane_update_log in the temporary directory when logging is on, under
  // a name of this process's own (ownFileNameFor): until the run holds the updater lock, the
  // name of its start time may be the log of a running updater that started in the same
  // second. The name is never opened through a link: what stands there goes as itself and
  // the file is made anew. A file that cannot be made leaves the run without log lines.
  void open();
  // The run holds the updater lock: its log takes the name of its start time
  // (fileNameFor), in place of an earlier run's log of that name, whose run has ended. A
  // run that never holds the lock keeps its own name. Does nothing when logging is off.
  void takeRunName();
  // A start that found the lock held and ends at once: its log, still under its own name, is
  // closed and removed (the client starts the updater whenever it starts, also many times while
  // one runs). Later lines are dropped. Does nothing once the log has the run's name.
  void removeOwn();
  // Writes one whole line under the file's mutex and flushes it.
  void write(QtMsgType type, const QString& text);
  // Flushes and closes the file at exit; later lines are dropped.
  void close();

  // update__<local time, ISO form, ":" as "_" and "T" as "__">.log
  static QString fileNameFor(const QDateTime& localTime);
  // update__<the same time>__pid<pid>.log: never the name of a run that holds the lock.
  static QString ownFileNameFor(const QDateTime& localTime, qint64 pid);

  static bool s_enabled;
  QFile* m_file = nullptr;
  QTextStream m_stream;

 private:
  LogFile();
  QMutex m_mutex;
  QString m_ownPath;  // the log's path until the run holds the lock; empty once renamed
  QString m_runPath;  // the log's path once the run holds the lock
};

void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& text);
