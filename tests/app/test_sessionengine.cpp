// The session engine's own work around the task tree: resuming or discarding the session
// record, fixing the folders, the states, and the clean-up after a session.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSignalSpy>
#include <QThread>
#include <QThreadPool>

#include <memory>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "configuration.h"
#include "containedpath.h"
#include "processtools.h"
#include "sessionlayout.h"
#include "testutil.h"
#include "updateengine.h"
#include "updateinidata.h"
#include "updaterlock.h"

namespace {

QString temp(const QString& name) { return QDir::tempPath() + QLatin1Char('/') + name; }

class SessionEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QFile::remove(UpdateIniData::getIniPath());
    QDir().rmdir(UpdateIniData::getIniPath());
    QFile::remove(ProcessTools::argsFilePath());
    QDir tempDir(QDir::tempPath());
    for (const QString& entry :
         tempDir.entryList({QStringLiteral("korvane_temp_*"), QStringLiteral("other*")},
                           QDir::AllEntries | QDir::System | QDir::Hidden)) {
      const QFileInfo info(tempDir.filePath(entry));
      if (info.isSymLink() || !info.isDir()) {
        QFile::remove(info.filePath());
      } else {
        QDir(info.filePath()).removeRecursively();
      }
    }
    config.m_versionNumber = 641;
    config.m_clientType = QStringLiteral("update_macosx");
    engine = std::make_unique<UpdateEngine>(&config, nullptr);
    messages = std::make_unique<QSignalSpy>(engine.get(), &UpdateEngine::message);
  }
  void TearDown() override {
    engine.reset();
    SetUp();
    engine.reset();
  }
  // initialize(), then the wait for its record, which the engine writes in the pool.
  static bool initialized(UpdateEngine& engine) {
    const bool ok = engine.initialize();
    QThreadPool::globalInstance()->waitForDone();
    return ok;
  }
  static QString ownerFile(const QString& folder) { return SessionLayout(folder).ownerFilePath(); }
  static bool writeOwner(const QString& folder, const QString& record) {
    return QDir().mkpath(folder) && SessionLayout(folder).writeOwner(record);
  }
  static void writeRecord(int version, const QString& dir, const QString& kv3dir = QString()) {
    UpdateIniData::modify(version, dir, kv3dir, QStringLiteral("update_macosx"));
  }
  // A record of another client (any update.ini but this program's).
  static void writeRecordAt(const QString& ini, const QString& dir, const QString& kv3dir) {
    QSettings record(ini, QSettings::IniFormat);
    record.setValue(QStringLiteral("current/version"), 641);
    record.setValue(QStringLiteral("current/dir"), dir);
    record.setValue(QStringLiteral("current/kv3dir"), kv3dir);
    record.setValue(QStringLiteral("current/type"), QStringLiteral("client_macosx"));
  }
  QStringList texts() const {
    QStringList out;
    for (const QList<QVariant>& args : *messages) out << args.at(0).toString();
    return out;
  }
  Configuration config;
  std::unique_ptr<UpdateEngine> engine;
  std::unique_ptr<QSignalSpy> messages;
};

TEST_F(SessionEngineTest, WithoutARecordANewSessionStartsAndIsRecorded) {
  ASSERT_TRUE(initialized(*engine));
  EXPECT_EQ(engine->state(), UpdateEngine::POST_INIT);
  EXPECT_TRUE(engine->isActive());
  EXPECT_EQ(config.m_tempDir, temp(QStringLiteral("korvane_temp_0")));
  EXPECT_TRUE(QFileInfo(config.m_tempDir).isDir());
  EXPECT_EQ(config.m_clientDir, Configuration::getInstallPath() + QStringLiteral("../"));
  EXPECT_TRUE(texts().isEmpty());
  int version = 0;
  QString type, dir, kv3dir;
  ASSERT_TRUE(UpdateIniData::get(&version, &type, &dir, &kv3dir));
  EXPECT_EQ(version, 641);
  EXPECT_EQ(type, QStringLiteral("update_macosx"));
  EXPECT_EQ(dir, config.m_tempDir);
  EXPECT_EQ(kv3dir, config.m_clientDir);
}

TEST_F(SessionEngineTest, CallsInTheWrongStateReturnFalseAndChangeNothing) {
  EXPECT_FALSE(engine->resetAfterCancel());
  EXPECT_EQ(engine->state(), UpdateEngine::PRE_INIT);
  ASSERT_TRUE(initialized(*engine));
  const QString session = config.m_tempDir;
  EXPECT_FALSE(engine->initialize());
  EXPECT_FALSE(engine->resetAfterCancel());
  EXPECT_EQ(engine->state(), UpdateEngine::POST_INIT);
  EXPECT_EQ(config.m_tempDir, session);
  EXPECT_FALSE(QFileInfo::exists(temp(QStringLiteral("korvane_temp_1"))));
  // Outside a running session a cancel request does nothing.
  engine->cancelUpdate();
  EXPECT_EQ(engine->state(), UpdateEngine::POST_INIT);
}

