// The session engine: drives one update session of one updater run. It owns the network
// manager every request of the session uses, with the [update] proxy.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

class Configuration;
class MainTaskSpecification;
class QNetworkAccessManager;
class QNetworkReply;
class QThread;
class QTimer;

class UpdateEngine : public QObject {
  Q_OBJECT
 public:
  enum State { PRE_INIT = 0, POST_INIT = 1, RUNNING = 2, FINISHED = 3, CANCELED = 4 };

  // Reads [update] through the configuration and gives the network manager its proxy. An
  // invalid proxy is reported as fatalError once the event loop runs, so that the window,
  // which connects after this returns, receives it.
  UpdateEngine(Configuration* config, QObject* parent);
  // Waits for a removal of step two's files that still runs.
  ~UpdateEngine() override;

  // Prepares a session: sets up the RSA helper, resumes the session of the [current] record
  // when it has the target version (and names a session folder), or cleans it up, then fixes
  // the folders and writes the record back. The record is written on the global thread pool
  // and is in place once the pool has run it; a record that cannot be written ends the run
  // then with fatalError (the tree never runs) and takes the session folder with it, unless
  // the run resumed it (the file still names it, as it was). With
  // the updater lock held, the session folders that nobody can need are removed in the pool
  // meanwhile. Only in PRE_INIT; true when the state became POST_INIT.
  bool initialize();
  // Builds the session's task tree and starts it, with the one-second poll; the tree's first
  // step waits until the record of initialize is in place. Only in POST_INIT; true when the
  // session runs.
  bool startUpdate();
  // A session is prepared or running.
  bool isActive() const;
  // After updateCanceled: back to PRE_INIT, releasing a task tree still held. false (and
  // nothing changes) in any other state.
  bool resetAfterCancel();

  QNetworkAccessManager* networkManager() const { return m_networkManager; }
  int state() const { return m_State; }

  // Ends what the run still does beside its session, for a run that is about to let another
  // updater go on in the shared temporary folder, or that the user ends: the sweeps of session
  // folders stop at their next file (what they leave goes at a later start), a removal of step
  // two's files too, no banner is fetched or stored any more and the version query is told
  // to stop. then runs from the event loop once no sweep runs in the pool any more; at once
  // when none does.
  void stopBackgroundWork(const std::function<void()>& then = {});

  // Says in the details view that the session succeeded. Step two's engine does so when its
  // tree has finished; step one has done its part only once step two runs, and the window
  // calls this when it has started it.
  void reportSuccess();
  // Removes the session's leftovers after a successful tree, then calls then. In step two
  // the files go in a thread of their own and then runs from the event loop once they are
  // gone; in step one at once.
  void cleanup(const std::function<void()>& then = {});
  // Empties folder recursively and keeps the folder itself. Links whose target exists are
  // neither removed nor followed.
  static void removeDirContents(const QString& folder);

  // Shows the banner cached in the temporary directory, or asks the banner server when the
  // cache is incomplete. The window calls it once, at the end of its constructor.
  void getBanner();

  // Start-up clean-up of what older updater versions left in the install folder.
  static void removeOldFiles(const QString& folder);
  static void removeQt4Files(const QString& installPath);

 signals:
  void fatalError(QString errorMessage);
  void error(QString errorMessage);
  void updateProgress(qreal doneFrac);
  void downloadProgress(qulonglong downloadDone, qulonglong downloadTotal, qulonglong speed,
                        bool downloading);
  void message(QString message);
  void updateFinished();
  void updateCanceled();
  void bannerFound(QByteArray bannerImage, QString clickUrl);

 public slots:
  // The user's abort: asks the running task tree to cancel; nothing outside a session.
  void cancelUpdate();

 private slots:
  // The one-second poll of the running tree, also the clock of the downloads' stall time-out.
  void onTimer();
  void onTaskFinished();
  void onTaskCanceled();
  void onBannerFound(QString bannerUrl, QString clickUrl);
  void onBannerDownloadFinished();
  void onBannermetaDataChanged();

 private:
  // Empties and removes a session folder; false when it is no session folder or cannot be
  // removed. Also run off the GUI thread.
  static bool removeSessionDir(const QString& dir);
  // Removes step two's own session folder with everything in it, the links inside as
  // themselves (never followed); false when it is no session folder or something stays.
  // Stops with the background work. Also run off the GUI thread.
  static bool removeOwnSessionDir(const QString& dir);
  // Removes the session folders of the temporary directory that are nobody's (isSomebodys
  // with lockedAt, when this process took the updater lock), links inside them as
  // themselves. Nothing when lockedAt is invalid (no lock held). Also run off the GUI thread.
  static void removeUnnamedSessionDirs(const QDateTime& lockedAt, const QStringList& records,
                                       const QStringList& keep);
  // Whether the session folder at path is still somebody's, the one rule of the start's
  // sweep, step two's clean-up and a run that ends unrecorded. It is when it is one of keep
  // (this run's own); when one of records (this client's update.ini files) or the record of
  // the client one of them names names it; when the record its owner file names names it
  // (any client's session, staged or not); when its own staged record leads to a client
  // whose record names it (a session between its two steps, of an updater that named no
  // owner); or, with lockedAt valid, when it was made since lockedAt (by a run that does not
  // take the lock), whatever this run's own removal changed in it since. Also run off the GUI
  // thread.
  static bool isSomebodys(const QString& path, const QStringList& records, const QStringList& keep,
                          const QDateTime& lockedAt);
  // The session folder (links resolved) that the complete record of the update.ini at ini
  // names, with its client folder through kv3dir when not null; empty when it names none or
  // ini is no file.
  static QString recordedSession(const QString& ini, QString* kv3dir);
  // The update.ini of the client folder kv3dir; empty for a folder that is no absolute path.
  static QString clientRecordOf(const QString& kv3dir);
  // The install folder's update.ini of the client that this session updates.
  QString clientRecordPath() const;
  static QString absoluteClean(const QString& path);
  // Releases the main task with deferred deletion.
  void releaseMainTask();
  // A write of the record is done; starts the tree that waited for it, or ends the run when
  // the record could not be written.
  void onRecordWritten(bool written);
  // The record could not be written: the run ends at once with a fatal error, and its
  // session folder goes unless the run resumed it. The error names the folder the update
  // needs to write: the client's, or for the staged updater the temporary folder.
  void endUnrecorded();
  // Drops the banner download: too large, or not ours.
  void dropBannerReply(QNetworkReply* reply);

  int m_State = PRE_INIT;
  Configuration* m_config = nullptr;
  MainTaskSpecification* m_mainTask = nullptr;
  QTimer* m_timer = nullptr;
  QNetworkAccessManager* m_networkManager = nullptr;
  QString m_bannerClickUrl;
  QNetworkReply* p_BannerReply = nullptr;
  QThread* m_removal = nullptr;  // step two's cleanup, while it runs
  int m_recordWrites = 0;        // writes of the record in the pool, not yet done
  bool m_startWhenRecorded = false;
  bool m_recordFailed = false;  // a write of the record failed
  // Set by stopBackgroundWork; the sweeps and the removal of step two's files look at it.
  std::shared_ptr<std::atomic<bool>> m_stopBackground = std::make_shared<std::atomic<bool>>(false);
  int m_sweeps = 0;  // sweeps of session folders in the pool, not yet done
  QList<std::function<void()>> m_whenSwept;
};
