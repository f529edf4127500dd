#include "updateengine.h"

#include <QBuffer>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QMetaObject>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPair>
#include <QSet>
#include <QSize>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <sys/stat.h>

#include "asynctaskspecification.h"
#include "banner.h"
#include "configuration.h"
#include "containedpath.h"
#include "curlnetworkaccessmanager.h"
#include "descriptorio.h"
#include "handover.h"
#include "maintaskspecification.h"
#include "rsahelper.h"
#include "sessionlayout.h"
#include "updatechecker.h"
#include "updateinidata.h"
#include "updaterlock.h"

namespace {
const quint16 kDefaultProxyPort = 3128;
const int kPollMs = 1000;

const char* const kOldFiles[] = {
    "update",         "libQtCore.so.4",  "libQtGui.so.4",  "libQtNetwork.so.4",
    "libQtSql.so.4",  "libQt5Core.so.5", "libQt5Gui.so.5", "libQt5Network.so.5",
    "libQt5Sql.so.5", "libqgif.so",      "libqjpeg.so",    "libqtaccessiblewidgets.so",
    "libsqlite.so",
};

const char* const kQt4Frameworks[] = {"QtCore.framework", "QtGui.framework", "QtNetwork.framework",
                                      "QtSql.framework"};
const char* const kTools[] = {"error_report", "package_inst", "update"};

// A banner is 468 x 60 pixels; anything larger than this is no banner.
const qint64 kMaxBannerBytes = 270000;
// Nor is an image of more pixels a side than this, however few bytes it packs into: decoded,
// 20,000 x 20,000 pixels from 48 KB take 1.6 GB and hold the window up for seconds.
const int kMaxBannerSide = 2048;

// Whether bytes are no image larger than a banner could be, from the image's header alone
// (nothing is decoded). Bytes whose size cannot be read pass: they are no image the window
// could show either, and it says so.
bool bannerFits(const QByteArray& bytes) {
  QBuffer buffer;
  buffer.setData(bytes);
  if (!buffer.open(QIODevice::ReadOnly)) return true;
  // The format named up front, so that the reader goes straight to its handler.
  const QByteArray format = QImageReader::imageFormat(&buffer);
  buffer.seek(0);
  const QSize size = QImageReader(&buffer, format).size();
  if (!size.isValid() || (size.width() <= kMaxBannerSide && size.height() <= kMaxBannerSide))
    return true;
  qDebug() << "Banner size too large: " << size;
  return false;
}

// The stop flag of the background work that runs on this thread (a sweep of session folders,
// the removal of step two's files), or null: removals look at it before each file and folder.
thread_local const std::atomic<bool>* t_stop = nullptr;

// Makes stop the flag of this thread's background work for the guard's life.
class BackgroundWork {
 public:
  explicit BackgroundWork(const std::atomic<bool>* stop) { t_stop = stop; }
  ~BackgroundWork() { t_stop = nullptr; }
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;
};

bool backgroundWorkStopped() { return t_stop && t_stop->load(); }

// A folder's device and inode: the folder itself, whatever name it has meanwhile.
using FolderId = QPair<quint64, quint64>;

bool folderId(const QString& path, FolderId* id) {
  struct stat info {};
  if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return false;
  *id = FolderId(quint64(info.st_dev), quint64(info.st_ino));
  return true;
}

// The session folders this run has begun to remove as nobody's. The sweeps run in the pool
// and in step two's clean-up thread at once.
QMutex s_ownRemovalsMutex;
QSet<FolderId> s_ownRemovals;

void noteOwnRemoval(const QString& path) {
  FolderId id;
  if (!folderId(path, &id)) return;
  QMutexLocker lock(&s_ownRemovalsMutex);
  s_ownRemovals.insert(id);
}

bool isOwnRemoval(const QString& path) {
  FolderId id;
  if (!folderId(path, &id)) return false;
  QMutexLocker lock(&s_ownRemovalsMutex);
  return s_ownRemovals.contains(id);
}

// Whether the folder at path was made at or after time, in the file system's clock. Its
// birth time tells where the file system keeps one (ext4, btrfs, APFS). Elsewhere its
// last change stands in, which this run's own removal makes too, file by file: a folder this
// run has begun to remove stood there before, however recently the removal changed it.
bool madeSince(const QString& path, const QDateTime& time) {
  const QFileInfo info(path);
  const QDateTime born = info.birthTime();
  if (born.isValid()) return !(born < time);
  return !(info.lastModified() < time) && !isOwnRemoval(path);
}

// A file of the banner cache, which lies in the temporary folder: empty unless it is a
// regular file of at most a banner's bytes.
QByteArray readBannerCacheFile(const QString& path) {
  QByteArray bytes;
  readWholeRegularFile(path, int(kMaxBannerBytes), &bytes);
  return bytes;
}
}  // namespace

