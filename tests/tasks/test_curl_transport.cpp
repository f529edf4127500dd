// The HTTP transport (CurlNetworkAccessManager and its replies) against the download test
// server: every framing of a body, a reader slower than the sender against the reply's bound,
// statuses and errors as Qt gives them, the proxy choices, the body as it is stored, abort and
// deletion mid-transfer, and managers in threads of their own.
#include <QByteArray>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTcpServer>
#include <QThread>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "curlnetworkaccessmanager.h"
#include "curlnetworkreply.h"
#include "download_server.h"
#include "releasefiles.h"
#include "tasktestutil.h"

namespace {
// A host whose lookup hangs, as with a name server that never answers.
const char kSilentHost[] = "silent.korvane.test";

struct SilentLookups {
  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0;  // lookups of kSilentHost that hang now
  bool released = false;
};
SilentLookups g_silent;

int silentLookupsWaiting() {
  std::lock_guard<std::mutex> lock(g_silent.mutex);
  return g_silent.waiting;
}

// Lets every lookup of kSilentHost end, now and later; it finds nothing.
void releaseSilentLookups() {
  std::lock_guard<std::mutex> lock(g_silent.mutex);
  g_silent.released = true;
  g_silent.changed.notify_all();
}
}  // namespace

// This program's name lookups, libcurl's included, come here before the C library: a name
// under korvane.test stands for 127.0.0.1, so that a test reaches its servers by a host that is
// not loopback (Qt sends no loopback request through the application's proxy), and a lookup of
// kSilentHost hangs until the test releases it, or for one wait bound at most.
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** result) {
  if (node && std::strcmp(node, kSilentHost) == 0) {
    std::unique_lock<std::mutex> lock(g_silent.mutex);
    ++g_silent.waiting;
    g_silent.changed.wait_for(lock, std::chrono::milliseconds(kvtest::waitMs()),
                              [] { return g_silent.released; });
    --g_silent.waiting;
    // The caller's name and result are touched again after the wait: a lookup thread that
    // outlives its transfer owns them, and the Asan build sees any that was freed under it.
    *result = nullptr;
    return std::strcmp(node, kSilentHost) == 0 ? EAI_NONAME : EAI_FAIL;
  }
  using Next = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const auto next = reinterpret_cast<Next>(dlsym(RTLD_NEXT, "getaddrinfo"));
  const bool ours = node && QByteArray(node).endsWith(".korvane.test");
  return next(ours ? "127.0.0.1" : node, service, hints, result);
}

namespace {

// What a reply tells, in order ("meta", "read" once for a run of readyRead, "error:<code>",
// "finished"), and the body read as it comes unless told otherwise.
struct Recorder {
  explicit Recorder(QNetworkReply* r, bool readAsItComes = true) : reply(r) {
    QObject::connect(r, &QNetworkReply::metaDataChanged, r, [this] { note("meta"); });
    QObject::connect(r, &QNetworkReply::readyRead, r, [this, readAsItComes] {
      note("read");
      if (readAsItComes) body += reply->readAll();
    });
    QObject::connect(r, &QNetworkReply::downloadProgress, r, [this](qint64 received, qint64 total) {
      lastReceived = received;
      lastTotal = total;
      afterProgress.clear();
    });
    QObject::connect(r, &QNetworkReply::errorOccurred, r, [this](QNetworkReply::NetworkError code) {
      note(QString("error:%1").arg(static_cast<int>(code)));
    });
    QObject::connect(r, &QNetworkReply::finished, r, [this] { note("finished"); });
  }
  bool finished() const { return events.contains("finished"); }
  // The last downloadProgress as "received/total", or "none".
  QString lastProgress() const {
    return lastTotal == -2 ? QString("none") : QString("%1/%2").arg(lastReceived).arg(lastTotal);
  }

  QNetworkReply* reply;
  QStringList events;
  QStringList afterProgress;  // the events since the last downloadProgress
  QByteArray body;
  qint64 lastReceived = -1, lastTotal = -2;

 private:
  void note(const QString& event) {
    for (QStringList* list : {&events, &afterProgress}) {
      if (event != "read" || list->isEmpty() || list->last() != "read") *list << event;
    }
  }
};

QString errorEvent(QNetworkReply::NetworkError code) {
  return QString("error:%1").arg(static_cast<int>(code));
}

// A port of 127.0.0.1 that nothing listens on.
quint16 closedPort() {
  QTcpServer listener;
  if (!listener.listen(QHostAddress::LocalHost, 0)) return 1;
  const quint16 port = listener.serverPort();
  listener.close();
  return port;
}

class CurlTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.isReady());
    manager.setProxy(QNetworkProxy::NoProxy);
  }

  QUrl url(const QString& path) const { return QUrl(server.baseUrl() + path); }
  CurlNetworkReply* get(const QString& path, qint64 bufferSize = 0) {
    auto* reply = qobject_cast<CurlNetworkReply*>(manager.get(QNetworkRequest(url(path))));
    EXPECT_NE(reply, nullptr);
    if (reply && bufferSize > 0) reply->setReadBufferSize(bufferSize);
    return reply;
  }
  void rules(const QString& json) { ASSERT_TRUE(server.setRules(json.toUtf8())); }

  DownloadServer server;
  CurlNetworkAccessManager manager;
};

// Whatever the framing, the body arrives whole and in order, the headers before it, and a
// reader with a bound below the body's size never holds more than the bound.
TEST_F(CurlTransportTest, EveryFramingBringsTheBodyWhole) {
  const QByteArray content = randomBytes(3 * 1024 * 1024 + 17, 1);
  const struct {
    const char* name;
    const char* rule;  // what the server does besides serving the file
    bool announced;    // Content-Length is sent
  } cases[] = {
      {"length", "", true},
      {"none", R"("length": "none")", false},
      {"chunk", R"("chunked": true)", false},
      {"small", R"("chunked": true, "chunk_size": 100)", false},
      {"large", R"("chunked": true, "chunk_size": 1048576)", false},
  };
  QStringList ruleList;
  for (const auto& c : cases) {
    ASSERT_TRUE(server.addFile(QString("f/%1").arg(c.name), content));
    if (*c.rule) ruleList << QString(R"({"path": "/f/%1", %2})").arg(c.name, c.rule);
  }
  rules("[" + ruleList.join(",") + "]");
  const qint64 bound = 256 * 1024;
  int managerFinished = 0;
  QObject::connect(&manager, &QNetworkAccessManager::finished, [&] { ++managerFinished; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CurlNetworkReply* reply = get(QString("f/%1").arg(c.name), bound);
    Recorder recorder(reply);
    EXPECT_TRUE(reply->isRunning());
    ASSERT_TRUE(waitUntil([&] { return recorder.finished(); }));
    EXPECT_EQ(recorder.events, (QStringList{"meta", "read", "finished"}));
    EXPECT_TRUE(recorder.body == content) << recorder.body.size() << " bytes";
    EXPECT_EQ(reply->error(), QNetworkReply::NoError);
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray(), "OK");
    EXPECT_EQ(reply->header(QNetworkRequest::ContentLengthHeader).isValid(), c.announced);
    EXPECT_EQ(reply->rawHeader("Content-Type"), "application/octet-stream");
    EXPECT_EQ(recorder.lastReceived, content.size());
    // A body of untold length has its length for the total once it has ended.
    EXPECT_EQ(recorder.lastTotal, content.size());
    EXPECT_LE(reply->bufferPeak(), bound);
    EXPECT_TRUE(reply->isFinished());
    EXPECT_FALSE(reply->isRunning());
    reply->deleteLater();
  }
  EXPECT_EQ(managerFinished, 5) << "the manager's finished once per reply";
}

