#include "filereplacelisttaskspecification.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QThreadPool>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "asynctaskspecification.h"
#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "containedpath.h"
#include "dircreatetaskspecification.h"
#include "filecopytaskspecification.h"
#include "filetaskspecification_patch.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"
#include "sessionlayout.h"
#include "updateinidata.h"

namespace {

const QFile::Permissions kExecutableMode =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser | QFile::WriteUser |
    QFile::ExeUser | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;

QString readLink(const QString& path) {
  QByteArray buffer(4096, Qt::Uninitialized);
  const ssize_t n =
      ::readlink(QFile::encodeName(path).constData(), buffer.data(), size_t(buffer.size()));
  if (n < 0 || n >= buffer.size()) return QString();
  buffer.truncate(int(n));
  return QFile::decodeName(buffer);
}

// Writes whole-file downloads by the key's name: the engine's packed files, else gzip.
SlowFileOpSpecification* makeUnpackTask(RollbackDataList* rollback, const QString& key,
                                        const QString& source, const QString& target,
                                        QObject* parent, qreal weight) {
  if (SessionLayout::isPackedName(key))
    return new FileUnpackTaskSpecification_lzma2(rollback, source, target, parent, weight);
  return new FileUnpackTaskSpecification_zip(rollback, source, target, parent, weight);
}

QString unpackFailText(const QString& key, const QString& source, const QString& target) {
  return SessionLayout::isPackedName(key)
             ? FileUnpackTaskSpecification_lzma2::failText(source, target)
             : FileUnpackTaskSpecification_zip::failText(source, target);
}

// Removes files, and folders with everything in them, on the pool; what cannot be removed
// stays, without a word.
class RemoveFilesFunc : public ASyncFunc {
 public:
  explicit RemoveFilesFunc(const QStringList& paths) : m_paths(paths) {}
  bool run() override {
    for (const QString& path : qAsConst(m_paths)) ContainedPath::removeTree(path);
    return true;
  }

 private:
  QStringList m_paths;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// The list

FileReplaceListTaskSpecification::FileReplaceListTaskSpecification(QList<ReplaceEntry>* replaceList,
                                                                   QList<DeleteEntry>* deleteList,
                                                                   Configuration* config,
                                                                   QObject* parent, qreal weight)
    : ComposedTaskSpecification(2, parent, weight),
      m_replaceList(replaceList),
      m_deleteList(deleteList),
      m_config(config) {}

void FileReplaceListTaskSpecification::execute() {
  if (!emitMessage("Starting file updates")) return;
  makeSubtasksAndStart();
}

int FileReplaceListTaskSpecification::removeLeftovers(const QString& folder) {
  // Found first, removed after: a folder set aside goes whole, while the walk is elsewhere.
  QStringList found;
  QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    if (SessionLayout::isLeftoverName(it.fileName())) found << path;
  }
  int removed = 0;
  for (const QString& path : qAsConst(found)) {
    if (!ContainedPath::isTaken(path)) continue;  // inside one removed already
    const bool ok = ContainedPath::removeTree(path);
    qDebug() << "Removing leftover of an earlier replacement" << path << ok;
    if (ok) ++removed;
  }
  return removed;
}

int FileReplaceListTaskSpecification::restoreSetAside(const SessionLayout& layout,
                                                      const QList<ReplaceEntry>& entries) {
  const QString folder = layout.clientDir();
  QStringList found;
  QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    if (SessionLayout::isKeptName(it.fileName())) found << path;
  }
  // Kept names cut to fit -> the path each was kept for: the destinations and their folders,
  // resolved as the replacement resolves them. Made only when such a name is found, as it
  // looks at every level of every destination.
  QHash<QString, QString> cut;
  bool cutMade = false;
  const auto keptForCut = [&](const QString& kept) {
    if (!cutMade) {
      cutMade = true;
      const QString top = QFileInfo(folder).canonicalFilePath();
      for (const ReplaceEntry& entry : entries) {
        QString path;
        if (!layout.installedTarget(entry, &path)) continue;
        for (; path.size() > top.size() && path.startsWith(top); path = QFileInfo(path).path())
          cut.insert(SessionLayout::keptName(path), path);
      }
    }
    return cut.value(kept);
  };
  int restored = 0;
  for (const QString& path : qAsConst(found)) {
    QString kept;
    // Gone with a folder put back before it, or no longer where it was found.
    if (!ContainedPath::isTaken(path) || !ContainedPath::resolveParents(folder, path, &kept))
      continue;
    QString own = SessionLayout::keptFor(kept);
    if (own.isEmpty()) own = keptForCut(kept);
    if (own.isEmpty() || ContainedPath::isTaken(own)) continue;  // a leftover
    const bool ok =
        std::rename(QFile::encodeName(kept).constData(), QFile::encodeName(own).constData()) == 0;
    qDebug() << "Putting back an entry set aside" << kept << own << ok;
    if (ok) ++restored;
  }
  return restored;
}

