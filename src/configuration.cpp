#include "configuration.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QStandardPaths>
#include <QVariantMap>
#include <QVector>
#include <QWidget>

#include <sys/stat.h>
#include <unistd.h>

#include "descriptorio.h"
#include "kv_addresses.h"
#include "sessionlayout.h"
#include "updateinidata.h"

namespace {
const char kDefaultChannelUrl[] = KV_CHANNEL_URL;
const int kDefaultStreams = 6;
// The version string is shown in the window's label and goes into the arguments file for
// step two. A text that no release would carry (a long one, or one with control characters)
// is refused before it gets there: at 200 characters the label already pushes the window's
// buttons off the screen.
const int kMaxVersionStringLength = 64;
// What a box shows of a refused version string.
const int kShownVersionStringLength = 32;
// What is read of the arguments file, which step one writes with a few short lines.
const int kMaxArgumentsBytes = 64 * 1024;

bool isPlausibleVersionString(const QString& text) {
  const QVector<uint> characters = text.toUcs4();
  if (characters.size() > kMaxVersionStringLength) return false;
  for (uint c : characters) {
    if (QChar::category(c) == QChar::Other_Control) return false;
  }
  return true;
}

// The start of a refused version string, its control characters as "?", so that the box
// stays readable whatever the string holds.
QString shownVersionString(const QString& text) {
  const QVector<uint> characters = text.toUcs4();
  QString shown;
  for (int i = 0; i < characters.size() && i < kShownVersionStringLength; ++i) {
    const uint c = characters[i];
    shown +=
        QChar::category(c) == QChar::Other_Control ? QStringLiteral("?") : QString::fromUcs4(&c, 1);
  }
  if (characters.size() > kShownVersionStringLength) shown += QStringLiteral("...");
  return shown;
}

QWidget* mainWindowWidget() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == QLatin1String("MainWindow")) return widget;
  }
  return nullptr;
}
}  // namespace

QString Configuration::s_channelUrl;

Configuration::Configuration() : QObject(nullptr) {}

bool Configuration::parseCommandLineOptions() {
  return parseCommandLineOptions(QCoreApplication::arguments());
}

bool Configuration::parseCommandLineOptions(QStringList args) {
  qDebug() << "parseCommandLineOptions" << args;
  bool fromFile = false;
  if (args.size() <= 1) {
    args = readArgsFile();
    fromFile = !args.isEmpty();
  }
  // Read again at every start without arguments, a file that fails here would fail every
  // later start as well: it goes once the reason has been shown.
  const auto refuse = [fromFile] {
    if (fromFile) {
      qDebug() << "Removing the arguments file it came from";
      QFile::remove(SessionLayout::argumentsFilePath());
    }
    return false;
  };

  const bool clientUpdate = args.size() >= 2 && args[1] == QLatin1String("--clientupdate");
  m_updateType = clientUpdate ? 1 : 0;
  getUpdateChannel();

  if (args.size() >= 2 && (clientUpdate || args[1] == QLatin1String("--nouser"))) {
    qDebug() << "CLIENTUPDATE" << clientUpdate;
    if (args.size() >= 4 && !parseTypeAndVersion(args, 2)) return refuse();
    if (args.size() >= 5 && args[4] != QLatin1String("#")) {
      if (!isPlausibleVersionString(args[4])) {
        qDebug() << "Implausible version string of" << args[4].size() << "characters";
        emit fatalError(QObject::tr("Invalid version (%1)").arg(shownVersionString(args[4])));
        return refuse();
      }
      m_versionString = args[4];
    }
    getDefaultParameters();
  } else if (args.size() == 3) {
    if (!parseTypeAndVersion(args, 1)) return refuse();
  } else {
    qDebug() << "Empty cmdline params";
    getDefaultParameters();
  }
  m_ready = !m_queryPending;
  return true;
}

bool Configuration::parseTypeAndVersion(const QStringList& args, int index) {
  m_clientType = args[index];
  return setVersionNumber(args[index + 1], QObject::tr("Invalid version nr (%1)"));
}

bool Configuration::setVersionNumber(const QString& text, const QString& errorFormat) {
  if (m_versionNumber != 0) return true;
  bool ok = false;
  const int number = text.toInt(&ok, 10);
  if (!ok) {
    emit fatalError(errorFormat.arg(text));
    return false;
  }
  m_versionNumber = number;
  return true;
}

