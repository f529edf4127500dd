#include "rollback.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <cstdio>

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
      // rename(2) replaces the newer file in one step, so the path never lacks a file.
      if (std::rename(QFile::encodeName(path2).constData(), QFile::encodeName(path).constData()) !=
          0) {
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