UpdateEngine::UpdateEngine(Configuration* config, QObject* parent)
    : QObject(parent), m_config(config) {
  connect(m_config, &Configuration::message, this, &UpdateEngine::message);

  m_timer = new QTimer(this);
  connect(m_timer, &QTimer::timeout, this, &UpdateEngine::onTimer);

  // Every request of the session: the downloads, the product files and the banner.
  m_networkManager = new CurlNetworkAccessManager(this);

  m_config->readUpdaterSettings();
  const QString proxySetting = m_config->m_proxy;
  if (proxySetting.isEmpty()) {
    m_networkManager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    return;
  }
  const QUrl proxyUrl(proxySetting, QUrl::TolerantMode);
  if (proxyUrl.isValid()) {
    m_networkManager->setProxy(QNetworkProxy(
        QNetworkProxy::HttpProxy, proxyUrl.host(QUrl::FullyDecoded),
        static_cast<quint16>(proxyUrl.port(kDefaultProxyPort)), QString(), QString()));
    return;
  }
  // Nobody listens yet: the window connects once this constructor has returned.
  const QString text = QStringLiteral("'%1' is an invalid proxy specification").arg(proxySetting);
  QMetaObject::invokeMethod(
      this, [this, text] { emit fatalError(text); }, Qt::QueuedConnection);
}

UpdateEngine::~UpdateEngine() {
  if (!m_removal) return;
  m_removal->wait();
  delete m_removal;
}

bool UpdateEngine::initialize() {
  if (m_State != PRE_INIT) {
    qDebug() << "initialize in state" << m_State;
    return false;
  }
  try {
    rsaInit();
  } catch (const crypt_exception& e) {
    emit fatalError(QString::fromUtf8(e.what()));
    return false;
  }

  int version = 0;
  QString dir;
  QString kv3dir;
  if (UpdateIniData::get(&version, nullptr, &dir, &kv3dir)) {
    qDebug() << "Current version =" << version << "/ new version =" << m_config->m_versionNumber;
    // The record is a file the user can write: only a session folder of ours is resumed,
    // emptied or removed; a record naming any other folder is discarded and the folder left.
    const bool sessionDir = Configuration::isSessionDir(dir);
    if (version == m_config->m_versionNumber && sessionDir) {
      qDebug() << "Continuing previous session";
      emit message(QStringLiteral("Previous update session for v. %1 found").arg(version));
    } else {
      qDebug() << "Cleaning up previous session";
      emit message(
          QStringLiteral("Cleanup previous session (v. %1, %2) files...").arg(version).arg(dir));
      emit message(removeSessionDir(dir) ? QStringLiteral("Ok")
                                         : QStringLiteral("Failed to remove directory"));
      dir.clear();
      kv3dir.clear();
      QFile::remove(UpdateIniData::getIniPath());
    }
  }

  if (!m_config->initalizeStart(dir, kv3dir)) return false;
  // Step one waits for the note of whichever run does step two of its session: the staged
  // updater, which left it as it took the lock, or a start of the installed updater that took
  // the lock the moment step one let go of it and resumes step two from the arguments file.
  UpdaterLock* const lock = UpdaterLock::heldByThisProcess();
  if (m_config->m_updateType != 0 && lock && !Handover::announceStepTwo(*lock, m_config->m_tempDir))
    qDebug() << "Could not leave step two's note in the updater lock";
  qDebug() << "initialize"
           << "modifying update.ini" << m_config->m_updateType;
  // QSettings flushes the record and its lock file to the disk, which a busy disk can hold
  // for the better part of a second: the window would stand still meanwhile. The record is
  // written in the pool, and the tree starts only once it is in place (startUpdate), so that
  // nothing lands in the session folder before a record names it.
  const QString ini = UpdateIniData::getIniPath();
  const int target = m_config->m_versionNumber;
  const QString tempDir = m_config->m_tempDir;
  const QString clientDir = m_config->m_clientDir;
  const QString type = m_config->m_clientType;
  ++m_recordWrites;
  runInPool(
      this, [=] { return UpdateIniData::modifyAt(ini, target, tempDir, clientDir, type); },
      [this](bool written) { onRecordWritten(written); });

  // The session folders that nobody can still need go, beside the session: this run's own
  // folder (and the staged updater's, which runs from it) is kept whatever the records say.
  const QDateTime lockedAt = lock ? lock->takenAt() : QDateTime();
  const QStringList keep{tempDir, Configuration::getStagedSessionDir()};
  const std::shared_ptr<std::atomic<bool>> stop = m_stopBackground;
  ++m_sweeps;
  runInPool(
      this,
      [=] {
        BackgroundWork work(stop.get());
        removeUnnamedSessionDirs(lockedAt, QStringList{ini}, keep);
        return true;
      },
      [this](bool) {
        if (--m_sweeps > 0) return;
        const QList<std::function<void()>> waiting = m_whenSwept;
        m_whenSwept.clear();
        for (const std::function<void()>& then : waiting) then();
      });
  m_State = POST_INIT;
  return true;
}

