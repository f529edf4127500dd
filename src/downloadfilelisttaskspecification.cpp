/*
 * Turns the plan's download entries into a tree of tasks: the list task gets one child per entry,
 * and each child runs a download and then a hash check. The list task makes the folders first,
 * then adds the children and sums up their sizes, and starts them last. Both classes build their
 * children anew on each execute, so reset must have dropped the old ones before a second run.
 * Emitting a message or adding a subtask can end with the task itself deleted, so members are
 * touched afterwards only once a QPointer or the returned bool allows it.
 */
#include "downloadfilelisttaskspecification.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QSet>
#include <QtGlobal>

#include <limits>

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "downloadtaskspecification.h"
#include "sessionlayout.h"

// The configured number of streams is clamped to 1..kMaxParallel: 0 gives 1, and 20 gives 6.
DownloadFileListTaskSpecification::DownloadFileListTaskSpecification(QList<DownloadEntry>* entries,
                                                                     QNetworkAccessManager* manager,
                                                                     Configuration* config,
                                                                     QObject* parent, qreal weight)
    : ComposedTaskSpecification(qBound(1, config->m_streams, kMaxParallel), parent, weight),
      m_entries(entries),
      m_manager(manager),
      m_config(config),
      m_total(0) {}

void DownloadFileListTaskSpecification::execute() { makeSubtasksAndStart(); }

void DownloadFileListTaskSpecification::makeSubtasksAndStart() {
  QPointer<DownloadFileListTaskSpecification> self(this);
  // An empty plan has to leave before the division by the entry count below.
  if (m_entries->isEmpty()) {
    if (!emitMessage(QString("No downloads needed"))) return;
    startSubTasks();
    return;
  }
  if (!createDownloadDirs()) return;
  if (!emitMessage(QString("Downloading files"))) return;
  // Every entry weighs the same whatever its size: with four entries, each counts 0.25 of the
  // progress.
  const qreal weight = 1.0 / m_entries->size();
  for (const DownloadEntry& entry : qAsConst(*m_entries)) {
    addSubTask(new DownloadFileTaskSpecification(entry, m_manager, m_config, this, weight));
    if (!self) return;
    m_total += static_cast<qint64>(entry.size);
  }
  m_state = TASK_RUNNING;
  startSubTasks();
}

bool DownloadFileListTaskSpecification::createDownloadDirs() {
  const QDir session(m_config->m_tempDir);
  const SessionLayout layout = SessionLayout::of(*m_config);
  // A key without a folder, such as "a.bin", has the path ".", the session folder itself. It is in
  // the set from the start, so nothing is made for it.
  QSet<QString> made{QStringLiteral(".")};
  for (const DownloadEntry& entry : qAsConst(*m_entries)) {
    const QString folder = QFileInfo(entry.key).path();
    if (made.contains(folder)) continue;
    // Made through the levels as they resolve: a link that leads out of the session folder
    // makes nothing there.
    QString resolved;
    if (!layout.downloadFolderTarget(entry.key, &resolved) || !QDir().mkpath(resolved)) {
      // A false from emitMessage means this task may be gone, so setFailed is then left out.
      if (!emitMessage(
              QString("Could not create dir %1").arg(session.canonicalPath() + "/" + folder)))
        return false;
      setFailed();
      return false;
    }
    made.insert(folder);
  }
  return true;
}

void DownloadFileListTaskSpecification::getDownloadProgress(qulonglong& downloadDone,
                                                            qulonglong& downloadTotal,
                                                            qulonglong& speed, bool& downloading) {
  ComposedTaskSpecification::getDownloadProgress(downloadDone, downloadTotal, speed, downloading);
  // This replaces the sum the base call has just stored, so it has to come after that call.
  downloadTotal = static_cast<qulonglong>(m_total);
}

void DownloadFileListTaskSpecification::reset() {
  // Children and total go together, because makeSubtasksAndStart adds to both: without this, a
  // second run of a 300-byte plan would report 600 bytes and fetch each entry twice.
  deleteSubTasks();
  m_total = 0;
  TaskSpecification::reset();
}

DownloadFileTaskSpecification::DownloadFileTaskSpecification(const DownloadEntry& entry,
                                                             QNetworkAccessManager* manager,
                                                             Configuration* config, QObject* parent,
                                                             qreal weight)
    : ComposedTaskSpecification(1, parent, weight),
      m_entry(entry),
      m_manager(manager),
      m_config(config) {}

void DownloadFileTaskSpecification::execute() { makeSubtasksAndStart(); }

void DownloadFileTaskSpecification::makeSubtasksAndStart() {
  const QString url = m_entry.section + "/" + m_entry.key;
  const SessionLayout layout = SessionLayout::of(*m_config);
  const QString file = layout.downloadPath(m_entry.key);
  QString target;
  // When the key does not resolve inside the session folder, the plain path below serves only as a
  // name: m_refused makes the download fail before it opens a file.
  const bool contained = layout.downloadTarget(m_entry.key, &target);
  // A size beyond what the file API can count is no size at all.
  const qint64 size = static_cast<qint64>(
      qMin<quint64>(m_entry.size, static_cast<quint64>(std::numeric_limits<qint64>::max())));
  auto* download = new DownloadTaskSpecification(m_manager, url, m_config->m_versionNumber,
                                                 contained ? target : file, size, 0.8, this);
  // Error texts name the path in the session folder, even where links make the real target a
  // different one.
  download->m_reportedFile = file;
  download->m_refused = !contained;
  // A size of 0 says nothing (a size that is no number reads as 0) unless the hash is the
  // empty file's: only then may the download be cut at 0 bytes.
  download->m_emptyFile = CheckSigFunc::isEmptyFileHash(m_entry.hash);
  QPointer<DownloadFileTaskSpecification> self(this);
  addSubTask(download);
  if (!self) return;
  // The check comes second because it hashes the file the download has put in place. Its weight of
  // 0.2 and the download's 0.8 make up the whole task.
  auto* check =
      new CheckSignatureTaskSpecification(contained ? target : file, m_entry.hash, true, this, 0.2);
  check->m_reportedFile = file;
  connect(check, &CheckSignatureTaskSpecification::checkDone, this,
          &DownloadFileTaskSpecification::onSigCheckDone);
  addSubTask(check);
  if (!self) return;
  m_state = TASK_RUNNING;
  startSubTasks();
}

void DownloadFileTaskSpecification::onSigCheckDone(bool, CheckSignatureTaskSpecification*) {}

void DownloadFileTaskSpecification::reset() {
  deleteSubTasks();
  TaskSpecification::reset();
}