// The record is written in the pool; the tree waits for it, so that nothing lands in the
// session folder before a record names it. A cancel request meanwhile ends the tree at once.
TEST_F(SessionEngineTest, TheTreeStartsOnceTheRecordIsInPlaceAndACancelMeanwhileEndsIt) {
  ASSERT_TRUE(engine->initialize());
  ASSERT_TRUE(engine->startUpdate());
  engine->cancelUpdate();
  bool recorded = false;
  QObject::connect(engine.get(), &UpdateEngine::message, [&](const QString& text) {
    if (!text.startsWith(QStringLiteral("Starting update process"))) return;
    QString dir;
    recorded = UpdateIniData::get(nullptr, nullptr, &dir, nullptr) && dir == config.m_tempDir;
  });
  QSignalSpy canceled(engine.get(), &UpdateEngine::updateCanceled);
  ASSERT_TRUE(canceled.wait(kvtest::waitMs()));
  EXPECT_TRUE(recorded);
  EXPECT_EQ(texts(), (QStringList{QStringLiteral("Starting update process for updater"),
                                  QStringLiteral("User aborted update")}));
  EXPECT_EQ(engine->state(), UpdateEngine::CANCELED);
}

// A record that cannot be written (a client folder the user may not change) ends the run at
// once, as a fatal error of the engine that the details view shows too: the tree never
// starts, nothing is fetched, and the session folder made for it goes, so that no start
// leaves one behind.
TEST_F(SessionEngineTest, ARecordThatCannotBeWrittenEndsTheRunAndTakesItsFolder) {
  // Root writes through any permission bits, but nobody writes a file where a folder stands.
  ASSERT_TRUE(QDir().mkpath(UpdateIniData::getIniPath()));
  QSignalSpy fatal(engine.get(), &UpdateEngine::fatalError);
  ASSERT_TRUE(engine->initialize());
  ASSERT_TRUE(engine->startUpdate());
  const QString session = config.m_tempDir;
  ASSERT_TRUE(QFileInfo(session).isDir());
  const QString text = QStringLiteral(
                           "Unable to write the session record %1: the update needs write access "
                           "to the client's folder.")
                           .arg(QDir::cleanPath(UpdateIniData::getIniPath()));
  ASSERT_TRUE(fatal.wait(kvtest::waitMs()));
  EXPECT_EQ(fatal.takeFirst().value(0).toString(), text);
  EXPECT_EQ(texts(), QStringList{text});
  EXPECT_FALSE(engine->isActive());
  QThreadPool::globalInstance()->waitForDone();
  EXPECT_FALSE(QFileInfo::exists(session));
}

// An existing file or folder that this process cannot change while the object lives (nor
// add or remove anything in the folder): immutable for root (who writes through any
// permission bits), without its write permissions for a user. ok() is false where the file
// system or the process cannot make it so.
class UnchangeableFile {
 public:
  explicit UnchangeableFile(const QString& path) : m_path(QFile::encodeName(path)) {
    struct stat info {};
    if (::stat(m_path.constData(), &info) != 0) return;
    m_mode = info.st_mode & 07777;
    m_ok = ::geteuid() == 0 ? setImmutable(true)
                            : ::chmod(m_path.constData(), m_mode & ~mode_t(0222)) == 0;
  }
  ~UnchangeableFile() {
    if (!m_ok) return;
    if (::geteuid() == 0) {
      setImmutable(false);
    } else {
      ::chmod(m_path.constData(), m_mode);
    }
  }
  bool ok() const { return m_ok; }

