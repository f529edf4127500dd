#include "makedownloadreplacelisttaskspecification.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QThread>
#include <QVariant>

#include <algorithm>

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "filehash.h"
#include "productpath.h"

namespace {

const QString kPatchSuffix = QStringLiteral("_patch_");
const QString kDeleteGroup = QStringLiteral("delete");
const QString kPreInstallGroup = QStringLiteral("preinstall");
const QString kPostInstallGroup = QStringLiteral("postinstall");

bool isSpecialGroup(const QString& group) {
  return group == kDeleteGroup || group == kPreInstallGroup || group == kPostInstallGroup;
}

// A patch line's entry; false when the line has other than five fields or a path that would
// leave its folder.
bool readPatchLine(const QString& group, const QString& key, const QString& value,
                   PatchEntry* patch) {
  const QStringList fields = value.split(QStringLiteral("::"), Qt::KeepEmptyParts);
  if (fields.size() != 5 || !ProductPath::isSafe(key) || !ProductPath::isSafe(fields[4]))
    return false;
  patch->section = group;
  patch->key = key;
  patch->hash = fields[0];
  patch->size = fields[1].toULongLong();
  patch->fromHash = fields[2];
  patch->fromSize = fields[3].toULongLong();
  patch->target = fields[4];
  return true;
}

enum class FileLine { Read, WrongFields, Unsafe };

// A file line's entries.
FileLine readFileLine(const QString& group, const QString& key, const QString& value,
                      DownloadEntry* download, ReplaceEntry* replace) {
  const QStringList fields = value.split(QStringLiteral("::"), Qt::KeepEmptyParts);
  if (fields.size() != 2 && fields.size() != 5) return FileLine::WrongFields;
  const bool hasDestination = fields.size() == 5;
  if (!ProductPath::isSafe(key) || (hasDestination && !ProductPath::isSafe(fields[4])))
    return FileLine::Unsafe;
  download->section = group;
  download->key = key;
  download->hash = fields[0];
  download->size = fields[1].toULongLong();
  replace->section = group;
  replace->key = key;
  replace->hash = fields[0];
  if (hasDestination) {
    replace->hash2 = fields[2];
    replace->size2 = fields[3].toULongLong();
    replace->destination = fields[4];
  }
  return FileLine::Read;
}

// What the installed file of a line is compared with: its final hash.
QString expectedHash(const DownloadEntry& download, const ReplaceEntry& replace) {
  return replace.hasDestination() ? replace.hash2 : download.hash;
}

// The size of the line's final file: its second size, or its one size.
quint64 releaseSize(const DownloadEntry& download, const ReplaceEntry& replace) {
  return replace.hasDestination() ? replace.size2 : download.size;
}

// The largest size the installed file of a line could match: the release's, or the source
// size of a patch for it; 0 when one of them is 0, which says nothing. A wrong source size
// costs at most the whole file instead of the patch, so it only bounds the read.
quint64 installedBound(const DownloadEntry& download, const ReplaceEntry& replace,
                       const QList<PatchEntry>& candidates) {
  quint64 bound = releaseSize(download, replace);
  for (const PatchEntry& patch : candidates) {
    if (bound == 0 || patch.fromSize == 0) return 0;
    bound = qMax(bound, patch.fromSize);
  }
  return bound;
}

// Whether the file at path is longer than every size it could match, the largest of them
// being bound (0: unknown). Such a file differs from each, and is never read: a sparse file
// hashed to its full length would hold the session for hours.
bool longerThan(const QString& path, quint64 bound) {
  return bound > 0 && static_cast<quint64>(QFileInfo(path).size()) > bound;
}

}  // namespace

