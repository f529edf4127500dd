/*
 * Turns the plan's deletions into child tasks: execute() announces the step, entries whose path
 * fails the check are dropped, and each one left becomes a FileDeleteTaskSpecification below the
 * client folder before startSubTasks() is called.
 */
#include "filedeletelisttaskspecification.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

#include "configuration.h"
#include "filedeletetaskspecification.h"
#include "productpath.h"

FileDeleteListTaskSpecification::FileDeleteListTaskSpecification(QList<DeleteEntry>* deleteList,
                                                                 Configuration* config,
                                                                 QObject* parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_deleteList(deleteList), m_config(config) {}

void FileDeleteListTaskSpecification::execute() {
  // False means that a receiver of the message released this task, so no member may be touched
  // after it.
  if (!emitMessage("Starting deleting files")) return;
  makeSubtasksAndStart();
}

bool FileDeleteListTaskSpecification::isSafeEntryPath(const QString& entryPath) {
  // The plan compiler tests <client folder>/<key> for existence, while an absolute key
  // would be deleted unchanged: the two would name different paths.
  return ProductPath::isSafe(entryPath);
}

void FileDeleteListTaskSpecification::makeSubtasksAndStart() {
  const QString clientDir = m_config->m_clientDir;
  QList<DeleteEntry> accepted;
  for (const DeleteEntry& entry : qAsConst(*m_deleteList)) {
    if (isSafeEntryPath(entry.path))
      accepted.append(entry);
    else
      qDebug() << "Refusing to delete outside the client folder:" << entry.path;
  }

  // Counted after the filter so that the weights add up to 1: four accepted entries get 0.25 each.
  // With none, the loop never divides.
  const int n = accepted.size();
  for (const DeleteEntry& entry : qAsConst(accepted)) {
    const QString path = QFileInfo(QDir(clientDir), entry.path).filePath();
    addSubTask(
        new FileDeleteTaskSpecification(false, path, entry.recursive, this, 1.0 / n, clientDir));
  }
  m_state = TASK_RUNNING;
  startSubTasks();
}

void FileDeleteListTaskSpecification::reset() {
  // Without this a second execute() would add its tasks to the old ones.
  deleteSubTasks();
  TaskSpecification::reset();
}
