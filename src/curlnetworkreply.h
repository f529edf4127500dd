// The reply of a GET request that CurlNetworkAccessManager answers with libcurl.
#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>

class CurlNetworkAccessManager;

// One GET over libcurl, read as a QNetworkReply: metaDataChanged once the status line and the
// headers are in (status, reason phrase, Content-Length and every raw header), then readyRead
// and downloadProgress as the body comes, and at the end the error, if any, and finished, in
// the order Qt's own replies give them (a failure after some of the body, and a status of 400
// and more with a body, tell their last downloadProgress after the error, the reply finished by
// then; a body of untold length has its length for the last total). A status of 400 and more
// carries the error Qt gives it; redirections are not followed.
//
// The reply never holds more than its read buffer size of unread body (its default when the
// size is 0): while it is full the transfer is paused, so a sender faster than the reader, or
// one that never ends, fills nothing but that buffer. The body is taken as it is stored
// (Accept-Encoding: identity); nothing decodes it.
class CurlNetworkReply : public QNetworkReply {
  Q_OBJECT
 public:
  // proxy is the one to use, already resolved: NoProxy, or an HTTP or SOCKS5 proxy; a
  // DefaultProxy stands for none that suits the URL, and the reply fails.
  CurlNetworkReply(CurlNetworkAccessManager* manager, const QNetworkRequest& request,
                   const QNetworkProxy& proxy);
  ~CurlNetworkReply() override;

  void abort() override;
  void close() override;
  bool isSequential() const override { return true; }
  qint64 bytesAvailable() const override;
  void setReadBufferSize(qint64 size) override;

  // The most unread bytes the reply holds: the read buffer size, or the manager's default
  // when that is 0.
  qint64 bufferLimit() const;
  // The most unread bytes it has held at once so far.
  qint64 bufferPeak() const { return m_bufferPeak; }
  // The transfer waits for the reader to make room.
  bool isPaused() const { return m_paused; }

 protected:
  qint64 readData(char* data, qint64 maxSize) override;
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  friend class CurlNetworkAccessManager;

  // Sets up the transfer and hands it to the manager's multi handle (queued from the
  // constructor, so that the caller may set the read buffer size first).
  void start();
  // Continues a paused transfer once the reader has made room (queued from readData: the
  // transfer may hand over its held bytes at once, which must not happen inside a read).
  void resume();
  // Queues resume() when the transfer is paused and a whole piece fits in the buffer again,
  // or the buffer is empty.
  void resumeWhenRoom();
  // Sends the signals for what the transfer brought since the last call.
  void deliver();
  bool hasUndelivered() const;
  // The status line and headers of the answer are in: they are told next.
  void headersDone();
  // Forgets a held 407: an answer to its retry came, or the retry got none.
  void dropHeldAnswer();
  // The whole body of an answer is in.
  bool wholeBodyIn() const;
  // The reader has been told of the whole body of an answer and of its progress.
  bool bodyComplete() const;
  // The transfer has ended with curl's result (a CURLcode).
  void transferDone(int result);
  // Removes the transfer from the manager's multi handle and frees it.
  void endTransfer();
  // The manager goes: the transfer ends without a signal.
  void detach();
  void fail(NetworkError code, const QString& text);
  // lastProgress: the reply tells its progress once more as it finishes, after its error if
  // it has one.
  void finishNow(bool lastProgress = false);
  // The total a downloadProgress gives: the told length, or once the transfer has ended the
  // length of a body that had none told; -1 until then.
  qint64 progressTotal() const;
  // Whether the reply that ends now tells its progress once more: after the error of a
  // failure that brought a body, or to give the length of a body of untold length.
  bool lastProgressDue() const;
  void tellProgress();
  void mapResult(int result);

  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static size_t onWrite(char* data, size_t size, size_t count, void* self);

  QPointer<CurlNetworkAccessManager> m_manager;
  QNetworkProxy m_proxy;
  void* m_easy = nullptr;  // CURL*
  struct curl_slist* m_headerList = nullptr;
  QByteArray m_urlBytes;  // the request URL as curl reads it
  QByteArray m_proxyBytes;
  QByteArray m_errorBuffer;  // curl's detail of a failure

  // Unread body in pieces as they came; m_bufferFront is read of the first piece.
  QList<QByteArray> m_buffer;
  QList<QByteArray> m_spare;  // emptied pieces, their capacity kept
  qint64 m_bufferFront = 0;
  qint64 m_buffered = 0;
  qint64 m_bufferPeak = 0;
  qint64 m_pieceSize = 0;  // the most curl hands over at once
  bool m_paused = false;
  bool m_resumeQueued = false;

  // The answer as it comes: the last status line's reason phrase, the headers after it.
  QByteArray m_reason;
  QList<QPair<QByteArray, QByteArray>> m_headers;
  qint64 m_headerBytes = 0;
  bool m_headersTooLong = false;
  bool m_headersComplete = false;
  bool m_inHeaderBlock = false;  // a status line came, and not yet the end of its headers
  bool m_proxyAuthHeld = false;  // a proxy's 407 that curl answers with the credentials
  int m_status = 0;
  qint64 m_contentLength = -1;

  qint64 m_received = 0;        // body bytes taken from curl
  qint64 m_signalled = 0;       // m_received at the last readyRead
  qint64 m_progressed = 0;      // m_received at the last downloadProgress
  qint64 m_progressTotal = -1;  // the total of the last downloadProgress
  bool m_metaSent = false;
  bool m_started = false;
  bool m_done = false;    // the transfer has ended; finished follows
  int m_result = 0;       // curl's result, once done
  int m_connectCode = 0;  // the proxy's answer to CONNECT, if there was one
  bool m_delivering = false;
};
