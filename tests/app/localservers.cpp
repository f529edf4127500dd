/*
 * Plays the network peers of a window under test and records what reached them, so a test can
 * check both the window and its requests. Both servers act on Qt signals and therefore answer only
 * while an event loop runs. HTTP routes are looked up when a request arrives, so they may be added
 * after the server has started. Log capture shares its state at file level, because a Qt message
 * handler is a plain function with no object to work on.
 */
#include "localservers.h"

#include <QBuffer>
#include <QImage>
#include <QMutexLocker>
#include <QTcpSocket>

#include "kv_addresses.h"

BannerResponder::BannerResponder(const QList<QByteArray>& replies) : m_replies(replies) {
  m_bound = m_socket.bind(QHostAddress(QStringLiteral(KV_BANNER_SERVER_HOST)), 2009);
  connect(&m_socket, &QUdpSocket::readyRead, this, &BannerResponder::onReadyRead);
}

int BannerResponder::requests() const {
  int total = 0;
  for (int n : m_perPort) total += n;
  return total;
}

void BannerResponder::onReadyRead() {
  // One readyRead can stand for several datagrams, so the queue is emptied each time.
  while (m_socket.hasPendingDatagrams()) {
    QByteArray data(2048, '\0');
    QHostAddress sender;
    quint16 port = 0;
    const qint64 size = m_socket.readDatagram(data.data(), data.size(), &sender, &port);
    if (size < 0) return;
    data.truncate(static_cast<int>(size));
    m_requestBytes << data;
    // Counted before the drop check: with setDropped(1), a request and its resend from one port
    // give a count of 2, though only the second is answered.
    ++m_perPort[port];
    if (m_dropped > 0) {
      --m_dropped;
      continue;
    }
    for (const QByteArray& reply : m_replies) m_socket.writeDatagram(reply, sender, port);
  }
}

LocalHttpServer::LocalHttpServer() {
  // Port 0 lets the system pick a free port, which port() then reports.
  m_server.listen(QHostAddress::LocalHost, 0);
  connect(&m_server, &QTcpServer::newConnection, this, &LocalHttpServer::onConnection);
}

QString LocalHttpServer::url(const QString& path) const {
  return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path);
}

void LocalHttpServer::serve(const QByteArray& path, const QByteArray& body, bool withLength) {
  Route route;
  route.body = body;
  route.withLength = withLength;
  m_routes[path] = route;
}

void LocalHttpServer::stall(const QByteArray& path) {
  Route route;
  route.stall = true;
  m_routes[path] = route;
}

void LocalHttpServer::onConnection() {
  while (QTcpSocket* socket = m_server.nextPendingConnection()) {
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // Request bytes are kept as a property of the socket, because a head may arrive in pieces and
    // each connection needs its own buffer.
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
      // One request per connection, gathered until its head is complete.
      const QByteArray request = socket->property("request").toByteArray() + socket->readAll();
      socket->setProperty("request", request);
      if (!request.contains("\r\n\r\n") || socket->property("answered").toBool()) return;
      socket->setProperty("answered", true);
      const QList<QByteArray> words = request.left(request.indexOf("\r\n")).split(' ');
      // "GET /banner.png HTTP/1.1" yields "/banner.png", which must equal the key given to serve()
      // or stall().
      const QByteArray path = words.size() >= 2 ? words[1] : QByteArray();
      m_paths << path;
      const auto route = m_routes.constFind(path);
      if (route == m_routes.constEnd()) {
        socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
        return;
      }
      // The connection stays open, so the client keeps waiting; its path is already in m_paths.
      if (route->stall) return;
      QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nConnection: close\r\n";
      // Without the length, only the closing of the connection marks the end of the body.
      if (route->withLength)
        head += "Content-Length: " + QByteArray::number(route->body.size()) + "\r\n";
      socket->write(head + "\r\n" + route->body);
      socket->disconnectFromHost();
    });
  }
}

namespace {
QMutex g_logMutex;
QStringList g_logLines;
QtMessageHandler g_previousHandler = nullptr;
}  // namespace

QtLogCapture::QtLogCapture() {
  {
    QMutexLocker lock(&g_logMutex);
    g_logLines.clear();
  }
  m_previous = qInstallMessageHandler(&QtLogCapture::handler);
  g_previousHandler = m_previous;
}

QtLogCapture::~QtLogCapture() { qInstallMessageHandler(m_previous); }

void QtLogCapture::handler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  {
    QMutexLocker lock(&g_logMutex);
    g_logLines << text;
  }
  // Called after the lock is released, since g_logMutex is not recursive.
  if (g_previousHandler) g_previousHandler(type, context, text);
}

QStringList QtLogCapture::lines() const {
  QMutexLocker lock(&g_logMutex);
  return g_logLines;
}

bool QtLogCapture::contains(const QString& text) const { return count(text) > 0; }

int QtLogCapture::count(const QString& text) const {
  int n = 0;
  // Walks a copy taken under the lock; a line holding text twice counts once.
  for (const QString& line : lines()) {
    if (line.contains(text)) ++n;
  }
  return n;
}

QByteArray bannerImage(int size) {
  QImage image(468, 60, QImage::Format_RGB32);
  image.fill(Qt::darkGreen);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  buffer.close();
  // Zeros follow the finished PNG, making the total exactly size; a smaller size leaves the image
  // whole.
  if (size > png.size()) png.append(QByteArray(size - png.size(), '\0'));
  return png;
}