void FileReplaceListTaskSpecification::makeSubtasksAndStart() {
  // A run that ended between setting an installed entry aside and putting the new one in
  // its path left that path empty: the entry goes back first, so that the installed client
  // is whole again whatever this run comes to, and its replacement starts afresh.
  restoreSetAside(SessionLayout::of(*m_config), *m_replaceList);
  // A run that ended without undoing or finishing its replacement (the updater was killed)
  // left kept old files and temporary files behind; the plan compared the files that are
  // in place now, so those leftovers belong to nothing.
  removeLeftovers(m_config->m_clientDir);
  const int n = makeDirTasks();
  makeReplaceTasks(n > 0);
  m_state = TASK_RUNNING;
  startSubTasks();
}

int FileReplaceListTaskSpecification::makeDirTasks() {
  const SessionLayout layout = SessionLayout::of(*m_config);
  QSet<QString> seen;
  QStringList missing;
  for (const ReplaceEntry& entry : qAsConst(*m_replaceList)) {
    const QFileInfo destination(layout.installedPath(entry));
    const QString folder = destination.path();
    if (seen.contains(folder)) continue;
    seen.insert(folder);
    if (!destination.dir().exists()) missing << folder;
  }
  missing.sort(Qt::CaseSensitive);
  for (const QString& folder : qAsConst(missing)) {
    auto* task = new DirCreateTaskSpecification(folder, &m_rollback, this, 0.1 / missing.size(),
                                                m_config->m_clientDir);
    // A file of the installed client where the release has a folder is set aside like a
    // replaced file: kept for the rollback, removed when the replacement finishes.
    task->m_setAsideFiles = true;
    addSubTask(task);
  }
  return missing.size();
}

void FileReplaceListTaskSpecification::makeReplaceTasks(bool withDirTasks) {
  const qreal w = (withDirTasks ? 0.9 : 1.0) / m_replaceList->size();
  for (const ReplaceEntry& entry : qAsConst(*m_replaceList)) {
    addSubTask(
        new FileReplaceTaskSpecification(entry, m_deleteList, &m_rollback, m_config, this, w));
  }
}

void FileReplaceListTaskSpecification::subtasksDone() {
  QPointer<FileReplaceListTaskSpecification> self(this);
  if (subTasksResult() != TASK_FINISHED) {
    if (!emitMessage("rolling back file updates")) return;
    m_rollback.rollbackAll(this);
    if (!self) return;
  } else {
    // Done: the kept old files are no longer needed. Removing them (as much as the client
    // itself) keeps the system busy freeing their pages for a while, so it runs on the
    // pool; the task ends when it is done.
    QStringList kept;
    for (const RollbackData& record : qAsConst(m_rollback)) {
      if (record.op == FILE_REPLACE) kept << record.path2;
    }
    if (!kept.isEmpty()) {
      auto* func = new RemoveFilesFunc(kept);
      connect(
          func, &ASyncFunc::runResult, this,
          [this] {
            if (m_state == TASK_RUNNING) ComposedTaskSpecification::subtasksDone();
          },
          Qt::QueuedConnection);
      QThreadPool::globalInstance()->start(new ASyncRun(func));
      return;
    }
  }
  ComposedTaskSpecification::subtasksDone();
}