void Configuration::getUpdateChannel() {
  qDebug() << "Searching update.ini";
  // Either file is read whole when it is there; anything else at its name counts as absent.
  QVariantMap values;
  QString path = getConfigDir() + QStringLiteral("update.ini");
  bool exists = UpdateIniData::readValues(path, &values);
  qDebug() << "Update ini check #1 in CONFIG" << path << exists;
  if (exists) {
    qDebug() << "Found CONFIG/update.ini";
  } else {
    path = getInstallDir() + QStringLiteral("/update.ini");
    exists = UpdateIniData::readValues(path, &values);
    qDebug() << "Update ini check #2 in INSTALL" << path << exists;
    if (!exists) {
      m_channel = 0;
      m_versionNumber = 0;
      s_channelUrl = QString::fromUtf8(kDefaultChannelUrl);
      qDebug() << "No update.ini found, using stable channel, URL =" << s_channelUrl;
      return;
    }
    qDebug() << "Found INSTALL/update.ini";
  }

  const QString alpha = values.value(QStringLiteral("Channel/alpha")).toString();
  bool beta = values.value(QStringLiteral("Channel/beta"), false).toBool();
  if (!beta) beta = values.value(QStringLiteral("Channel/Beta"), false).toBool();
  if (!alpha.isEmpty()) {
    m_channel = 2;
    m_versionNumber = values.value(QStringLiteral("Channel/alphaRevno"), 0).toInt();
    s_channelUrl = alpha.endsWith(QLatin1Char('/')) ? alpha : alpha + QLatin1Char('/');
    qDebug() << "Alpha channel detected, URL =" << s_channelUrl;
  } else {
    m_channel = beta ? 1 : 0;
    m_versionNumber = 0;
    s_channelUrl = QString::fromUtf8(kDefaultChannelUrl);
    qDebug() << (beta ? "Beta" : "Stable") << "channel detected, URL =" << s_channelUrl;
  }
}

bool Configuration::getDefaultParameters() {
  qDebug() << "getDefaultParameters" << m_clientType;
  if (m_clientType.isEmpty()) m_clientType = getDefaultClientType(m_updateType);
  qDebug() << "clientType" << m_clientType;
  if (m_versionNumber != 0) return true;

  auto* checker = new UpdateChecker(this);
  connect(checker, &UpdateChecker::update_available, this, &Configuration::on_updateAvailable);
  m_queryPending = true;
  checker->check();
  return true;
}

void Configuration::on_updateAvailable(UpdateVersions versions) {
  qDebug() << "on_updateAvailable" << versions;
  m_queryPending = false;
  if (versions.isEmpty()) {
    QMessageBox::critical(mainWindowWidget(), QObject::tr("Error"),
                          QObject::tr("Failed to query latest client\nversion from update server."),
                          QMessageBox::Abort);
    QCoreApplication::quit();
    return;
  }
  const QPair<QString, QString> entry = UpdateChecker::versionForChannel(versions, m_channel);
  qDebug() << "Received version from remote server:" << entry;
  if (entry.first.isEmpty()) {
    emit fatalError(QObject::tr("Update server returned no version"));
    return;
  }
  if (!setVersionNumber(entry.first, QObject::tr("Update server returned invalid version nr (%1)")))
    return;
  if (!isPlausibleVersionString(entry.second)) {
    qDebug() << "Implausible version string of" << entry.second.size() << "characters";
    emit fatalError(QObject::tr("Update server returned invalid version (%1)")
                        .arg(shownVersionString(entry.second)));
    return;
  }
  m_versionString = entry.second;
  m_ready = true;
  emit ready();
}

bool Configuration::initalizeStart(const QString& tempDir, const QString& clientDir) {
  qDebug() << "initalizeStart" << tempDir << clientDir;
  if (!tempDir.isEmpty()) {
    m_tempDir = tempDir;
  } else if (!createTempDir()) {
    return false;
  }
  m_clientDir = !clientDir.isEmpty() ? clientDir : getInstallPath() + QStringLiteral("../");
  return true;
}

