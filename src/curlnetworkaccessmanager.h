// A network manager whose GET requests of web addresses go over libcurl, bounded in memory.
#pragma once

#include <QHash>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkProxy>

class QSocketNotifier;
class QTimer;
class QUrl;
class CurlNetworkReply;

// Answers every GET of an http or https URL with a CurlNetworkReply and hands anything else
// to Qt. Qt's own HTTP replies take in a body of no length, or a chunked one, as fast as the
// socket gives it, whatever their read buffer size, so a sender faster than the reader fills
// the process without end; a CurlNetworkReply pauses its transfer instead while its buffer
// is full.
//
// One libcurl multi handle per manager, driven by the event loop of the manager's thread
// (socket notifiers and one timer), so a manager works in any thread that runs an event
// loop; its replies are made and read in that thread. The proxy is the manager's own: none,
// an HTTP proxy (with its user and password when set), or for DefaultProxy what Qt's rules
// give for the request's URL, as Qt's own manager asks them (the application proxy or
// factory, or the system's settings with their exceptions; never a proxy for a loopback
// host). A request that no proxy of these suits fails with "No suitable proxy found", as with
// Qt. libcurl never takes a proxy, or the hosts to reach without one, from the
// environment on its own. Requests ask for the body as it is stored (Accept-Encoding:
// identity), do not follow redirections and verify TLS peers.
class CurlNetworkAccessManager : public QNetworkAccessManager {
  Q_OBJECT
 public:
  explicit CurlNetworkAccessManager(QObject* parent = nullptr);
  ~CurlNetworkAccessManager() override;

  // What a reply holds unread at most when its read buffer size is 0 (which Qt's replies
  // take as unbounded). It is larger than the bounds of the callers that read a reply only
  // at its end (the banner), so that they see their bound pass.
  static constexpr qint64 kDefaultBufferBytes = 2 * 1024 * 1024;

  // How long a request may take to connect, as Qt's own stack allows before it fails with
  // "Socket operation timed out". libcurl's connect phase takes in the name lookup, a proxy's
  // tunnel and the TLS handshake too.
  static constexpr int kDefaultConnectTimeoutMs = 60 * 1000;
  // The connect bound of the requests that start from now on.
  void setConnectTimeout(int ms) { m_connectTimeoutMs = ms; }
  int connectTimeout() const { return m_connectTimeoutMs; }

  // The proxy a request of url goes through for the manager's proxy setting: DefaultProxy
  // stands for the first proxy of Qt's list for url that suits its scheme. A proxy of type
  // DefaultProxy comes back when neither the setting nor any proxy of the list suits it (an
  // FTP caching proxy; an HTTP caching one for https): Qt's stack then fails the request.
  static QNetworkProxy effectiveProxy(const QNetworkProxy& setting, const QUrl& url);

 protected:
  QNetworkReply* createRequest(Operation op, const QNetworkRequest& request,
                               QIODevice* outgoingData) override;

 private:
  friend class CurlNetworkReply;

  struct Watch {
    QSocketNotifier* read = nullptr;
    QSocketNotifier* write = nullptr;
  };

  bool addTransfer(CurlNetworkReply* reply);
  void removeTransfer(CurlNetworkReply* reply);
  // A reply has something new to tell; it is told after libcurl has returned.
  void markChanged(CurlNetworkReply* reply);
  void socketAction(int socket, int events);
  // After every call into libcurl: ended transfers, then the signals of the replies.
  void afterCurl();
  void watchSocket(int socket, int what);

  static int onSocket(void* easy, int socket, int what, void* self, void* socketData);
  static int onTimer(void* multi, long timeoutMs, void* self);

  int m_connectTimeoutMs = kDefaultConnectTimeoutMs;
  void* m_multi = nullptr;  // CURLM*
  QTimer* m_timer = nullptr;
  QHash<int, Watch> m_watches;
  QList<CurlNetworkReply*> m_transfers;  // replies whose transfer is in the multi handle
  QList<CurlNetworkReply*> m_changed;    // replies with signals to send
};