// A sender faster than the reader, without end, in every framing: the reply holds at most its
// bound, the transfer waits while it is full and goes on once the reader has made room.
// The reader takes bytes only when the buffer is near its bound, so every round is a pause.
TEST_F(CurlTransportTest, AReaderBehindTheSenderHoldsNoMoreThanTheBound) {
  const struct {
    const char* name;
    const char* rule;
  } cases[] = {
      {"endless", R"("endless": true)"},
      {"hugechunk", R"("chunked": true, "endless": true)"},
      {"smallchunks", R"("chunked": true, "endless": true, "chunk_size": 7)"},
      {"announced", R"("endless": true, "length": 1099511627776)"},
  };
  QStringList ruleList;
  for (const auto& c : cases) {
    ASSERT_TRUE(server.addFile(QString("e/%1").arg(c.name), "head:"));
    ruleList << QString(R"({"path": "/e/%1", %2})").arg(c.name, c.rule);
  }
  rules("[" + ruleList.join(",") + "]");
  const qint64 bound = 200000;  // no multiple of any piece size
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CurlNetworkReply* reply = get(QString("e/%1").arg(c.name), bound);
    Recorder recorder(reply, false);
    QByteArray taken;
    qint64 seen = 0;
    for (int round = 0; round < 12; ++round) {
      // Near full: the next piece of 64 KiB at most would not fit.
      ASSERT_TRUE(waitUntil([&] {
        seen = qMax(seen, reply->bytesAvailable());
        return reply->bytesAvailable() > bound - 64 * 1024 || reply->isFinished();
      }));
      ASSERT_FALSE(reply->isFinished()) << recorder.events.join(",").toStdString();
      const QByteArray piece = reply->readAll();
      EXPECT_LE(piece.size(), bound);
      taken += round == 0 ? piece : QByteArray();
      seen = qMax<qint64>(seen, piece.size());
      if (round > 0) {
        EXPECT_EQ(piece.count('Z'), piece.size()) << "filler after the head";
      }
    }
    EXPECT_TRUE(taken.startsWith("head:Z"));
    EXPECT_LE(seen, bound);
    EXPECT_LE(reply->bufferPeak(), bound);
    EXPECT_GT(reply->bufferPeak(), bound - 64 * 1024);
    EXPECT_EQ(recorder.events.first(), "meta");
    reply->abort();
    EXPECT_EQ(recorder.events.mid(recorder.events.size() - 2),
              (QStringList{errorEvent(QNetworkReply::OperationCanceledError), "finished"}));
    delete reply;
    EXPECT_TRUE(waitUntil([&] { return server.inFlight() == 0; })) << "the request was dropped";
  }
}

// The bound from both sides: a body of exactly the bound arrives whole with nothing read
// before the end (the banner reads its image at the end); one byte more cannot end until
// the reader has taken some. Without a size of its own a reply holds the manager's default.
TEST_F(CurlTransportTest, ABodyOfTheBoundArrivesWholeUnread) {
  const qint64 bound = 300001;
  const QByteArray fits = randomBytes(bound, 2);
  const QByteArray over = randomBytes(bound + 1, 3);
  ASSERT_TRUE(server.addFile("b/fits", fits));
  ASSERT_TRUE(server.addFile("b/over", over));
  ASSERT_TRUE(server.addFile("b/endless", "x"));
  rules(R"([{"path": "/b/endless", "endless": true}])");

  CurlNetworkReply* whole = get("b/fits", bound);
  Recorder wholeRecorder(whole, false);
  ASSERT_TRUE(waitUntil([&] { return wholeRecorder.finished(); }));
  EXPECT_EQ(whole->error(), QNetworkReply::NoError);
  EXPECT_TRUE(whole->readAll() == fits);

  CurlNetworkReply* longer = get("b/over", bound);
  Recorder longerRecorder(longer, false);
  ASSERT_TRUE(waitUntil([&] { return longer->bytesAvailable() > bound - 64 * 1024; }));
  EXPECT_FALSE(longerRecorder.finished());
  QByteArray body = longer->readAll();
  ASSERT_TRUE(waitUntil([&] { return longerRecorder.finished(); }));
  body += longer->readAll();
  EXPECT_TRUE(body == over);
  EXPECT_LE(longer->bufferPeak(), bound);

  // Nobody reads: the bytes received pass a caller's bound of its own, and the reply then
  // holds the default at most.
  CurlNetworkReply* unread = get("b/endless");
  Recorder unreadRecorder(unread, false);
  EXPECT_EQ(unread->bufferLimit(), CurlNetworkAccessManager::kDefaultBufferBytes);
  ASSERT_TRUE(waitUntil([&] { return unreadRecorder.lastReceived > 1024 * 1024; }));
  ASSERT_TRUE(waitUntil([&] {
    return unread->bytesAvailable() > CurlNetworkAccessManager::kDefaultBufferBytes - 64 * 1024;
  }));
  EXPECT_LE(unread->bufferPeak(), CurlNetworkAccessManager::kDefaultBufferBytes);
  EXPECT_FALSE(unreadRecorder.finished());
  delete unread;
}

// A read buffer smaller than one of curl's pieces (1 KiB at the least, 64 KiB at the most),
// from the start or made so after it: a transfer that waits for the reader goes on once the
// reader has emptied the buffer. A buffer of one piece is the case just inside.
TEST_F(CurlTransportTest, AReadBufferBelowOnePieceStillBringsTheWholeBody) {
  const QByteArray content = randomBytes(300000, 7);
  ASSERT_TRUE(server.addFile("r/file", content));
  const struct {
    qint64 atStart;
    qint64 afterStart;  // 0: left as it was
  } cases[] = {{1023, 0}, {1024, 0}, {131072, 65535}, {131072, 65536}};
  for (const auto& c : cases) {
    SCOPED_TRACE(QString("%1, then %2").arg(c.atStart).arg(c.afterStart).toStdString());
    CurlNetworkReply* reply = get("r/file", c.atStart);
    Recorder recorder(reply, false);
    if (c.afterStart > 0) {
      QObject::connect(reply, &QNetworkReply::metaDataChanged, reply,
                       [reply, c] { reply->setReadBufferSize(c.afterStart); });
    }
    // Nothing is read until the transfer waits for the reader; once the reader has taken
    // everything, more comes.
    QByteArray body;
    while (!recorder.finished()) {
      ASSERT_TRUE(waitUntil([&] { return reply->isPaused() || recorder.finished(); }));
      body += reply->readAll();
      ASSERT_TRUE(waitUntil([&] { return reply->bytesAvailable() > 0 || recorder.finished(); }))
          << body.size() << " bytes read, then the transfer stayed paused";
    }
    body += reply->readAll();
    EXPECT_EQ(reply->error(), QNetworkReply::NoError);
    EXPECT_TRUE(body == content) << body.size() << " bytes";
    delete reply;
  }
}