OsCode osCodeFromName(const QString& name) {
  const QString lower = name.toLower();
  if (lower == QLatin1String("win32")) return OS_WIN32;
  if (lower == QLatin1String("win64")) return OS_WIN64;
  if (lower == QLatin1String("linux32")) return OS_LINUX32;
  if (lower == QLatin1String("linux64")) return OS_LINUX64;
  if (lower == QLatin1String("mac")) return OS_MAC;
  return OS_UNKNOWN;
}

OsCode currentOsCode() { return OS_MAC; }

MakeDownloadReplaceListTaskSpecification::MakeDownloadReplaceListTaskSpecification(
    Configuration* config, DownloadReplaceLists* target, QObject* parent, qreal weight)
    : ASyncTaskSpecification(parent, weight),
      m_config(config),
      m_target(target),
      m_lists(QSharedPointer<DownloadReplaceLists>::create()) {}

ASyncFunc* MakeDownloadReplaceListTaskSpecification::createFunc() {
  // A fresh plan for every run: a work item of an earlier run keeps its own.
  m_lists = QSharedPointer<DownloadReplaceLists>::create();
  return new MakeDownloadReplaceListFunc(m_config, m_lists);
}

void MakeDownloadReplaceListTaskSpecification::runDone(bool res) {
  if (res && m_state == TASK_RUNNING) {
    m_target->downloadList = m_lists->downloadList;
    m_target->replaceList = m_lists->replaceList;
    m_target->deleteList = m_lists->deleteList;
    m_target->preInstallList = m_lists->preInstallList;
    m_target->postInstallList = m_lists->postInstallList;
  } else if (!res && m_state == TASK_RUNNING) {
    // A resumed session uses a product file it finds without fetching it; one that cannot
    // be compiled would fail every start with this target version.
    SessionLayout::of(*m_config).removeProductFile(
        m_config->m_updateType, "Discarding the product file that could not be compiled");
  }
  ASyncTaskSpecification::runDone(res);
}

MakeDownloadReplaceListFunc::MakeDownloadReplaceListFunc(Configuration* config,
                                                         QSharedPointer<DownloadReplaceLists> lists)
    : m_hashWorkers(qBound(1, QThread::idealThreadCount() - 1, FileHashQueue::kDefaultWorkers)),
      m_updateType(config->m_updateType),
      m_layout(SessionLayout::of(*config)),
      m_lists(lists) {}

int MakeDownloadReplaceListFunc::countIniKeys(QSettings& settings) {
  int count = 0;
  const QStringList groups = settings.childGroups();
  for (const QString& group : groups) {
    settings.beginGroup(group);
    count += settings.allKeys().size();
    settings.endGroup();
  }
  return count;
}

void MakeDownloadReplaceListFunc::warnInvalidLine(const QString& group) {
  emit message(QString("Warning: product ini contains invalid line in section %1").arg(group));
}

void MakeDownloadReplaceListFunc::lineDone() {
  ++m_lineCounter;
  emit progress(static_cast<double>(m_lineCounter) / static_cast<double>(m_total));
}

bool MakeDownloadReplaceListFunc::run() {
  FileHashQueue hashes(m_hashWorkers);
  m_hashes = &hashes;
  const bool ok = compile();
  m_hashes = nullptr;
  FileSha512::releaseThreadState();
  return ok;
}

