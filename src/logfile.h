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

  // Opens korvane_update_log/update__<time>.log in the temporary directory when logging is
  // on. A file that does not open leaves the run without log lines.
  void open();
  // Writes one whole line under the file's mutex and flushes it.
  void write(QtMsgType type, const QString& text);
  // Flushes and closes the file at exit; later lines are dropped.
  void close();

  // update__<local time, ISO form, ":" as "_" and "T" as "__">.log
  static QString fileNameFor(const QDateTime& localTime);

  static bool s_enabled;
  QFile* m_file = nullptr;
  QTextStream m_stream;

 private:
  LogFile();
  QMutex m_mutex;
};

void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& text);
