#include "downloadtaskspecification.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QVariant>
#include <QtGlobal>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "configuration.h"
#include "sessionlayout.h"

namespace {
const qint64 kPieceSize = 4096;
// What the reply may hold that has not gone to the file yet.
const qint64 kReadBufferSize = 1024 * 1024;
}  // namespace

DownloadFile::DownloadFile(const QString& target) : m_target(target), m_part(partName(target)) {}

DownloadFile::~DownloadFile() {
  if (!m_part.isOpen()) return;
  m_part.close();
  QFile::remove(m_part.fileName());
}

QString DownloadFile::partName(const QString& target) { return SessionLayout::partName(target); }

bool DownloadFile::open(QIODevice::OpenMode mode) {
  m_cancelled = false;
  m_error.clear();
  const QFileInfo target(m_target);
  if (target.isDir() || (target.exists() && !target.isSymLink() && !target.isWritable())) {
    m_error = QStringLiteral("%1 cannot be written").arg(m_target);
    return false;
  }
  // Whatever stands at the part file's name is ours (an earlier attempt's), a link too.
  const QFileInfo part(m_part.fileName());
  if (part.isSymLink() || (part.exists() && !part.isFile())) QFile::remove(m_part.fileName());
  return m_part.open(mode);
}

bool DownloadFile::commit() {
  if (!m_part.isOpen()) {
    m_error = QStringLiteral("%1 is not open").arg(m_part.fileName());
    return false;
  }
  bool ok = m_part.flush();
  m_part.close();
  ok = ok && m_part.error() == QFileDevice::NoError;
  const bool cancelled = m_cancelled;
  m_cancelled = false;
  if (ok && !cancelled) {
    // rename() takes the place of a file or link at the target in one step.
    if (std::rename(QFile::encodeName(m_part.fileName()).constData(),
                    QFile::encodeName(m_target).constData()) == 0)
      return true;
    m_error = QString::fromLocal8Bit(std::strerror(errno));
  } else if (cancelled) {
    m_error = QStringLiteral("Writing canceled");
  } else {
    m_error = m_part.errorString();
  }
  QFile::remove(m_part.fileName());
  return false;
}

DownloadTaskSpecification::DownloadTaskSpecification(QNetworkAccessManager* manager,
                                                     const QString& url, int versionNumber,
                                                     const QString& targetFile, qint64 expectedSize,
                                                     qreal weight, QObject* parent)
    : TaskSpecification(parent, weight),
      m_manager(manager),
      m_reply(nullptr),
      m_stallPolls(0),
      m_url(url),
      m_versionNumber(versionNumber),
      m_File(targetFile),
      m_retries(0),
      m_lastPolled(0),
      m_expectedSize(expectedSize),
      m_givenSize(expectedSize),
      m_received(0) {}

DownloadTaskSpecification::~DownloadTaskSpecification() {
  if (m_reply) {
    disconnect(m_reply, nullptr, this, nullptr);
    m_reply->deleteLater();
    m_reply = nullptr;
  }
  // An unfinished transfer's data goes with m_File; the target itself stays as it is.
}

QString DownloadTaskSpecification::reportedFile() const {
  return m_reportedFile.isEmpty() ? m_File.fileName() : m_reportedFile;
}

QUrl DownloadTaskSpecification::requestUrl() const {
  // The key names a file of the download area as it is: a '#', '?' or '%' in it is part of
  // the name, not a fragment, a query or an escape. Every character but the unreserved ones
  // and '/' goes percent-encoded (UTF-8); the channel base stays as configured.
  const QByteArray path =
      QUrl::toPercentEncoding(QString::number(m_versionNumber) + QLatin1Char('/') + m_url, "/");
  return QUrl(Configuration::getChannelUrl() + QString::fromLatin1(path), QUrl::TolerantMode);
}

void DownloadTaskSpecification::execute() {
  qDebug() << "Downloading" << m_url;
  if (!emitMessage(QString("Downloading %1").arg(m_url))) return;
  m_state = TASK_RUNNING;
  startDownload();
}

