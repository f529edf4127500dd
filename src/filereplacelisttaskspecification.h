#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include "composedtaskspecification.h"
#include "downloadreplacelists.h"
#include "rollback.h"

class Configuration;
class SessionLayout;

// Step two: puts every file of the plan's replaceList into the client folder, two at a time,
// after creating the missing target folders (in sorted order, outermost first). When the
// replacement fails or is cancelled, everything it did is undone, newest first: replaced
// files get their old content and mode back, new files are deleted, created folders
// removed (each only when empty).
//
// A replaced file is never missing from its path: the old file is kept beside it under a
// name that no product path can take (SessionLayout::keptName), the new file is written under
// a name of the same kind in the same folder (SessionLayout::newName) and takes the target's
// place in one rename. An entry of the other kind in the way (an installed file where the
// release has a folder, an installed folder where it has a file) is set aside under the same
// kind of name, whole, and comes back on a rollback. A finished replacement removes the kept
// old entries (off the GUI thread); one that starts puts back an entry set aside whose path an
// interrupted run left empty, and removes what else such a run left behind.
class FileReplaceListTaskSpecification : public ComposedTaskSpecification {
  Q_OBJECT
 public:
  FileReplaceListTaskSpecification(QList<ReplaceEntry>* replaceList, QList<DeleteEntry>* deleteList,
                                   Configuration* config, QObject* parent, qreal weight);

  void makeSubtasksAndStart();
  // Adds one folder task per missing target folder; returns their number.
  int makeDirTasks();
  void makeReplaceTasks(bool withDirTasks);

  // Puts back the entries set aside below the layout's client folder (links are not
  // followed) whose own path is empty: a replacement ended between the two renames of a
  // change between file and folder (or a rollback ended before its rename back) leaves the
  // installed entry under its kept name only. A kept name cut to fit does not say what it
  // was kept for: the paths of entries (their destinations and folders) do. Returns how many
  // were put back.
  static int restoreSetAside(const SessionLayout& layout, const QList<ReplaceEntry>& entries);
  // Removes the kept old entries (a folder set aside with everything in it) and temporary
  // files that a replacement left anywhere below folder (links are not followed); returns how
  // many.
  static int removeLeftovers(const QString& folder);

  QList<ReplaceEntry>* m_replaceList;  // the plan's list, not owned
  QList<DeleteEntry>* m_deleteList;    // only handed on
  RollbackDataList m_rollback;         // shared by the folder tasks and the entries
  Configuration* m_config;             // not owned

 public slots:
  void execute() override;
  void reset() override;
  void subtasksDone() override;
};

// One file of step two's replacement: a copy of the download (two-field line), or an unpack
// or patch followed by a check of the result against hash2, then the result takes the
// destination's place. Its undo record reaches the list only when it finished.
//
// Every path it writes is resolved inside its folder (ContainedPath): a destination whose
// folder lies behind a link leading out of the client folder fails with the text of the
// copy, unpack or patch.
class FileReplaceTaskSpecification : public ComposedTaskSpecification {
  Q_OBJECT
 public:
  FileReplaceTaskSpecification(const ReplaceEntry& entry, QList<DeleteEntry>* deleteList,
                               RollbackDataList* parentRollback, Configuration* config,
                               QObject* parent, qreal weight);

  void makeSubtasksAndStart();

  // Makes the file executable (0755) when its name is listed in kExecutableNames or its
  // complete suffix in kExecutableSuffixes; the result is not tested.
  static void fixPermissions(const QString& path);

  static const QStringList kExecutableNames;
  static const QStringList kExecutableSuffixes;

  ReplaceEntry m_entry;
  QList<DeleteEntry>* m_deleteList;    // not read
  RollbackDataList* m_parentRollback;  // the list task's records
  RollbackDataList m_rollback;         // this entry's records
  Configuration* m_config;

 public slots:
  void execute() override;
  void reset() override;
  void subtasksDone() override;

 private:
  // Ends the entry by its children's result; installed is the record of the file put in
  // the destination's place, or null when that failed (or was not tried).
  void endEntry(TaskState result, const RollbackData* installed);
  void end(TaskState result);

  QString m_destination;  // resolved
  QString m_temporary;
  QString m_failText;  // the writing step's failure text, naming the destination
  bool m_refused = false;
};

// Step one: builds the new updater inside the session folder from the plan's replaceList,
// two files at a time, each staged at <session>/<destination path> and checked there against
// its final hash: unpacked or patched (a five-field line), copied from its download (a whole
// file of the updater's group, downloaded to <session>/<key>), or only checked (a whole file
// downloaded where it is staged). Then it completes the staged bundle whatever the files' result:
// modes, packed downloads inside the staged bundle deleted, the Frameworks and Plugins links, the
// session record and the translations. A completion step that fails (or a staged updater program
// that is missing or not executable) fails the staging, naming the path.
class UpdateSelfUnzipTaskSpecification : public ComposedTaskSpecification {
  Q_OBJECT
 public:
  UpdateSelfUnzipTaskSpecification(QList<ReplaceEntry>* replaceList, Configuration* config,
                                   QObject* parent, qreal weight);

  void makeSubtasksAndStart();

  QList<ReplaceEntry>* m_replaceList;  // not owned
  Configuration* m_config;             // not owned

 public slots:
  void execute() override;
  void reset() override;
  void subtasksDone() override;

 private:
  // The completion steps that run in the GUI thread (modes, packed downloads, links); returns
  // the texts of those that failed. The record and the translations follow in the pool.
  QStringList completeBundle();
  // After the completion steps: checks the staged updater and ends the task by result.
  void endStaging(TaskState result, QStringList failures);
};

// One staged file of step one: the unpack, patch or copy, then its check (or the check alone).
// A file that a writing step wrote and that fails its check is removed again.
class StageFileTaskSpecification : public ComposedTaskSpecification {
  Q_OBJECT
 public:
  StageFileTaskSpecification(const QString& failText, QObject* parent, qreal weight);

  RollbackDataList m_rollback;
  QString m_failText;      // the writing step's failure text
  bool m_refused = false;  // the staged path leads out of the session folder

 public slots:
  void execute() override;
  void reset() override;
  void subtasksDone() override;
};
