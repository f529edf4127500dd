/*
 * Fetches one banner over UDP and gives the window a label that opens a web page when pressed. A
 * lookup started by run() leads to onResolved, which stores the server's address and sends the
 * request; the reply timer then allows one resend. That stored address is also what onReadyRead
 * checks senders against, so nothing is accepted before the lookup has succeeded. All steps run
 * from the event loop, and a failure is only logged: bannerFound is then never emitted.
 */
#include "banner.h"

#include <QDebug>
#include <QDesktopServices>
#include <QMouseEvent>
#include <QStringList>
#include <QTimerEvent>
#include <QUdpSocket>
#include <QUrl>

#include "kv_addresses.h"

const QString bannerServerHost = QStringLiteral(KV_BANNER_SERVER_HOST);

namespace {
const int kReplyTimeoutMs = 5000;
const qint64 kMaxDatagram = 1024;
// A brace list adds no terminating zero, so sizeof gives the 2 bytes that are sent.
const char kRequest[] = {0x01, 0x01};
}  // namespace

Banner::Banner(QObject* parent) : QObject(parent) {
  qDebug() << "Creating Banner";
  m_socket = new QUdpSocket(this);
  // Port 0 lets the system pick a free local port, on which the reply arrives.
  m_socket->bind(0);
  connect(m_socket, &QUdpSocket::readyRead, this, &Banner::onReadyRead);
  // The socket's error signal (errorOccurred in this Qt; error is its older name).
  connect(m_socket, &QAbstractSocket::errorOccurred, this, &Banner::onError);
}

void Banner::run() {
  qDebug() << "Looking up banner server";
  QHostInfo::lookupHost(bannerServerHost, this, SLOT(onResolved(QHostInfo)));
}

void Banner::sendRequest() {
  qDebug() << "Sending banner request to" << m_serverAddress;
  const QByteArray request(kRequest, sizeof(kRequest));
  if (m_socket->writeDatagram(request, m_serverAddress, kServerPort) == request.size()) {
    m_replyTimer.start(kReplyTimeoutMs, this);
  } else {
    qDebug() << "Failed to write to banner server";
    m_replyTimer.stop();
  }
}

void Banner::onResolved(QHostInfo hostInfo) {
  qDebug() << "Banner server lookup resolved, error =" << hostInfo.error();
  if (hostInfo.error() != QHostInfo::NoError) return;
  // Cleared first, so that a host without an IPv4 address leaves it null and no request goes out.
  m_serverAddress.clear();
  for (const QHostAddress& address : hostInfo.addresses()) {
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
      m_serverAddress = address;
      break;
    }
  }
  if (!m_serverAddress.isNull()) sendRequest();
}

void Banner::timerEvent(QTimerEvent* event) {
  qDebug() << "get banner from server timed out";
  if (event->timerId() == m_replyTimer.timerId()) {
    // The first timeout sees 0 and resends, which restarts the timer; the second sees 1 and gives
    // up, about ten seconds after the first request.
    if (m_retryCount++ == 0) {
      sendRequest();
    } else {
      m_replyTimer.stop();
    }
  }
  QObject::timerEvent(event);
}

void Banner::onReadyRead() {
  while (m_socket->hasPendingDatagrams()) {
    QByteArray data(static_cast<int>(kMaxDatagram), '\0');
    QHostAddress sender;
    quint16 senderPort = 0;
    const qint64 size = m_socket->readDatagram(data.data(), kMaxDatagram, &sender, &senderPort);
    if (size < 0) {
      m_replyTimer.stop();
      qDebug() << "Received no data from banner server";
      return;
    }
    // Only the server we asked may answer, and only once.
    if (m_serverAddress.isNull() ||
        !sender.isEqual(m_serverAddress, QHostAddress::TolerantConversion) ||
        senderPort != kServerPort) {
      // The reply timer keeps running here, so a stray datagram does not use up the wait for the
      // real answer.
      qDebug() << "Ignoring datagram from" << sender << senderPort;
      continue;
    }
    if (m_answered) {
      qDebug() << "Ignoring further reply from banner server";
      continue;
    }
    m_answered = true;
    m_replyTimer.stop();
    // The buffer was filled with 1024 zero bytes; only the received ones may reach the text.
    data.truncate(static_cast<int>(size));
    const QString text = QString::fromLatin1(data);
    qDebug() << "Reply from banner server:" << text;
    // Empty parts count: "a," gives two parts and is reported with an empty click URL, while
    // "a,b,c" gives three and is rejected.
    const QStringList parts = text.split(QLatin1Char(','), Qt::KeepEmptyParts);
    if (parts.size() == 2) {
      emit bannerFound(parts[0], parts[1]);
    } else {
      qDebug() << "invalid response:" << text;
    }
  }
}

void Banner::onError(QAbstractSocket::SocketError socketError) {
  qDebug() << "banner had socketerror: " << socketError;
  m_replyTimer.stop();
}

bool isWebUrl(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

UrlClickLabel::UrlClickLabel(QWidget* parent) : QLabel(parent) {}

void UrlClickLabel::setUrl(const QString& url) { m_clickUrl = url; }

void UrlClickLabel::mousePressEvent(QMouseEvent* event) {
  // Accepted even when there is no URL to open, so the parent widget never sees the press.
  event->accept();
  if (m_clickUrl.isEmpty()) return;
  const QUrl url(m_clickUrl, QUrl::TolerantMode);
  // The click URL comes from the banner server: a file or another program's scheme is no page.
  if (!isWebUrl(url)) {
    qDebug() << "Not opening" << url.scheme() << "URL";
    return;
  }
  QDesktopServices::openUrl(url);
}
