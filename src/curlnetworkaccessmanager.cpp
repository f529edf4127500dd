#include "curlnetworkaccessmanager.h"

#include <QDebug>
#include <QNetworkRequest>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <curl/curl.h>

#include <mutex>

#include "curlnetworkreply.h"

namespace {
std::once_flag g_curlInit;

CURLM* multiOf(void* multi) { return static_cast<CURLM*>(multi); }
}  // namespace

CurlNetworkAccessManager::CurlNetworkAccessManager(QObject* parent)
    : QNetworkAccessManager(parent) {
  // curl_global_init is not thread-safe; managers are made in more than one thread.
  std::call_once(g_curlInit, [] {
    const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) qDebug() << "curl_global_init failed:" << curl_easy_strerror(code);
  });
  m_multi = curl_multi_init();
  m_timer = new QTimer(this);
  m_timer->setSingleShot(true);
  connect(m_timer, &QTimer::timeout, this, [this] { socketAction(CURL_SOCKET_TIMEOUT, 0); });
  if (!m_multi) return;
  curl_multi_setopt(multiOf(m_multi), CURLMOPT_SOCKETFUNCTION, &CurlNetworkAccessManager::onSocket);
  curl_multi_setopt(multiOf(m_multi), CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multiOf(m_multi), CURLMOPT_TIMERFUNCTION, &CurlNetworkAccessManager::onTimer);
  curl_multi_setopt(multiOf(m_multi), CURLMOPT_TIMERDATA, this);
  // As many connections to one server as Qt's own manager opens; more requests wait.
  curl_multi_setopt(multiOf(m_multi), CURLMOPT_MAX_HOST_CONNECTIONS, 6L);
}

CurlNetworkAccessManager::~CurlNetworkAccessManager() {
  // The replies are our children and go after this body: their transfers go first, while the
  // multi handle is still there.
  const QList<CurlNetworkReply*> transfers = m_transfers;
  for (CurlNetworkReply* reply : transfers) reply->detach();
  for (CurlNetworkReply* reply :
       findChildren<CurlNetworkReply*>(QString(), Qt::FindDirectChildrenOnly))
    reply->detach();
  m_changed.clear();
  for (const Watch& watch : qAsConst(m_watches)) {
    delete watch.read;
    delete watch.write;
  }
  m_watches.clear();
  if (m_multi) curl_multi_cleanup(multiOf(m_multi));
  m_multi = nullptr;
}

namespace {
// The proxies Qt's stack takes for a request of the scheme: none, one that tunnels, and an
// HTTP caching proxy for http only.
bool suits(const QNetworkProxy& proxy, const QString& scheme) {
  switch (proxy.type()) {
    case QNetworkProxy::NoProxy:
    case QNetworkProxy::HttpProxy:
    case QNetworkProxy::Socks5Proxy: return true;
    case QNetworkProxy::HttpCachingProxy: return scheme == QLatin1String("http");
    default: return false;
  }
}
}  // namespace

QNetworkProxy CurlNetworkAccessManager::effectiveProxy(const QNetworkProxy& setting,
                                                       const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  const QNetworkProxy none(QNetworkProxy::DefaultProxy);
  if (setting.type() != QNetworkProxy::DefaultProxy) return suits(setting, scheme) ? setting : none;
  // Asked for this URL, as Qt's manager asks: applicationProxy() is the answer for no URL,
  // which knows neither the host (loopback, no_proxy) nor the scheme's own variable.
  const QList<QNetworkProxy> proxies = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
  for (const QNetworkProxy& proxy : proxies) {
    if (suits(proxy, scheme)) return proxy;
  }
  return none;
}