void FileReplaceListTaskSpecification::reset() {
  deleteSubTasks();
  m_rollback.rollbackAll(this);
  TaskSpecification::reset();
}

// ---------------------------------------------------------------------------------------
// One entry of step two

const QStringList FileReplaceTaskSpecification::kExecutableNames{
    "kv3client_mac", "update",        "error_report",       "package_inst", "libQt5Core",
    "libQt5Gui",     "libQt5Network", "libQt5PrintSupport", "libQt5Sql",    "libQt5Widgets"};
const QStringList FileReplaceTaskSpecification::kExecutableSuffixes{"dylib"};

FileReplaceTaskSpecification::FileReplaceTaskSpecification(const ReplaceEntry& entry,
                                                           QList<DeleteEntry>* deleteList,
                                                           RollbackDataList* parentRollback,
                                                           Configuration* config, QObject* parent,
                                                           qreal weight)
    : ComposedTaskSpecification(1, parent, weight),
      m_entry(entry),
      m_deleteList(deleteList),
      m_parentRollback(parentRollback),
      m_config(config) {}

void FileReplaceTaskSpecification::fixPermissions(const QString& path) {
  const QFileInfo info(path);
  if (kExecutableNames.contains(info.fileName(), Qt::CaseSensitive) ||
      kExecutableSuffixes.contains(info.completeSuffix(), Qt::CaseSensitive)) {
    QFile::setPermissions(path, kExecutableMode);
  }
}

void FileReplaceTaskSpecification::execute() {
  if (!emitMessage(QString("add/replace %1").arg(m_entry.key))) return;
  makeSubtasksAndStart();
}

void FileReplaceTaskSpecification::makeSubtasksAndStart() {
  const SessionLayout layout = SessionLayout::of(*m_config);
  const QString dp = m_entry.destinationPath(QString());
  const QString source = layout.downloadPath(m_entry.key);
  const QString destination = layout.installedPath(m_entry);
  const QString oldCopy = layout.oldCopyPath(m_entry);
  const QString patch = layout.patchPath(m_entry);
  qDebug() << "FileReplaceTaskSpecification: spec:" << m_entry.key << " src:" << source
           << " dstFile:" << destination << " hasPatch:" << m_entry.hasPatch()
           << " patchFile:" << m_entry.patchKey;

  if (!m_entry.hasDestination())
    m_failText = FileCopyTaskSpecification::failText(source, destination);
  else if (m_entry.hasPatch())
    m_failText = FileTaskSpecification_patch::failText(oldCopy, destination);
  else
    m_failText = unpackFailText(m_entry.key, source, destination);

  // The new file is written beside the destination, through the destination's resolved
  // folder; a stale temporary file (a link too) goes first, so nothing is written through it.
  QString resolvedOldCopy;
  m_refused = !layout.installedTarget(m_entry, &m_destination) ||
              (m_entry.hasPatch() && !layout.oldCopyTarget(m_entry, &resolvedOldCopy));
  if (!m_refused) {
    m_temporary = SessionLayout::newName(m_destination);
    m_refused = !ContainedPath::removeEntry(m_temporary);
  }
  if (m_refused) {
    qDebug() << "Refusing to write outside the client or session folder" << destination;
    m_state = TASK_RUNNING;
    startSubTasks();  // no children: ends at once with the failure
    return;
  }

  SlowFileOpSpecification* writer = nullptr;
  if (!m_entry.hasDestination()) {
    writer = new FileCopyTaskSpecification(&m_rollback, source, m_temporary, this, 1.0);
  } else if (m_entry.hasPatch()) {
    qDebug() << "HAS PATCH" << m_entry.patchKey;
    if (!emitMessage(QString("Patching %1").arg(dp))) return;
    // The old copy of the installed file is made by the patch's work item, right before
    // the patch and off the GUI thread.
    auto* patcher = new FileTaskSpecification_patch(&m_rollback, resolvedOldCopy, patch,
                                                    m_temporary, this, 0.8);
    patcher->m_oldCopyFrom = m_destination;
    writer = patcher;
  } else {
    writer = makeUnpackTask(&m_rollback, m_entry.key, source, m_temporary, this, 0.8);
  }
  // The texts name the destination, not the temporary file that stands in for it.
  writer->m_failMessage = m_failText;
  addSubTask(writer);
  if (m_entry.hasDestination()) {
    auto* check = new CheckSignatureTaskSpecification(m_temporary, m_entry.hash2, true, this, 0.2);
    check->m_reportedFile = destination;
    addSubTask(check);
  }
  m_state = TASK_RUNNING;
  startSubTasks();
}

