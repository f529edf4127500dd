// The version query: one HTTP GET of the version server, run on a thread of its own.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QMetaType>
#include <QNetworkRequest>
#include <QObject>
#include <QPair>
#include <QString>
#include <QThread>

class QNetworkReply;

// Channel name -> (version number as decimal text, version string).
typedef QHash<QString, QPair<QString, QString>> UpdateVersions;
Q_DECLARE_METATYPE(UpdateVersions)

// Asks the version server once and emits update_available once, on the GUI thread, with an
// empty hash when the query or the answer failed. The checker releases itself afterwards.
class UpdateChecker : public QObject {
  Q_OBJECT
 public:
  explicit UpdateChecker(QObject* parent);

  void check();

  // The entry of channel 0 "stable", 1 "beta" or 2 "alpha"; an empty pair for any other
  // channel or a name the answer lacks (names match exactly, case included).
  static QPair<QString, QString> versionForChannel(const UpdateVersions& versions, int channel);

  // Turns a version server answer into UpdateVersions; empty when the bytes are no valid
  // Versions message.
  static UpdateVersions parseVersions(const QByteArray& updateData);

 signals:
  void update_available(UpdateVersions versions);

 public slots:
  void on_updateCheckAvailable(QByteArray updateData);
};

// One GET on its own thread with its own network manager. No proxy is set on that manager,
// so Qt's application default applies, not the session's [update] proxy. The answer is taken
// in as it comes and may have at most kMaxAnswerBytes: a longer one is aborted and goes out
// empty, as a failed query does. The object deletes itself (deferred) once its thread has
// finished.
class HTTPDownloader : public QThread {
  Q_OBJECT
 public:
  explicit HTTPDownloader(const QNetworkRequest& request);

  // A Versions message has a few hundred bytes.
  static constexpr qint64 kMaxAnswerBytes = 1024 * 1024;

  // Ends the event loop of every downloader thread still running and waits, at most
  // timeoutMs in all, for them to finish; true when none is left. main calls it at exit so
  // that no thread outlives the application it reports to.
  static bool stopAll(unsigned long timeoutMs);

 protected:
  void run() override;

 public slots:
  virtual void on_downloadFinished(QNetworkReply* reply);

 signals:
  void download_available(QByteArray data);

 private:
  QNetworkRequest m_request;
  // What has come of the answer so far, and whether it went past the bound; both belong to
  // the download thread.
  QByteArray m_body;
  bool m_tooLong = false;
};
