#include "updatechecker.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSet>
#include <QUrl>
#include <QVariant>
#include <QWaitCondition>

#include "curlnetworkaccessmanager.h"
#include "versionlist.h"

namespace {
// Downloader threads that have been started and not yet finished. At exit main stops them
// and waits: a thread still running there would touch a dying application.
QMutex g_runningMutex;
QWaitCondition g_runningDone;
QSet<HTTPDownloader*> g_running;

// What the reply holds before it is taken in; the answer itself has a bound of its own.
const qint64 kReplyBufferBytes = 64 * 1024;

// Moves what the reply holds to body, one byte past the bound at most; false once the
// answer is longer than the bound.
bool takeIn(QNetworkReply* reply, QByteArray* body) {
  const qint64 room = HTTPDownloader::kMaxAnswerBytes + 1 - body->size();
  if (room > 0) body->append(reply->read(room));
  return body->size() <= HTTPDownloader::kMaxAnswerBytes;
}
}  // namespace

UpdateChecker::UpdateChecker(QObject* parent) : QObject(parent) {}

void UpdateChecker::check() {
  const QString url = QString::fromUtf8(getVersionServerUrl().c_str());
  QNetworkRequest request(QUrl(url, QUrl::TolerantMode));
  auto* downloader = new HTTPDownloader(request);
  connect(downloader, &HTTPDownloader::download_available, this,
          &UpdateChecker::on_updateCheckAvailable);
  downloader->start();
}

UpdateVersions UpdateChecker::parseVersions(const QByteArray& updateData) {
  UpdateVersions versions;
  VersionList list;
  if (parseVersionList(reinterpret_cast<const unsigned char*>(updateData.constData()),
                       static_cast<unsigned>(updateData.size()), &list) == 0) {
    for (const std::string& name : list.channelNames) {
      const quint32 number = static_cast<quint32>(list.getVersionNumber(name));
      versions[QString::fromStdString(name)] =
          qMakePair(QString::number(number), QString::fromStdString(list.getVersionString(name)));
    }
  }
  return versions;
}

void UpdateChecker::on_updateCheckAvailable(QByteArray updateData) {
  emit update_available(parseVersions(updateData));
  deleteLater();
}

QPair<QString, QString> UpdateChecker::versionForChannel(const UpdateVersions& versions,
                                                         int channel) {
  QString name;
  switch (channel) {
    case 0: name = QStringLiteral("stable"); break;
    case 1: name = QStringLiteral("beta"); break;
    case 2: name = QStringLiteral("alpha"); break;
    default: return QPair<QString, QString>();
  }
  return versions.value(name);
}

HTTPDownloader::HTTPDownloader(const QNetworkRequest& request) : m_request(request) {
  // Registered here, before the thread can start, and dropped only when the thread body has
  // returned; every downloader is started right after construction.
  {
    QMutexLocker lock(&g_runningMutex);
    g_running.insert(this);
  }
  connect(
      this, &QThread::finished, this,
      [this] {
        QMutexLocker lock(&g_runningMutex);
        g_running.remove(this);
        g_runningDone.wakeAll();
      },
      Qt::DirectConnection);
  connect(this, &QThread::finished, this, &QObject::deleteLater);
}

bool HTTPDownloader::stopAll(unsigned long timeoutMs) {
  QDeadlineTimer deadline(static_cast<qint64>(timeoutMs));
  QMutexLocker lock(&g_runningMutex);
  // quit() before the thread has entered its loop still ends it: exec() returns at once.
  for (HTTPDownloader* downloader : qAsConst(g_running)) downloader->quit();
  while (!g_running.isEmpty()) {
    if (!g_runningDone.wait(&g_runningMutex, deadline)) return g_running.isEmpty();
  }
  return true;
}

void HTTPDownloader::run() {
  auto* manager = new CurlNetworkAccessManager();
  // The reply belongs to this thread; reading it here keeps the GUI thread free.
  connect(manager, &QNetworkAccessManager::finished, this, &HTTPDownloader::on_downloadFinished,
          Qt::DirectConnection);
  QNetworkReply* reply = manager->get(m_request);
  // Taken in as it comes, an endless answer is cut at the bound; left in the reply until it
  // ends, it would grow the process without end.
  reply->setReadBufferSize(kReplyBufferBytes);
  const auto tooLong = [this, reply] {
    qDebug() << "Version answer longer than" << kMaxAnswerBytes << "bytes, aborted";
    m_tooLong = true;
    m_body.clear();
    reply->abort();
  };
  connect(
      reply, &QNetworkReply::metaDataChanged, this,
      [reply, tooLong] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > kMaxAnswerBytes) tooLong();
      },
      Qt::DirectConnection);
  connect(
      reply, &QNetworkReply::readyRead, this,
      [this, reply, tooLong] {
        if (!m_tooLong && !takeIn(reply, &m_body)) tooLong();
      },
      Qt::DirectConnection);
  exec();
  delete manager;
}

void HTTPDownloader::on_downloadFinished(QNetworkReply* reply) {
  QByteArray data;
  if (m_tooLong) {
    // Aborted at the bound: no answer, as for a failed query.
  } else if (reply->error() == QNetworkReply::NoError) {
    if (takeIn(reply, &m_body)) {
      data = m_body;
    } else {
      qDebug() << "Version answer longer than" << kMaxAnswerBytes << "bytes";
    }
  } else {
    qDebug() << "Version query failed:" << reply->errorString();
  }
  m_body.clear();
  emit download_available(data);
  reply->deleteLater();
  quit();
}