namespace {
// Puts the checked temporary file in the destination's place, keeping the old file; record
// is what undoes it. Runs in the pool: taking a file's place makes ext4 write out the new
// file's data first (so that a crash leaves one of the two whole), and on a busy disk that
// holds the rename for the better part of a second.
bool installOver(const QString& destinationPath, const QString& temporaryPath,
                 RollbackData* record) {
  const QByteArray destination = QFile::encodeName(destinationPath);
  const QByteArray temporary = QFile::encodeName(temporaryPath);
  struct stat old;
  if (::lstat(destination.constData(), &old) != 0) {
    if (std::rename(temporary.constData(), destination.constData()) != 0) return false;
    *record = RollbackData(FILE_CREATE, destinationPath);
    return true;
  }

  // Keep the old file: a second name for it (a link stays a link), or a copy where the file
  // system has no hard links.
  const QString backup = SessionLayout::keptName(destinationPath);
  if (!ContainedPath::removeTree(backup)) return false;
  const QByteArray backupName = QFile::encodeName(backup);
  if (!S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode)) {
    // A folder where the release has a file: the folder is set aside whole, with everything
    // in it, and the new file takes the path it left. So is an entry that is no file at all
    // (a FIFO, a socket, a device), which no copy could keep.
    if (std::rename(destination.constData(), backupName.constData()) != 0) {
      qDebug() << "Could not set aside" << destinationPath;
      return false;
    }
    if (std::rename(temporary.constData(), destination.constData()) != 0) {
      std::rename(backupName.constData(), destination.constData());
      return false;
    }
    *record = RollbackData(FILE_REPLACE, backup, destinationPath);
    return true;
  }
  bool kept = false;
  if (S_ISLNK(old.st_mode)) {
    const QString target = readLink(destinationPath);
    kept = !target.isEmpty() &&
           ::symlink(QFile::encodeName(target).constData(), backupName.constData()) == 0;
  } else if (S_ISREG(old.st_mode)) {
    kept = ::link(destination.constData(), backupName.constData()) == 0 ||
           QFile::copy(destinationPath, backup);
    // The new file takes over the old one's mode (then fixPermissions applies).
    if (kept && ::chmod(temporary.constData(), old.st_mode & 0777) != 0) {
      QFile::remove(backup);
      kept = false;
    }
  }
  if (!kept) {
    qDebug() << "Could not keep the old file" << destinationPath;
    return false;
  }
  if (std::rename(temporary.constData(), destination.constData()) != 0) {
    QFile::remove(backup);
    return false;
  }
  *record = RollbackData(FILE_REPLACE, backup, destinationPath);
  return true;
}
}  // namespace

void FileReplaceTaskSpecification::subtasksDone() {
  const TaskState result = m_refused ? TASK_FAILED : subTasksResult();
  if (result != TASK_FINISHED) {
    endEntry(result, nullptr);
    return;
  }
  // The entry ends once the file is in place, so the list's rollback always knows of it.
  auto record = std::make_shared<RollbackData>(FILE_CREATE, m_destination);
  const QString destination = m_destination;
  const QString temporary = m_temporary;
  runInPool(
      this, [=] { return installOver(destination, temporary, record.get()); },
      [this, record](bool installed) {
        if (m_state == TASK_RUNNING) endEntry(TASK_FINISHED, installed ? record.get() : nullptr);
      });
}

