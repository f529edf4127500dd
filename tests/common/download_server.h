// Starts tests/servers/download_server.py on a free port of 127.0.0.1 for the lifetime of
// the object: it serves root(), misbehaves as setRules() says, and records every request
// (see the script's head for the rules and the log).
#ifndef KV_TESTS_DOWNLOAD_SERVER_H
#define KV_TESTS_DOWNLOAD_SERVER_H

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdio>

#include "wait_bound.h"

#ifndef KV_PYTHON3_PROGRAM
#define KV_PYTHON3_PROGRAM "python3"
#endif

class DownloadServer {
 public:
  struct Request {
    QString method;
    QString path;
    int attempt = 0;
    bool proxied = false;
    int inFlight = 0;
    QString acceptEncoding;  // the request's Accept-Encoding header, empty without one
  };

  DownloadServer() {
    if (!m_dir.isValid()) return;
    writeFile("rules.json", "[]");
    QFile::remove(logPath());
    const QStringList args{QStringLiteral(KV_TEST_DATA_DIR "/servers/download_server.py"), "--root",
                           root(), "--rules", m_dir.filePath("rules.json"), "--log", logPath(),
                           "--stats", m_dir.filePath("stats.json"),
                           // The server ends with this program, however that ends.
                           "--exit-with-stdin"};
    QDir().mkpath(root());
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(QStringLiteral(KV_PYTHON3_PROGRAM), args);
    if (!m_process.waitForStarted(kvtest::waitMs())) return;
    QDeadlineTimer deadline(kvtest::waitMs());
    while (!deadline.hasExpired() && m_process.state() == QProcess::Running) {
      if (m_process.canReadLine() || m_process.waitForReadyRead(100)) {
        const QByteArray line = m_process.readLine().trimmed();
        if (line.startsWith("READY ")) {
          m_port = line.mid(6).toInt();
          return;
        }
      }
    }
  }

  ~DownloadServer() {
    if (m_process.state() == QProcess::NotRunning) return;
    m_process.terminate();
    if (!m_process.waitForFinished(3000)) {
      m_process.kill();
      m_process.waitForFinished(3000);
    }
  }

  DownloadServer(const DownloadServer&) = delete;
  DownloadServer& operator=(const DownloadServer&) = delete;

  bool isReady() const { return m_port > 0; }
  int port() const { return m_port; }
  // "http://127.0.0.1:<port>/", the form of a channel base.
  QString baseUrl() const { return QString("http://127.0.0.1:%1/").arg(m_port); }
  // The folder the server serves.
  QString root() const { return m_dir.filePath("root"); }

  // Puts a file into the served folder, making its folders.
  bool addFile(const QString& path, const QByteArray& data) const {
    const QString full = root() + "/" + path;
    QDir().mkpath(QFileInfo(full).path());
    QFile file(full);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
  }

  // Replaces the rules, a JSON list; the server reads them for every request.
  bool setRules(const QByteArray& json) const { return writeFile("rules.json", json); }

  QList<Request> requests() const {
    QList<Request> out;
    QFile file(logPath());
    if (!file.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray& line : file.readAll().split('\n')) {
      if (line.trimmed().isEmpty()) continue;
      const QJsonObject o = QJsonDocument::fromJson(line).object();
      Request r;
      r.method = o.value("method").toString();
      r.path = o.value("path").toString();
      r.attempt = o.value("attempt").toInt();
      r.proxied = o.value("proxied").toBool();
      r.inFlight = o.value("in_flight").toInt();
      r.acceptEncoding = o.value("accept_encoding").toString();
      out << r;
    }
    return out;
  }
  QStringList requestedPaths() const {
    QStringList out;
    for (const Request& r : requests()) out << r.path;
    return out;
  }
  int requestCount(const QString& path) const { return requestedPaths().count(path); }

  // The most requests the server handled at once, and how many it handles now.
  int maxInFlight() const { return stats().value("max_in_flight").toInt(); }
  int inFlight() const { return stats().value("in_flight").toInt(); }

 private:
  QString logPath() const { return m_dir.filePath("requests.log"); }
  QJsonObject stats() const {
    QFile file(m_dir.filePath("stats.json"));
    if (!file.open(QIODevice::ReadOnly)) return QJsonObject();
    return QJsonDocument::fromJson(file.readAll()).object();
  }
  bool writeFile(const QString& name, const QByteArray& data) const {
    const QString path = m_dir.filePath(name);
    QFile file(path + ".new");
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size()) return false;
    file.close();
    // rename(2) replaces the old file at once: the server never finds it missing.
    return std::rename(QFile::encodeName(path + ".new").constData(),
                       QFile::encodeName(path).constData()) == 0;
  }

  QTemporaryDir m_dir;
  QProcess m_process;
  int m_port = 0;
};

#endif  // KV_TESTS_DOWNLOAD_SERVER_H
