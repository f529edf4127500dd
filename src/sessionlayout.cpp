#include "sessionlayout.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "configuration.h"
#include "containedpath.h"
#include "descriptorio.h"
#include "downloadreplacelists.h"
#include "kvpatch/kvpatch.h"

namespace {

// No product path holds a backslash (ProductPath::isSafe), so the names that end in these
// are ours alone.
const char kPartSuffix[] = "\\kvpart";
const char kNewSuffix[] = "\\kvnew";
const char kKeptSuffix[] = "\\kvold";
const char kOldCopySuffix[] = "_old";

const char kPackedSuffix[] = "._lzma2_";
const char kSignatureSuffix[] = ".sig";

const char kStagedBundle[] = "SharedSupport/update.app";
const char kStagedProgram[] = "Contents/MacOS/update";
const char kStagedInstall[] = "SharedSupport";
const char kRecordName[] = "update.ini";
const char kTranslations[] = "translations";

const char kArgumentsFile[] = "kv3clientupdateargs";
const char kStarterScript[] = "update.sh";
const char kBannerImage[] = "korvane_banner.jpg";
const char kBannerClick[] = "korvane_banner.txt";
const char kLockFile[] = "kv3_updater.lock";
const char kForceUpdate[] = "kv3_force_update";
const char kForceUpdateCheck[] = "kv3_force_update_check";
const char kSessionPrefix[] = "korvane_temp_";
const char kOwnerFile[] = "\\kvowner";
// The owner file holds one path and a line feed: PATH_MAX bytes are as long as a path that
// the system can open gets.
const int kMaxOwnerBytes = 4096;

// One level of a path, in bytes (NAME_MAX of the file systems the client lives on).
const int kNameMax = 255;
// Hex digits of the digest that stands for the part of a long name that was cut: 64 bits,
// far beyond the names one folder holds.
const int kDigestDigits = 16;

// folder "/" relative, as the tasks have always joined them (a folder ending in "/" gets no
// second one; "../" parts stay).
QString joined(const QString& folder, const QString& relative) {
  if (folder.isEmpty()) return relative;
  return folder.endsWith(QLatin1Char('/')) ? folder + relative
                                           : folder + QLatin1Char('/') + relative;
}

// The last level of path with suffix after it, fitting in kNameMax bytes. Names go to the
// file system in UTF-8 (QFile::encodeName), which is what counts.
QString neighbourName(const QString& path, const char* suffix) {
  const int slash = path.lastIndexOf(QLatin1Char('/'));
  const QString folder = path.left(slash + 1);
  const QString name = path.mid(slash + 1);
  const QByteArray bytes = name.toUtf8();
  const int suffixBytes = int(qstrlen(suffix));
  if (bytes.size() + suffixBytes <= kNameMax) return path + QLatin1String(suffix);
  // The digest covers the whole name, so it is the same in every process and either step.
  const QByteArray digest =
      QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex().left(kDigestDigits);
  int cut = kNameMax - suffixBytes - 1 - kDigestDigits;
  // A UTF-8 continuation byte (10xxxxxx) is no character's first: cut before its lead byte.
  while (cut > 0 && (static_cast<unsigned char>(bytes.at(cut)) & 0xC0) == 0x80) --cut;
  return folder + QString::fromUtf8(bytes.left(cut)) + QLatin1Char('~') +
         QString::fromLatin1(digest) + QLatin1String(suffix);
}

}  // namespace

SessionLayout::SessionLayout(const QString& sessionDir, const QString& clientDir)
    : m_sessionDir(sessionDir), m_clientDir(clientDir) {}

SessionLayout SessionLayout::of(const Configuration& config) {
  return SessionLayout(config.m_tempDir, config.m_clientDir);
}

// --- One plan entry

QString SessionLayout::downloadPath(const QString& key) const { return joined(m_sessionDir, key); }

bool SessionLayout::downloadTarget(const QString& key, QString* resolved) const {
  return ContainedPath::resolveParents(m_sessionDir, downloadPath(key), resolved);
}

bool SessionLayout::downloadFolderTarget(const QString& key, QString* resolved) const {
  const QString folder = QFileInfo(key).path();
  const QString path = folder == QLatin1String(".") ? m_sessionDir : downloadPath(folder);
  return ContainedPath::resolveAll(m_sessionDir, path, resolved);
}

QString SessionLayout::patchPath(const ReplaceEntry& entry) const {
  return downloadPath(entry.patchKey);
}

QString SessionLayout::stagedPath(const ReplaceEntry& entry) const {
  return joined(m_sessionDir, entry.destinationPath(QString()));
}

