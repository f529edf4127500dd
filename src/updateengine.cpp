#include "updateengine.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QTimer>
#include <QUrl>

#include "configuration.h"

namespace {
const quint16 kDefaultProxyPort = 3128;

const char* const kOldFiles[] = {
    "update",         "libQtCore.so.4",  "libQtGui.so.4",  "libQtNetwork.so.4",
    "libQtSql.so.4",  "libQt5Core.so.5", "libQt5Gui.so.5", "libQt5Network.so.5",
    "libQt5Sql.so.5", "libqgif.so",      "libqjpeg.so",    "libqtaccessiblewidgets.so",
    "libsqlite.so",
};

const char* const kQt4Frameworks[] = {"QtCore.framework", "QtGui.framework", "QtNetwork.framework",
                                      "QtSql.framework"};
const char* const kTools[] = {"error_report", "package_inst", "update"};
}  // namespace

UpdateEngine::UpdateEngine(Configuration* config, QObject* parent)
    : QObject(parent), m_config(config) {
  connect(m_config, &Configuration::message, this, &UpdateEngine::message);

  m_timer = new QTimer(this);
  connect(m_timer, &QTimer::timeout, this, &UpdateEngine::onTimer);

  m_networkManager = new QNetworkAccessManager(this);

  m_config->readUpdaterSettings();
  const QString proxySetting = m_config->m_proxy;
  if (proxySetting.isEmpty()) {
    m_networkManager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    return;
  }
  const QUrl proxyUrl(proxySetting, QUrl::TolerantMode);
  if (proxyUrl.isValid()) {
    m_networkManager->setProxy(QNetworkProxy(
        QNetworkProxy::HttpProxy, proxyUrl.host(QUrl::FullyDecoded),
        static_cast<quint16>(proxyUrl.port(kDefaultProxyPort)), QString(), QString()));
    return;
  }
  // Nobody listens yet: the window connects once this constructor has returned.
  const QString text = QStringLiteral("'%1' is an invalid proxy specification").arg(proxySetting);
  QMetaObject::invokeMethod(
      this, [this, text] { emit fatalError(text); }, Qt::QueuedConnection);
}

bool UpdateEngine::isActive() const { return m_State == POST_INIT || m_State == RUNNING; }

void UpdateEngine::onTimer() {}

void UpdateEngine::removeOldFiles(const QString& folder) {
  const QDir dir(folder);
  for (const char* name : kOldFiles) {
    const QString path = dir.absoluteFilePath(QStringLiteral("_old_") + QLatin1String(name));
    if (QFileInfo::exists(path)) qDebug() << "Remove old file:" << path;
    QFile::remove(path);
  }
}

void UpdateEngine::removeQt4Files(const QString& installPath) {
  const QDir frameworks(installPath + QStringLiteral("../Frameworks"));
  for (const char* name : kQt4Frameworks) {
    const QString path = frameworks.absoluteFilePath(QLatin1String(name));
    const QFileInfo info(path);
    if (info.isSymLink()) {
      // Removing through a link would empty whatever folder it points to.
      qDebug() << "Remove Qt4 dir:" << path;
      QFile::remove(path);
    } else if (info.exists()) {
      qDebug() << "Remove Qt4 dir:" << path;
      QDir(path).removeRecursively();
    }
  }
  for (const char* tool : kTools) {
    const QDir toolFrameworks(installPath + QLatin1String(tool) +
                              QStringLiteral(".app/Contents/Frameworks"));
    for (const char* name : kQt4Frameworks) {
      QFile::remove(toolFrameworks.absoluteFilePath(QLatin1String(name)));
    }
  }
}