bool Configuration::createTempDir() {
  QString base = QDir::tempPath();
  if (base.isEmpty()) {
    qDebug() << "*Error* Unable to get temp directory";
    emit fatalError(QStringLiteral("Unable to get temp directory."));
    return false;
  }
  // The temporary directory itself may still have to be made; the session folder may not.
  QDir().mkpath(base);
  if (!base.endsWith(QLatin1Char('/'))) base += QLatin1Char('/');
  // The record this run writes for the session owns the folder: the updater of any client
  // of the user then tells that the folder is still somebody's.
  const QString owner = QDir::cleanPath(QFileInfo(UpdateIniData::getIniPath()).absoluteFilePath());
  for (int n = 0; n < SessionLayout::kSessionFolders; ++n) {
    const QString candidate = base + SessionLayout::sessionFolderName(n);
    // One mkdir both tests and takes the name: it fails on anything that stands there, a
    // folder or link that appeared a moment ago included, and never follows a link.
    if (::mkdir(QFile::encodeName(candidate).constData(), S_IRWXU) != 0) continue;
    // Named before anything lands in it. A folder that cannot even take that holds no
    // session either, and is not left behind.
    if (!SessionLayout(candidate).writeOwner(owner)) {
      qDebug() << "*Error* Unable to name the owner of the session folder" << candidate << owner;
      ::rmdir(QFile::encodeName(candidate).constData());
      break;
    }
    m_tempDir = candidate;
    return true;
  }
  qDebug() << "*Error* Unable to create temp directory";
  emit fatalError(QStringLiteral("Unable to create temp directory."));
  return false;
}

void Configuration::readUpdaterSettings() {
  // A file that counts as absent gives the defaults.
  QVariantMap values;
  UpdateIniData::readValues(QDir(getInstallPath()).absoluteFilePath(QStringLiteral("update.ini")),
                            &values);
  m_proxy = values.value(QStringLiteral("update/proxy")).toString();
  bool ok = false;
  const int streams = values.value(QStringLiteral("update/streams"), kDefaultStreams).toInt(&ok);
  m_streams = ok && streams >= 1 ? streams : kDefaultStreams;
}

QStringList Configuration::readArgsFile() {
  QByteArray bytes;
  // Its first kMaxArgumentsBytes only; anything but a regular file counts as absent.
  if (!readRegularFile(SessionLayout::argumentsFilePath(), kMaxArgumentsBytes, &bytes))
    return QStringList();
  // Read as text: the carriage returns go.
  bytes.replace('\r', QByteArray());
  const int zero = bytes.indexOf('\0');
  if (zero >= 0) bytes.truncate(zero);
  QStringList args = QString::fromUtf8(bytes).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  args.prepend(QString());
  return args;
}

QString Configuration::getInstallPath() {
  return QCoreApplication::applicationDirPath() + QStringLiteral("/../../../");
}

QString Configuration::getInstallDir() {
  QDir dir(QCoreApplication::applicationDirPath());
  dir.cdUp();
  dir.cdUp();
  dir.cdUp();
  return dir.path();
}

QString Configuration::getConfigDir() {
  QString dir = qEnvironmentVariable("KV3_CONFIG_DIR");
  if (!dir.isEmpty()) {
    if (!dir.endsWith(QLatin1Char('/'))) dir += QLatin1Char('/');
    return dir;
  }
  return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
         QStringLiteral("/Korvane 3/");
}

QString Configuration::getDefaultClientType(int updateType) {
  return (updateType != 0 ? QStringLiteral("client") : QStringLiteral("update")) +
         QStringLiteral("_macosx");
}

QString Configuration::getChannelUrl() { return s_channelUrl; }

QString Configuration::getClientExecutableName() { return QStringLiteral("kv3client_mac"); }

bool Configuration::isClientDir(const QString& dir) {
  return !dir.isEmpty() && QFileInfo::exists(dir + QLatin1Char('/') + QStringLiteral("../MacOS/") +
                                             getClientExecutableName());
}

QString Configuration::getStagedSessionDir() {
  const QString install = getInstallDir();
  const QString session = QFileInfo(install).path();
  if (!isSessionDir(session)) return QString();
  if (QDir::cleanPath(SessionLayout(session).stagedInstallPath()) != QDir::cleanPath(install))
    return QString();
  return session;
}

bool Configuration::isSessionDir(const QString& dir) {
  if (dir.isEmpty()) return false;
  QString path = dir;
  while (path.size() > 1 && path.endsWith(QLatin1Char('/'))) path.chop(1);
  const QFileInfo info(path);
  if (info.isSymLink() || !info.isDir()) return false;
  if (!SessionLayout::isSessionFolderName(info.fileName())) return false;
  const QString parent = QFileInfo(info.absolutePath()).canonicalFilePath();
  const QString temp = QFileInfo(QDir::tempPath()).canonicalFilePath();
  return !parent.isEmpty() && parent == temp;
}
