#include "rollback.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace {

// Puts the kept entry back at path. rename(2) replaces a newer file in one step, so the path
// never lacks a file. A folder cannot replace a file that way, nor a file a folder: then what
// stands at path goes first, a folder only when it is empty.
bool putBack(const QString& kept, const QString& path) {
  const QByteArray from = QFile::encodeName(kept);
  const QByteArray to = QFile::encodeName(path);
  if (std::rename(from.constData(), to.constData()) == 0) return true;
  struct stat keptStat, pathStat;
  if (::lstat(from.constData(), &keptStat) != 0 || ::lstat(to.constData(), &pathStat) != 0)
    return false;
  if (S_ISDIR(keptStat.st_mode) == S_ISDIR(pathStat.st_mode)) return false;
  const int removed =
      S_ISDIR(pathStat.st_mode) ? ::rmdir(to.constData()) : ::unlink(to.constData());
  return removed == 0 && std::rename(from.constData(), to.constData()) == 0;
}

}  // namespace

RollbackData::RollbackData(RollbackOperation op_, const QString& before, const QString& after)
    : path(after), path2(before), op(op_) {
  Q_ASSERT(op_ == FILE_RENAME || op_ == FILE_REPLACE);
}

RollbackData::RollbackData(RollbackOperation op_, const QString& path_) : path(path_), op(op_) {
  Q_ASSERT(op_ != FILE_RENAME && op_ != FILE_REPLACE);
}

bool RollbackData::rollback(QObject* reporter) const {
  switch (op) {
    case FILE_CREATE:
      if (!QFile::remove(path)) {
        message(reporter, QString("warning: rollback create file %1 failed").arg(path));
        return false;
      }
      return true;
    case DIR_CREATE:
      // rmdir removes only an empty folder; one that still holds files stays.
      if (!QFileInfo(path).dir().rmdir(QDir(path).dirName())) {
        message(reporter, QString("warning: rollback create dir %1 failed").arg(path));
        return false;
      }
      return true;
    case FILE_RENAME:
      // QFile::rename never overwrites, so a file that took the old name meanwhile stays.
      if (!QFile::rename(path, path2)) {
        message(reporter, QString("warning: rollback rename %1 to %2 failed").arg(path2, path));
        return false;
      }
      return true;
    case FILE_REPLACE:
      if (!putBack(path2, path)) {
        message(reporter, QString("warning: rollback restore file %1 failed").arg(path));
        return false;
      }
      return true;
  }
  qFatal("Should not reach here");
  return false;
}

void RollbackData::message(QObject* reporter, QString text) {
  if (!reporter) return;
  if (!QMetaObject::invokeMethod(reporter, "message", Q_ARG(QString, text)))
    qDebug() << "Warning: message signal was not found in RollbackData::message";
}

void RollbackDataList::append(const RollbackDataList& records) {
  QList<RollbackData>::append(records);
}

bool RollbackDataList::rollbackAll(QObject* reporter) {
  // The records are taken out first: a warning reaches the window, and if anything there
  // releases the task that owns this list, the undo still completes on the local copy.
  RollbackDataList records;
  records.swap(*this);
  QPointer<QObject> target(reporter);
  bool result = true;
  while (!records.isEmpty()) {
    const RollbackData record = records.takeLast();
    if (!record.rollback(target.data())) result = false;
  }
  return result;
}