bool MakeDownloadReplaceListFunc::compile() {
  m_lists->clear();
  m_total = 0;
  m_lineCounter = 0;
  m_writes = Writes();
  m_destinations.clear();
  m_vouched.clear();
  m_staged.clear();
  m_upToDate.clear();

  const QString iniPath = m_layout.productFilePath(m_updateType);
  qDebug() << "prodIni" << iniPath;
  emit message(QString("Compiling download and replace list for ") +
               (m_updateType == 0 ? "updater" : "client"));

  QSettings settings(iniPath, QSettings::IniFormat);
  m_total = countIniKeys(settings);
  if (m_total == 0) {
    emit message("No files in product ini");
    return false;
  }

  // The product-file step wrote these; no line may write them again.
  addWrites({{SessionLayout::productFileName(m_updateType),
              SessionLayout::productSignatureName(m_updateType)},
             {}});
  queueHashes(settings);

  const QStringList groups = settings.childGroups();
  for (const QString& group : groups) {
    settings.beginGroup(group);
    const QStringList keys = settings.allKeys();

    // Patches first, from every group; they serve only file lines of this group.
    QMultiHash<QString, PatchEntry> patches;
    QStringList rest;
    for (const QString& key : keys) {
      if (!key.endsWith(kPatchSuffix)) {
        rest << key;
        continue;
      }
      PatchEntry patch;
      if (!readPatchLine(group, key, settings.value(key).toString(), &patch)) {
        warnInvalidLine(group);
        m_lists->clear();
        return false;
      }
      patches.insert(patch.target, patch);
      qDebug() << "ADD PATCH" << patch.target << patch.key << patch.hash << patch.size
               << patch.fromHash << patch.fromSize;
    }

    for (const QString& key : qAsConst(rest)) {
      // A key that ends in "/" names no file (nor can its value be read: QSettings looks a
      // key up without its trailing separator).
      if (key.endsWith(QLatin1Char('/'))) {
        if (group != kPreInstallGroup && group != kPostInstallGroup) lineDone();
        qDebug() << "Refusing a line whose key names no file:" << group << key;
        warnInvalidLine(group);
        continue;
      }
      const QVariant value = settings.value(key);
      if (group == kDeleteGroup) {
        deletePass(group, key, value);
      } else if (group == kPreInstallGroup || group == kPostInstallGroup) {
        installCommandPass(group, key, value);
      } else if (!filePass(group, key, value.toString(), patches)) {
        m_lists->clear();
        return false;
      }
    }
    settings.endGroup();
  }

  // Deletions run after the replacement; groups come in any order.
  dropDeletionsOfWrittenPaths();
  if (!copyUpToDateCommands(m_lists->preInstallList) ||
      !copyUpToDateCommands(m_lists->postInstallList)) {
    m_lists->clear();
    return false;
  }
  setVouchedHashes(m_lists->preInstallList);
  setVouchedHashes(m_lists->postInstallList);
  return true;
}

