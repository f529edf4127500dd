#include "filereplacelisttaskspecification.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSet>
#include <QThreadPool>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "containedpath.h"
#include "dircreatetaskspecification.h"
#include "filecopytaskspecification.h"
#include "filetaskspecification_patch.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"
#include "kvpatch/kvpatch.h"
#include "updateinidata.h"

namespace {

// No product path holds a backslash, so these names beside a product file are ours alone.
const char kTemporarySuffix[] = "\\kvnew";
const char kBackupSuffix[] = "\\kvold";
const char kLzma2Suffix[] = "_lzma2_";
const char kStagedUpdater[] = "/SharedSupport/update.app/Contents/MacOS/update";
const char kStagedBundlePrefix[] = "SharedSupport/update.app/";

const QFile::Permissions kExecutableMode =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser | QFile::WriteUser |
    QFile::ExeUser | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;

QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

QString readLink(const QString& path) {
  QByteArray buffer(4096, Qt::Uninitialized);
  const ssize_t n =
      ::readlink(QFile::encodeName(path).constData(), buffer.data(), size_t(buffer.size()));
  if (n < 0 || n >= buffer.size()) return QString();
  buffer.truncate(int(n));
  return QFile::decodeName(buffer);
}

// Writes whole-file downloads by the key's suffix: the engine's packed files, else gzip.
SlowFileOpSpecification* makeUnpackTask(RollbackDataList* rollback, const QString& key,
                                        const QString& source, const QString& target,
                                        QObject* parent, qreal weight) {
  if (QFileInfo(key).suffix() == QLatin1String(kLzma2Suffix))
    return new FileUnpackTaskSpecification_lzma2(rollback, source, target, parent, weight);
  return new FileUnpackTaskSpecification_zip(rollback, source, target, parent, weight);
}

QString unpackFailText(const QString& key, const QString& source, const QString& target) {
  const bool lzma2 = QFileInfo(key).suffix() == QLatin1String(kLzma2Suffix);
  return QString(lzma2 ? "Could not unpack '%1' to '%2'" : "Could not unzip '%1' to '%2'")
      .arg(source, target);
}

QString patchFailText(const QString& oldFile, const QString& target) {
  return QString("Could not patch '%1' to '%2'").arg(oldFile, target);
}

// Removes files on the pool; a file that cannot be removed stays, without a word.
class RemoveFilesFunc : public ASyncFunc {
 public:
  explicit RemoveFilesFunc(const QStringList& paths) : m_paths(paths) {}
  bool run() override {
    for (const QString& path : qAsConst(m_paths)) QFile::remove(path);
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
  QPointer<FileReplaceListTaskSpecification> self(this);
  emit message("Starting file updates");
  if (!self) return;
  makeSubtasksAndStart();
}

int FileReplaceListTaskSpecification::removeLeftovers(const QString& folder) {
  int removed = 0;
  QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    if (!FileReplaceTaskSpecification::isLeftoverName(it.fileName())) continue;
    const bool ok = QFile::remove(path);
    qDebug() << "Removing leftover of an earlier replacement" << path << ok;
    if (ok) ++removed;
  }
  return removed;
}

void FileReplaceListTaskSpecification::makeSubtasksAndStart() {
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
  const QDir client(m_config->m_clientDir);
  QSet<QString> seen;
  QStringList missing;
  for (const ReplaceEntry& entry : qAsConst(*m_replaceList)) {
    const QFileInfo destination(client, entry.destinationPath(QString()));
    const QString folder = destination.path();
    if (seen.contains(folder)) continue;
    seen.insert(folder);
    if (!destination.dir().exists()) missing << folder;
  }
  missing.sort(Qt::CaseSensitive);
  for (const QString& folder : qAsConst(missing)) {
    addSubTask(new DirCreateTaskSpecification(folder, &m_rollback, this, 0.1 / missing.size(),
                                              m_config->m_clientDir));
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
    emit message("rolling back file updates");
    if (!self) return;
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

QString FileReplaceTaskSpecification::temporaryPath(const QString& destination) {
  return destination + QLatin1String(kTemporarySuffix);
}

QString FileReplaceTaskSpecification::backupPath(const QString& destination) {
  return destination + QLatin1String(kBackupSuffix);
}

bool FileReplaceTaskSpecification::isLeftoverName(const QString& fileName) {
  // The engine writes its output (our temporary file) through a temporary file of its own
  // beside it; an updater ended during an unpack or a patch leaves that one too.
  return fileName.endsWith(QLatin1String(kTemporarySuffix)) ||
         fileName.endsWith(QLatin1String(kBackupSuffix)) ||
         kvpatch::IsWriteWholeFileTemporary(QFile::encodeName(fileName).constData());
}

void FileReplaceTaskSpecification::fixPermissions(const QString& path) {
  const QFileInfo info(path);
  if (kExecutableNames.contains(info.fileName(), Qt::CaseSensitive) ||
      kExecutableSuffixes.contains(info.completeSuffix(), Qt::CaseSensitive)) {
    QFile::setPermissions(path, kExecutableMode);
  }
}

void FileReplaceTaskSpecification::execute() {
  QPointer<FileReplaceTaskSpecification> self(this);
  emit message(QString("add/replace %1").arg(m_entry.key));
  if (!self) return;
  makeSubtasksAndStart();
}

void FileReplaceTaskSpecification::makeSubtasksAndStart() {
  const QString tempDir = m_config->m_tempDir;
  const QString clientDir = m_config->m_clientDir;
  const QString dp = m_entry.destinationPath(QString());
  const QString source = QFileInfo(QDir(tempDir), m_entry.key).filePath();
  const QString destination = QFileInfo(QDir(clientDir), dp).filePath();
  const QString oldCopy = tempDir + QLatin1Char('/') + dp + QLatin1String("_old");
  const QString patch = tempDir + QLatin1Char('/') + m_entry.patchKey;
  qDebug() << "FileReplaceTaskSpecification: spec:" << m_entry.key << " src:" << source
           << " dstFile:" << destination << " hasPatch:" << boolText(m_entry.hasPatch())
           << " patchFile:" << m_entry.patchKey;

  if (!m_entry.hasDestination())
    m_failText = QString("Could not copy '%1' to '%2'").arg(source, destination);
  else if (m_entry.hasPatch())
    m_failText = patchFailText(oldCopy, destination);
  else
    m_failText = unpackFailText(m_entry.key, source, destination);

  // The new file is written beside the destination, through the destination's resolved
  // folder; a stale temporary file (a link too) goes first, so nothing is written through it.
  QString resolvedOldCopy;
  m_refused =
      !ContainedPath::resolveParents(clientDir, destination, &m_destination) ||
      (m_entry.hasPatch() && !ContainedPath::resolveParents(tempDir, oldCopy, &resolvedOldCopy));
  if (!m_refused) {
    m_temporary = temporaryPath(m_destination);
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
    QPointer<FileReplaceTaskSpecification> self(this);
    emit message(QString("Patching %1").arg(dp));
    if (!self) return;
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

bool FileReplaceTaskSpecification::install(RollbackData* record) {
  const QByteArray destination = QFile::encodeName(m_destination);
  const QByteArray temporary = QFile::encodeName(m_temporary);
  struct stat old;
  if (::lstat(destination.constData(), &old) != 0) {
    if (std::rename(temporary.constData(), destination.constData()) != 0) return false;
    *record = RollbackData(FILE_CREATE, m_destination);
    return true;
  }

  // Keep the old file: a second name for it (a link stays a link), or a copy where the file
  // system has no hard links.
  const QString backup = backupPath(m_destination);
  if (!ContainedPath::removeEntry(backup)) return false;
  const QByteArray backupName = QFile::encodeName(backup);
  bool kept = false;
  if (S_ISLNK(old.st_mode)) {
    const QString target = readLink(m_destination);
    kept = !target.isEmpty() &&
           ::symlink(QFile::encodeName(target).constData(), backupName.constData()) == 0;
  } else if (S_ISREG(old.st_mode)) {
    kept = ::link(destination.constData(), backupName.constData()) == 0 ||
           QFile::copy(m_destination, backup);
    // The new file takes over the old one's mode (then fixPermissions applies).
    if (kept && ::chmod(temporary.constData(), old.st_mode & 0777) != 0) {
      QFile::remove(backup);
      kept = false;
    }
  }
  if (!kept) {
    qDebug() << "Could not keep the old file" << m_destination;
    return false;
  }
  if (std::rename(temporary.constData(), destination.constData()) != 0) {
    QFile::remove(backup);
    return false;
  }
  *record = RollbackData(FILE_REPLACE, backup, m_destination);
  return true;
}

void FileReplaceTaskSpecification::subtasksDone() {
  QPointer<FileReplaceTaskSpecification> self(this);
  TaskState result = m_refused ? TASK_FAILED : subTasksResult();
  if (m_refused) {
    emit message(m_failText);
    if (!self) return;
  } else if (result == TASK_FINISHED) {
    RollbackData record(FILE_CREATE, m_destination);
    if (install(&record)) {
      qDebug() << "Installed" << m_destination;
      // The written file's record named the temporary file, which now is the destination.
      m_rollback.clear();
      m_rollback.append(record);
      m_parentRollback->append(m_rollback);
      fixPermissions(m_destination);
    } else {
      result = TASK_FAILED;
      emit message(m_failText);
      if (!self) return;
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
  const QString session = m_config->m_tempDir;
  const QString client = m_config->m_clientDir;
  QPointer<UpdateSelfUnzipTaskSpecification> self(this);
  for (const ReplaceEntry& entry : qAsConst(*m_replaceList)) {
    if (!entry.hasDestination()) continue;
    const QString dp = entry.destinationPath(QString());
    qDebug() << "Extracting updater file" << entry.key << dp << boolText(entry.hasPatch());
    const QString staged = session + QLatin1Char('/') + dp;
    const QString packed = session + QLatin1Char('/') + entry.key;
    const QString oldCopy = staged + QLatin1String("_old");
    const QString installed = client + QLatin1Char('/') + dp;
    const QString patch = session + QLatin1Char('/') + entry.patchKey;

    auto* child =
        new StageFileTaskSpecification(entry.hasPatch() ? patchFailText(oldCopy, staged)
                                                        : unpackFailText(entry.key, packed, staged),
                                       this, 1.0);
    QString resolvedStaged, resolvedOld;
    if (!ContainedPath::resolveParents(session, staged, &resolvedStaged) ||
        (entry.hasPatch() && !ContainedPath::resolveParents(session, oldCopy, &resolvedOld))) {
      qDebug() << "Refusing to stage outside the session folder" << staged;
      child->m_refused = true;
      addSubTask(child);
      continue;
    }
    const QString folder = QFileInfo(resolvedStaged).absolutePath();
    if (!QDir(folder).exists()) QDir().mkpath(folder);
    // A link in the staged file's place is replaced, never written through.
    if (QFileInfo(resolvedStaged).isSymLink()) QFile::remove(resolvedStaged);

    SlowFileOpSpecification* writer = nullptr;
    if (entry.hasPatch()) {
      emit message(QString("Patching %1").arg(dp));
      if (!self) return;
      auto* patcher = new FileTaskSpecification_patch(&child->m_rollback, resolvedOld, patch,
                                                      resolvedStaged, child, 0.8);
      patcher->m_oldCopyFrom = installed;  // copied by the work item, off the GUI thread
      writer = patcher;
    } else {
      writer = makeUnpackTask(&child->m_rollback, entry.key, packed, resolvedStaged, child, 0.8);
    }
    writer->m_failMessage = child->m_failText;
    child->addSubTask(writer);
    auto* check =
        new CheckSignatureTaskSpecification(resolvedStaged, entry.hash2, true, child, 0.2);
    check->m_reportedFile = staged;
    child->addSubTask(check);
    addSubTask(child);
  }
  m_state = TASK_RUNNING;
  startSubTasks();
}

QStringList UpdateSelfUnzipTaskSpecification::completeBundle(bool filesStaged) {
  const QString session = m_config->m_tempDir;
  QStringList failures;

  for (const ReplaceEntry& entry : qAsConst(*m_replaceList)) {
    const QString dp = entry.destinationPath(QString());
    if (dp.endsWith(QLatin1String("/MacOS/update")) || dp.endsWith(QLatin1String(".dylib"))) {
      const QString path = session + QLatin1Char('/') + dp;
      QString resolved;
      // The mode goes to what the path finally names, so that must lie inside too.
      if (!ContainedPath::resolveAll(session, path, &resolved)) {
        failures << QString("Could not make '%1' executable").arg(path);
      } else if (QFileInfo::exists(resolved)) {
        const bool ok = QFile::setPermissions(resolved, kExecutableMode);
        qDebug() << "chmod +x" << path << boolText(ok);
        if (!ok) failures << QString("Could not make '%1' executable").arg(path);
      }
    }
    if (entry.hasDestination() && entry.key.startsWith(QLatin1String(kStagedBundlePrefix))) {
      QString packed;
      if (ContainedPath::resolveParents(session, session + QLatin1Char('/') + entry.key, &packed))
        QFile::remove(packed);
    }
  }

  for (const char* name : {"Frameworks", "Plugins"}) {
    const QString link =
        session + QLatin1String("/SharedSupport/update.app/Contents/") + QLatin1String(name);
    const QString target = session + QLatin1Char('/') + QLatin1String(name);
    QString resolved;
    bool ok = ContainedPath::resolveParents(session, link, &resolved);
    if (ok) {
      ok = QFile::link(target, resolved);
      qDebug() << "Create symlink" << target << link << boolText(ok);
      // A link from an earlier run of this session is fine when it leads where it should.
      const QFileInfo existing(resolved);
      if (!ok && existing.isSymLink()) {
        ok = QDir::cleanPath(existing.symLinkTarget()) ==
             QDir::cleanPath(QFileInfo(target).absoluteFilePath());
      }
    }
    if (!ok) failures << QString("Could not create link '%1' to '%2'").arg(link, target);
  }

  const QString stagedInstall = session + QLatin1String("/SharedSupport");
  QString resolvedInstall;
  if (!ContainedPath::resolveAll(session, stagedInstall, &resolvedInstall) ||
      !UpdateIniData::modifyTempIni(resolvedInstall)) {
    failures << QString("Could not write session record '%1'")
                    .arg(stagedInstall + QLatin1String("/update.ini"));
  }

  const QString sourceFolder =
      QDir::cleanPath(Configuration::getInstallPath() + QLatin1String("/translations"));
  const QStringList names =
      QDir(sourceFolder)
          .entryList(QStringList{QStringLiteral("update_*.qm")}, QDir::Files, QDir::Unsorted);
  const QString targetFolder = stagedInstall + QLatin1String("/translations");
  QString resolvedTarget;
  if (!ContainedPath::resolveAll(session, targetFolder, &resolvedTarget)) {
    failures << QString("Could not create dir %1").arg(targetFolder);
  } else {
    if (!QDir(resolvedTarget).exists()) QDir().mkdir(resolvedTarget);
    for (const QString& name : names) {
      const QString from = sourceFolder + QLatin1Char('/') + name;
      const QString to = resolvedTarget + QLatin1Char('/') + name;
      qDebug() << "Copying qm file" << from << to;
      if (ContainedPath::isTaken(to)) continue;  // an existing translation is kept
      if (!QFile::copy(from, to)) {
        failures << QString("Could not copy '%1' to '%2'")
                        .arg(from, targetFolder + QLatin1Char('/') + name);
      }
    }
  }

  // Step two runs this program; without it the session could never go on. Only asked when
  // the files were staged: otherwise the failing file has said what went wrong.
  if (filesStaged) {
    const QString updater = session + QLatin1String(kStagedUpdater);
    QString resolved;
    const bool ok = ContainedPath::resolveAll(session, updater, &resolved) &&
                    QFileInfo(resolved).isFile() && QFileInfo(resolved).isExecutable();
    if (!ok) failures << QString("Staged updater '%1' is missing or not executable").arg(updater);
  }
  return failures;
}

void UpdateSelfUnzipTaskSpecification::subtasksDone() {
  const TaskState result = subTasksResult();
  const QStringList failures = completeBundle(result == TASK_FINISHED);
  QPointer<UpdateSelfUnzipTaskSpecification> self(this);
  for (const QString& text : failures) {
    emit message(text);
    if (!self) return;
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
    emit message(m_failText);
    if (!self) return;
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