// Statuses and failures reach the reader as with Qt's replies: the status and reason phrase
// first, an error of 400 and more at the end after the body, redirections not followed, and
// curl's failures as Qt's errors and texts.
TEST_F(CurlTransportTest, StatusesAndFailuresAsQtGivesThem) {
  ASSERT_TRUE(server.addFile("s/file", randomBytes(1000, 4)));
  rules(QString(R"([{"path": "/s/404", "status": 404}, {"path": "/s/500", "status": 500},
                    {"path": "/s/503", "status": 503},
                    {"path": "/s/302", "status": 302, "location": "%1"},
                    {"path": "/s/file", "attempt": 1, "cut_after": 100},
                    {"path": "/s/file", "attempt": 2, "cut_after": 100, "chunked": true},
                    {"path": "/s/garbage", "status_line": "garbage"},
                    {"path": "/s/nonumber", "status_line": "HTTP/1.1 abc OK"},
                    {"path": "/s/cutheader", "answer": "HTTP/1.1 200 OK\r\nX-Fi"},
                    {"path": "/s/cutblock",
                     "answer": "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n"}])")
            .arg(url("s/elsewhere").toString()));
  const QString refused = QString("http://127.0.0.1:%1/s/file").arg(closedPort());
  const struct {
    QString url;
    int status;  // 0: no answer
    QNetworkReply::NetworkError error;
    QString text;  // the error text; the body read for a status
    QStringList events;
  } cases[] = {
      {url("s/404").toString(),
       404,
       QNetworkReply::ContentNotFoundError,
       "Error transferring " + url("s/404").toString() + " - server replied: Not Found",
       {"meta", "read", errorEvent(QNetworkReply::ContentNotFoundError), "finished"}},
      {url("s/500").toString(),
       500,
       QNetworkReply::InternalServerError,
       "Error transferring " + url("s/500").toString() + " - server replied: Internal Server Error",
       {"meta", "read", errorEvent(QNetworkReply::InternalServerError), "finished"}},
      {url("s/503").toString(),
       503,
       QNetworkReply::ServiceUnavailableError,
       "Error transferring " + url("s/503").toString() + " - server replied: Service Unavailable",
       {"meta", "read", errorEvent(QNetworkReply::ServiceUnavailableError), "finished"}},
      {url("s/302").toString(), 302, QNetworkReply::NoError, "", {"meta", "finished"}},
      {url("s/file").toString(),
       200,
       QNetworkReply::RemoteHostClosedError,
       "Connection closed",
       {"meta", "read", errorEvent(QNetworkReply::RemoteHostClosedError), "finished"}},
      {url("s/file").toString(),
       200,
       QNetworkReply::RemoteHostClosedError,
       "Connection closed",
       {"meta", "read", errorEvent(QNetworkReply::RemoteHostClosedError), "finished"}},
      {refused,
       0,
       QNetworkReply::ConnectionRefusedError,
       "Connection refused",
       {errorEvent(QNetworkReply::ConnectionRefusedError), "finished"}},
      // A status line that is none: Qt drops the connection.
      {url("s/garbage").toString(),
       0,
       QNetworkReply::RemoteHostClosedError,
       "Connection closed",
       {errorEvent(QNetworkReply::RemoteHostClosedError), "finished"}},
      {url("s/nonumber").toString(),
       0,
       QNetworkReply::RemoteHostClosedError,
       "Connection closed",
       {errorEvent(QNetworkReply::RemoteHostClosedError), "finished"}},
      // The connection closed inside the header block, in a header line or after one: the
      // answer never came, whatever its status line said.
      {url("s/cutheader").toString(),
       0,
       QNetworkReply::RemoteHostClosedError,
       "Connection closed",
       {errorEvent(QNetworkReply::RemoteHostClosedError), "finished"}},
      {url("s/cutblock").toString(),
       0,
       QNetworkReply::RemoteHostClosedError,
       "Connection closed",
       {errorEvent(QNetworkReply::RemoteHostClosedError), "finished"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.toStdString());
    QNetworkReply* reply = manager.get(QNetworkRequest(QUrl(c.url)));
    Recorder recorder(reply);
    ASSERT_TRUE(waitUntil([&] { return recorder.finished(); }));
    EXPECT_EQ(recorder.events.join(",").toStdString(), c.events.join(",").toStdString());
    EXPECT_EQ(reply->error(), c.error);
    if (c.error != QNetworkReply::NoError) {
      EXPECT_EQ(reply->errorString(), c.text);
    }
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), c.status);
    if (c.status >= 400) {
      EXPECT_EQ(recorder.body, QString("status %1\n").arg(c.status).toUtf8()) << "the body is read";
    }
    if (c.error == QNetworkReply::RemoteHostClosedError && c.status == 200) {
      EXPECT_EQ(recorder.body.size(), 100);
    }
    if (c.status == 302) {
      EXPECT_EQ(reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl(),
                url("s/elsewhere"));
    }
    delete reply;
  }
  EXPECT_EQ(server.requestCount("/s/elsewhere"), 0) << "no redirection followed";
}