void UpdateEngine::onRecordWritten(bool written) {
  if (!written) m_recordFailed = true;
  if (--m_recordWrites > 0) return;
  if (m_recordFailed) {
    endUnrecorded();
    return;
  }
  if (!m_startWhenRecorded) return;
  m_startWhenRecorded = false;
  // A cancel request that came meanwhile is in the tree already: it ends at once.
  if (m_State == RUNNING && m_mainTask) m_mainTask->execute();
}

void UpdateEngine::endUnrecorded() {
  m_recordFailed = false;
  m_startWhenRecorded = false;
  if (m_State != POST_INIT && m_State != RUNNING) return;
  // The tree never ran: nothing of this run is in the session folder.
  m_timer->stop();
  if (m_mainTask) {
    disconnect(m_mainTask, nullptr, this, nullptr);
    releaseMainTask();
  }
  m_State = CANCELED;
  // Without a record nothing would ever name the session folder, and every start would
  // leave one more: it goes, unless it is somebody's after all (a resumed session's record
  // stays as it was, and the next start that can write resumes it). The failed write left
  // the file as it was, and this process's view of it too (UpdateIniData::write).
  const QString ini = UpdateIniData::getIniPath();
  const QString session = m_config->m_tempDir;
  const QString staged = Configuration::getStagedSessionDir();
  runInPool(
      this,
      [=] {
        // The staged updater runs from its session folder: that one is this program's.
        if (isSomebodys(session, QStringList{ini}, QStringList{staged}, QDateTime())) return false;
        return removeSessionDir(session);
      },
      [](bool) {});
  qDebug() << "The session record cannot be written, the run ends" << ini;
  // The record lies in this program's install folder: the client's, or, for the staged
  // updater of step two, its session folder in the temporary folder.
  const QString text =
      (staged.isEmpty() ? tr("Unable to write the session record %1: the update needs write "
                             "access to the client's folder.")
                        : tr("Unable to write the session record %1: the update needs write "
                             "access to the temporary folder."))
          .arg(QDir::cleanPath(ini));
  emit message(text);
  emit fatalError(text);
}

bool UpdateEngine::removeSessionDir(const QString& dir) {
  if (!Configuration::isSessionDir(dir)) {
    qDebug() << "Not a session folder, left as it is:" << dir;
    return false;
  }
  removeDirContents(dir);
  QDir parent(dir);
  if (!parent.cdUp()) return false;
  return parent.rmdir(QFileInfo(dir).fileName());
}

