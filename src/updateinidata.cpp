#include "updateinidata.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QPair>
#include <QSettings>
#include <QVariant>

#include <cstdio>

#include <sys/stat.h>

#include "configuration.h"
#include "containedpath.h"
#include "descriptorio.h"
#include "inivalues.h"
#include "sessionlayout.h"

namespace {
const char kGroup[] = "current";

QString recordKey(const char* name) {
  return QString::fromLatin1(kGroup) + QLatin1Char('/') + QLatin1String(name);
}

// The most that a file at the name of the record's lock file may hold and stay there:
// QLockFile writes five short lines (the process id, the program's name, the host's name, the
// machine's and the boot's ids), a few hundred bytes at most.
const qint64 kMaxLockFileBytes = 4096;

// Renames what stands at path to its kept name (SessionLayout::keptName), removing what stood
// there first; false when it could not.
bool setAside(const QString& path) {
  const QString kept = SessionLayout::keptName(path);
  if (!ContainedPath::removeTree(kept) ||
      std::rename(QFile::encodeName(path).constData(), QFile::encodeName(kept).constData()) != 0) {
    qDebug() << "Could not set aside what stands at" << path;
    return false;
  }
  qDebug() << "Set aside what stood at" << path << "as" << kept;
  return true;
}

// What stands at the record's name and is neither a regular file nor a link to one (a FIFO, a
// socket, a device, or a link to such) is set aside under its kept name
// (SessionLayout::keptName), as the replacement sets an entry aside, and the record takes its
// place: QSettings would read it whole first (a FIFO's open waits for a writer, a device may
// read without end) and then rename its new file over what the link leads to. A link to a
// regular file is written through; a folder, or a link to one, stays and fails the write.
// false when it could not be set aside.
bool setAsideWhatIsNoFile(const QString& iniPath) {
  const QByteArray name = QFile::encodeName(iniPath);
  struct stat entry {};
  if (::lstat(name.constData(), &entry) != 0) return true;
  if (S_ISREG(entry.st_mode) || S_ISDIR(entry.st_mode)) return true;
  struct stat target {};
  if (S_ISLNK(entry.st_mode) && (::stat(name.constData(), &target) != 0 ||
                                 S_ISREG(target.st_mode) || S_ISDIR(target.st_mode)))
    return true;
  return setAside(iniPath);
}

// QSettings locks its write with a QLockFile at the record's name and ".lock". Where something
// stands there, QLockFile opens it (a FIFO's open waits for a writer) and reads its first
// lines without a bound to see whether it is stale, and before it removes a stale one it does
// the same at that name and ".rmlock". So what stands at the lock file's name stays only as a
// regular file of at most kMaxLockFileBytes, which a live lock may be; anything else, and every
// link (to whatever it leads to), is set aside, and so is whatever stands at the second name,
// which QLockFile removes again at once. A folder at either name stays and fails the write, as
// at the record's name (QLockFile would wait for good to remove it). false when the write cannot
// go on.
bool clearLockFileNames(const QString& iniPath) {
  const QString lockPath = iniPath + QStringLiteral(".lock");
  for (const QString& path : {lockPath, lockPath + QStringLiteral(".rmlock")}) {
    struct stat entry {};
    if (::lstat(QFile::encodeName(path).constData(), &entry) != 0) continue;
    if (S_ISDIR(entry.st_mode)) {
      qDebug() << "A folder stands at the name of the record's lock file" << path;
      return false;
    }
    if (path == lockPath && S_ISREG(entry.st_mode) && entry.st_size <= kMaxLockFileBytes) continue;
    if (!setAside(path)) return false;
  }
  return true;
}
}  // namespace

QString UpdateIniData::getIniPath() {
  return QDir(Configuration::getInstallPath()).absoluteFilePath(QStringLiteral("update.ini"));
}

bool UpdateIniData::get(int* version, QString* type, QString* dir, QString* kv3dir) {
  return read(getIniPath(), version, type, dir, kv3dir);
}

