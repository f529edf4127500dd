// The banner: a small UDP client that asks the banner server for the image URL and the click
// URL, and the clickable label of the window, which the banner and the logo use.
#pragma once

#include <QAbstractSocket>
#include <QBasicTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QLabel>
#include <QObject>
#include <QString>

class QUdpSocket;
class QUrl;

// The banner server's host; it answers on UDP port 2009.
extern const QString bannerServerHost;

// Asks the banner server once (with one resend after a five-second silence) for the
// current banner and reports the first answer from the server's address and port.
class Banner : public QObject {
  Q_OBJECT
 public:
  static const quint16 kServerPort = 2009;

  explicit Banner(QObject* parent);

  // Looks the server up and sends the request once the address is known.
  void run();

 signals:
  void bannerFound(QString bannerUrl, QString clickUrl);

 private slots:
  void onResolved(QHostInfo hostInfo);
  void onReadyRead();
  void onError(QAbstractSocket::SocketError socketError);

 protected:
  void timerEvent(QTimerEvent* event) override;

 private:
  void sendRequest();

  QUdpSocket* m_socket = nullptr;
  QBasicTimer m_replyTimer;
  QHostAddress m_serverAddress;
  int m_retryCount = 0;
  // The server has answered; any later datagram is dropped.
  bool m_answered = false;
};

// Only web pages are fetched or opened for the banner and the logo.
bool isWebUrl(const QUrl& url);

// A label that opens its URL in the browser when clicked.
class UrlClickLabel : public QLabel {
 public:
  explicit UrlClickLabel(QWidget* parent = nullptr);

  void setUrl(const QString& url);
  QString url() const { return m_clickUrl; }

 protected:
  // Any button opens the URL when it is an http or https one; the press goes no further.
  void mousePressEvent(QMouseEvent* event) override;

 private:
  QString m_clickUrl;
};