void DownloadTaskSpecification::startDownload() {
  ++m_attempt;
  m_stallPolls = 0;
  QPointer<DownloadTaskSpecification> self(this);
  if (m_refused || !m_File.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    qDebug() << "Unable to create" << m_File.fileName()
             << (m_refused ? QStringLiteral("(it would lead out of its folder)")
                           : m_File.errorString());
    emit error(QString("Unable to create file %1 for saving").arg(reportedFile()));
    if (!self) return;
    setFailed();
    return;
  }
  const QUrl url = requestUrl();
  qDebug() << "Requesting download of" << url;
  m_reply = m_manager ? m_manager->get(QNetworkRequest(url)) : nullptr;
  if (!m_reply) {
    m_File.cancelWriting();
    m_File.commit();
    emit error(QString("Download failed to initialize"));
    if (!self) return;
    setFailed();
    return;
  }
  // The reply holds no more than this that the file has not taken yet: the transfer waits
  // meanwhile.
  m_reply->setReadBufferSize(kReadBufferSize);
  if (!m_reply->isRunning()) {
    retryOrFail(m_reply->errorString());
    return;
  }
  connect(m_reply, &QNetworkReply::downloadProgress, this,
          &DownloadTaskSpecification::onDownloadProgress);
  connect(m_reply, &QNetworkReply::readyRead, this, &DownloadTaskSpecification::onReadyRead);
  connect(m_reply, &QNetworkReply::finished, this, &DownloadTaskSpecification::onDownloadFinished);
  connect(m_reply, &QNetworkReply::metaDataChanged, this,
          &DownloadTaskSpecification::onMetaDataChanged);
}

void DownloadTaskSpecification::onMetaDataChanged() {
  if (!m_reply) return;
  const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (status.isValid() && status.toInt() != 200)
    retryOrFail(QString("%1 returned %2").arg(m_url).arg(status.toInt()));
}

void DownloadTaskSpecification::onReadyRead() { readData(); }

bool DownloadTaskSpecification::readData() {
  char buffer[kPieceSize];
  QPointer<DownloadTaskSpecification> self(this);
  for (;;) {
    // Gone when a receiver of our progress ended the attempt (a cancel, for instance).
    if (!self || !m_reply) return false;
    m_stallPolls = 0;
    const qint64 available = m_reply->bytesAvailable();
    if (available <= 0) return true;
    const qint64 n = m_reply->read(buffer, qMin(available, kPieceSize));
    if (n == 0) return true;
    if (n < 0) {
      retryOrFail(m_reply->errorString());
      return false;
    }
    // A server that sends more than the plan's size, or without end, must not fill the
    // disk. With a size from the plan the bytes up to it are kept and the hash check
    // decides; a download of open or unknown length has a limit of its own. A size of 0 is
    // a bound only for a file known to be empty.
    const bool sized = m_givenSize > 0 || (m_givenSize == 0 && m_emptyFile);
    qint64 keep = n;
    bool reachedSize = false;
    if (sized && n > m_givenSize - m_received) {
      keep = m_givenSize - m_received;
      reachedSize = true;
    } else if (!sized && n > kOpenLengthLimit - m_received) {
      retryOrFail(
          QString("Download of %1 is longer than %2 bytes").arg(m_url).arg(kOpenLengthLimit));
      return false;
    }
    if (keep > 0) {
      const qint64 written = m_File.write(buffer, keep);
      if (written < 0) {
        retryOrFail(m_File.errorString());
        return false;
      }
      if (written < keep) {
        retryOrFail(QString("Error writing to file %1. Should write %2 bytes but wrote %3 bytes")
                        .arg(reportedFile())
                        .arg(keep)
                        .arg(written));
        return false;
      }
      m_received += written;
      if (m_expectedSize > 0)
        setProgress(
            qMin(1.0, static_cast<double>(m_received) / static_cast<double>(m_expectedSize)));
    }
    if (reachedSize) {
      if (self && m_reply) completeTransfer(true);
      return false;
    }
  }
}

void DownloadTaskSpecification::onDownloadFinished() {
  if (!m_reply) return;
  if (m_reply->error() != QNetworkReply::NoError) {
    if (m_reply->error() == QNetworkReply::AuthenticationRequiredError) m_reply->close();
    retryOrFail(m_reply->errorString());
    return;
  }
  if (readData()) completeTransfer(false);
}

