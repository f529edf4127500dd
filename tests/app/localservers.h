// In-process helpers of the window tests: a UDP banner responder on the built-in banner
// address, a small HTTP server on 127.0.0.1, a URL handler that records what the window
// opens, and a capture of the Qt log.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QUdpSocket>
#include <QUrl>

// Answers banner requests on the built-in banner host, port 2009 (a test using it holds the
// lock of the built-in ports).
class BannerResponder : public QObject {
  Q_OBJECT
 public:
  // Each request is answered with these datagrams, in order.
  explicit BannerResponder(const QList<QByteArray>& replies);
  bool isBound() const { return m_bound; }
  // The first n requests are not answered.
  void setDropped(int n) { m_dropped = n; }
  int requests() const;
  // Requests counted by the port they came from.
  QMap<quint16, int> requestsPerPort() const { return m_perPort; }
  QList<QByteArray> requestBytes() const { return m_requestBytes; }

 private:
  void onReadyRead();

  QUdpSocket m_socket;
  QList<QByteArray> m_replies;
  bool m_bound = false;
  int m_dropped = 0;
  QMap<quint16, int> m_perPort;
  QList<QByteArray> m_requestBytes;
};

// Serves fixed bodies by path on 127.0.0.1, with or without Content-Length; a path marked
// as stalling gets no answer at all. Every request path is kept.
class LocalHttpServer : public QObject {
  Q_OBJECT
 public:
  LocalHttpServer();
  quint16 port() const { return m_server.serverPort(); }
  QString url(const QString& path) const;
  void serve(const QByteArray& path, const QByteArray& body, bool withLength = true);
  void stall(const QByteArray& path);
  QList<QByteArray> paths() const { return m_paths; }

 private:
  struct Route {
    QByteArray body;
    bool withLength = true;
    bool stall = false;
  };
  void onConnection();

  QTcpServer m_server;
  QHash<QByteArray, Route> m_routes;
  QList<QByteArray> m_paths;
};

// A handler for QDesktopServices::setUrlHandler that keeps every URL it is given.
class UrlRecorder : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> urls;
 public slots:
  void open(const QUrl& url) { urls << url; }
};

// Keeps every Qt message of the process while it exists (and passes it on).
class QtLogCapture {
 public:
  QtLogCapture();
  ~QtLogCapture();
  bool contains(const QString& text) const;
  int count(const QString& text) const;
  QStringList lines() const;

 private:
  static void handler(QtMsgType type, const QMessageLogContext& context, const QString& text);
  QtMessageHandler m_previous;
};

// A 468 x 60 PNG image padded with zero bytes to size (0: not padded).
QByteArray bannerImage(int size = 0);