bool UpdateEngine::removeOwnSessionDir(const QString& dir) {
  if (!Configuration::isSessionDir(dir)) {
    qDebug() << "Not a session folder, left as it is:" << dir;
    return false;
  }
  // Whatever a link in it leads to is none of the session's: the link goes as itself, and
  // the folder with it (removeDirContents would keep both).
  return ContainedPath::removeTree(dir, backgroundWorkStopped);
}

void UpdateEngine::cleanup(const std::function<void()>& then) {
  qDebug() << "cleanup";
  if (m_config->m_updateType != 0) {
    qDebug() << "Removing temporary files";
    emit message(QStringLiteral("Remove temporary files..."));
    int version = 0;
    QString dir;
    const bool record = UpdateIniData::get(&version, nullptr, &dir, nullptr);
    // The staged updater keeps its record inside the session folder; the one step one left
    // in the client's install folder names the same session and goes with it. Read before
    // the folder goes: a record only counts while its folder exists.
    const QString clientIni = clientRecordPath();
    QString clientDir;
    const bool clientRecord =
        record && clientIni != absoluteClean(UpdateIniData::getIniPath()) &&
        UpdateIniData::read(clientIni, nullptr, nullptr, &clientDir, nullptr) &&
        absoluteClean(clientDir) == absoluteClean(dir);
    // Session folder first, records and arguments file last: an updater ended on the way
    // finds the record and resumes, rather than leaving a folder nothing names. It all runs
    // in a thread of its own: freeing a session of a gigabyte keeps the system busy for the
    // better part of a second, and the window goes on meanwhile.
    const QString ini = UpdateIniData::getIniPath();
    const QString args = SessionLayout::argumentsFilePath();
    const UpdaterLock* lock = UpdaterLock::heldByThisProcess();
    const QDateTime lockedAt = lock ? lock->takenAt() : QDateTime();
    const std::shared_ptr<std::atomic<bool>> stop = m_stopBackground;
    QThread* removal = QThread::create([=] {
      BackgroundWork work(stop.get());
      if (record) {
        removeOwnSessionDir(dir);
        QFile::remove(ini);
      }
      removeUnnamedSessionDirs(lockedAt, QStringList{clientIni}, QStringList());
      if (clientRecord) QFile::remove(clientIni);
      QFile::remove(args);
    });
    m_removal = removal;
    connect(removal, &QThread::finished, this, [this, removal, then] {
      removal->wait();
      delete removal;
      if (m_removal == removal) m_removal = nullptr;
      emit message(QStringLiteral("Temporary files removed."));
      if (then) then();
    });
    removal->start();
    return;
  }
  // The record stays until step two has finished: an updater started again before then (the
  // client starts the installed one, which reads the arguments file when step one wrote it)
  // resumes this session instead of starting another and leaving this one behind.
  qDebug() << "Keeping the session record for step two" << UpdateIniData::getIniPath();
  if (then) then();
}

void UpdateEngine::removeUnnamedSessionDirs(const QDateTime& lockedAt, const QStringList& records,
                                            const QStringList& keep) {
  // Without the lock nothing is provably nobody's (see isSomebodys), and nothing goes.
  if (!lockedAt.isValid()) return;
  const QDir temp(QDir::tempPath());
  const QStringList names = temp.entryList(QStringList{SessionLayout::sessionFolderPattern()},
                                           QDir::Dirs | QDir::NoSymLinks | QDir::Hidden);
  for (const QString& name : names) {
    if (backgroundWorkStopped()) {
      qDebug() << "Sweep of session folders stopped before" << name;
      return;
    }
    const QString path = temp.filePath(name);
    if (!Configuration::isSessionDir(path)) continue;
    if (isSomebodys(path, records, keep, lockedAt)) continue;
    // It goes whole: the links inside go as themselves, never followed.
    const bool sessionDir = Configuration::isSessionDir(path);
    if (sessionDir) noteOwnRemoval(path);
    if (sessionDir && ContainedPath::removeTree(path, backgroundWorkStopped)) {
      qDebug() << "Removed a session folder that no record names" << path;
    } else {
      qDebug() << "Could not remove a session folder that no record names" << path;
    }
  }
}