bool MakeDownloadReplaceListFunc::filePass(const QString& group, const QString& key,
                                           const QString& value,
                                           const QMultiHash<QString, PatchEntry>& patches) {
  lineDone();
  DownloadEntry download;
  ReplaceEntry replace;
  const FileLine line = readFileLine(group, key, value, &download, &replace);
  if (line == FileLine::Unsafe)
    qDebug() << "Refusing a line whose path leaves its folder:" << group << key;
  if (line != FileLine::Read) {
    warnInvalidLine(group);
    return true;
  }
  const bool hasDestination = replace.hasDestination();

  const QString dp = replace.destinationPath(QString());
  const QString installed = m_layout.installedPath(replace);
  // The patch read last comes first.
  const QList<PatchEntry> candidates =
      hasDestination ? patches.values(replace.destination) : QList<PatchEntry>();
  const bool stepTwo = m_updateType == 1;

  // Everything this line may write, whatever the installed files turn out to be.
  LineWrites writes;
  writes.session << key;
  for (const PatchEntry& patch : candidates) writes.session << patch.key;
  if (stepTwo)
    writes.client << dp;
  else
    writes.session << dp;
  if (!candidates.isEmpty()) writes.session << SessionLayout::oldCopyName(dp);
  // A two-field line's download is its staged file in step one: one path, one write.
  if (!hasDestination) writes.session.removeDuplicates();
  if (!addWrites(writes)) {
    qDebug() << "Refusing a line that writes a path written already:" << group << key;
    warnInvalidLine(group);
    return false;
  }
  addDestination(ProductPath::comparable(dp));
  // Step two runs in the session folder that step one staged the updater in: the file this
  // line places there, <session>/<dp>, is the line's final file (checked when staged).
  if (stepTwo && replace.isUpdaterFile()) m_staged.insert(QDir::cleanPath(dp), replace.finalHash());

  const bool exists = QFile::exists(installed);
  qDebug() << "CHECK PATCH" << replace.destination << exists
           << patches.contains(replace.destination);
  if (!exists) {
    queue(download, replace);
    return true;
  }

  // The installed file is read once for all the comparisons of its line, and not at all
  // when it is longer than every size it could match.
  bool hashed = false;
  QString installedHex;
  auto installedMatches = [&](const QString& hash) {
    if (hash.isEmpty()) return CheckSigFunc(installed, hash).run();  // a signature check
    if (!hashed) {
      if (!longerThan(installed, installedBound(download, replace, candidates)))
        installedHex = m_hashes->take(installed);
      hashed = true;
    }
    return FileSha512::matches(installedHex, hash);
  };
  for (const PatchEntry& patch : candidates) {
    const bool match = installedMatches(patch.fromHash);
    qDebug() << "Check Sig" << installed << patch.fromHash << "=>" << match;
    if (match) {
      replace.patchKey = patch.key;
      download.key = patch.key;
      download.hash = patch.hash;
      download.size = patch.size;
      qDebug() << "Found patch for" << key << installed;
      queue(download, replace);
      return true;
    }
  }

  const QString expected = expectedHash(download, replace);
  if (!installedMatches(expected)) {
    queue(download, replace);
    return true;
  }

  // Up to date. Step one makes the session folder hold the whole new updater; step two copies
  // only what an install command names (see copyUpToDateCommands).
  if (stepTwo) {
    if (!hasDestination && QDir::cleanPath(dp) == QDir::cleanPath(key))
      m_upToDate.insert(QDir::cleanPath(key),
                        UpToDate{key, installed, download.hash, download.size});
    return true;
  }
  const QString copy = m_layout.stagedPath(replace);
  QString target;  // stays empty when the copy would lead out of the session folder
  m_layout.stagedTarget(replace, &target);
  if (!copyIntoSession(installed, copy, target, expected, releaseSize(download, replace))) {
    emit message(QString("Could not copy '%1' to '%2'").arg(installed, copy));
    return false;
  }
  if (!hasDestination && QDir::cleanPath(dp) == QDir::cleanPath(key))
    m_vouched.insert(QDir::cleanPath(key), download.hash);
  return true;
}

bool MakeDownloadReplaceListFunc::sessionFileMatches(const QString& path, const QString& hash,
                                                     quint64 size) {
  if (hash.isEmpty()) return CheckSigFunc(path, hash).run();  // a signature check
  return !longerThan(path, size) && FileSha512::matches(m_hashes->take(path), hash);
}

