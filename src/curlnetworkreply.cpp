#include "curlnetworkreply.h"

#include <QDebug>
#include <QMetaObject>
#include <QNetworkRequest>
#include <QUrl>
#include <QtGlobal>

#include <curl/curl.h>

#include <cstring>

#include "curlnetworkaccessmanager.h"

namespace {
// The most curl hands over at once. Above the default of 16 KiB for speed; the buffer's
// bound is exact as long as a piece is no larger than the bound itself.
const qint64 kLargestPiece = 64 * 1024;
// The status line and headers of one answer, trailers included: far more than any real
// server sends, and a bound on what a hostile one can make the reply keep.
const qint64 kMaxHeaderBytes = 256 * 1024;
// Pieces read out are kept for the next ones: a long transfer then allocates nothing.
const int kSparePieces = 4;

CURL* easyOf(void* easy) { return static_cast<CURL*>(easy); }

// The error Qt's HTTP replies give a status of 400 and more.
QNetworkReply::NetworkError errorForStatus(int status) {
  switch (status) {
    case 400: return QNetworkReply::ProtocolInvalidOperationError;
    case 401: return QNetworkReply::AuthenticationRequiredError;
    case 403: return QNetworkReply::ContentAccessDenied;
    case 404: return QNetworkReply::ContentNotFoundError;
    case 405: return QNetworkReply::ContentOperationNotPermittedError;
    case 407: return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409: return QNetworkReply::ContentConflictError;
    case 410: return QNetworkReply::ContentGoneError;
    case 418: return QNetworkReply::ProtocolInvalidOperationError;
    case 500: return QNetworkReply::InternalServerError;
    case 501: return QNetworkReply::OperationNotImplementedError;
    case 503: return QNetworkReply::ServiceUnavailableError;
    default:
      return status < 500 ? QNetworkReply::UnknownContentError : QNetworkReply::UnknownServerError;
  }
}

bool isTlsFailure(CURLcode result) {
  switch (result) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED: return true;
    default: return false;
  }
}
}  // namespace

CurlNetworkReply::CurlNetworkReply(CurlNetworkAccessManager* manager,
                                   const QNetworkRequest& request, const QNetworkProxy& proxy)
    : QNetworkReply(manager), m_manager(manager), m_proxy(proxy) {
  setRequest(request);
  setUrl(request.url());
  setOperation(QNetworkAccessManager::GetOperation);
  open(QIODevice::ReadOnly | QIODevice::Unbuffered);
  // As with Qt's replies, nothing happens before the caller is back in the event loop.
  QMetaObject::invokeMethod(this, &CurlNetworkReply::start, Qt::QueuedConnection);
}

CurlNetworkReply::~CurlNetworkReply() {
  endTransfer();
  if (m_manager) m_manager->m_changed.removeAll(this);
}

qint64 CurlNetworkReply::bufferLimit() const {
  const qint64 size = readBufferSize();
  return size > 0 ? size : CurlNetworkAccessManager::kDefaultBufferBytes;
}