// Answers written byte for byte, each read as Qt 5.15's own stack reads it: a header block
// ends only at an empty line, so one cut after a line of spaces never came; a line that starts
// with a space or a tab continues the header before it; a body of untold length gives its
// length as the last total; and a status of 400 and more tells its error before the last
// downloadProgress, with Qt's text for a 401.
TEST_F(CurlTransportTest, RawAnswersAsQtReadsThem) {
  // Each is cut inside its header block: the connection closed, and no status nor header told.
  const struct {
    const char* name;
    const char* answer;  // the whole answer; the server closes after it
    bool proxied;        // through a proxy that asks for credentials, which the reply has
  } cuts[] = {
      {"a line of spaces", "HTTP/1.1 200 OK\r\nX-A: 1\r\n \r\n", false},
      {"a line of a tab", "HTTP/1.1 200 OK\r\nX-A: 1\r\n\t\r\n", false},
      {"a line of spaces after a 100 Continue",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nX-A: 1\r\n \r\n", false},
      {"a line of spaces in the proxy's retry", "HTTP/1.1 200 OK\r\nX-A: 1\r\n \r\n", true},
      {"inside a folded line", "HTTP/1.1 200 OK\r\nX-Fold: a\r\n  b", false},
      {"after the status line", "HTTP/1.1 200 OK\r\n", false},
      {"in the block after a 100 Continue",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nX-A: 1\r\n", false},
      {"LF-only lines", "HTTP/1.1 200 OK\nX-A: 1\n", false},
  };
  const struct {
    const char* name;
    const char* answer;
    int status;
    QNetworkReply::NetworkError error;
    const char* text;     // the error text, %1 the URL
    const char* headers;  // every raw header, "Name: value" a line
    const char* body;
    const char* progress;  // the last downloadProgress, after everything but finished
  } answers[] = {
      {"a line of spaces in a whole answer",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\n \r\nContent-Length: 2\r\n\r\nok", 200, QNetworkReply::NoError,
       "", "X-A: 1 \nContent-Length: 2", "ok", "2/2"},
      {"folded lines", "HTTP/1.1 200 OK\r\nX-Fold: a\r\n  b\r\n\tc\r\nContent-Length: 2\r\n\r\nok",
       200, QNetworkReply::NoError, "", "X-Fold: a b c\nContent-Length: 2", "ok", "2/2"},
      {"a folded line after an empty value",
       "HTTP/1.1 200 OK\r\nX-E:\r\n  v\r\nContent-Length: 2\r\n\r\nok", 200, QNetworkReply::NoError,
       "", "X-E: v\nContent-Length: 2", "ok", "2/2"},
      {"LF-only lines", "HTTP/1.1 200 OK\nX-A: 1\nContent-Length: 2\n\nok", 200,
       QNetworkReply::NoError, "", "X-A: 1\nContent-Length: 2", "ok", "2/2"},
      {"chunked with trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n5\r\nworld\r\n0\r\nX-Trailer: t\r\n\r\n",
       200, QNetworkReply::NoError, "", "Transfer-Encoding: chunked", "helloworld", "10/10"},
      {"an HTTP/1.0 body read to the close", "HTTP/1.0 200 OK\r\n\r\nhello world", 200,
       QNetworkReply::NoError, "", "", "hello world", "11/11"},
      {"a 401 with a body",
       "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"k\"\r\n"
       "Content-Length: 10\r\n\r\nstatus 401",
       401, QNetworkReply::AuthenticationRequiredError, "Host requires authentication",
       "WWW-Authenticate: Basic realm=\"k\"\nContent-Length: 10", "status 401", "10/10"},
      {"a 404 with a body", "HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\n\r\nstatus 404", 404,
       QNetworkReply::ContentNotFoundError, "Error transferring %1 - server replied: Not Found",
       "Content-Length: 10", "status 404", "10/10"},
  };
  QStringList ruleList;
  const auto addRule = [&](const QString& path, const char* answer, bool proxied) {
    QJsonObject rule{{"path", path}, {"answer", answer}};
    if (proxied) {
      rule["proxied"] = true;
      rule["proxy_auth"] = "kvuser:kv-secret";
    }
    ruleList << QString::fromUtf8(QJsonDocument(rule).toJson(QJsonDocument::Compact));
  };
  for (size_t i = 0; i < sizeof cuts / sizeof cuts[0]; ++i)
    addRule(QString("/cut/%1").arg(i), cuts[i].answer, cuts[i].proxied);
  for (size_t i = 0; i < sizeof answers / sizeof answers[0]; ++i)
    addRule(QString("/whole/%1").arg(i), answers[i].answer, false);
  rules("[" + ruleList.join(",") + "]");

  const auto headersOf = [](QNetworkReply* reply) {
    QStringList headers;
    for (const auto& header : reply->rawHeaderPairs())
      headers << QString::fromLatin1(header.first + ": " + header.second);
    return headers.join("\n").toStdString();
  };
  for (size_t i = 0; i < sizeof cuts / sizeof cuts[0]; ++i) {
    SCOPED_TRACE(std::string("cut: ") + cuts[i].name);
    QUrl address = url(QString("cut/%1").arg(i));
    if (cuts[i].proxied) {
      address.setHost("area.korvane.test");  // a proxy is never asked for a loopback host
      manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1",
                                     static_cast<quint16>(server.port()), "kvuser", "kv-secret"));
    } else {
      manager.setProxy(QNetworkProxy::NoProxy);
    }
    QNetworkReply* reply = manager.get(QNetworkRequest(address));
    Recorder recorder(reply);
    ASSERT_TRUE(waitUntil([&] { return recorder.finished(); }));
    const auto error = QNetworkReply::RemoteHostClosedError;
    EXPECT_EQ(recorder.events.join(",").toStdString(),
              (QStringList{errorEvent(error), "finished"}).join(",").toStdString());
    EXPECT_EQ(reply->error(), error);
    EXPECT_EQ(reply->errorString().toStdString(), "Connection closed");
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 0);
    EXPECT_EQ(headersOf(reply), "");
    delete reply;
  }
  manager.setProxy(QNetworkProxy::NoProxy);
  for (size_t i = 0; i < sizeof answers / sizeof answers[0]; ++i) {
    const auto& c = answers[i];
    SCOPED_TRACE(c.name);
    const QUrl address = url(QString("whole/%1").arg(i));
    QNetworkReply* reply = manager.get(QNetworkRequest(address));
    Recorder recorder(reply);
    ASSERT_TRUE(waitUntil([&] { return recorder.finished(); }));
    QStringList events{"meta", "read"};
    if (c.error != QNetworkReply::NoError) events << errorEvent(c.error);
    events << "finished";
    EXPECT_EQ(recorder.events.join(",").toStdString(), events.join(",").toStdString());
    EXPECT_EQ(reply->error(), c.error);
    if (c.error != QNetworkReply::NoError) {
      EXPECT_EQ(reply->errorString().toStdString(),
                QString(c.text).arg(address.toString()).toStdString());
    }
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), c.status);
    EXPECT_EQ(headersOf(reply), c.headers);
    EXPECT_EQ(recorder.body.toStdString(), c.body);
    EXPECT_EQ(recorder.lastProgress().toStdString(), c.progress);
    EXPECT_EQ(recorder.afterProgress.join(",").toStdString(), "finished");
    delete reply;
  }
}