bool UpdateEngine::isSomebodys(const QString& path, const QStringList& records,
                               const QStringList& keep, const QDateTime& lockedAt) {
  const QString real = QFileInfo(path).canonicalFilePath();
  if (real.isEmpty()) return false;
  for (const QString& dir : keep) {
    if (QFileInfo(dir).canonicalFilePath() == real) {
      qDebug() << "Keeping this run's session folder" << path;
      return true;
    }
  }
  // This client's records: each record given, and the record of the client it names (a
  // staged updater's own record names the client it updates).
  for (const QString& ini : records) {
    QString kv3dir;
    if (recordedSession(ini, &kv3dir) == real ||
        recordedSession(clientRecordOf(kv3dir), nullptr) == real) {
      qDebug() << "Keeping a session folder that a record names" << path;
      return true;
    }
  }
  // The record that made the folder, whichever client's: a session of another client stays
  // as long as its record names it, at any point of its two steps.
  const SessionLayout layout(path);
  const QString owner = layout.owner();
  if (!owner.isEmpty() && recordedSession(owner, nullptr) == real) {
    qDebug() << "Keeping a session folder that its owner's record names" << path << owner;
    return true;
  }
  // A folder of an updater that named no owner, its step one done and its step two to come:
  // the session's own record (the staged updater's) leads to that client, whose record names
  // the session.
  QString kv3dir;
  recordedSession(layout.stagedRecordPath(), &kv3dir);
  if (!kv3dir.isEmpty() && recordedSession(clientRecordOf(kv3dir), nullptr) == real) {
    qDebug() << "Keeping a session folder that another client's record names" << path;
    return true;
  }
  // Every updater takes the updater lock before it makes a session folder and holds it until
  // it has named the folder in its record, and beyond; holding the lock, this process is the
  // only updater of the user that runs. A folder made since this process took the lock was
  // not made by an updater that takes the lock (an older updater of another client, or some
  // other program): it is another run's. One that stood there before and that no record names
  // was left by an updater that ended: no run can still be using it, and no start would ever
  // resume it. When it was made is what counts: a sweep of this run that removes files from
  // it changes it too.
  if (lockedAt.isValid() && madeSince(path, lockedAt)) {
    qDebug() << "Keeping a session folder made while this run held the lock" << path;
    return true;
  }
  return false;
}

QString UpdateEngine::recordedSession(const QString& ini, QString* kv3dir) {
  // Anything else at a record's name names nothing: a FIFO would hold the read for good.
  if (ini.isEmpty() || !QFileInfo(ini).isFile()) return QString();
  QString dir;
  if (!UpdateIniData::read(ini, nullptr, nullptr, &dir, kv3dir)) return QString();
  return QFileInfo(dir).canonicalFilePath();
}

QString UpdateEngine::clientRecordOf(const QString& kv3dir) {
  if (!QDir::isAbsolutePath(kv3dir)) return QString();
  return absoluteClean(SessionLayout(QString(), kv3dir).clientRecordPath());
}

QString UpdateEngine::clientRecordPath() const {
  return absoluteClean(SessionLayout::of(*m_config).clientRecordPath());
}