void FileReplaceTaskSpecification::endEntry(TaskState result, const RollbackData* installed) {
  QPointer<FileReplaceTaskSpecification> self(this);
  if (m_refused) {
    if (!emitMessage(m_failText)) return;
  } else if (result == TASK_FINISHED) {
    if (installed) {
      qDebug() << "Installed" << m_destination;
      // The written file's record named the temporary file, which now is the destination.
      m_rollback.clear();
      m_rollback.append(*installed);
      m_parentRollback->append(m_rollback);
      fixPermissions(m_destination);
    } else {
      result = TASK_FAILED;
      if (!emitMessage(m_failText)) return;
    }
  }
  if (result != TASK_FINISHED) {
    m_rollback.rollbackAll(this);
    if (!self) return;
    // A failed unpack or patch can leave part of its output.
    if (!m_temporary.isEmpty()) ContainedPath::removeEntry(m_temporary);
  }
  end(result);
}

void FileReplaceTaskSpecification::end(TaskState result) {
  switch (result) {
    case TASK_CANCELED: setCanceled(); break;
    case TASK_FINISHED: setFinished(); break;
    default: setFailed(); break;
  }
}

void FileReplaceTaskSpecification::reset() {
  deleteSubTasks();
  m_rollback.rollbackAll(this);
  m_refused = false;
  TaskSpecification::reset();
}

// ---------------------------------------------------------------------------------------
// Step one: staging the new updater

UpdateSelfUnzipTaskSpecification::UpdateSelfUnzipTaskSpecification(QList<ReplaceEntry>* replaceList,
                                                                   Configuration* config,
                                                                   QObject* parent, qreal weight)
    : ComposedTaskSpecification(2, parent, weight), m_replaceList(replaceList), m_config(config) {}

void UpdateSelfUnzipTaskSpecification::execute() { makeSubtasksAndStart(); }

void UpdateSelfUnzipTaskSpecification::makeSubtasksAndStart() {
  const SessionLayout layout = SessionLayout::of(*m_config);
  for (const ReplaceEntry& entry : qAsConst(*m_replaceList)) {
    const QString dp = entry.destinationPath(QString());
    const QString staged = layout.stagedPath(entry);
    const QString packed = layout.downloadPath(entry.key);
    const QString oldCopy = layout.oldCopyPath(entry);
    const QString installed = layout.installedPath(entry);
    const QString patch = layout.patchPath(entry);
    // A whole file (a two-field line) was downloaded where its key says; one of the updater's
    // group belongs below SharedSupport/ in the staged bundle, and is copied there. Every file
    // is checked where the staged bundle has it, so that the staging never reports success
    // without one.
    const bool inPlace = !entry.hasDestination() && staged == packed;
    if (entry.hasDestination())
      qDebug() << "Extracting updater file" << entry.key << dp << entry.hasPatch();
    else if (!inPlace)
      qDebug() << "Staging whole updater file" << entry.key << dp;

    QString failText;
    if (inPlace)
      failText = CheckSignatureTaskSpecification::failText(staged);
    else if (!entry.hasDestination())
      failText = FileCopyTaskSpecification::failText(packed, staged);
    else if (entry.hasPatch())
      failText = FileTaskSpecification_patch::failText(oldCopy, staged);
    else
      failText = unpackFailText(entry.key, packed, staged);
    auto* child = new StageFileTaskSpecification(failText, this, 1.0);
    QString resolvedStaged, resolvedOld;
    // A file checked in place is what step two takes: a link there must lead inside too.
    const bool contained =
        inPlace ? ContainedPath::resolveAll(layout.sessionDir(), staged, &resolvedStaged)
                : layout.stagedTarget(entry, &resolvedStaged) &&
                      (!entry.hasPatch() || layout.oldCopyTarget(entry, &resolvedOld));
    if (!contained) {
      qDebug() << "Refusing to stage outside the session folder" << staged;
      child->m_refused = true;
      addSubTask(child);
      continue;
    }
    if (!inPlace) {
      const QString folder = QFileInfo(resolvedStaged).absolutePath();
      if (!QDir(folder).exists()) QDir().mkpath(folder);
      // A link in the staged file's place is replaced, never written through.
      if (QFileInfo(resolvedStaged).isSymLink()) QFile::remove(resolvedStaged);

      SlowFileOpSpecification* writer = nullptr;
      if (!entry.hasDestination()) {
        // Copied, not moved: step two finds the download where its own plan looks for it.
        writer =
            new FileCopyTaskSpecification(&child->m_rollback, packed, resolvedStaged, child, 0.8);
      } else if (entry.hasPatch()) {
        if (!emitMessage(QString("Patching %1").arg(dp))) return;
        auto* patcher = new FileTaskSpecification_patch(&child->m_rollback, resolvedOld, patch,
                                                        resolvedStaged, child, 0.8);
        patcher->m_oldCopyFrom = installed;  // copied by the work item, off the GUI thread
        writer = patcher;
      } else {
        writer = makeUnpackTask(&child->m_rollback, entry.key, packed, resolvedStaged, child, 0.8);
      }
      writer->m_failMessage = child->m_failText;
      child->addSubTask(writer);
    }
    auto* check = new CheckSignatureTaskSpecification(resolvedStaged, entry.finalHash(), true,
                                                      child, inPlace ? 1.0 : 0.2);
    check->m_reportedFile = staged;
    child->addSubTask(check);
    addSubTask(child);
  }
  m_state = TASK_RUNNING;
  startSubTasks();
}

