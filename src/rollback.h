#pragma once

#include <QList>
#include <QString>

class QObject;

// What an undo record undoes.
enum RollbackOperation {
  FILE_RENAME = 0,  // give the file back its old name
  FILE_CREATE = 1,  // delete the written file
  DIR_CREATE = 2,   // remove the created folder, only when it is empty
  // Put the kept old entry (path2: a file, a link, or a folder or file set aside because the
  // release has the other kind there) back in place of what replaced it (path).
  FILE_REPLACE = 3
};

// One undo record of the file replacement. Undoing FILE_CREATE deletes the file whatever
// it replaced: nothing of an older file it overwrote comes back. A replacement that keeps
// the older file records FILE_REPLACE instead, whose undo brings it back in one rename, so
// that the path never lacks a file; an entry of the other kind set aside (a folder where the
// release has a file, a file where it has a folder) comes back once what took its place is
// gone.
class RollbackData {
 public:
  // A rename: path2 = before, path = after. op must be FILE_RENAME, or FILE_REPLACE with
  // before = the kept old file and after = the file that replaced it.
  RollbackData(RollbackOperation op, const QString& before, const QString& after);
  // A created file or folder. op must not be FILE_RENAME.
  RollbackData(RollbackOperation op, const QString& path);

  // Undoes the record; false (after a warning through reporter) when that failed.
  bool rollback(QObject* reporter) const;

  // Sends text through reporter's `message` signal; nothing when reporter is null.
  static void message(QObject* reporter, QString text);

  QString path;
  QString path2;
  int op;  // a RollbackOperation
};

// Undo records in the order the operations happened, oldest first. Touched from the GUI
// thread only, so it needs no lock.
class RollbackDataList : public QList<RollbackData> {
 public:
  using QList<RollbackData>::append;
  void append(const RollbackDataList& records);

  // Undoes every record, newest first, carrying on after a failed one. The list is
  // empty afterwards whatever the outcome; true when every undo succeeded.
  bool rollbackAll(QObject* reporter);
};
