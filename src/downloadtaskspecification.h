#pragma once

#include <QFile>
#include <QString>
#include <QUrl>

#include "taskspecification.h"

class QNetworkAccessManager;
class QNetworkReply;

// The file a download is written to: its part file beside the target (SessionLayout::partName),
// which takes the target's name only at commit(), so that a transfer cut
// short never stands under the target's name. QSaveFile does the same, but it also flushes
// the file to the disk at commit, which held the window up for a tenth of a second and more
// for a download of a hundred megabytes; the file is checked against its hash right after,
// and again by every resumed start, so the flush buys nothing. A link at the target is
// replaced, never written through. Released while open, the part file is removed.
class DownloadFile {
 public:
  explicit DownloadFile(const QString& target);
  ~DownloadFile();
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  static QString partName(const QString& target);

  QString fileName() const { return m_target; }
  // Opens the part file (a leftover of an earlier attempt is truncated); fails when the
  // target is a folder or a file that cannot be written.
  bool open(QIODevice::OpenMode mode);
  bool isOpen() const { return m_part.isOpen(); }
  qint64 write(const char* data, qint64 size) { return m_part.write(data, size); }
  // The next commit() discards what was written.
  void cancelWriting() { m_cancelled = true; }
  // Closes the part file and gives it the target's name, or removes it when writing was
  // cancelled or failed, or the name cannot be taken; true when the file is in place.
  bool commit();
  QString errorString() const { return m_error.isEmpty() ? m_part.errorString() : m_error; }

 private:
  QString m_target;
  QFile m_part;
  bool m_cancelled = false;
  QString m_error;  // of open() or commit(), when the part file has none
};

// Fetches one file of the release from the channel's download area into one file of the
// session folder: <channel base><version number>/<url>, that path percent-encoded. A failed
// attempt is retried at once, four times at most; an attempt that has received nothing for
// 15 polls of the session engine's clock is abandoned at the 16th. Only status 200 counts;
// redirections are not followed. The bytes are not checked here: the caller's hash or signature
// check decides.
//
// The bytes go to a temporary file beside the target that takes the target's place only
// once the transfer is complete, so a killed updater never leaves a partial file under
// the target's name. Every text names the target.
class DownloadTaskSpecification : public TaskSpecification {
  Q_OBJECT
 public:
  DownloadTaskSpecification(QNetworkAccessManager* manager, const QString& url, int versionNumber,
                            const QString& targetFile, qint64 expectedSize, qreal weight,
                            QObject* parent);
  ~DownloadTaskSpecification() override;

  // The most a download of open length (expected size -1) or of unknown size (0, see
  // m_emptyFile) may bring; a larger one fails its attempt. A server that sends without end
  // must not fill the disk.
  static constexpr qint64 kOpenLengthLimit = 64 * 1024 * 1024;

  // Polls in a row without data after which the next poll abandons the attempt.
  static constexpr int kStallPolls = 15;

  // One attempt: opens the file, sends the request.
  void startDownload();
  // Moves what the reply holds to the file. True when the caller may go on with the
  // attempt; false when the attempt has ended here (failed, retried, or complete because
  // the expected size was reached).
  bool readData();
  // Ends a failed attempt: a new one at once, or after the fifth the task fails. True when
  // a new attempt was started.
  bool retryOrFail(const QString& reason);
  // Drops the request and the partial file and restores the counters.
  void cleanup();
  QUrl requestUrl() const;
  // The file the texts name: m_reportedFile, else the target.
  QString reportedFile() const;

  QNetworkAccessManager* m_manager;  // not owned
  QNetworkReply* m_reply;            // the active request, or null
  int m_stallPolls;                  // polls since data last arrived
  QString m_url;                     // below the version folder of the download area
  int m_versionNumber;
  DownloadFile m_File;  // the target; its name is the target's, its data lies aside until done
  int m_retries;        // failed attempts so far
  qint64 m_lastPolled;
  qint64 m_expectedSize;  // -1 while open
  qint64 m_givenSize;     // restored before every attempt
  qint64 m_received;      // bytes written in this attempt
  // The file the texts name when the target is its resolved form (written through no link);
  // the target when empty.
  QString m_reportedFile;
  // The target would lead out of its folder: the download fails as for a file that cannot be
  // created, writing nothing.
  bool m_refused = false;
  // The caller knows the file to be empty (its hash is the empty file's): an expected size
  // of 0 then bounds the download at 0 bytes. Otherwise a size of 0 is an unknown size (a
  // size that is no number reads as 0), bounded like an open length.
  bool m_emptyFile = false;

 public slots:
  void execute() override;
  void reset() override;
  void getDownloadProgress(qulonglong& downloadDone, qulonglong& downloadTotal, qulonglong& speed,
                           bool& downloading) override;
  void cancel() override;
  void handleOtherTaskCancelled(TaskSpecification* other) override;
  virtual void downloadFinished();

  void onDownloadProgress(qlonglong bytesReceived, qlonglong bytesTotal);
  void onReadyRead();
  void onDownloadFinished();
  void onMetaDataChanged();
  // Starts an attempt when none is active. Nothing connects it.
  void onOtherDownloadFinished(QNetworkReply* reply);

 private:
  // The end of a transfer whose bytes are all written: the file takes the target's place.
  void completeTransfer(bool abortReply);
  // The stall time-out, run from the event loop after the poll that found it: the poll
  // walks the task tree, which must not change under it.
  void onStallTimeout(quint64 attempt);

  quint64 m_attempt = 0;  // counts attempts, so a late time-out finds its own
};