bool UpdateIniData::read(const QString& iniPath, int* version, QString* type, QString* dir,
                         QString* kv3dir) {
  // A file that counts as absent holds no record.
  QVariantMap values;
  readValues(iniPath, &values);
  bool isNumber = false;
  const int readVersion = values.value(recordKey("version")).toInt(&isNumber);
  const QString readDir = values.value(recordKey("dir")).toString();
  const QString readKv3dir = values.value(recordKey("kv3dir")).toString();
  const QString readType = values.value(recordKey("type")).toString();
  qDebug() << "get" << iniPath << readVersion << readDir << readKv3dir << readType;

  if (!isNumber || readType.isEmpty() || readDir.isEmpty() || !QFileInfo::exists(readDir)) {
    return false;
  }
  if (version) *version = readVersion;
  if (type) *type = readType;
  if (dir) *dir = readDir;
  if (kv3dir) *kv3dir = readKv3dir;
  return true;
}

bool UpdateIniData::modify(int version, const QString& dir, const QString& kv3dir,
                           const QString& type) {
  return modifyAt(getIniPath(), version, dir, kv3dir, type);
}

bool UpdateIniData::modifyAt(const QString& iniPath, int version, const QString& dir,
                             const QString& kv3dir, const QString& type) {
  qDebug() << "modify" << iniPath << version << dir << kv3dir << type;
  if (!write(iniPath, version, dir, kv3dir, type)) {
    qDebug() << "Failed to write" << iniPath;
    return false;
  }
  return true;
}

bool UpdateIniData::write(const QString& iniPath, int version, const QString& dir,
                          const QString& kv3dir, const QString& type) {
  const QList<QPair<QString, QVariant>> values{{QStringLiteral("version"), version},
                                               {QStringLiteral("dir"), dir},
                                               {QStringLiteral("kv3dir"), kv3dir},
                                               {QStringLiteral("type"), type}};
  if (!setAsideWhatIsNoFile(iniPath) || !clearLockFileNames(iniPath)) return false;
  QSettings settings(iniPath, QSettings::IniFormat);
  settings.beginGroup(QLatin1String(kGroup));
  // Every QSettings of this process shares one cache of the file, which keeps the values set
  // whether or not they reach the disk: what the file held is noted first, so that a failed
  // write can give the cache back its values.
  QList<QVariant> before;
  for (const auto& value : values) before << settings.value(value.first);
  for (const auto& value : values) settings.setValue(value.first, value.second);
  // Decided on the write's own result, never on a read of the file, which the cache answers.
  settings.sync();
  if (settings.status() == QSettings::NoError) return true;
  for (int i = 0; i < values.size(); ++i) {
    if (before[i].isValid())
      settings.setValue(values[i].first, before[i]);
    else
      settings.remove(values[i].first);
  }
  settings.endGroup();
  return false;
}

bool UpdateIniData::modifyTempIni(const QString& dir) {
  return modifyTempIniFrom(getIniPath(), dir);
}

bool UpdateIniData::modifyTempIniFrom(const QString& iniPath, const QString& dir) {
  const QString target = dir + QStringLiteral("/update.ini");
  qDebug() << "modifyTempIni" << target;
  int version = 0;
  QString type, sessionDir, kv3dir;
  if (!read(iniPath, &version, &type, &sessionDir, &kv3dir)) {
    qDebug() << "Failed to read existing update.ini";
    return false;
  }
  if (!write(target, version, sessionDir, kv3dir, Configuration::getDefaultClientType(1))) {
    qDebug() << "Failed to write" << target;
    return false;
  }
  return true;
}

bool UpdateIniData::readValues(const QString& iniPath, QVariantMap* values) {
  QByteArray bytes;
  if (!readWholeRegularFile(iniPath, kMaxIniBytes, &bytes)) return false;
  *values = readIniValues(bytes);
  return true;
}