 private:
  bool setImmutable(bool on) const {
    const int fd = ::open(m_path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
  }
  QByteArray m_path;
  mode_t m_mode = 0;
  bool m_ok = false;
};

// A write of the record into an existing update.ini that cannot be replaced fails, and the
// run ends as for any record that cannot be written. Whether the session folder goes follows
// from the failed write alone: the file is as it was, so it names the folder only when the
// run resumed it. QSettings keeps the values it could not write in its cache of the file, and
// a read of the record in this process answered with them: the new session folder stayed. After
// the failed write the process reads the record as the file holds it.
struct FailedWriteCase {
  const char* name;
  bool resumed;  // the existing record names korvane_temp_4 with the target version
};

const FailedWriteCase kFailedWrites[] = {
    {"NewSessionFolderGoes", false},
    {"ResumedSessionFolderStays", true},
};

void PrintTo(const FailedWriteCase& c, std::ostream* os) { *os << c.name; }

class FailedRecordWriteTest : public SessionEngineTest,
                              public ::testing::WithParamInterface<FailedWriteCase> {
 protected:
  void TearDown() override {
    unchangeable.reset();
    // Whatever waits in QSettings' cache of the file is written once it can be, so that no
    // later test of this process finds it.
    QSettings(UpdateIniData::getIniPath(), QSettings::IniFormat).sync();
    SessionEngineTest::TearDown();
  }
  std::unique_ptr<UnchangeableFile> unchangeable;
};

TEST_P(FailedRecordWriteTest, EndsTheRunAndTheFolderGoesUnlessTheFileNamesIt) {
  const FailedWriteCase& c = GetParam();
  const QString ini = UpdateIniData::getIniPath();
  const QString resumed = temp(QStringLiteral("korvane_temp_4"));
  if (c.resumed) {
    ASSERT_TRUE(writeFile(resumed + QStringLiteral("/kept.bin"), "downloaded"));
    writeRecord(641, resumed);
  }
  QSettings(ini, QSettings::IniFormat).setValue(QStringLiteral("update/streams"), 3);
  const QByteArray before = readFile(ini);
  ASSERT_FALSE(before.isEmpty());
  unchangeable = std::make_unique<UnchangeableFile>(ini);
  if (!unchangeable->ok()) GTEST_SKIP() << "this file system cannot make a file unchangeable";

  QSignalSpy fatal(engine.get(), &UpdateEngine::fatalError);
  ASSERT_TRUE(engine->initialize());
  ASSERT_TRUE(engine->startUpdate());
  const QString session = config.m_tempDir;
  EXPECT_EQ(session, c.resumed ? resumed : temp(QStringLiteral("korvane_temp_0")));
  ASSERT_TRUE(fatal.wait(kvtest::waitMs()));
  EXPECT_EQ(fatal.takeFirst().value(0).toString(),
            QStringLiteral("Unable to write the session record %1: the update needs write "
                           "access to the client's folder.")
                .arg(QDir::cleanPath(ini)));
  EXPECT_FALSE(engine->isActive());
  QThreadPool::globalInstance()->waitForDone();
  EXPECT_EQ(QFileInfo::exists(session), c.resumed);
  if (c.resumed) {
    EXPECT_EQ(readFile(session + QStringLiteral("/kept.bin")), QByteArray("downloaded"));
  }
  EXPECT_EQ(readFile(ini), before);
  QString dir;
  EXPECT_EQ(UpdateIniData::get(nullptr, nullptr, &dir, nullptr), c.resumed);
  EXPECT_EQ(dir, c.resumed ? resumed : QString());
}

INSTANTIATE_TEST_SUITE_P(Records, FailedRecordWriteTest, ::testing::ValuesIn(kFailedWrites),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionEngineTest, RecordWithTheTargetVersionIsResumed) {
  const QString session = temp(QStringLiteral("korvane_temp_4"));
  ASSERT_TRUE(writeFile(session + QStringLiteral("/kept.bin"), "downloaded"));
  writeRecord(641, session, QStringLiteral("/clients/Korvane 3 Client.app/Contents/"));
  ASSERT_TRUE(initialized(*engine));
  EXPECT_EQ(texts(), QStringList{QStringLiteral("Previous update session for v. 641 found")});
  EXPECT_EQ(config.m_tempDir, session);
  EXPECT_EQ(config.m_clientDir, QStringLiteral("/clients/Korvane 3 Client.app/Contents/"));
  EXPECT_EQ(readFile(session + QStringLiteral("/kept.bin")), QByteArray("downloaded"));
}

TEST_F(SessionEngineTest, RecordOfAnotherVersionIsCleanedUp) {
  const QString session = temp(QStringLiteral("korvane_temp_4"));
  ASSERT_TRUE(writeFile(session + QStringLiteral("/.hidden"), "x"));
  ASSERT_TRUE(
      writeFile(session + QStringLiteral("/SharedSupport/update.app/Contents/MacOS/update"), "x"));
  ASSERT_TRUE(
      QFile::link(session + QStringLiteral("/Frameworks"),
                  session + QStringLiteral("/SharedSupport/update.app/Contents/Frameworks")));
  ASSERT_TRUE(writeFile(session + QStringLiteral("/Frameworks/libQt5Core.dylib"), "x"));
  writeRecord(640, session);
  // The whole file goes, the [update] group with it.
  QSettings(UpdateIniData::getIniPath(), QSettings::IniFormat)
      .setValue(QStringLiteral("update/streams"), 3);
  ASSERT_TRUE(initialized(*engine));
  EXPECT_EQ(
      texts(),
      (QStringList{QStringLiteral("Cleanup previous session (v. 640, %1) files...").arg(session),
                   QStringLiteral("Ok")}));
  EXPECT_FALSE(QFileInfo::exists(session));
  EXPECT_EQ(config.m_tempDir, temp(QStringLiteral("korvane_temp_0")));
  EXPECT_EQ(config.m_clientDir, Configuration::getInstallPath() + QStringLiteral("../"));
  EXPECT_FALSE(QSettings(UpdateIniData::getIniPath(), QSettings::IniFormat)
                   .contains(QStringLiteral("update/streams")));
}

TEST_F(SessionEngineTest, RecordWhoseFolderIsGoneCountsAsNone) {
  writeRecord(641, temp(QStringLiteral("korvane_temp_4")));
  ASSERT_TRUE(initialized(*engine));
  EXPECT_TRUE(texts().isEmpty());
  EXPECT_EQ(config.m_tempDir, temp(QStringLiteral("korvane_temp_0")));
}

// A record is a file anybody with the user's rights can write: a folder that is no session
// folder of ours is neither resumed nor emptied, whatever the version.
struct ForeignCase {
  const char* name;
  int version;
  const char* folder;  // below the temporary directory
  bool link;           // the folder is a link to "other"
};

const ForeignCase kForeign[] = {
    {"SameVersionPlainFolder", 641, "other", false},
    {"OtherVersionPlainFolder", 640, "other", false},
    {"SameVersionLinkNamedLikeASession", 641, "korvane_temp_3", true},
    {"OtherVersionLinkNamedLikeASession", 640, "korvane_temp_3", true},
    {"NestedSessionName", 640, "other/korvane_temp_2", false},
};

void PrintTo(const ForeignCase& c, std::ostream* os) { *os << c.name; }

class ForeignFolderTest : public SessionEngineTest,
                          public ::testing::WithParamInterface<ForeignCase> {};

TEST_P(ForeignFolderTest, IsLeftIntactAndANewSessionStarts) {
  const ForeignCase& c = GetParam();
  const QString other = temp(QStringLiteral("other"));
  ASSERT_TRUE(writeFile(other + QStringLiteral("/precious"), "keep"));
  ASSERT_TRUE(writeFile(other + QStringLiteral("/korvane_temp_2/precious"), "keep"));
  const QString folder = temp(QString::fromUtf8(c.folder));
  if (c.link) {
    ASSERT_TRUE(QFile::link(other, folder));
  }
  writeRecord(c.version, folder);
  ASSERT_TRUE(initialized(*engine));
  EXPECT_EQ(texts(), (QStringList{QStringLiteral("Cleanup previous session (v. %1, %2) files...")
                                      .arg(c.version)
                                      .arg(folder),
                                  QStringLiteral("Failed to remove directory")}));
  EXPECT_EQ(readFile(other + QStringLiteral("/precious")), QByteArray("keep"));
  EXPECT_EQ(readFile(other + QStringLiteral("/korvane_temp_2/precious")), QByteArray("keep"));
  EXPECT_EQ(config.m_tempDir, temp(QStringLiteral("korvane_temp_0")));
  QString dir;
  ASSERT_TRUE(UpdateIniData::get(nullptr, nullptr, &dir, nullptr));
  EXPECT_EQ(dir, config.m_tempDir);
}

INSTANTIATE_TEST_SUITE_P(Records, ForeignFolderTest, ::testing::ValuesIn(kForeign),
                         [](const auto& info) { return std::string(info.param.name); });

// A start that holds the updater lock removes the session folders that nobody can still
// need: those no record names that stood there before it took the lock. A folder is named by
// the record that owns it (the one its owner file names), by this client's record, or by the
// record of the client that its own staged record (step one done, step two to come) leads
// to: another client's unfinished session stays, staged or not. Only real folders with a
// session folder's name are looked at; one that goes takes its links as themselves.
enum class Sweep {
  OwnRecord,               // this client's record names it (and the run resumes it)
  StagedAndItsClient,      // its staged record and that client's record name it
  StagedClientNamesOther,  // its staged record names it, that client's record another folder
  StagedNamesOtherFolder,  // its staged record names another folder, its client's names it
  OwnerRecordNamesIt,      // another client's, not staged: its owner's record names it
  OwnerRecordNamesOther,   // its owner's record names another folder
  OwnerRecordMissing,      // its owner file names a record that is not there
  OwnerFileIsAFifo,        // a FIFO where its owner file would be
  NoRecord,                // a full session folder nothing names
  HoldsLinks,              // nothing names it; it holds links to files and folders
  StagedRecordIsAFifo,     // a FIFO where its staged record would be
  MadeWhileLocked,         // nothing names it, but it was made after the lock was taken
  NotASessionName,         // korvane_temp_05
  LinkNamedLikeASession,   // korvane_temp_5 is a link to a folder
};

struct SweepCase {
  const char* name;
  Sweep kind;
  bool kept;
};

const SweepCase kSweep[] = {
    {"NamedByTheClientsRecord", Sweep::OwnRecord, true},
    {"NamedByItsStagedRecordAndThatClientsRecord", Sweep::StagedAndItsClient, true},
    {"StagedRecordWhoseClientNamesAnotherFolder", Sweep::StagedClientNamesOther, false},
    {"StagedRecordNamingAnotherFolderWhoseClientNamesIt", Sweep::StagedNamesOtherFolder, true},
    {"UnstagedAndNamedByItsOwnersRecord", Sweep::OwnerRecordNamesIt, true},
    {"OwnersRecordNamesAnotherFolder", Sweep::OwnerRecordNamesOther, false},
    {"OwnersRecordIsGone", Sweep::OwnerRecordMissing, false},
    {"FifoInPlaceOfTheOwnerFile", Sweep::OwnerFileIsAFifo, false},
    {"NamedByNoRecord", Sweep::NoRecord, false},
    {"NamedByNoRecordAndHoldingLinks", Sweep::HoldsLinks, false},
    {"FifoInPlaceOfTheStagedRecord", Sweep::StagedRecordIsAFifo, false},
    {"MadeWhileThisRunHeldTheLock", Sweep::MadeWhileLocked, true},
    {"NotASessionFolderName", Sweep::NotASessionName, true},
    {"LinkNamedLikeASessionFolder", Sweep::LinkNamedLikeASession, true},
};

void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

class SessionSweepTest : public SessionEngineTest,
                         public ::testing::WithParamInterface<SweepCase> {};

TEST_P(SessionSweepTest, AStartRemovesTheSessionFoldersThatNoRecordNames) {
  const SweepCase& c = GetParam();
  const QString name = c.kind == Sweep::NotASessionName ? QStringLiteral("korvane_temp_05")
                                                        : QStringLiteral("korvane_temp_5");
  const QString folder = temp(name);
  const QString other = temp(QStringLiteral("other_session"));
  const QString client = temp(QStringLiteral("other_client/Contents/"));
  const QString clientIni = client + QStringLiteral("SharedSupport/update.ini");
  const QString staged = folder + QStringLiteral("/SharedSupport/update.ini");
  // What the folder holds (for a link: what the folder it leads to holds).
  const QString download = (c.kind == Sweep::LinkNamedLikeASession ? other : folder) +
                           QStringLiteral("/mac/kv3client_mac_patch_");
  ASSERT_TRUE(QDir().mkpath(other));
  if (c.kind != Sweep::MadeWhileLocked) {
    ASSERT_TRUE(writeFile(download, "downloaded"));
  }
  switch (c.kind) {
    case Sweep::OwnRecord: writeRecord(641, folder); break;
    case Sweep::StagedAndItsClient:
      writeRecordAt(staged, folder, client);
      writeRecordAt(clientIni, folder, client);
      break;
    case Sweep::StagedClientNamesOther:
      writeRecordAt(staged, folder, client);
      writeRecordAt(clientIni, other, client);
      break;
    case Sweep::StagedNamesOtherFolder:
      writeRecordAt(staged, other, client);
      writeRecordAt(clientIni, folder, client);
      break;
    case Sweep::OwnerRecordNamesIt:
      ASSERT_TRUE(writeOwner(folder, clientIni));
      writeRecordAt(clientIni, folder, client);
      break;
    case Sweep::OwnerRecordNamesOther:
      ASSERT_TRUE(writeOwner(folder, clientIni));
      writeRecordAt(clientIni, other, client);
      break;
    case Sweep::OwnerRecordMissing: ASSERT_TRUE(writeOwner(folder, clientIni)); break;
    case Sweep::OwnerFileIsAFifo:
      ASSERT_EQ(::mkfifo(QFile::encodeName(ownerFile(folder)).constData(), 0600), 0);
      break;
    case Sweep::HoldsLinks:
      // To a file and a folder outside, and to a folder inside that goes after the link.
      ASSERT_TRUE(writeFile(other + QStringLiteral("/precious"), "keep"));
      ASSERT_TRUE(
          QFile::link(other + QStringLiteral("/precious"), folder + QStringLiteral("/file")));
      ASSERT_TRUE(QFile::link(other, folder + QStringLiteral("/Frameworks")));
      ASSERT_TRUE(QFile::link(folder + QStringLiteral("/mac"), folder + QStringLiteral("/link")));
      break;
    case Sweep::StagedRecordIsAFifo:
      ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/SharedSupport")));
      ASSERT_EQ(::mkfifo(QFile::encodeName(staged).constData(), 0600), 0);
      break;
    case Sweep::LinkNamedLikeASession: ASSERT_TRUE(QFile::link(other, folder)); break;
    default: break;
  }
  QThread::msleep(50);  // beyond the file system clock's tick
  UpdaterLock lock(SessionLayout::lockFilePath());
  ASSERT_EQ(lock.acquire(0), UpdaterLock::Taken);
  if (c.kind == Sweep::MadeWhileLocked) {
    ASSERT_TRUE(writeFile(download, "downloaded"));
  }

  ASSERT_TRUE(initialized(*engine));
  EXPECT_EQ(QFileInfo::exists(download), c.kept);
  if (!c.kept) {
    EXPECT_FALSE(QFileInfo::exists(folder));
  }
  // This run's own folder stays, whether it resumed one or made one.
  EXPECT_EQ(config.m_tempDir,
            c.kind == Sweep::OwnRecord ? folder : temp(QStringLiteral("korvane_temp_0")));
  EXPECT_TRUE(QFileInfo(config.m_tempDir).isDir());
  EXPECT_TRUE(QFileInfo::exists(other)) << "no session folder's name";
  if (c.kind == Sweep::StagedAndItsClient || c.kind == Sweep::StagedClientNamesOther ||
      c.kind == Sweep::StagedNamesOtherFolder || c.kind == Sweep::OwnerRecordNamesIt ||
      c.kind == Sweep::OwnerRecordNamesOther) {
    EXPECT_TRUE(QFileInfo::exists(clientIni)) << "another client's record is left as it is";
  }
  if (c.kind == Sweep::HoldsLinks) {
    EXPECT_EQ(readFile(other + QStringLiteral("/precious")), QByteArray("keep"));
  }
}

INSTANTIATE_TEST_SUITE_P(Folders, SessionSweepTest, ::testing::ValuesIn(kSweep),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionEngineTest, SessionFolderThatCannotBeRemovedLetsTheRunGoOn) {
  const QString session = temp(QStringLiteral("korvane_temp_4"));
  ASSERT_TRUE(writeFile(temp(QStringLiteral("other/target")), "keep"));
  // A link whose target exists is neither removed nor followed, so its folder stays.
  ASSERT_TRUE(QDir().mkpath(session));
  ASSERT_TRUE(QFile::link(temp(QStringLiteral("other/target")), session + QStringLiteral("/link")));
  writeRecord(640, session);
  ASSERT_TRUE(initialized(*engine));
  EXPECT_EQ(texts().last(), QStringLiteral("Failed to remove directory"));
  EXPECT_TRUE(QFileInfo(session + QStringLiteral("/link")).isSymLink());
  EXPECT_EQ(readFile(temp(QStringLiteral("other/target"))), QByteArray("keep"));
  EXPECT_EQ(config.m_tempDir, temp(QStringLiteral("korvane_temp_0")));
}

TEST_F(SessionEngineTest, RemoveDirContentsTakesHiddenFilesAndBrokenLinksOnly) {
  const QString folder = temp(QStringLiteral("other/box"));
  const QString outside = temp(QStringLiteral("other/outside"));
  ASSERT_TRUE(writeFile(outside + QStringLiteral("/file"), "keep"));
  ASSERT_TRUE(writeFile(folder + QStringLiteral("/.hidden"), "x"));
  ASSERT_TRUE(writeFile(folder + QStringLiteral("/a/b/c.txt"), "x"));
  ASSERT_TRUE(
      QFile::link(temp(QStringLiteral("other/nowhere")), folder + QStringLiteral("/broken")));
  ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/held")));
  ASSERT_TRUE(QFile::link(outside, folder + QStringLiteral("/held/to-outside")));
  ASSERT_TRUE(
      QFile::link(outside + QStringLiteral("/file"), folder + QStringLiteral("/file-link")));
  // Links into a sibling that goes earlier in the pass break and go with their folder.
  ASSERT_TRUE(writeFile(folder + QStringLiteral("/Frameworks/lib.dylib"), "x"));
  ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/SharedSupport/update.app/Contents")));
  ASSERT_TRUE(
      QFile::link(folder + QStringLiteral("/Frameworks"),
                  folder + QStringLiteral("/SharedSupport/update.app/Contents/Frameworks")));

  engine->removeDirContents(folder);
  const QStringList left =
      QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  EXPECT_EQ(left, (QStringList{QStringLiteral("file-link"), QStringLiteral("held")}));
  EXPECT_TRUE(QFileInfo(folder + QStringLiteral("/held/to-outside")).isSymLink());
  EXPECT_EQ(readFile(outside + QStringLiteral("/file")), QByteArray("keep"));
}

// Step one keeps its record until step two is done: an updater started again in between
// (with or without the arguments file) resumes the session rather than leaving it behind.
TEST_F(SessionEngineTest, StepOneCleanupKeepsTheRecordAndTheSession) {
  ASSERT_TRUE(initialized(*engine));
  ASSERT_TRUE(writeFile(config.m_tempDir + QStringLiteral("/staged"), "x"));
  ASSERT_TRUE(writeFile(ProcessTools::argsFilePath(), "--clientupdate\n"));
  engine->cleanup();
  EXPECT_TRUE(texts().isEmpty());
  QString dir;
  EXPECT_TRUE(UpdateIniData::get(nullptr, nullptr, &dir, nullptr));
  EXPECT_EQ(dir, config.m_tempDir);
  EXPECT_TRUE(QFileInfo::exists(config.m_tempDir + QStringLiteral("/staged")));
  EXPECT_TRUE(QFileInfo::exists(ProcessTools::argsFilePath()));

  // The next start resumes it.
  UpdateEngine next(&config, nullptr);
  const QString session = config.m_tempDir;
  ASSERT_TRUE(initialized(next));
  EXPECT_EQ(config.m_tempDir, session);
}

// Runs the engine's cleanup to its end: in step two the files go in a thread of their own,
// and the session ends only once they are gone.
bool cleanUp(UpdateEngine& engine) {
  bool done = false;
  engine.cleanup([&done] { done = true; });
  return waitUntil([&done] { return done; });
}

// The staged updater's record lies in the session folder; the one step one kept in the
// client's install folder goes with the session it names (and is kept when it names another).
// Of the other session folders only empty ones that stood there before this run took the
// updater lock go (an updater ended between making one and recording it left them): one made
// since was made by a run that does not take the lock, and is that run's.
TEST_F(SessionEngineTest,
       StepTwoCleanupRemovesStepOnesRecordOfItsSessionAndEmptyFoldersOlderThanTheLock) {
  for (const bool sameSession : {true, false}) {
    SCOPED_TRACE(sameSession ? "step one's record names this session" : "another session");
    ASSERT_TRUE(QDir().mkpath(temp(QStringLiteral("korvane_temp_9"))));
    QThread::msleep(50);  // beyond the file system clock's tick
    UpdaterLock lock(SessionLayout::lockFilePath());
    ASSERT_EQ(lock.acquire(0), UpdaterLock::Taken);
    UpdateEngine stepTwo(&config, nullptr);
    config.m_updateType = 1;
    config.m_tempDir.clear();
    config.m_clientDir.clear();
    ASSERT_TRUE(initialized(stepTwo));
    const QString session = config.m_tempDir;
    ASSERT_TRUE(writeFile(temp(QStringLiteral("korvane_temp_7/kept")), "x"));
    ASSERT_TRUE(QDir().mkpath(temp(QStringLiteral("korvane_temp_8"))));
    config.m_clientDir = temp(QStringLiteral("other_client/Contents/"));
    const QString clientIni = config.m_clientDir + QStringLiteral("SharedSupport/update.ini");
    ASSERT_TRUE(writeFile(clientIni, "[update]\nstreams=3\n"));
    {
      QSettings record(clientIni, QSettings::IniFormat);
      record.setValue(QStringLiteral("current/version"), 641);
      record.setValue(QStringLiteral("current/dir"),
                      sameSession ? session : temp(QStringLiteral("korvane_temp_7")));
      record.setValue(QStringLiteral("current/kv3dir"), config.m_clientDir);
      record.setValue(QStringLiteral("current/type"), QStringLiteral("update_macosx"));
    }
    ASSERT_TRUE(cleanUp(stepTwo));
    EXPECT_FALSE(QFileInfo::exists(session));
    EXPECT_FALSE(QFileInfo::exists(UpdateIniData::getIniPath()));
    EXPECT_EQ(QFileInfo::exists(clientIni), !sameSession);
    EXPECT_FALSE(QFileInfo::exists(temp(QStringLiteral("korvane_temp_9")))) << "empty, older";
    EXPECT_TRUE(QFileInfo::exists(temp(QStringLiteral("korvane_temp_8"))))
        << "empty, but made while this run held the lock: another run's";
    EXPECT_TRUE(QFileInfo::exists(temp(QStringLiteral("korvane_temp_7/kept"))));
    QDir(temp(QStringLiteral("korvane_temp_7"))).removeRecursively();
    QDir().rmdir(temp(QStringLiteral("korvane_temp_8")));
    QDir(temp(QStringLiteral("other_client"))).removeRecursively();
  }
}

// Another client of the user whose step one ended before its staging (failed, cancelled or
// killed): its record names its session folder, which holds no staged record yet. Its next
// start resumes that folder, so this client's step two leaves it, and that record, alone.
TEST_F(SessionEngineTest, StepTwoCleanupLeavesAnotherClientsUnstagedSession) {
  const QString theirs = temp(QStringLiteral("korvane_temp_6"));
  const QString theirClient = temp(QStringLiteral("other_client/Contents/"));
  const QString theirIni = theirClient + QStringLiteral("SharedSupport/update.ini");
  ASSERT_TRUE(writeOwner(theirs, theirIni));
  ASSERT_TRUE(writeFile(theirs + QStringLiteral("/mac/kv3client_mac_patch_"), "downloaded"));
  writeRecordAt(theirIni, theirs, theirClient);
  QThread::msleep(50);  // beyond the file system clock's tick
  UpdaterLock lock(SessionLayout::lockFilePath());
  ASSERT_EQ(lock.acquire(0), UpdaterLock::Taken);
  config.m_updateType = 1;
  ASSERT_TRUE(initialized(*engine));
  const QString session = config.m_tempDir;
  ASSERT_TRUE(cleanUp(*engine));
  EXPECT_FALSE(QFileInfo::exists(session));
  EXPECT_EQ(readFile(theirs + QStringLiteral("/mac/kv3client_mac_patch_")),
            QByteArray("downloaded"));
  QString dir;
  EXPECT_TRUE(UpdateIniData::read(theirIni, nullptr, nullptr, &dir, nullptr));
  EXPECT_EQ(dir, theirs);
}

TEST_F(SessionEngineTest, StepTwoCleanupWithoutTheLockRemovesNoOtherSessionFolder) {
  ASSERT_TRUE(QDir().mkpath(temp(QStringLiteral("korvane_temp_9"))));
  config.m_updateType = 1;
  ASSERT_TRUE(initialized(*engine));
  ASSERT_TRUE(cleanUp(*engine));
  EXPECT_FALSE(QFileInfo::exists(config.m_tempDir));
  EXPECT_TRUE(QFileInfo::exists(temp(QStringLiteral("korvane_temp_9"))));
}

TEST_F(SessionEngineTest, StepTwoCleanupRemovesTheSessionFolderAndTheArgumentsFile) {
  config.m_updateType = 1;
  ASSERT_TRUE(initialized(*engine));
  const QString session = config.m_tempDir;
  ASSERT_TRUE(writeFile(session + QStringLiteral("/SharedSupport/update.ini"), "x"));
  ASSERT_TRUE(writeFile(ProcessTools::argsFilePath(), "--clientupdate\n"));
  engine->cleanup();
  EXPECT_EQ(texts(), QStringList{QStringLiteral("Remove temporary files...")})
      << "the rest once the files are gone";
  EXPECT_TRUE(waitUntil([this] { return texts().size() == 2; }));
  EXPECT_EQ(texts().value(1), QStringLiteral("Temporary files removed."));
  EXPECT_FALSE(QFileInfo::exists(session));
  EXPECT_FALSE(QFileInfo::exists(UpdateIniData::getIniPath()));
  EXPECT_FALSE(QFileInfo::exists(ProcessTools::argsFilePath()));

  // Without a record the arguments file goes all the same.
  ASSERT_TRUE(writeFile(ProcessTools::argsFilePath(), "--clientupdate\n"));
  ASSERT_TRUE(cleanUp(*engine));
  EXPECT_FALSE(QFileInfo::exists(ProcessTools::argsFilePath()));
}

// Its own session folder goes by the sweep's walk: the links inside go as themselves (an
// owner file replaced by a link, a link to a folder outside), and what they lead to stays.
// Links whose targets exist used to keep the folder until the next start.
TEST_F(SessionEngineTest, StepTwoCleanupRemovesItsSessionFolderWithTheLinksInside) {
  const QString outside = temp(QStringLiteral("other/outside"));
  ASSERT_TRUE(writeFile(outside + QStringLiteral("/update.ini"), "[current]\n"));
  ASSERT_TRUE(writeFile(outside + QStringLiteral("/Frameworks/lib.dylib"), "keep"));
  config.m_updateType = 1;
  ASSERT_TRUE(initialized(*engine));
  const QString session = config.m_tempDir;
  ASSERT_TRUE(QFile::remove(ownerFile(session)));
  ASSERT_TRUE(QFile::link(outside + QStringLiteral("/update.ini"), ownerFile(session)));
  ASSERT_TRUE(QFile::link(outside + QStringLiteral("/Frameworks"),
                          session + QStringLiteral("/Frameworks")));
  ASSERT_TRUE(cleanUp(*engine));
  EXPECT_FALSE(ContainedPath::isTaken(session));
  EXPECT_EQ(readFile(outside + QStringLiteral("/update.ini")), QByteArray("[current]\n"));
  EXPECT_EQ(readFile(outside + QStringLiteral("/Frameworks/lib.dylib")), QByteArray("keep"));
}

// The start's sweep changes a folder as it removes files from it, which then looked as if it
// had been made since this run took the lock: step two's clean-up kept it, and the files the
// sweep had not got to yet stayed until the next start. Here the sweep stops at an entry it
// cannot remove, which the clean-up then can.
TEST_F(SessionEngineTest, StepTwoCleanupRemovesALeftoverThatTheStartsSweepPartlyRemoved) {
  const QString leftover = temp(QStringLiteral("korvane_temp_5"));
  for (const char* name : {"/held/part.dat", "/part0.dat", "/part1.dat"}) {
    ASSERT_TRUE(writeFile(leftover + QLatin1String(name), "left by an updater that ended"));
  }
  QThread::msleep(50);  // beyond the file system clock's tick
  UpdaterLock lock(SessionLayout::lockFilePath());
  ASSERT_EQ(lock.acquire(0), UpdaterLock::Taken);
  auto held = std::make_unique<UnchangeableFile>(leftover + QStringLiteral("/held"));
  if (!held->ok()) GTEST_SKIP() << "this file system cannot make a folder unchangeable";
  config.m_updateType = 1;
  ASSERT_TRUE(initialized(*engine));
  ASSERT_FALSE(QFileInfo::exists(leftover + QStringLiteral("/part0.dat"))) << "not swept";
  ASSERT_TRUE(QFileInfo::exists(leftover + QStringLiteral("/held/part.dat")));
  held.reset();
  ASSERT_TRUE(cleanUp(*engine));
  EXPECT_FALSE(QFileInfo::exists(leftover));
}

TEST_F(SessionEngineTest, StepTwoCleanupLeavesAFolderThatIsNoSession) {
  config.m_updateType = 1;
  ASSERT_TRUE(writeFile(temp(QStringLiteral("other/precious")), "keep"));
  writeRecord(641, temp(QStringLiteral("other")));
  ASSERT_TRUE(cleanUp(*engine));
  EXPECT_EQ(readFile(temp(QStringLiteral("other/precious"))), QByteArray("keep"));
  EXPECT_FALSE(QFileInfo::exists(UpdateIniData::getIniPath()));
}

}  // namespace