// A connect that never completes, to the server or to the proxy, fails after the manager's
// connect bound as Qt's does after 60 s; one that completes within it goes on. The default
// bound is Qt's.
TEST_F(CurlTransportTest, AConnectThatNeverCompletesTimesOut) {
  EXPECT_EQ(CurlNetworkAccessManager().connectTimeout(), 60 * 1000);
  ASSERT_TRUE(server.addFile("c/file", "connected"));
  // A listener whose accept queue is full, as nobody takes the one connection in it: the
  // kernel drops every further SYN.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), length), 0);
  const quint16 silentPort = ntohs(address.sin_port);

  manager.setConnectTimeout(static_cast<int>(2000 * kvtest::timeFactor()));
  const struct {
    const char* name;
    QUrl url;
    QNetworkProxy proxy;
    QNetworkReply::NetworkError error;
  } cases[] = {
      {"server", QUrl(QString("http://127.0.0.1:%1/c/file").arg(silentPort)),
       QNetworkProxy(QNetworkProxy::NoProxy), QNetworkReply::TimeoutError},
      {"proxy", url("c/file"), QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", silentPort),
       QNetworkReply::TimeoutError},
      {"within the bound", url("c/file"), QNetworkProxy(QNetworkProxy::NoProxy),
       QNetworkReply::NoError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    manager.setProxy(c.proxy);
    QNetworkReply* reply = manager.get(QNetworkRequest(c.url));
    Recorder recorder(reply);
    EXPECT_TRUE(waitUntil([&] { return recorder.finished(); }));
    EXPECT_EQ(reply->error(), c.error);
    if (c.error == QNetworkReply::NoError) {
      EXPECT_EQ(recorder.body, "connected");
    } else {
      EXPECT_EQ(reply->errorString(), "Socket operation timed out");
      EXPECT_EQ(recorder.events, (QStringList{errorEvent(c.error), "finished"}));
    }
    delete reply;
  }
  ::close(filler);
  ::close(listener);
}

// A reply takes its error once, as Qt's do: a receiver of the error may end the reply (abort,
// close) or delete it, for a status and for a failed connection alike; an ended reply then
// tells only its end, and a deleted one is not touched again.
TEST_F(CurlTransportTest, AReceiverOfTheErrorMayEndOrDeleteTheReply) {
  rules(R"([{"path": "/x/404", "status": 404}])");
  const QString refused = QString("http://127.0.0.1:%1/x").arg(closedPort());
  const struct {
    QString url;
    QNetworkReply::NetworkError error;
    QString text;
    QStringList before;  // the events before the error
  } answers[] = {
      {url("x/404").toString(),
       QNetworkReply::ContentNotFoundError,
       "Error transferring " + url("x/404").toString() + " - server replied: Not Found",
       {"meta", "read"}},
      {refused, QNetworkReply::ConnectionRefusedError, "Connection refused", {}},
  };
  const char* ends[] = {"abort", "close", "delete"};
  for (const auto& answer : answers) {
    for (const QString end : ends) {
      SCOPED_TRACE((answer.url + " " + end).toStdString());
      QPointer<QNetworkReply> reply = manager.get(QNetworkRequest(QUrl(answer.url)));
      Recorder recorder(reply);
      QObject::connect(reply, &QNetworkReply::errorOccurred, reply, [&reply, end] {
        if (end == "abort")
          reply->abort();
        else if (end == "close")
          reply->close();
        else
          delete reply.data();
      });
      ASSERT_TRUE(waitUntil([&] { return reply.isNull() || recorder.finished(); }));
      QStringList events = answer.before;
      events << errorEvent(answer.error);
      if (reply) {
        events << "finished";
        EXPECT_EQ(reply->error(), answer.error);
        EXPECT_EQ(reply->errorString(), answer.text);
      }
      EXPECT_EQ(recorder.events.join(",").toStdString(), events.join(",").toStdString());
      EXPECT_EQ(reply.isNull(), end == "delete");
      delete reply.data();
    }
  }
}

// The manager's proxy, and never one from the environment on libcurl's own: no proxy goes
// direct whatever http_proxy says, an HTTP proxy is used even for hosts NO_PROXY names, and
// DefaultProxy is what Qt's rules give for the request's URL: the application proxy, or the
// system's settings (here the environment's), and never a proxy for a loopback host.
TEST_F(CurlTransportTest, TheManagersProxyAndNoneFromTheEnvironment) {
  ASSERT_TRUE(server.addFile("p/file", "through"));
  DownloadServer proxy;
  ASSERT_TRUE(proxy.isReady());
  const QByteArray proxyUrl = QString("http://127.0.0.1:%1").arg(proxy.port()).toUtf8();
  const QNetworkProxy httpProxy(QNetworkProxy::HttpProxy, "127.0.0.1",
                                static_cast<quint16>(proxy.port()));
  const QNetworkProxy application = QNetworkProxy::applicationProxy();
  const char* variables[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* name : variables) qputenv(name, proxyUrl);
  qputenv("NO_PROXY", "127.0.0.1,localhost,near.korvane.test");
  qputenv("no_proxy", "127.0.0.1,localhost,near.korvane.test");

  const QNetworkProxy none(QNetworkProxy::NoProxy);
  const QNetworkProxy byDefault(QNetworkProxy::DefaultProxy);
  const struct {
    const char* name;
    QNetworkProxy setting;
    QNetworkProxy applicationProxy;  // DefaultProxy: the system's settings
    const char* host;
    bool proxied;
  } cases[] = {
      {"none", none, httpProxy, "127.0.0.1", false},
      {"http", httpProxy, none, "127.0.0.1", true},
      {"default, the application's http", byDefault, httpProxy, "area.korvane.test", true},
      {"default, the application's http, loopback", byDefault, httpProxy, "127.0.0.1", false},
      {"default, the application's none", byDefault, none, "127.0.0.1", false},
      {"default, the system's", byDefault, byDefault, "area.korvane.test", true},
      {"default, the system's, a host no_proxy names", byDefault, byDefault, "near.korvane.test",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.applicationProxy.type() == QNetworkProxy::DefaultProxy)
      QNetworkProxyFactory::setUseSystemConfiguration(true);
    else
      QNetworkProxy::setApplicationProxy(c.applicationProxy);
    manager.setProxy(c.setting);
    const int viaProxy = proxy.requests().size();
    const int atArea = server.requests().size();
    QUrl target = url("p/file");
    target.setHost(c.host);
    QNetworkReply* reply = manager.get(QNetworkRequest(target));
    Recorder recorder(reply);
    EXPECT_TRUE(waitUntil([&] { return recorder.finished(); }));
    EXPECT_EQ(recorder.body, "through") << reply->errorString().toStdString();
    EXPECT_EQ(proxy.requests().size() - viaProxy, c.proxied ? 1 : 0);
    const QList<DownloadServer::Request> requests = server.requests().mid(atArea);
    ASSERT_EQ(requests.size(), 1);
    EXPECT_FALSE(requests[0].proxied) << "forwarded by the proxy, or direct";
    delete reply;
  }
  // A proxy that refuses the connection fails with the code and text of Qt's stack for its
  // kind and the URL's scheme, as the application proxy too; one of no host, as with Qt, the
  // request's host not found.
  const quint16 refusing = closedPort();
  QUrl secure = url("p/file");
  secure.setScheme("https");
  const struct {
    QNetworkProxy proxy;
    QUrl target;
    QNetworkReply::NetworkError error;
    QString text;
    bool asApplicationProxy;  // the manager's setting is DefaultProxy
  } unreachable[] = {
      {QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", refusing), url("p/file"),
       QNetworkReply::ConnectionRefusedError, "Connection refused", false},
      {QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", refusing), secure,
       QNetworkReply::UnknownNetworkError, "Proxy connection refused", false},
      {QNetworkProxy(QNetworkProxy::HttpCachingProxy, "127.0.0.1", refusing), url("p/file"),
       QNetworkReply::ConnectionRefusedError, "Connection refused", false},
      {QNetworkProxy(QNetworkProxy::Socks5Proxy, "127.0.0.1", refusing), url("p/file"),
       QNetworkReply::UnknownNetworkError, "Connection to proxy refused", false},
      {QNetworkProxy(QNetworkProxy::Socks5Proxy, "127.0.0.1", refusing), secure,
       QNetworkReply::UnknownNetworkError, "Connection to proxy refused", false},
      {QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", refusing), url("p/file"),
       QNetworkReply::ConnectionRefusedError, "Connection refused", true},
      {QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", refusing), secure,
       QNetworkReply::UnknownNetworkError, "Proxy connection refused", true},
      {QNetworkProxy(QNetworkProxy::HttpProxy, "", 3128), url("p/file"),
       QNetworkReply::HostNotFoundError, "Host 127.0.0.1 not found", false},
  };
  for (const auto& c : unreachable) {
    SCOPED_TRACE(QString("%1 %2 %3")
                     .arg(c.proxy.type())
                     .arg(c.target.scheme(), c.asApplicationProxy ? "default" : "")
                     .toStdString());
    QNetworkProxy::setApplicationProxy(c.asApplicationProxy ? c.proxy : none);
    manager.setProxy(c.asApplicationProxy ? byDefault : c.proxy);
    QUrl target = c.target;
    if (c.proxy.hostName() != "") target.setHost("area.korvane.test");
    QNetworkReply* reply = manager.get(QNetworkRequest(target));
    Recorder recorder(reply);
    EXPECT_TRUE(waitUntil([&] { return recorder.finished(); }));
    EXPECT_EQ(reply->error(), c.error);
    EXPECT_EQ(reply->errorString().toStdString(), c.text.toStdString());
    EXPECT_EQ(recorder.events.join(",").toStdString(),
              (QStringList{errorEvent(c.error), "finished"}).join(",").toStdString());
    delete reply;
  }

  // A proxy that Qt's stack cannot use for the URL, set or the application's, fails as with
  // Qt: nothing goes direct past it. An HTTP caching proxy serves http only; an FTP caching
  // proxy neither.
  const QNetworkProxy ftpCaching(QNetworkProxy::FtpCachingProxy, "127.0.0.1",
                                 static_cast<quint16>(proxy.port()));
  const QNetworkProxy httpCaching(QNetworkProxy::HttpCachingProxy, "127.0.0.1",
                                  static_cast<quint16>(proxy.port()));
  QUrl area = url("p/file");
  area.setHost("area.korvane.test");
  QUrl secureArea = area;
  secureArea.setScheme("https");
  const struct {
    const char* name;
    QNetworkProxy proxy;
    QUrl target;
    bool asApplicationProxy;
    bool suitable;
  } unsuitable[] = {
      {"ftp caching, http", ftpCaching, area, false, false},
      {"ftp caching, https", ftpCaching, secureArea, false, false},
      {"ftp caching as the application's, http", ftpCaching, area, true, false},
      {"ftp caching as the application's, https", ftpCaching, secureArea, true, false},
      {"http caching, https", httpCaching, secureArea, false, false},
      {"http caching as the application's, https", httpCaching, secureArea, true, false},
      {"http caching, http", httpCaching, area, false, true},
      {"http caching as the application's, http", httpCaching, area, true, true},
  };
  for (const auto& c : unsuitable) {
    SCOPED_TRACE(c.name);
    QNetworkProxy::setApplicationProxy(c.asApplicationProxy ? c.proxy : none);
    manager.setProxy(c.asApplicationProxy ? byDefault : c.proxy);
    const int viaProxy = proxy.requests().size();
    const int atArea = server.requests().size();
    QNetworkReply* reply = manager.get(QNetworkRequest(c.target));
    Recorder recorder(reply);
    EXPECT_TRUE(waitUntil([&] { return recorder.finished(); }));
    if (c.suitable) {
      EXPECT_EQ(recorder.body.toStdString(), "through") << reply->errorString().toStdString();
      EXPECT_EQ(proxy.requests().size() - viaProxy, 1);
    } else {
      EXPECT_EQ(reply->error(), QNetworkReply::ProxyNotFoundError);
      EXPECT_EQ(reply->errorString().toStdString(), "No suitable proxy found");
      EXPECT_EQ(recorder.events.join(",").toStdString(),
                (QStringList{errorEvent(QNetworkReply::ProxyNotFoundError), "finished"})
                    .join(",")
                    .toStdString());
      EXPECT_EQ(proxy.requests().size(), viaProxy);
      EXPECT_EQ(server.requests().size(), atArea) << "not direct";
    }
    delete reply;
  }

  QNetworkProxy::setApplicationProxy(application);
  for (const char* name : variables) qunsetenv(name);
  qunsetenv("NO_PROXY");
  qunsetenv("no_proxy");
}

// Every message of the program while it lives.
class MessageLog {
 public:
  MessageLog() : m_previous(qInstallMessageHandler(&MessageLog::handler)) { lines().clear(); }
  ~MessageLog() { qInstallMessageHandler(m_previous); }
  static QStringList& lines() {
    static QStringList all;
    return all;
  }

 private:
  static void handler(QtMsgType, const QMessageLogContext&, const QString& message) {
    lines() << message;
  }
  QtMessageHandler m_previous;
};

// A proxy that asks for credentials (407, Basic): with the right ones, on the proxy or in
// http_proxy, the reply is the final answer's, with nothing of the 407 in it; with wrong ones
// or none it is the 407's, with Qt's error. When the retry with the right ones gets no answer
// (closed, reset, its header block cut), the connection closed, and the 407 is never told. The
// password shows in no log line.
TEST_F(CurlTransportTest, AProxyThatAsksForCredentials) {
  ASSERT_TRUE(server.addFile("q/file", "through"));
  // The server is its own proxy: a proxied request of its own port is answered by itself.
  rules(R"([{"path": "/q/closed", "proxied": true, "proxy_auth": "kvuser:kv-secret", "answer": ""},
            {"path": "/q/reset", "proxied": true, "proxy_auth": "kvuser:kv-secret", "reset": true},
            {"path": "/q/cut", "proxied": true, "proxy_auth": "kvuser:kv-secret",
             "answer": "HTTP/1.1 200 OK\r\nX-Fi"},
            {"path": "/q/*", "proxied": true, "proxy_auth": "kvuser:kv-secret"}])");
  const QNetworkProxy application = QNetworkProxy::applicationProxy();
  QUrl target = url("q/file");
  target.setHost("area.korvane.test");  // a proxy is never asked for a loopback host
  const QString proxyAt = QString("127.0.0.1:%1").arg(server.port());
  const auto onProxy = [&](const QString& user, const QString& password) {
    return QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", static_cast<quint16>(server.port()),
                         user, password);
  };
  enum Outcome { Through, Refused, NoAnswer };
  const struct {
    const char* name;
    const char* path;
    QNetworkProxy setting;
    QString httpProxy;  // http_proxy, for DefaultProxy
    Outcome outcome;
  } cases[] = {
      {"on the proxy", "q/file", onProxy("kvuser", "kv-secret"), "", Through},
      {"in http_proxy", "q/file", QNetworkProxy(QNetworkProxy::DefaultProxy),
       "http://kvuser:kv-secret@" + proxyAt, Through},
      {"wrong on the proxy", "q/file", onProxy("kvuser", "kv-secrets"), "", Refused},
      {"wrong in http_proxy", "q/file", QNetworkProxy(QNetworkProxy::DefaultProxy),
       "http://kvuser:kv-secrets@" + proxyAt, Refused},
      {"none", "q/file", onProxy("", ""), "", Refused},
      {"the retry closed", "q/closed", onProxy("kvuser", "kv-secret"), "", NoAnswer},
      {"the retry reset", "q/reset", onProxy("kvuser", "kv-secret"), "", NoAnswer},
      {"the retry's header block cut", "q/cut", onProxy("kvuser", "kv-secret"), "", NoAnswer},
  };
  MessageLog log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.httpProxy.isEmpty()) {
      QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    } else {
      qputenv("http_proxy", c.httpProxy.toUtf8());
      QNetworkProxyFactory::setUseSystemConfiguration(true);
    }
    manager.setProxy(c.setting);
    QUrl address = target;
    address.setPath("/" + QString(c.path));
    QNetworkReply* reply = manager.get(QNetworkRequest(address));
    Recorder recorder(reply);
    EXPECT_TRUE(waitUntil([&] { return recorder.finished(); }));
    qunsetenv("http_proxy");
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (c.outcome == Through) {
      EXPECT_EQ(recorder.events.join(",").toStdString(),
                (QStringList{"meta", "read", "finished"}).join(",").toStdString());
      EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
      EXPECT_EQ(status, 200);
      EXPECT_EQ(
          reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString().toStdString(),
          "OK");
      EXPECT_EQ(recorder.body.toStdString(), "through");
      EXPECT_EQ(reply->rawHeader("Content-Type").toStdString(), "application/octet-stream");
      EXPECT_FALSE(reply->hasRawHeader("Proxy-Authenticate"));
      EXPECT_EQ(reply->header(QNetworkRequest::ContentLengthHeader).toInt(), 7);
    } else if (c.outcome == Refused) {
      const auto error = QNetworkReply::ProxyAuthenticationRequiredError;
      EXPECT_EQ(
          recorder.events.join(",").toStdString(),
          (QStringList{"meta", "read", errorEvent(error), "finished"}).join(",").toStdString());
      EXPECT_EQ(reply->error(), error);
      EXPECT_EQ(reply->errorString().toStdString(), "Proxy requires authentication");
      EXPECT_EQ(status, 407);
      EXPECT_EQ(recorder.body.toStdString(), "status 407\n");
      EXPECT_TRUE(reply->hasRawHeader("Proxy-Authenticate"));
    } else {
      const auto error = QNetworkReply::RemoteHostClosedError;
      EXPECT_EQ(recorder.events.join(",").toStdString(),
                (QStringList{errorEvent(error), "finished"}).join(",").toStdString());
      EXPECT_EQ(reply->error(), error);
      EXPECT_EQ(reply->errorString().toStdString(), "Connection closed");
      EXPECT_EQ(status, 0);
      EXPECT_TRUE(reply->rawHeaderPairs().isEmpty());
      EXPECT_TRUE(recorder.body.isEmpty());
    }
    delete reply;
  }
  // A failed transfer is logged, with the proxy's credentials set.
  manager.setProxy(
      QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", closedPort(), "kvuser", "kv-secret"));
  QNetworkReply* refused = manager.get(QNetworkRequest(target));
  Recorder refusedRecorder(refused);
  EXPECT_TRUE(waitUntil([&] { return refusedRecorder.finished(); }));
  delete refused;
  EXPECT_FALSE(MessageLog::lines().filter("ended").isEmpty());
  for (const QString& line : MessageLog::lines()) {
    EXPECT_FALSE(line.contains("secret")) << line.toStdString();
  }
  QNetworkProxy::setApplicationProxy(application);
}