QStringList UpdateSelfUnzipTaskSpecification::completeBundle() {
  const SessionLayout layout = SessionLayout::of(*m_config);
  const QString session = layout.sessionDir();
  QStringList failures;

  for (const ReplaceEntry& entry : qAsConst(*m_replaceList)) {
    const QString dp = entry.destinationPath(QString());
    if (dp.endsWith(QLatin1String("/MacOS/update")) || dp.endsWith(QLatin1String(".dylib"))) {
      const QString path = layout.stagedPath(entry);
      QString resolved;
      // The mode goes to what the path finally names, so that must lie inside too.
      if (!ContainedPath::resolveAll(session, path, &resolved)) {
        failures << QString("Could not make '%1' executable").arg(path);
      } else if (QFileInfo::exists(resolved)) {
        const bool ok = QFile::setPermissions(resolved, kExecutableMode);
        qDebug() << "chmod +x" << path << ok;
        if (!ok) failures << QString("Could not make '%1' executable").arg(path);
      }
    }
    if (entry.hasDestination() && SessionLayout::isInStagedBundle(entry.key)) {
      QString packed;
      if (layout.downloadTarget(entry.key, &packed)) QFile::remove(packed);
    }
  }

  for (const QString& name : SessionLayout::stagedLinkNames()) {
    const QString link = layout.stagedLinkPath(name);
    const QString target = layout.stagedLinkedFolderPath(name);
    QString resolved;
    bool ok = layout.stagedLinkTarget(name, &resolved);
    if (ok) {
      ok = QFile::link(target, resolved);
      qDebug() << "Create symlink" << target << link << ok;
      // A link from an earlier run of this session is fine when it leads where it should.
      const QFileInfo existing(resolved);
      if (!ok && existing.isSymLink()) {
        ok = QDir::cleanPath(existing.symLinkTarget()) ==
             QDir::cleanPath(QFileInfo(target).absoluteFilePath());
      }
    }
    if (!ok) failures << QString("Could not create link '%1' to '%2'").arg(link, target);
  }
  return failures;
}