QString UpdateEngine::absoluteClean(const QString& path) {
  return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

void UpdateEngine::removeDirContents(const QString& folder) {
  const QDir dir(folder);
  const QDir::Filters common =
      QDir::NoSymLinks | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
  for (const QString& name : dir.entryList(QDir::Files | common)) {
    if (backgroundWorkStopped()) return;
    QFile::remove(dir.filePath(name));
  }
  for (const QString& name : dir.entryList(QDir::Dirs | common)) {
    if (backgroundWorkStopped()) return;
    removeDirContents(dir.filePath(name));
    dir.rmdir(name);
  }
}

bool UpdateEngine::isActive() const { return m_State == POST_INIT || m_State == RUNNING; }

bool UpdateEngine::startUpdate() {
  qDebug() << "Starting update";
  if (m_State != POST_INIT) {
    qDebug() << "startUpdate in state" << m_State;
    return false;
  }
  m_mainTask = new MainTaskSpecification(m_networkManager, m_config, this, 1.0);
  connect(m_mainTask, SIGNAL(finished(TaskSpecification*)), this, SLOT(onTaskFinished()));
  connect(m_mainTask, SIGNAL(canceled(TaskSpecification*)), this, SLOT(onTaskCanceled()));
  connect(m_mainTask, SIGNAL(error(QString)), this, SIGNAL(error(QString)));
  connect(m_mainTask, SIGNAL(updateProgress(qreal)), this, SIGNAL(updateProgress(qreal)));
  connect(m_mainTask, SIGNAL(message(QString)), this, SIGNAL(message(QString)));
  m_State = RUNNING;
  m_timer->start(kPollMs);
  if (m_recordWrites > 0) {
    qDebug() << "Waiting for the session record to be written";
    m_startWhenRecorded = true;
    return true;
  }
  m_mainTask->execute();
  return true;
}

bool UpdateEngine::resetAfterCancel() {
  if (m_State != CANCELED) {
    qDebug() << "resetAfterCancel in state" << m_State;
    return false;
  }
  m_State = PRE_INIT;
  if (m_mainTask) {
    disconnect(m_mainTask, nullptr, this, nullptr);
    releaseMainTask();
  }
  return true;
}

void UpdateEngine::releaseMainTask() {
  m_mainTask->deleteLater();
  m_mainTask = nullptr;
}

void UpdateEngine::cancelUpdate() {
  if (m_State != RUNNING || !m_mainTask) return;
  m_mainTask->cancel();
}

void UpdateEngine::onTimer() {
  if (m_State != RUNNING || !m_mainTask) return;
  qulonglong done = 0;
  qulonglong total = 0;
  qulonglong speed = 0;
  bool downloading = false;
  m_mainTask->getDownloadProgress(done, total, speed, downloading);
  emit downloadProgress(done, total, speed, downloading);
}

void UpdateEngine::onTaskFinished() {
  // Only the root's own end counts; a tree released by an earlier end reports nothing more.
  if (m_State != RUNNING || !m_mainTask || sender() != m_mainTask) return;
  m_timer->stop();
  // The session is over (no longer active) while step two's files go; it reports its end
  // once they are gone, so that the client starts only then.
  m_State = FINISHED;
  cleanup([this] {
    // Step one has done its part only once step two runs: the window says so when it has
    // started it.
    if (m_config->m_updateType != 0) reportSuccess();
    releaseMainTask();
    emit downloadProgress(0, 0, 0, false);
    emit updateFinished();
  });
}

void UpdateEngine::stopBackgroundWork(const std::function<void()>& then) {
  if (!m_stopBackground->exchange(true)) qDebug() << "Stopping the work beside the session";
  // The banner cache lies in the temporary folder; nothing is written there from now on.
  if (p_BannerReply) dropBannerReply(p_BannerReply);
  HTTPDownloader::stopAll(0);
  if (!then) return;
  if (m_sweeps == 0) {
    then();
    return;
  }
  m_whenSwept << then;
}

void UpdateEngine::reportSuccess() { emit message(QStringLiteral("Update successfully finished")); }

void UpdateEngine::onTaskCanceled() {
  if (m_State != RUNNING || !m_mainTask || sender() != m_mainTask) return;
  m_timer->stop();
  m_State = CANCELED;
  if (m_mainTask->m_state == TASK_CANCELED) emit message(QStringLiteral("User aborted update"));
  releaseMainTask();
  emit downloadProgress(0, 0, 0, false);
  emit updateCanceled();
}

void UpdateEngine::getBanner() {
  const QByteArray image = readBannerCacheFile(SessionLayout::bannerImagePath());
  QByteArray click =
      QByteArray::fromPercentEncoding(readBannerCacheFile(SessionLayout::bannerClickPath()), '%');
  const int zero = click.indexOf('\0');
  if (zero >= 0) click.truncate(zero);
  const QString clickUrl = QString::fromUtf8(click);
  if (!image.isEmpty() && !clickUrl.isEmpty()) {
    qDebug() << "Found temp banner" << clickUrl;
    // A cached image too large to be a banner is dropped like an oversized download: no
    // banner in this run.
    if (bannerFits(image)) emit bannerFound(image, clickUrl);
    return;
  }
  if (p_BannerReply) return;
  auto* banner = new Banner(this);
  connect(banner, SIGNAL(bannerFound(QString, QString)), this,
          SLOT(onBannerFound(QString, QString)));
  banner->run();
}

void UpdateEngine::onBannerFound(QString bannerUrl, QString clickUrl) {
  qDebug() << "Found banner" << bannerUrl << clickUrl;
  if (m_stopBackground->load()) {
    qDebug() << "Banner not fetched, the run ends";
    return;
  }
  if (p_BannerReply) {
    qDebug() << "Banner download already in progress";
    return;
  }
  const QUrl url(bannerUrl, QUrl::TolerantMode);
  // The server names the image; only a web address is fetched.
  if (!isWebUrl(url)) {
    qDebug() << "Banner url is invalid:" << bannerUrl;
    return;
  }
  qDebug() << "Requesting banner from" << url;
  m_bannerClickUrl = clickUrl;
  p_BannerReply = m_networkManager->get(QNetworkRequest(url));
  connect(p_BannerReply, SIGNAL(finished()), this, SLOT(onBannerDownloadFinished()));
  connect(p_BannerReply, SIGNAL(metaDataChanged()), this, SLOT(onBannermetaDataChanged()));
  // A body of open length is held to the same bound as an announced one.
  QNetworkReply* reply = p_BannerReply;
  connect(reply, &QNetworkReply::downloadProgress, this, [this, reply](qint64 received, qint64) {
    if (reply != p_BannerReply || received <= kMaxBannerBytes) return;
    qDebug() << "Banner size too large: " << received;
    dropBannerReply(reply);
  });
}

void UpdateEngine::onBannermetaDataChanged() {
  auto* reply = qobject_cast<QNetworkReply*>(sender());
  if (!reply || reply != p_BannerReply) return;
  const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
  if (!length.isValid() || length.toLongLong() <= kMaxBannerBytes) return;
  qDebug() << "Banner size too large: " << length.toLongLong();
  dropBannerReply(reply);
}

void UpdateEngine::onBannerDownloadFinished() {
  auto* reply = qobject_cast<QNetworkReply*>(sender());
  if (!reply) return;
  if (reply != p_BannerReply) {
    reply->deleteLater();
    return;
  }
  qDebug() << "Banner download finished";
  const QByteArray bytes = reply->readAll();
  reply->deleteLater();
  p_BannerReply = nullptr;
  if (bannerFits(bytes)) emit bannerFound(bytes, m_bannerClickUrl);
}

void UpdateEngine::dropBannerReply(QNetworkReply* reply) {
  disconnect(reply, nullptr, this, nullptr);
  if (reply == p_BannerReply) p_BannerReply = nullptr;
  reply->abort();
  reply->deleteLater();
}

void UpdateEngine::removeOldFiles(const QString& folder) {
  const QDir dir(folder);
  for (const char* name : kOldFiles) {
    const QString path = dir.absoluteFilePath(QStringLiteral("_old_") + QLatin1String(name));
    if (QFileInfo::exists(path)) qDebug() << "Remove old file:" << path;
    QFile::remove(path);
  }
}

void UpdateEngine::removeQt4Files(const QString& installPath) {
  const QDir frameworks(installPath + QStringLiteral("../Frameworks"));
  for (const char* name : kQt4Frameworks) {
    const QString path = frameworks.absoluteFilePath(QLatin1String(name));
    const QFileInfo info(path);
    if (info.isSymLink()) {
      // Removing through a link would empty whatever folder it points to.
      qDebug() << "Remove Qt4 dir:" << path;
      QFile::remove(path);
    } else if (info.exists()) {
      qDebug() << "Remove Qt4 dir:" << path;
      QDir(path).removeRecursively();
    }
  }
  for (const char* tool : kTools) {
    const QDir toolFrameworks(installPath + QLatin1String(tool) +
                              QStringLiteral(".app/Contents/Frameworks"));
    for (const char* name : kQt4Frameworks) {
      QFile::remove(toolFrameworks.absoluteFilePath(QLatin1String(name)));
    }
  }
}