void MakeDownloadReplaceListFunc::queueHashes(QSettings& settings) {
  const bool stepTwo = m_updateType == 1;
  const QStringList groups = settings.childGroups();
  for (const QString& group : groups) {
    if (isSpecialGroup(group)) continue;
    settings.beginGroup(group);
    const QStringList keys = settings.allKeys();
    QMultiHash<QString, PatchEntry> patches;
    for (const QString& key : keys) {
      PatchEntry patch;
      if (key.endsWith(kPatchSuffix) &&
          readPatchLine(group, key, settings.value(key).toString(), &patch))
        patches.insert(patch.target, patch);
    }
    for (const QString& key : keys) {
      if (key.endsWith(kPatchSuffix) || key.endsWith(QLatin1Char('/'))) continue;
      DownloadEntry download;
      ReplaceEntry replace;
      if (readFileLine(group, key, settings.value(key).toString(), &download, &replace) !=
          FileLine::Read)
        continue;
      const QList<PatchEntry> candidates =
          replace.hasDestination() ? patches.values(replace.destination) : QList<PatchEntry>();
      const QString expected = expectedHash(download, replace);
      // The installed file, when it is compared with a hash at all and is no longer than
      // every size it could match (see filePass).
      bool compared = !expected.isEmpty();
      for (const PatchEntry& patch : candidates) compared = compared || !patch.fromHash.isEmpty();
      const QString installed = m_layout.installedPath(replace);
      if (compared && QFile::exists(installed) &&
          !longerThan(installed, installedBound(download, replace, candidates)))
        m_hashes->add(installed);
      // The downloads that a resumed session may hold: the line's own, or a patch's, each
      // no longer than its size.
      const QString own = m_layout.downloadPath(download.key);
      auto addDownload = [&](const QString& path, const QString& hash, quint64 size) {
        if (!hash.isEmpty() && QFileInfo(path).isFile() && !longerThan(path, size))
          m_hashes->add(path, true);
      };
      addDownload(own, download.hash, download.size);
      for (const PatchEntry& patch : candidates)
        addDownload(m_layout.downloadPath(patch.key), patch.hash, patch.size);
      // Step one's copy of an up-to-date file that a resumed session holds.
      QString target;
      if (!stepTwo && m_layout.stagedTarget(replace, &target) && target != own)
        addDownload(target, expected, releaseSize(download, replace));
    }
    settings.endGroup();
  }
}

void MakeDownloadReplaceListFunc::queue(const DownloadEntry& download,
                                        const ReplaceEntry& replace) {
  m_lists->replaceList << replace;
  const QString stored = m_layout.downloadPath(download.key);
  if (!(QFile::exists(stored) && sessionFileMatches(stored, download.hash, download.size))) {
    m_lists->downloadList << download;
    qDebug() << "Queueing download:" << replace.key;
  }
  // Downloaded and checked against the hash, or found with it: what the file is.
  if (!replace.hasDestination()) m_vouched.insert(QDir::cleanPath(replace.key), download.hash);
}

bool MakeDownloadReplaceListFunc::copyIntoSession(const QString& installed, const QString& copy,
                                                  const QString& target, const QString& hash,
                                                  quint64 size) {
  // The folders on the way may hold links (a staged bundle's Contents/Frameworks); none may
  // lead the copy out of the session folder, and then there is no target.
  if (target.isEmpty()) {
    qDebug() << "Refusing to copy through a link that leads out of the session folder:" << copy;
    return false;
  }
  const QFileInfo info(target);
  if (info.isSymLink()) {
    QFile::remove(target);
  } else if (info.exists()) {
    // A resumed session: a copy with the right content stays, any other is replaced.
    if (info.isFile() && sessionFileMatches(target, hash, size)) {
      qDebug() << "Updater file already in place:" << copy;
      return true;
    }
    QFile::remove(target);
  }
  const QString folder = info.absolutePath();
  if (!QFileInfo(folder).isDir()) QDir().mkpath(folder);
  const bool ok = QFile::copy(installed, target);
  m_hashes->changed();
  qDebug() << "Copying updater files:" << installed << "to" << copy << ok;
  return ok;
}

bool MakeDownloadReplaceListFunc::addWrites(const LineWrites& writes) {
  QSet<QString> session;
  QSet<QString> client;
  for (const QString& path : writes.session) {
    const QString c = ProductPath::comparable(path);
    if (m_writes.session.contains(c) || session.contains(c)) return false;
    session.insert(c);
  }
  for (const QString& path : writes.client) {
    const QString c = ProductPath::comparable(path);
    if (m_writes.client.contains(c) || client.contains(c)) return false;
    client.insert(c);
  }
  m_writes.session.unite(session);
  m_writes.client.unite(client);
  return true;
}

void MakeDownloadReplaceListFunc::deletePass(const QString& group, const QString& key,
                                             const QVariant& value) {
  lineDone();
  if (!ProductPath::isSafe(key)) {
    qDebug() << "Refusing a deletion whose path leaves the client folder:" << key;
    warnInvalidLine(group);
    return;
  }
  if (!QFile::exists(m_layout.deletionPath(key))) return;
  const int v = value.toInt();
  if (v < 10 || v == 11) m_lists->deleteList << DeleteEntry(key, v == 2);
}