namespace {
// The completion steps that write whole files, in the pool: the session record (QSettings)
// and the translations (QFile::copy) are each flushed to the disk as they are written, which
// a busy disk can hold for the better part of a second. installIni and translationsFrom are
// the running updater's; returns the texts of the steps that failed.
QStringList writeStagedCopies(const SessionLayout& layout, const QString& installIni,
                              const QString& translationsFrom) {
  QStringList failures;
  QString resolvedInstall;
  if (!layout.stagedInstallTarget(&resolvedInstall) ||
      !UpdateIniData::modifyTempIniFrom(installIni, resolvedInstall)) {
    failures << QString("Could not write session record '%1'").arg(layout.stagedRecordPath());
  }

  const QStringList names =
      QDir(translationsFrom)
          .entryList(QStringList{QStringLiteral("update_*.qm")}, QDir::Files, QDir::Unsorted);
  const QString targetFolder = layout.stagedTranslationsPath();
  QString resolvedTarget;
  if (!layout.stagedTranslationsTarget(&resolvedTarget)) {
    failures << QString("Could not create dir %1").arg(targetFolder);
    return failures;
  }
  if (!QDir(resolvedTarget).exists()) QDir().mkdir(resolvedTarget);
  for (const QString& name : names) {
    const QString from = translationsFrom + QLatin1Char('/') + name;
    const QString to = resolvedTarget + QLatin1Char('/') + name;
    qDebug() << "Copying qm file" << from << to;
    if (ContainedPath::isTaken(to)) continue;  // an existing translation is kept
    if (!QFile::copy(from, to)) {
      failures << QString("Could not copy '%1' to '%2'")
                      .arg(from, targetFolder + QLatin1Char('/') + name);
    }
  }
  return failures;
}
}  // namespace

void UpdateSelfUnzipTaskSpecification::subtasksDone() {
  const TaskState result = subTasksResult();
  const QStringList failures = completeBundle();
  // The task ends once the copies are in place: step two, started after it, reads them.
  const SessionLayout layout = SessionLayout::of(*m_config);
  const QString installIni = UpdateIniData::getIniPath();
  const QString translationsFrom =
      QDir::cleanPath(Configuration::getInstallPath() + QLatin1String("/translations"));
  auto copied = std::make_shared<QStringList>();
  runInPool(
      this,
      [=] {
        *copied = writeStagedCopies(layout, installIni, translationsFrom);
        return true;
      },
      [this, result, failures, copied](bool) {
        if (m_state == TASK_RUNNING) endStaging(result, failures + *copied);
      });
}

void UpdateSelfUnzipTaskSpecification::endStaging(TaskState result, QStringList failures) {
  // Step two runs this program; without it the session could never go on. Only asked when
  // the files were staged: otherwise the failing file has said what went wrong.
  if (result == TASK_FINISHED) {
    const SessionLayout layout = SessionLayout::of(*m_config);
    const QString updater = layout.stagedUpdaterPath();
    QString resolved;
    const bool ok = ContainedPath::resolveAll(layout.sessionDir(), updater, &resolved) &&
                    QFileInfo(resolved).isFile() && QFileInfo(resolved).isExecutable();
    if (!ok) failures << QString("Staged updater '%1' is missing or not executable").arg(updater);
  }
  for (const QString& text : failures) {
    if (!emitMessage(text)) return;
  }
  if (result == TASK_FINISHED && !failures.isEmpty()) {
    setFailed();
    return;
  }
  ComposedTaskSpecification::subtasksDone();
}

void UpdateSelfUnzipTaskSpecification::reset() {
  deleteSubTasks();
  TaskSpecification::reset();
}

StageFileTaskSpecification::StageFileTaskSpecification(const QString& failText, QObject* parent,
                                                       qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_failText(failText) {}

void StageFileTaskSpecification::execute() {
  m_state = TASK_RUNNING;
  startSubTasks();
}

void StageFileTaskSpecification::subtasksDone() {
  QPointer<StageFileTaskSpecification> self(this);
  if (m_refused) {
    if (!emitMessage(m_failText)) return;
    setFailed();
    return;
  }
  if (subTasksResult() != TASK_FINISHED) {
    // A file that does not match its hash must not stay where step two would take it from.
    m_rollback.rollbackAll(this);
    if (!self) return;
  }
  ComposedTaskSpecification::subtasksDone();
}

void StageFileTaskSpecification::reset() {
  deleteSubTasks();
  m_rollback.clear();
  TaskSpecification::reset();
}