// abort() or close() in the last downloadProgress of a body ends nothing, as with Qt (whose
// reply has finished by then): once the whole body is in, the reply finishes as it would
// have, with a status's error, and its unread bytes stay; after a failure, whose error comes
// first, the failure stays. Before that last downloadProgress they still cancel, even in the
// readyRead that brings the whole body; that cancel tells the body's progress after its error.
TEST_F(CurlTransportTest, AbortAfterTheWholeBodyEndsNothing) {
  ASSERT_TRUE(server.addFile("l/file", "payload"));
  ASSERT_TRUE(server.addFile("l/large", randomBytes(300000, 8)));
  rules(R"([{"path": "/l/404", "status": 404},
            {"path": "/l/short", "body_size": 5, "length": 100, "cut_after": 5}])");
  enum When {
    FirstProgress,  // the first downloadProgress
    WholeBodyRead,  // the readyRead after which the whole body is in
    AfterTheError,  // a downloadProgress after the error
  };
  const struct {
    const char* path;
    When when;
    bool close;  // close() in place of abort()
    bool read;   // the body is read as it comes
    QNetworkReply::NetworkError error;
    qint64 left;           // unread bytes after the end
    const char* progress;  // the last downloadProgress, after the error; nullptr: not looked at
  } cases[] = {
      {"l/file", FirstProgress, false, true, QNetworkReply::NoError, 0, nullptr},
      {"l/file", FirstProgress, false, false, QNetworkReply::NoError, 7, nullptr},
      {"l/404", FirstProgress, false, true, QNetworkReply::ContentNotFoundError, 0, nullptr},
      {"l/404", FirstProgress, false, false, QNetworkReply::ContentNotFoundError, 11, nullptr},
      // Held at 64 KiB unread: the first downloadProgress comes before the end.
      {"l/large", FirstProgress, false, false, QNetworkReply::OperationCanceledError, 0, nullptr},
      // The cancel still tells the whole body's progress, as it finishes.
      {"l/file", WholeBodyRead, false, true, QNetworkReply::OperationCanceledError, 0, "7/7"},
      {"l/file", WholeBodyRead, true, false, QNetworkReply::OperationCanceledError, 0, "7/7"},
      {"l/404", WholeBodyRead, false, false, QNetworkReply::OperationCanceledError, 0, "11/11"},
      {"l/short", AfterTheError, false, true, QNetworkReply::RemoteHostClosedError, 0, nullptr},
      {"l/short", AfterTheError, true, false, QNetworkReply::RemoteHostClosedError, 5, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(
        QString("%1 %2 %3 %4").arg(c.path).arg(c.when).arg(c.close).arg(c.read).toStdString());
    CurlNetworkReply* reply = get(c.path, 64 * 1024);
    Recorder recorder(reply, c.read);
    int ends = 0;
    const auto end = [&, reply] {
      if (ends++ > 0) return;
      if (c.close)
        reply->close();
      else
        reply->abort();
    };
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [&, reply] {
      const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
      if (c.when == WholeBodyRead && recorder.body.size() + reply->bytesAvailable() == length)
        end();
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [&] {
      if (c.when == FirstProgress || (c.when == AfterTheError && reply->error() != 0)) end();
    });
    ASSERT_TRUE(waitUntil([&] { return recorder.finished(); }));
    EXPECT_EQ(ends, 1) << recorder.events.join(",").toStdString();
    EXPECT_EQ(reply->error(), c.error) << reply->errorString().toStdString();
    if (c.error == QNetworkReply::OperationCanceledError) {
      EXPECT_EQ(reply->errorString().toStdString(), "Operation canceled");
    }
    if (c.error == QNetworkReply::RemoteHostClosedError) {
      EXPECT_EQ(reply->errorString().toStdString(), "Connection closed");
    }
    EXPECT_EQ(recorder.events.count("finished"), 1);
    EXPECT_EQ(recorder.events.filter("error:").size(), c.error == QNetworkReply::NoError ? 0 : 1);
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
              QString(c.path) == "l/404" ? 404 : 200);
    EXPECT_EQ(reply->bytesAvailable(), c.left);
    if (c.progress) {
      EXPECT_EQ(recorder.lastProgress().toStdString(), c.progress);
      EXPECT_EQ(recorder.afterProgress.join(",").toStdString(), "finished");
    }
    delete reply;
  }
}