bool SessionLayout::stagedTarget(const ReplaceEntry& entry, QString* resolved) const {
  return ContainedPath::resolveParents(m_sessionDir, stagedPath(entry), resolved);
}

QString SessionLayout::oldCopyName(const QString& dp) { return neighbourName(dp, kOldCopySuffix); }

QString SessionLayout::oldCopyPath(const ReplaceEntry& entry) const {
  return joined(m_sessionDir, oldCopyName(entry.destinationPath(QString())));
}

bool SessionLayout::oldCopyTarget(const ReplaceEntry& entry, QString* resolved) const {
  return ContainedPath::resolveParents(m_sessionDir, oldCopyPath(entry), resolved);
}

QString SessionLayout::installedPath(const ReplaceEntry& entry) const {
  return joined(m_clientDir, entry.destinationPath(QString()));
}

bool SessionLayout::installedTarget(const ReplaceEntry& entry, QString* resolved) const {
  return ContainedPath::resolveParents(m_clientDir, installedPath(entry), resolved);
}

QString SessionLayout::deletionPath(const QString& path) const { return joined(m_clientDir, path); }

QString SessionLayout::commandPath(const PrePostEntry& entry) const {
  return joined(m_sessionDir, entry.command);
}

// --- Names beside a file

QString SessionLayout::partName(const QString& path) { return neighbourName(path, kPartSuffix); }

QString SessionLayout::newName(const QString& path) { return neighbourName(path, kNewSuffix); }

QString SessionLayout::keptName(const QString& path) { return neighbourName(path, kKeptSuffix); }

bool SessionLayout::isLeftoverName(const QString& fileName) {
  // The engine writes its output (our new file) through a temporary file of its own beside
  // it; an updater ended during an unpack or a patch leaves that one too.
  return fileName.endsWith(QLatin1String(kNewSuffix)) ||
         fileName.endsWith(QLatin1String(kKeptSuffix)) ||
         kvpatch::IsWriteWholeFileTemporary(QFile::encodeName(fileName).constData());
}

bool SessionLayout::isKeptName(const QString& fileName) {
  return fileName.size() > int(qstrlen(kKeptSuffix)) &&
         fileName.endsWith(QLatin1String(kKeptSuffix));
}

QString SessionLayout::keptFor(const QString& keptPath) {
  const QString name = keptPath.mid(keptPath.lastIndexOf(QLatin1Char('/')) + 1);
  if (!isKeptName(name)) return QString();
  const int suffixBytes = int(qstrlen(kKeptSuffix));
  const QString own = name.left(name.size() - suffixBytes);
  // A cut name ends in "~" and the digest, and the cut ends at most three bytes short (a
  // character's continuation bytes); a name of that form and length that fits whole could
  // be either, and is not guessed at.
  static const QRegularExpression digestEnd(QStringLiteral("~[0-9a-f]{%1}$").arg(kDigestDigits));
  if (QFile::encodeName(own).size() >= kNameMax - suffixBytes - 3 &&
      digestEnd.match(own).hasMatch())
    return QString();
  return keptPath.left(keptPath.size() - suffixBytes);
}

QString SessionLayout::signatureName(const QString& path) {
  return path + QLatin1String(kSignatureSuffix);
}

bool SessionLayout::isPackedName(const QString& key) {
  return key.endsWith(QLatin1String(kPackedSuffix));
}

// --- The product file

QString SessionLayout::productFileName(int updateType) {
  if (updateType == 1) return "kv3_" + Configuration::getDefaultClientType(1) + ".ini";
  return Configuration::getDefaultClientType(0) + ".ini";
}

QString SessionLayout::packedProductFileName(int updateType) {
  return productFileName(updateType) + QLatin1String(kPackedSuffix);
}

QString SessionLayout::productSignatureName(int updateType) {
  return signatureName(productFileName(updateType));
}

QString SessionLayout::productFilePath(int updateType) const {
  return joined(m_sessionDir, productFileName(updateType));
}

QString SessionLayout::packedProductFilePath(int updateType) const {
  return joined(m_sessionDir, packedProductFileName(updateType));
}

QString SessionLayout::productSignaturePath(int updateType) const {
  return joined(m_sessionDir, productSignatureName(updateType));
}

void SessionLayout::removeProductFile(int updateType, const char* reason) const {
  for (const QString& file : {productFilePath(updateType), packedProductFilePath(updateType),
                              productSignaturePath(updateType)}) {
    if (!ContainedPath::isTaken(file)) continue;
    const bool removed = QFile::remove(file);
    qDebug() << reason << file << removed;
  }
}

// --- The staged updater

QString SessionLayout::stagedBundlePath() const {
  return joined(m_sessionDir, QLatin1String(kStagedBundle));
}