void CurlNetworkReply::start() {
  if (m_started || isFinished()) return;
  m_started = true;
  QPointer<CurlNetworkReply> self(this);
  if (m_proxy.type() == QNetworkProxy::DefaultProxy) {
    fail(ProxyNotFoundError, QStringLiteral("No suitable proxy found"));
    if (self) finishNow();
    return;
  }
  CURL* easy = m_manager ? curl_easy_init() : nullptr;
  if (!easy) {
    fail(UnknownNetworkError, QStringLiteral("Network access is not available"));
    if (self) finishNow();
    return;
  }
  m_easy = easy;
  m_errorBuffer.fill('\0', CURL_ERROR_SIZE);
  m_urlBytes = url().toEncoded();
  curl_easy_setopt(easy, CURLOPT_URL, m_urlBytes.constData());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Ending a transfer while its host name is looked up would wait for the lookup thread, on a
  // name server that never answers for as long as the system tries: the thread is left to end
  // on its own instead, and it frees nothing but what it owns.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  // Without a bound of its own a connect that never completes lasts as long as the system
  // retries; Qt's stack gives up after its own.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_manager->connectTimeout()));
  // HTTP/2 lets a server send a whole stream window ahead of a paused reader.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, m_errorBuffer.data());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlNetworkReply::onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlNetworkReply::onWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  // curl takes no read buffer below 1 KiB.
  m_pieceSize = qBound<qint64>(1024, bufferLimit(), kLargestPiece);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(m_pieceSize));

  // Always set, so that libcurl never looks at http_proxy, ALL_PROXY or NO_PROXY.
  if (m_proxy.type() == QNetworkProxy::NoProxy) {
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
  } else {
    const QString host = m_proxy.hostName();
    QByteArray hostBytes =
        host.contains(QLatin1Char(':')) ? '[' + host.toLatin1() + ']' : QUrl::toAce(host);
    if (hostBytes.isEmpty()) hostBytes = host.toUtf8();
    const char* scheme = m_proxy.type() == QNetworkProxy::Socks5Proxy ? "socks5h://" : "http://";
    m_proxyBytes = scheme + hostBytes + ':' + QByteArray::number(m_proxy.port());
    curl_easy_setopt(easy, CURLOPT_PROXY, m_proxyBytes.constData());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    if (!m_proxy.user().isEmpty() || !m_proxy.password().isEmpty()) {
      curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, m_proxy.user().toUtf8().constData());
      curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, m_proxy.password().toUtf8().constData());
      curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
    }
  }

  // The body as it is stored: a server that labels a .gz file gzip-encoded must not have it
  // decoded, or its hash no longer matches.
  m_headerList = curl_slist_append(m_headerList, "Accept-Encoding: identity");
  bool userAgent = false;
  for (const QByteArray& name : request().rawHeaderList()) {
    if (name.compare("Accept-Encoding", Qt::CaseInsensitive) == 0) continue;
    if (name.compare("User-Agent", Qt::CaseInsensitive) == 0) userAgent = true;
    const QByteArray line = name + ": " + request().rawHeader(name);
    m_headerList = curl_slist_append(m_headerList, line.constData());
  }
  if (!userAgent) m_headerList = curl_slist_append(m_headerList, "User-Agent: Mozilla/5.0");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, m_headerList);

  if (!m_manager->addTransfer(this)) {
    endTransfer();
    fail(UnknownNetworkError, QStringLiteral("Unable to start the transfer"));
    if (self) finishNow();
  }
}