// The manager deleted from a signal of one of its replies, for every signal that reply gives:
// the manager and the reply are gone, and nothing of them is touched again.
TEST_F(CurlTransportTest, TheManagerDeletedFromASignalOfItsReply) {
  ASSERT_TRUE(server.addFile("m/file", randomBytes(100000, 9)));
  rules(R"([{"path": "/m/404", "status": 404}])");
  const QString file = url("m/file").toString();
  const QString missing = url("m/404").toString();
  const QString refused = QString("http://127.0.0.1:%1/m/file").arg(closedPort());
  enum Signal { Meta, ReadyRead, Progress, Error, Finished };
  const struct {
    QString url;
    Signal signal;
  } cases[] = {
      {file, Meta},        {file, ReadyRead},    {file, Progress},    {file, Finished},
      {missing, Meta},     {missing, ReadyRead}, {missing, Progress}, {missing, Error},
      {missing, Finished}, {refused, Error},     {refused, Finished},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(QString("%1 on signal %2").arg(c.url).arg(c.signal).toStdString());
    QPointer<CurlNetworkAccessManager> own = new CurlNetworkAccessManager;
    own->setProxy(QNetworkProxy::NoProxy);
    QPointer<QNetworkReply> reply = own->get(QNetworkRequest(QUrl(c.url)));
    bool deleted = false;
    const auto deleteManager = [&] {
      if (deleted) return;
      deleted = true;
      delete own.data();
    };
    switch (c.signal) {
      case Meta: QObject::connect(reply, &QNetworkReply::metaDataChanged, deleteManager); break;
      case ReadyRead: QObject::connect(reply, &QNetworkReply::readyRead, deleteManager); break;
      case Progress:
        QObject::connect(reply, &QNetworkReply::downloadProgress, deleteManager);
        break;
      case Error: QObject::connect(reply, &QNetworkReply::errorOccurred, deleteManager); break;
      case Finished: QObject::connect(reply, &QNetworkReply::finished, deleteManager); break;
    }
    ASSERT_TRUE(waitUntil([&] { return deleted; }));
    EXPECT_TRUE(own.isNull());
    EXPECT_TRUE(reply.isNull());
    // The event loop runs on past the manager's socket notifiers and timer.
    EXPECT_TRUE(waitUntil([&] { return server.inFlight() == 0; }));
  }
}