bool SessionLayout::isInStagedBundle(const QString& key) {
  return key.startsWith(QLatin1String(kStagedBundle) + QLatin1Char('/'));
}

QString SessionLayout::stagedUpdaterPath() const {
  return joined(stagedBundlePath(), QLatin1String(kStagedProgram));
}

QStringList SessionLayout::stagedLinkNames() {
  return {QStringLiteral("Frameworks"), QStringLiteral("Plugins")};
}

QString SessionLayout::stagedLinkPath(const QString& name) const {
  return joined(stagedBundlePath(), QStringLiteral("Contents/") + name);
}

bool SessionLayout::stagedLinkTarget(const QString& name, QString* resolved) const {
  return ContainedPath::resolveParents(m_sessionDir, stagedLinkPath(name), resolved);
}

QString SessionLayout::stagedLinkedFolderPath(const QString& name) const {
  return joined(m_sessionDir, name);
}

QString SessionLayout::stagedInstallPath() const {
  return joined(m_sessionDir, QLatin1String(kStagedInstall));
}

bool SessionLayout::stagedInstallTarget(QString* resolved) const {
  return ContainedPath::resolveAll(m_sessionDir, stagedInstallPath(), resolved);
}

// --- The owner of the session folder

QString SessionLayout::ownerFilePath() const {
  return joined(m_sessionDir, QLatin1String(kOwnerFile));
}

bool SessionLayout::writeOwner(const QString& record) const {
  const QByteArray path = QFile::encodeName(ownerFilePath());
  const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        S_IRUSR | S_IWUSR);
  if (fd < 0) return false;
  // The line feed ends a whole path: a write cut short names no record.
  bool ok = writeAll(fd, QFile::encodeName(record) + '\n');
  if (::close(fd) != 0) ok = false;
  if (!ok) ::unlink(path.constData());
  return ok;
}

QString SessionLayout::owner() const {
  // Not followed, and never waited on: a FIFO at the name would hold the read for good.
  const int fd = ::open(QFile::encodeName(ownerFilePath()).constData(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return QString();
  QByteArray bytes;
  struct stat info {};
  // One byte more than a whole owner file holds, so that a longer one shows.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) bytes = readAtMost(fd, kMaxOwnerBytes + 1);
  ::close(fd);
  if (bytes.size() > kMaxOwnerBytes || !bytes.endsWith('\n')) return QString();
  bytes.chop(1);
  if (bytes.contains('\n') || bytes.contains('\0')) return QString();
  const QString record = QFile::decodeName(bytes);
  return QDir::isAbsolutePath(record) ? record : QString();
}

QString SessionLayout::clientRecordPath() const {
  return joined(joined(m_clientDir, QLatin1String(kStagedInstall)), QLatin1String(kRecordName));
}

QString SessionLayout::stagedRecordPath() const {
  return joined(stagedInstallPath(), QLatin1String(kRecordName));
}

QString SessionLayout::stagedTranslationsPath() const {
  return joined(stagedInstallPath(), QLatin1String(kTranslations));
}

bool SessionLayout::stagedTranslationsTarget(QString* resolved) const {
  return ContainedPath::resolveAll(m_sessionDir, stagedTranslationsPath(), resolved);
}

// --- The temporary folder

QString SessionLayout::tempFilePath(const QString& name) { return joined(QDir::tempPath(), name); }

QString SessionLayout::argumentsFilePath() { return tempFilePath(QLatin1String(kArgumentsFile)); }

QString SessionLayout::starterScriptName() { return QLatin1String(kStarterScript); }

QString SessionLayout::bannerImagePath() { return tempFilePath(QLatin1String(kBannerImage)); }

QString SessionLayout::bannerClickPath() { return tempFilePath(QLatin1String(kBannerClick)); }

QString SessionLayout::lockFilePath() { return tempFilePath(QLatin1String(kLockFile)); }

QString SessionLayout::forceUpdateMarkerName() { return QLatin1String(kForceUpdate); }

QString SessionLayout::forceUpdateCheckMarkerName() { return QLatin1String(kForceUpdateCheck); }

QString SessionLayout::sessionFolderName(int n) {
  return QLatin1String(kSessionPrefix) + QString::number(n);
}

bool SessionLayout::isSessionFolderName(const QString& name) {
  static const QRegularExpression pattern(QLatin1Char('^') + QLatin1String(kSessionPrefix) +
                                          QStringLiteral("(0|[1-9][0-9]{0,2})$"));
  return pattern.match(name).hasMatch();
}

QString SessionLayout::sessionFolderPattern() {
  return QLatin1String(kSessionPrefix) + QLatin1Char('*');
}