size_t CurlNetworkReply::onHeader(char* data, size_t size, size_t count, void* self) {
  auto* reply = static_cast<CurlNetworkReply*>(self);
  const size_t n = size * count;
  reply->m_headerBytes += static_cast<qint64>(n);
  if (reply->m_headerBytes > kMaxHeaderBytes) {
    reply->m_headersTooLong = true;
    return 0;  // ends the transfer
  }
  // Trailers after a chunked body change nothing.
  if (reply->m_headersComplete) return n;
  // The line without its end (CRLF, or LF alone). Only a line that is empty then ends the
  // block: one of spaces or tabs is a line of it, as curl reads it too.
  QByteArray line(data, static_cast<int>(n));
  if (line.endsWith('\n')) line.chop(1);
  if (line.endsWith('\r')) line.chop(1);
  if (line.startsWith("HTTP/")) {
    // A status line starts an answer: an interim one (100 Continue) is followed by another,
    // and so is a proxy's 407 that curl answered with the credentials, which is dropped.
    if (reply->m_proxyAuthHeld) {
      reply->dropHeldAnswer();
      reply->m_headerBytes = static_cast<qint64>(n);
    }
    reply->m_inHeaderBlock = true;
    reply->m_headers.clear();
    const int first = line.indexOf(' ');
    const int second = first < 0 ? -1 : line.indexOf(' ', first + 1);
    reply->m_reason = second < 0 ? QByteArray() : line.mid(second + 1).trimmed();
    return n;
  }
  if (line.isEmpty()) {
    reply->m_inHeaderBlock = false;
    long status = 0;
    curl_easy_getinfo(easyOf(reply->m_easy), CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) {
      reply->m_headers.clear();
      reply->m_headerBytes = 0;
      return n;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(easyOf(reply->m_easy), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    reply->m_status = static_cast<int>(status);
    reply->m_contentLength = length;
    // With credentials curl answers a proxy's 407 with them: the answer to that comes next,
    // and the 407 is held back until the next status line drops it, or its body or the end
    // of the transfer shows that it is the last.
    if (status == 407 && reply->m_proxy.type() != QNetworkProxy::NoProxy &&
        (!reply->m_proxy.user().isEmpty() || !reply->m_proxy.password().isEmpty())) {
      reply->m_proxyAuthHeld = true;
      return n;
    }
    reply->headersDone();
    return n;
  }
  // A line that starts with a space or a tab continues the header before it, joined to it
  // with one space as Qt joins folded lines.
  if ((line.startsWith(' ') || line.startsWith('\t')) && !reply->m_headers.isEmpty()) {
    QByteArray& value = reply->m_headers.last().second;
    if (!value.isEmpty()) value += ' ';
    value += line.trimmed();
    return n;
  }
  line = line.trimmed();
  const int colon = line.indexOf(':');
  if (colon > 0)
    reply->m_headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
  return n;
}

void CurlNetworkReply::headersDone() {
  m_proxyAuthHeld = false;
  m_headersComplete = true;
  if (m_manager) m_manager->markChanged(this);
}

void CurlNetworkReply::dropHeldAnswer() {
  m_proxyAuthHeld = false;
  m_headers.clear();
  m_reason.clear();
  m_status = 0;
  m_contentLength = -1;
}

size_t CurlNetworkReply::onWrite(char* data, size_t size, size_t count, void* self) {
  auto* reply = static_cast<CurlNetworkReply*>(self);
  const qint64 n = static_cast<qint64>(size * count);
  if (n == 0) return 0;
  // curl hands over no body of a 407 it answers: a body shows a held one to be the last.
  if (reply->m_proxyAuthHeld) reply->headersDone();
  // Full: curl keeps this piece and reads nothing more until resume().
  if (reply->m_buffered > 0 && reply->m_buffered + n > reply->bufferLimit()) {
    reply->m_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // Small pieces (a chunked body of short chunks) share one allocation.
  if (!reply->m_buffer.isEmpty() &&
      reply->m_buffer.last().size() + n <= reply->m_buffer.last().capacity()) {
    reply->m_buffer.last().append(data, static_cast<int>(n));
  } else {
    QByteArray piece;
    if (!reply->m_spare.isEmpty() && reply->m_spare.last().capacity() >= n)
      piece = reply->m_spare.takeLast();
    else
      piece.reserve(static_cast<int>(qMax(n, reply->m_pieceSize)));
    piece.append(data, static_cast<int>(n));
    reply->m_buffer.append(piece);
  }
  reply->m_buffered += n;
  reply->m_bufferPeak = qMax(reply->m_bufferPeak, reply->m_buffered);
  reply->m_received += n;
  if (reply->m_manager) reply->m_manager->markChanged(reply);
  return static_cast<size_t>(n);
}

qint64 CurlNetworkReply::bytesAvailable() const {
  return QNetworkReply::bytesAvailable() + m_buffered;
}

qint64 CurlNetworkReply::readData(char* data, qint64 maxSize) {
  if (m_buffered == 0) return isFinished() ? -1 : 0;
  qint64 copied = 0;
  while (copied < maxSize && !m_buffer.isEmpty()) {
    const QByteArray& front = m_buffer.first();
    const qint64 take = qMin(maxSize - copied, front.size() - m_bufferFront);
    std::memcpy(data + copied, front.constData() + m_bufferFront, static_cast<size_t>(take));
    copied += take;
    m_bufferFront += take;
    if (m_bufferFront == front.size()) {
      QByteArray done = m_buffer.takeFirst();
      m_bufferFront = 0;
      if (m_spare.size() < kSparePieces) {
        done.resize(0);  // keeps the reserved capacity
        m_spare.append(done);
      }
    }
  }
  m_buffered -= copied;
  resumeWhenRoom();
  return copied;
}

void CurlNetworkReply::setReadBufferSize(qint64 size) {
  QNetworkReply::setReadBufferSize(size);
  resumeWhenRoom();
}

void CurlNetworkReply::resumeWhenRoom() {
  // An empty buffer takes any piece: a buffer smaller than one piece, from the start or made
  // so later, has room for a whole one only then.
  if (!m_paused || m_resumeQueued) return;
  if (m_buffered > 0 && m_buffered + m_pieceSize > bufferLimit()) return;
  m_resumeQueued = true;
  QMetaObject::invokeMethod(this, &CurlNetworkReply::resume, Qt::QueuedConnection);
}

void CurlNetworkReply::resume() {
  m_resumeQueued = false;
  if (!m_paused || !m_easy || m_done) return;
  m_paused = false;
  // curl may hand over the piece it kept right here, and pause again.
  curl_easy_pause(easyOf(m_easy), CURLPAUSE_CONT);
  if (m_manager) m_manager->afterCurl();
}

bool CurlNetworkReply::hasUndelivered() const {
  if (isFinished()) return false;
  return (m_headersComplete && !m_metaSent) || m_received != m_signalled || m_done;
}

void CurlNetworkReply::deliver() {
  // A receiver that runs an event loop may bring us back here: the outer call goes on
  // with whatever came meanwhile.
  if (m_delivering) return;
  m_delivering = true;
  QPointer<CurlNetworkReply> self(this);
  while (self && hasUndelivered()) {
    if (m_headersComplete && !m_metaSent) {
      m_metaSent = true;
      setAttribute(QNetworkRequest::HttpStatusCodeAttribute, m_status);
      setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, m_reason);
      QList<QPair<QByteArray, QByteArray>> merged;
      for (const auto& header : qAsConst(m_headers)) {
        bool found = false;
        for (auto& have : merged) {
          if (have.first.compare(header.first, Qt::CaseInsensitive) == 0) {
            have.second += ", " + header.second;
            found = true;
            break;
          }
        }
        if (!found) merged.append(header);
      }
      for (const auto& header : qAsConst(merged)) setRawHeader(header.first, header.second);
      if (m_status >= 300 && m_status < 400 && hasRawHeader("Location"))
        setAttribute(QNetworkRequest::RedirectionTargetAttribute,
                     QUrl::fromEncoded(rawHeader("Location")));
      m_headers.clear();
      emit metaDataChanged();
      continue;
    }
    if (m_received != m_signalled) {
      m_signalled = m_received;
      emit readyRead();
      if (!self || isFinished()) break;
      // A failed transfer, or a status of 400 and more, tells its error first, and its last
      // progress as it finishes.
      if (m_done && (m_result != CURLE_OK || m_status >= 400)) continue;
      tellProgress();
      continue;
    }
    if (m_done) {
      mapResult(m_result);
      if (self && !isFinished()) finishNow(lastProgressDue());
    }
  }
  if (self) m_delivering = false;
}

void CurlNetworkReply::transferDone(int result) {
  // A held 407 stays the answer only when the transfer ends well. When the retry with the
  // credentials got no answer it is dropped, and the failure is told alone.
  if (m_proxyAuthHeld) {
    if (result == CURLE_OK)
      headersDone();
    else
      dropHeldAnswer();
  }
  m_done = true;
  m_result = result;
  long connectCode = 0;
  curl_easy_getinfo(easyOf(m_easy), CURLINFO_HTTP_CONNECTCODE, &connectCode);
  m_connectCode = static_cast<int>(connectCode);
  if (result != CURLE_OK)
    qDebug() << "Transfer of" << url() << "ended:" << m_errorBuffer.constData();
  endTransfer();
  if (m_manager) m_manager->markChanged(this);
}

void CurlNetworkReply::mapResult(int code) {
  const auto result = static_cast<CURLcode>(code);
  const bool proxied = m_proxy.type() != QNetworkProxy::NoProxy;
  if (result == CURLE_OK) {
    // curl takes a connection closed inside the header block for the end of an answer.
    if (m_inHeaderBlock)
      fail(RemoteHostClosedError, QStringLiteral("Connection closed"));
    else if (proxied && m_status == 407)
      fail(ProxyAuthenticationRequiredError, QStringLiteral("Proxy requires authentication"));
    else if (m_status == 401)
      fail(AuthenticationRequiredError, QStringLiteral("Host requires authentication"));
    else if (m_status >= 400)
      fail(errorForStatus(m_status), QStringLiteral("Error transferring %1 - server replied: %2")
                                         .arg(url().toString(), QString::fromLatin1(m_reason)));
    return;
  }
  if (m_headersTooLong) {
    fail(ProtocolFailure,
         QStringLiteral("Reply headers longer than %1 bytes").arg(kMaxHeaderBytes));
    return;
  }
  if (proxied && m_connectCode == 407) {
    fail(ProxyAuthenticationRequiredError, QStringLiteral("Proxy requires authentication"));
    return;
  }
  if (proxied && m_connectCode >= 300) {
    fail(ProxyConnectionRefusedError, QStringLiteral("Connection to proxy refused"));
    return;
  }
  if (isTlsFailure(result)) {
    fail(SslHandshakeFailedError, QStringLiteral("SSL handshake failed"));
    return;
  }
  switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
      fail(HostNotFoundError, QStringLiteral("Host %1 not found").arg(url().host()));
      break;
    case CURLE_COULDNT_RESOLVE_PROXY:
      // With a proxy of no host Qt fails as if the request's own host were not found.
      if (m_proxy.hostName().isEmpty())
        fail(HostNotFoundError, QStringLiteral("Host %1 not found").arg(url().host()));
      else
        fail(ProxyNotFoundError, QStringLiteral("Proxy host %1 not found").arg(m_proxy.hostName()));
      break;
    case CURLE_COULDNT_CONNECT:
      // A refusing proxy, as Qt's stack tells it: an HTTP proxy that is sent an http request
      // is refused as a server is; one asked for a tunnel, and a SOCKS5 proxy, give an error of
      // no kind with texts of their own.
      if (!proxied)
        fail(ConnectionRefusedError, QStringLiteral("Connection refused"));
      else if (m_proxy.type() == QNetworkProxy::Socks5Proxy)
        fail(UnknownNetworkError, QStringLiteral("Connection to proxy refused"));
      else if (url().scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0)
        fail(UnknownNetworkError, QStringLiteral("Proxy connection refused"));
      else
        fail(ConnectionRefusedError, QStringLiteral("Connection refused"));
      break;
    case CURLE_OPERATION_TIMEDOUT:
      fail(TimeoutError, QStringLiteral("Socket operation timed out"));
      break;
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    // A status line that is none (curl takes it for HTTP/0.9 or an unknown version): Qt drops
    // the connection.
    case CURLE_UNSUPPORTED_PROTOCOL:
      fail(RemoteHostClosedError, QStringLiteral("Connection closed"));
      break;
    case CURLE_PROXY:
      fail(ProxyConnectionClosedError, QStringLiteral("Proxy connection closed prematurely"));
      break;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3: fail(ProtocolFailure, QStringLiteral("Data corrupted")); break;
    case CURLE_URL_MALFORMAT:
      fail(ProtocolInvalidOperationError, QStringLiteral("Invalid URL %1").arg(url().toString()));
      break;
    case CURLE_ABORTED_BY_CALLBACK:
      fail(OperationCanceledError, QStringLiteral("Operation canceled"));
      break;
    default: fail(UnknownNetworkError, QString::fromUtf8(curl_easy_strerror(result))); break;
  }
}

void CurlNetworkReply::fail(NetworkError code, const QString& text) {
  // As with Qt's replies the first error stays: a receiver of it may abort or close the
  // reply, which then only finishes, or delete it.
  if (error() != NoError) return;
  setError(code, text);
  QPointer<CurlNetworkReply> self(this);
  emit errorOccurred(code);
#if QT_DEPRECATED_SINCE(5, 15)
  QT_WARNING_PUSH
  QT_WARNING_DISABLE_DEPRECATED
  if (self) emit error(code);
  QT_WARNING_POP
#endif
}

void CurlNetworkReply::finishNow(bool lastProgress) {
  m_paused = false;
  setFinished(true);
  QPointer<CurlNetworkReply> self(this);
  if (lastProgress) tellProgress();
  if (self) emit readChannelFinished();
  if (self) emit finished();
}

qint64 CurlNetworkReply::progressTotal() const {
  if (m_contentLength >= 0) return m_contentLength;
  return m_done || isFinished() ? m_received : -1;
}

bool CurlNetworkReply::lastProgressDue() const {
  return m_received > 0 && (error() != NoError || m_progressTotal != progressTotal());
}

void CurlNetworkReply::tellProgress() {
  m_progressed = m_received;
  m_progressTotal = progressTotal();
  emit downloadProgress(m_received, m_progressTotal);
}

void CurlNetworkReply::endTransfer() {
  if (!m_easy) return;
  if (m_manager) m_manager->removeTransfer(this);
  curl_easy_cleanup(easyOf(m_easy));
  m_easy = nullptr;
  curl_slist_free_all(m_headerList);
  m_headerList = nullptr;
  m_paused = false;
}

void CurlNetworkReply::detach() {
  endTransfer();
  if (m_manager) m_manager->m_changed.removeAll(this);
  m_manager = nullptr;
  if (isFinished()) return;
  setError(OperationCanceledError, QStringLiteral("Operation canceled"));
  setFinished(true);
}

bool CurlNetworkReply::wholeBodyIn() const {
  if (!m_headersComplete || m_received == 0) return false;
  if (m_done) return m_result == CURLE_OK;
  return m_contentLength >= 0 && m_received >= m_contentLength;
}

bool CurlNetworkReply::bodyComplete() const { return wholeBodyIn() && m_received == m_progressed; }

void CurlNetworkReply::abort() {
  if (isFinished()) return;
  // Once the reader has been told of the whole body and its progress, Qt's reply has
  // finished: nothing is cancelled, and the reply ends as it would have, its unread bytes
  // kept. In the readyRead that brings the whole body it still cancels, and tells the
  // body's progress after its error.
  if (bodyComplete()) {
    endTransfer();
    QPointer<CurlNetworkReply> self(this);
    mapResult(CURLE_OK);
    if (self && !isFinished()) finishNow(lastProgressDue());
    return;
  }
  const bool wholeBody = wholeBodyIn();
  endTransfer();
  m_buffer.clear();
  m_bufferFront = 0;
  m_buffered = 0;
  QPointer<CurlNetworkReply> self(this);
  QNetworkReply::close();
  fail(OperationCanceledError, QStringLiteral("Operation canceled"));
  if (self && !isFinished()) finishNow(wholeBody);
}

// As with Qt's replies: closing a running reply cancels it; closing a finished one does
// nothing, its unread bytes stay.
void CurlNetworkReply::close() {
  if (isFinished()) return;
  abort();
}