void DownloadTaskSpecification::completeTransfer(bool abortReply) {
  QNetworkReply* reply = m_reply;
  m_reply = nullptr;
  disconnect(reply, nullptr, this, nullptr);
  if (abortReply && reply->isRunning())
    reply->abort();
  else
    reply->close();
  reply->deleteLater();
  // Data that could not be written shows only now; the target is then left as a failed
  // attempt leaves it.
  if (!m_File.commit()) {
    const QString reason = m_File.errorString();
    QFile::remove(m_File.fileName());
    retryOrFail(reason);
    return;
  }
  downloadFinished();
}

void DownloadTaskSpecification::downloadFinished() {
  const bool exists = QFile::exists(m_File.fileName());
  qDebug() << "Download finished:" << m_url << m_File.fileName() << m_File.isOpen() << exists;
  if (!exists) qDebug() << "m_File.exists() does not hold";
  if (!emitMessage(QString("Downloading %1 finished").arg(m_url))) return;
  setFinished();
}

void DownloadTaskSpecification::onDownloadProgress(qlonglong, qlonglong bytesTotal) {
  if (bytesTotal > 0 && m_expectedSize == -1) m_expectedSize = bytesTotal;
}

bool DownloadTaskSpecification::retryOrFail(const QString& reason) {
  QPointer<DownloadTaskSpecification> self(this);
  cleanup();
  if (!self) return false;
  if (!emitMessage(reason)) return false;
  const int n = m_retries++;
  if (n < 4) {
    startDownload();
    return true;
  }
  if (!emitMessage(QString("Unable to download %1").arg(m_url))) return false;
  QFile::remove(m_File.fileName());
  setFailed();
  return false;
}

void DownloadTaskSpecification::cleanup() {
  if (m_reply) {
    QNetworkReply* reply = m_reply;
    m_reply = nullptr;
    disconnect(reply, nullptr, this, nullptr);
    reply->deleteLater();
  }
  m_stallPolls = 0;
  if (m_File.isOpen()) {
    m_File.cancelWriting();
    m_File.commit();  // discards the data written so far
    QFile::remove(m_File.fileName());
  }
  m_lastPolled = 0;
  m_expectedSize = m_givenSize;
  m_received = 0;
  setProgress(0);
}

void DownloadTaskSpecification::getDownloadProgress(qulonglong& downloadDone,
                                                    qulonglong& downloadTotal, qulonglong& speed,
                                                    bool& downloading) {
  downloadDone = static_cast<qulonglong>(m_received);
  downloadTotal = m_expectedSize < 0 ? 0 : static_cast<qulonglong>(m_expectedSize);
  speed = static_cast<qulonglong>(m_received - m_lastPolled);
  m_lastPolled = m_received;
  if (m_state != TASK_RUNNING || !m_reply) return;
  const int n = m_stallPolls++;
  if (n < kStallPolls) {
    downloading = true;
    return;
  }
  // The poll walks the tree: ending the attempt here could release tasks under its feet,
  // through a message box's event loop. The time-out acts from the event loop instead,
  // and only if this attempt is still running and still stalled then.
  const quint64 attempt = m_attempt;
  QMetaObject::invokeMethod(
      this, [this, attempt] { onStallTimeout(attempt); }, Qt::QueuedConnection);
}

void DownloadTaskSpecification::onStallTimeout(quint64 attempt) {
  if (attempt != m_attempt || m_state != TASK_RUNNING || !m_reply || m_stallPolls <= kStallPolls)
    return;
  retryOrFail(QString("file %1 timed out").arg(m_url));
}

void DownloadTaskSpecification::cancel() {
  TaskSpecification::cancel();
  if (m_state != TASK_RUNNING) return;
  QPointer<DownloadTaskSpecification> self(this);
  cleanup();
  if (!self) return;
  setCanceled();
}

void DownloadTaskSpecification::handleOtherTaskCancelled(TaskSpecification*) {
  QPointer<DownloadTaskSpecification> self(this);
  if (m_reply) {
    if (!emitMessage(QString("Abort downloading %1").arg(m_url))) return;
    cleanup();
    if (!self) return;
  }
  setFailed();
}

void DownloadTaskSpecification::reset() {
  QPointer<DownloadTaskSpecification> self(this);
  cleanup();
  if (!self) return;
  m_retries = 0;
  TaskSpecification::reset();
}

void DownloadTaskSpecification::onOtherDownloadFinished(QNetworkReply*) {
  if (m_manager) disconnect(m_manager, nullptr, this, nullptr);
  if (!m_reply) startDownload();
}