void MakeDownloadReplaceListFunc::addDestination(const QString& destination) {
  m_destinations << destination;
}

// Whether path, in comparable form, is one of the sorted destinations or a folder above one.
// Those inside path sort together from path + "/" on, but not from path itself: "a.txt" comes
// between "a" and "a/b".
static bool isDestinationOrFolder(const QStringList& sorted, const QString& path) {
  if (std::binary_search(sorted.begin(), sorted.end(), path)) return true;
  const QString folder = path + QLatin1Char('/');
  const auto next = std::lower_bound(sorted.begin(), sorted.end(), folder);
  return next != sorted.end() && next->startsWith(folder);
}

void MakeDownloadReplaceListFunc::dropDeletionsOfWrittenPaths() {
  if (m_lists->deleteList.isEmpty()) return;
  std::sort(m_destinations.begin(), m_destinations.end());
  QList<DeleteEntry> kept;
  for (const DeleteEntry& deletion : qAsConst(m_lists->deleteList)) {
    if (isDestinationOrFolder(m_destinations, ProductPath::comparable(deletion.path))) {
      qDebug() << "Refusing a deletion of a path the plan writes:" << deletion.path;
      warnInvalidLine(kDeleteGroup);
    } else {
      kept << deletion;
    }
  }
  m_lists->deleteList = kept;
}

void MakeDownloadReplaceListFunc::installCommandPass(const QString& group, const QString& key,
                                                     const QVariant& value) {
  const QStringList list = value.toStringList();
  qDebug() << "prepostinstall cmd" << key << "v" << list;
  if (list.isEmpty()) return;
  const QStringList osList = list[0].split(QStringLiteral("::"), Qt::KeepEmptyParts);
  const QStringList args =
      list.size() > 1 ? list[1].split(QStringLiteral("::"), Qt::KeepEmptyParts) : QStringList();
  qDebug() << "--->" << key << "os list" << osList << "args" << args;

  int count = 0;
  for (const QString& os : osList) {
    if (osCodeFromName(os) == OS_MAC) ++count;
  }
  if (count == 0) return;
  // Only a line for this system runs here; another system's may name its own kind of path.
  if (!ProductPath::isSafe(key)) {
    qDebug() << "Refusing a command whose path leaves the session folder:" << key;
    warnInvalidLine(group);
    return;
  }
  QList<PrePostEntry>& commands =
      group == kPreInstallGroup ? m_lists->preInstallList : m_lists->postInstallList;
  for (int i = 0; i < count; ++i) commands << PrePostEntry(key, args);
}

bool MakeDownloadReplaceListFunc::copyUpToDateCommands(const QList<PrePostEntry>& commands) {
  for (const PrePostEntry& command : commands) {
    const QString key = QDir::cleanPath(command.command);
    if (m_vouched.contains(key) || !m_upToDate.contains(key)) continue;
    const UpToDate file = m_upToDate.value(key);
    const QString copy = m_layout.downloadPath(file.key);
    QString target;  // stays empty when the copy would lead out of the session folder
    m_layout.downloadTarget(file.key, &target);
    if (!copyIntoSession(file.installed, copy, target, file.hash, file.size)) {
      emit message(QString("Could not copy '%1' to '%2'").arg(file.installed, copy));
      return false;
    }
    m_vouched.insert(key, file.hash);
  }
  return true;
}

void MakeDownloadReplaceListFunc::setVouchedHashes(QList<PrePostEntry>& commands) const {
  for (PrePostEntry& command : commands) {
    const QString key = QDir::cleanPath(command.command);
    command.hash = m_vouched.value(key, m_staged.value(key));
  }
}