// A .gz that the server labels gzip-encoded arrives as it is stored: the request asks for
// nothing else, and nothing decodes the body.
TEST_F(CurlTransportTest, TheBodyAsStored) {
  const QByteArray stored = gzipped(QByteArray("notes of the release\n").repeated(500));
  ASSERT_TRUE(server.addFile("g/notes.txt.gz", stored));
  rules(R"([{"path": "/g/notes.txt.gz", "content_encoding": "gzip"}])");
  QNetworkRequest request(url("g/notes.txt.gz"));
  request.setRawHeader("Accept-Encoding", "gzip, deflate");  // what Qt itself would send
  QNetworkReply* reply = manager.get(request);
  Recorder recorder(reply);
  ASSERT_TRUE(waitUntil([&] { return recorder.finished(); }));
  EXPECT_EQ(reply->error(), QNetworkReply::NoError);
  EXPECT_EQ(reply->rawHeader("Content-Encoding"), "gzip");
  EXPECT_TRUE(recorder.body == stored) << recorder.body.size() << " of " << stored.size();
  const QList<DownloadServer::Request> requests = server.requests();
  ASSERT_EQ(requests.size(), 1);
  EXPECT_EQ(requests[0].acceptEncoding, "identity");
  delete reply;
}

// Abort, close and deletion mid-transfer drop the request at once; the manager goes on, and
// a manager deleted with a reply running takes the reply along.
TEST_F(CurlTransportTest, AbortCloseAndDeletionMidTransfer) {
  ASSERT_TRUE(server.addFile("a/endless", "x"));
  ASSERT_TRUE(server.addFile("a/file", randomBytes(100000, 5)));
  rules(R"([{"path": "/a/endless", "chunked": true, "endless": true}])");
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "abort");
    QNetworkReply* reply = manager.get(QNetworkRequest(url("a/endless")));
    Recorder recorder(reply, false);
    ASSERT_TRUE(waitUntil([&] { return reply->bytesAvailable() > 0; }));
    if (close)
      reply->close();
    else
      reply->abort();
    EXPECT_EQ(recorder.events.mid(recorder.events.size() - 2),
              (QStringList{errorEvent(QNetworkReply::OperationCanceledError), "finished"}));
    EXPECT_EQ(reply->errorString(), "Operation canceled");
    EXPECT_TRUE(reply->isFinished());
    EXPECT_EQ(reply->bytesAvailable(), 0);
    reply->abort();
    EXPECT_EQ(recorder.events.count("finished"), 1) << "finished once";
    EXPECT_TRUE(waitUntil([&] { return server.inFlight() == 0; }));
    reply->deleteLater();
  }

  QNetworkReply* deleted = manager.get(QNetworkRequest(url("a/endless")));
  ASSERT_TRUE(waitUntil([&] { return deleted->bytesAvailable() > 0; }));
  delete deleted;
  EXPECT_TRUE(waitUntil([&] { return server.inFlight() == 0; }));
  // Deleted before it started.
  delete manager.get(QNetworkRequest(url("a/endless")));
  QNetworkReply* next = manager.get(QNetworkRequest(url("a/file")));
  Recorder recorder(next);
  ASSERT_TRUE(waitUntil([&] { return recorder.finished(); }));
  EXPECT_EQ(recorder.body.size(), 100000);
  delete next;

  auto other = std::make_unique<CurlNetworkAccessManager>();
  QPointer<QNetworkReply> orphan = other->get(QNetworkRequest(url("a/endless")));
  ASSERT_TRUE(waitUntil([&] { return orphan->bytesAvailable() > 0; }));
  other.reset();
  EXPECT_TRUE(orphan.isNull());
  EXPECT_TRUE(waitUntil([&] { return server.inFlight() == 0; }));
}

// Ending a transfer whose host name is still being looked up does not wait for the lookup:
// abort, deletion and the manager's end return while it hangs (on the GUI thread, a stall
// retry, a cancel, a sibling's failure or the banner's drop), and the lookup ends later on
// its own.
TEST_F(CurlTransportTest, EndingATransferDoesNotWaitForItsNameLookup) {
  const QUrl silent(QString("http://%1:%2/x").arg(kSilentHost).arg(server.port()));
  enum End { Abort, Delete, ManagerGone };
  const struct {
    const char* name;
    End end;
  } cases[] = {{"abort", Abort}, {"delete", Delete}, {"the manager goes", ManagerGone}};
  int hanging = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto own = std::make_unique<CurlNetworkAccessManager>();
    QPointer<QNetworkReply> reply = own->get(QNetworkRequest(silent));
    Recorder recorder(reply);
    ASSERT_TRUE(waitUntil([&] { return silentLookupsWaiting() == hanging + 1; }));
    ++hanging;
    switch (c.end) {
      case Abort: reply->abort(); break;
      case Delete: delete reply.data(); break;
      case ManagerGone: own.reset(); break;
    }
    EXPECT_EQ(silentLookupsWaiting(), hanging) << "returned while the lookup hangs";
    if (c.end == Abort) {
      EXPECT_EQ(recorder.events,
                (QStringList{errorEvent(QNetworkReply::OperationCanceledError), "finished"}));
      EXPECT_EQ(server.requests().size(), 0);
    } else {
      EXPECT_TRUE(reply.isNull());
    }
  }
  releaseSilentLookups();
  EXPECT_TRUE(waitUntil([] { return silentLookupsWaiting() == 0; }));
}

// Managers made in threads of their own, as the version query's, each with its event loop,
// at the same time as one in this thread.
TEST_F(CurlTransportTest, ManagersInThreadsOfTheirOwn) {
  const QByteArray content = randomBytes(1024 * 1024, 6);
  ASSERT_TRUE(server.addFile("t/file", content));
  rules(R"([{"path": "/t/file", "chunked": true, "chunk_size": 1000}])");
  struct Result {
    QByteArray body;
    QNetworkReply::NetworkError error = QNetworkReply::UnknownNetworkError;
  };
  Result results[2];
  const QUrl target = url("t/file");
  std::unique_ptr<QThread> threads[2];
  for (int i = 0; i < 2; ++i) {
    threads[i].reset(QThread::create([&results, i, target] {
      CurlNetworkAccessManager own;
      QEventLoop loop;
      QNetworkReply* reply = own.get(QNetworkRequest(target));
      reply->setReadBufferSize(64 * 1024);
      QObject::connect(reply, &QNetworkReply::readyRead,
                       [&results, i, reply] { results[i].body += reply->readAll(); });
      QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
      loop.exec();
      results[i].error = reply->error();
      delete reply;
    }));
    threads[i]->start();
  }
  QNetworkReply* here = manager.get(QNetworkRequest(target));
  Recorder recorder(here);
  EXPECT_TRUE(waitUntil([&] { return recorder.finished(); }));
  EXPECT_TRUE(recorder.body == content);
  delete here;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(waitUntil([&] { return threads[i]->isFinished(); }));
    EXPECT_EQ(results[i].error, QNetworkReply::NoError);
    EXPECT_TRUE(results[i].body == content) << results[i].body.size();
  }
}

}  // namespace