QNetworkReply* CurlNetworkAccessManager::createRequest(Operation op, const QNetworkRequest& request,
                                                       QIODevice* outgoingData) {
  const QString scheme = request.url().scheme().toLower();
  if (op != GetOperation || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
    return QNetworkAccessManager::createRequest(op, request, outgoingData);
  // Qt connects the reply to the manager's finished signal once this returns.
  return new CurlNetworkReply(this, request, effectiveProxy(proxy(), request.url()));
}

bool CurlNetworkAccessManager::addTransfer(CurlNetworkReply* reply) {
  if (!m_multi || curl_multi_add_handle(multiOf(m_multi), reply->m_easy) != CURLM_OK) return false;
  m_transfers.append(reply);
  return true;
}

void CurlNetworkAccessManager::removeTransfer(CurlNetworkReply* reply) {
  m_changed.removeAll(reply);
  if (m_transfers.removeAll(reply) == 0) return;
  curl_multi_remove_handle(multiOf(m_multi), reply->m_easy);
}

void CurlNetworkAccessManager::markChanged(CurlNetworkReply* reply) {
  if (!m_changed.contains(reply)) m_changed.append(reply);
}

void CurlNetworkAccessManager::socketAction(int socket, int events) {
  if (!m_multi) return;
  int running = 0;
  curl_multi_socket_action(multiOf(m_multi), socket, events, &running);
  afterCurl();
}

void CurlNetworkAccessManager::afterCurl() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multiOf(m_multi), &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CurlNetworkReply* reply = nullptr;
    for (CurlNetworkReply* candidate : qAsConst(m_transfers)) {
      if (candidate->m_easy == message->easy_handle) {
        reply = candidate;
        break;
      }
    }
    const int result = message->data.result;
    // The message lives in the multi handle until the next call into it.
    if (reply) reply->transferDone(result);
  }
  // The replies' receivers may call into this manager, or open a message box's event loop
  // and come back here: each reply is taken off the list before it is told. A receiver may
  // also delete the manager.
  QPointer<CurlNetworkAccessManager> self(this);
  while (self && !m_changed.isEmpty()) {
    QPointer<CurlNetworkReply> reply = m_changed.takeFirst();
    if (reply) reply->deliver();
  }
}

void CurlNetworkAccessManager::watchSocket(int socket, int what) {
  Watch& watch = m_watches[socket];
  const auto notifier = [this, socket](QSocketNotifier*& slot, QSocketNotifier::Type type,
                                       int events, bool wanted) {
    if (!wanted) {
      if (slot) slot->setEnabled(false);
      return;
    }
    if (!slot) {
      slot = new QSocketNotifier(socket, type, this);
      connect(slot, &QSocketNotifier::activated, this,
              [this, socket, events] { socketAction(socket, events); });
    }
    slot->setEnabled(true);
  };
  notifier(watch.read, QSocketNotifier::Read, CURL_CSELECT_IN,
           what == CURL_POLL_IN || what == CURL_POLL_INOUT);
  notifier(watch.write, QSocketNotifier::Write, CURL_CSELECT_OUT,
           what == CURL_POLL_OUT || what == CURL_POLL_INOUT);
}

int CurlNetworkAccessManager::onSocket(void*, int socket, int what, void* self, void*) {
  auto* manager = static_cast<CurlNetworkAccessManager*>(self);
  if (what != CURL_POLL_REMOVE) {
    manager->watchSocket(socket, what);
    return 0;
  }
  const auto it = manager->m_watches.find(socket);
  if (it == manager->m_watches.end()) return 0;
  // Called from inside a notifier's own signal at times: released from the event loop.
  for (QSocketNotifier* notifier : {it->read, it->write}) {
    if (!notifier) continue;
    notifier->setEnabled(false);
    notifier->deleteLater();
  }
  manager->m_watches.erase(it);
  return 0;
}

int CurlNetworkAccessManager::onTimer(void*, long timeoutMs, void* self) {
  auto* manager = static_cast<CurlNetworkAccessManager*>(self);
  if (timeoutMs < 0)
    manager->m_timer->stop();
  else
    manager->m_timer->start(static_cast<int>(qMin<long>(timeoutMs, 24L * 3600 * 1000)));
  return 0;
}
