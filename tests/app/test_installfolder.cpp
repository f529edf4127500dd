// What lives in the install folder's update.ini: the [current] session record and the
// [update] settings, with the engine's proxy made from them.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSettings>
#include <QSignalSpy>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "configuration.h"
#include "sessionlayout.h"
#include "testutil.h"
#include "updateengine.h"
#include "updateinidata.h"

namespace {

class InstallFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QFile::remove(UpdateIniData::getIniPath());
    sessionDir = QDir::tempPath() + QStringLiteral("/korvane_temp_0");
    QDir().mkpath(sessionDir);
  }
  void TearDown() override {
    QFile::remove(UpdateIniData::getIniPath());
    QDir(sessionDir).removeRecursively();
  }
  static void setIni(const QByteArray& content) {
    ASSERT_TRUE(writeFile(UpdateIniData::getIniPath(), content));
  }
  QString sessionDir;
};

TEST_F(InstallFolderTest, RecordPathIsTheInstallFoldersFile) {
  EXPECT_TRUE(
      QDir::cleanPath(UpdateIniData::getIniPath())
          .endsWith(QLatin1String("/Korvane 3 Client.app/Contents/SharedSupport/update.ini")));
}

TEST_F(InstallFolderTest, WrittenRecordReadsBackAndKeepsTheOtherGroups) {
  setIni("[update]\nproxy=http://proxy.example:8080\nstreams=3\n");
  UpdateIniData::modify(512, sessionDir, QStringLiteral("/apps/K.app/Contents/"),
                        QStringLiteral("update_macosx"));
  int version = -1;
  QString type, dir, kv3dir;
  ASSERT_TRUE(UpdateIniData::get(&version, &type, &dir, &kv3dir));
  EXPECT_EQ(version, 512);
  EXPECT_EQ(type, QStringLiteral("update_macosx"));
  EXPECT_EQ(dir, sessionDir);
  EXPECT_EQ(kv3dir, QStringLiteral("/apps/K.app/Contents/"));

  QSettings settings(UpdateIniData::getIniPath(), QSettings::IniFormat);
  EXPECT_EQ(settings.value(QStringLiteral("update/proxy")).toString(),
            QStringLiteral("http://proxy.example:8080"));
  EXPECT_EQ(settings.value(QStringLiteral("update/streams")).toInt(), 3);
}

struct RecordCase {
  const char* name;
  const char* body;  // [current] lines; %1 is the session folder
  bool complete;
};

const RecordCase kRecords[] = {
    {"VersionZeroIsANumber", "version=0\ndir=%1\ntype=t\n", true},
    {"Kv3dirMayBeAbsent", "version=5\ndir=%1\ntype=t\n", true},
    {"VersionThatIsNoNumber", "version=abc\ndir=%1\ntype=t\n", false},
    {"VersionAbsent", "dir=%1\ntype=t\n", false},
    {"TypeEmpty", "version=5\ndir=%1\ntype=\n", false},
    {"DirEmpty", "version=5\ndir=\ntype=t\n", false},
    {"DirGone", "version=5\ndir=%1/gone\ntype=t\n", false},
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class RecordTest : public InstallFolderTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RecordTest, IsCompleteOnlyWithANumberATypeAndAnExistingDir) {
  const RecordCase& c = GetParam();
  setIni("[current]\n" + QString::fromUtf8(c.body).arg(sessionDir).toUtf8());
  int version = -7;
  QString type = QStringLiteral("unchanged"), dir = type, kv3dir = type;
  EXPECT_EQ(UpdateIniData::get(&version, &type, &dir, &kv3dir), c.complete);
  EXPECT_EQ(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr), c.complete);
  if (c.complete) {
    EXPECT_EQ(dir, sessionDir);
    EXPECT_TRUE(kv3dir.isEmpty());
  } else {
    EXPECT_EQ(version, -7);
    EXPECT_EQ(type, QStringLiteral("unchanged"));
    EXPECT_EQ(dir, QStringLiteral("unchanged"));
    EXPECT_EQ(kv3dir, QStringLiteral("unchanged"));
  }
}

INSTANTIATE_TEST_SUITE_P(Records, RecordTest, ::testing::ValuesIn(kRecords),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallFolderTest, DirThatIsAPlainFileCompletesTheRecord) {
  const QString file = QDir::tempPath() + QStringLiteral("/plain");
  ASSERT_TRUE(writeFile(file, "x"));
  UpdateIniData::modify(3, file, QString(), QStringLiteral("t"));
  EXPECT_TRUE(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr));
  QFile::remove(file);
}

TEST_F(InstallFolderTest, MissingFileIsNoRecord) {
  EXPECT_FALSE(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr));
}

TEST_F(InstallFolderTest, StagedCopyTakesTheStepTwoClientType) {
  UpdateIniData::modify(512, sessionDir, QStringLiteral("/c/"), QStringLiteral("update_macosx"));
  const QString staged = sessionDir + QStringLiteral("/SharedSupport");
  QDir().mkpath(staged);
  EXPECT_TRUE(UpdateIniData::modifyTempIni(staged));
  QSettings copy(staged + QStringLiteral("/update.ini"), QSettings::IniFormat);
  copy.beginGroup(QStringLiteral("current"));
  EXPECT_EQ(copy.value(QStringLiteral("version")).toInt(), 512);
  EXPECT_EQ(copy.value(QStringLiteral("dir")).toString(), sessionDir);
  EXPECT_EQ(copy.value(QStringLiteral("kv3dir")).toString(), QStringLiteral("/c/"));
  EXPECT_EQ(copy.value(QStringLiteral("type")).toString(), QStringLiteral("client_macosx"));
}

TEST_F(InstallFolderTest, StagedCopyWithoutARecordWritesNothing) {
  const QString staged = sessionDir + QStringLiteral("/SharedSupport");
  QDir().mkpath(staged);
  EXPECT_FALSE(UpdateIniData::modifyTempIni(staged));
  EXPECT_FALSE(QFileInfo::exists(staged + QStringLiteral("/update.ini")));
}

TEST_F(InstallFolderTest, StagedCopyThatCannotBeWrittenFails) {
  UpdateIniData::modify(512, sessionDir, QStringLiteral("/c/"), QStringLiteral("update_macosx"));
  // A plain file where the folder should be: the copy has nowhere to go.
  ASSERT_TRUE(writeFile(sessionDir + QStringLiteral("/blocked"), "x"));
  EXPECT_FALSE(UpdateIniData::modifyTempIni(sessionDir + QStringLiteral("/blocked/SharedSupport")));
}

// A record at the bound is read; one byte more and the file counts as absent.
TEST_F(InstallFolderTest, RecordIsReadUpTo256KiB) {
  const QByteArray record = "[current]\nversion=5\ndir=" + sessionDir.toUtf8() + "\ntype=t\n";
  const int bound = 256 * 1024;
  for (const int size : {bound, bound + 1}) {
    SCOPED_TRACE(size);
    // A comment line fills the file up to its size.
    setIni(";" + QByteArray(size - record.size() - 2, 'x') + "\n" + record);
    ASSERT_EQ(QFileInfo(UpdateIniData::getIniPath()).size(), size);
    EXPECT_EQ(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr), size <= bound);
  }
}

// A socket made at path: its name is bound in the temporary folder, where it is short enough,
// and moved. The descriptor is closed; the socket stays in the file system.
bool makeSocket(const QString& path) {
  const QByteArray bound = QFile::encodeName(QDir::tempPath() + QStringLiteral("/s"));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (size_t(bound.size()) >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, bound.constData(), size_t(bound.size()));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  ::unlink(bound.constData());
  const bool made = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                    ::rename(bound.constData(), QFile::encodeName(path).constData()) == 0;
  ::close(fd);
  return made;
}

mode_t entryType(const QString& path) {
  struct stat info {};
  return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & S_IFMT : 0;
}

// What stands at the record's name before a write: no regular file counts as absent, and
// what a link leads to stays as it is; a link to a regular file is written through.
struct AtTheRecordCase {
  const char* name;
  bool socket;  // a socket, else a regular file holding another group
  bool linked;  // the record's name a link to it
};

const AtTheRecordCase kAtTheRecord[] = {
    {"Socket", true, false},
    {"LinkToASocket", true, true},
    {"LinkToARegularFile", false, true},
};

void PrintTo(const AtTheRecordCase& c, std::ostream* os) { *os << c.name; }

class AtTheRecordTest : public InstallFolderTest,
                        public ::testing::WithParamInterface<AtTheRecordCase> {};

TEST_P(AtTheRecordTest, RecordIsWrittenAndWhatALinkLeadsToKeepsItsKind) {
  const AtTheRecordCase& c = GetParam();
  const QString ini = UpdateIniData::getIniPath();
  const QString kept = SessionLayout::keptName(ini);
  const QString target = c.linked ? sessionDir + QStringLiteral("/target") : ini;
  if (c.socket) {
    ASSERT_TRUE(makeSocket(target));
  } else {
    ASSERT_TRUE(writeFile(target, "[update]\nstreams=3\n"));
  }
  if (c.linked) {
    ASSERT_TRUE(QFile::link(target, ini));
  }

  ASSERT_TRUE(UpdateIniData::modify(512, sessionDir, QStringLiteral("/c/"), QStringLiteral("t")));
  int version = 0;
  EXPECT_TRUE(UpdateIniData::get(&version, nullptr, nullptr, nullptr));
  EXPECT_EQ(version, 512);
  if (c.socket) {
    // Set aside, and the record in its place.
    EXPECT_EQ(entryType(ini), mode_t(S_IFREG));
    EXPECT_EQ(entryType(kept), c.linked ? mode_t(S_IFLNK) : mode_t(S_IFSOCK));
    EXPECT_EQ(entryType(target), c.linked ? mode_t(S_IFSOCK) : mode_t(S_IFREG));
  } else {
    EXPECT_EQ(entryType(ini), mode_t(S_IFLNK));
    EXPECT_EQ(entryType(kept), mode_t(0));
    const QByteArray written = readFile(target);
    EXPECT_TRUE(written.contains("streams=3")) << written.constData();
    EXPECT_TRUE(written.contains("version=512")) << written.constData();
  }
  QFile::remove(kept);
  QFile::remove(target);
}

INSTANTIATE_TEST_SUITE_P(Entries, AtTheRecordTest, ::testing::ValuesIn(kAtTheRecord),
                         [](const auto& info) { return std::string(info.param.name); });

// modify() in a child process, so that a write that never ends fails the test rather than
// hanging it: 1 written, 0 not, -1 when the child had not ended within the wait bound (it is
// then killed). The child's end closes its side of a pipe, which is what the wait waits for.
int modifyInAChild(const QString& dir) {
  int ends[2];
  if (::pipe(ends) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[0]);
    ::_exit(UpdateIniData::modify(512, dir, QStringLiteral("/c/"), QStringLiteral("t")) ? 0 : 1);
  }
  ::close(ends[1]);
  if (pid < 0) {
    ::close(ends[0]);
    return -1;
  }
  pollfd end{ends[0], POLLIN, 0};
  int polled = 0;
  do {
    polled = ::poll(&end, 1, kvtest::waitMs());
  } while (polled < 0 && errno == EINTR);
  ::close(ends[0]);
  if (polled != 1) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (polled != 1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status) == 0 ? 1 : 0;
}

bool makeFifo(const QString& path) {
  return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
}

// A regular file of size bytes, last changed an hour ago: a lock file that QLockFile takes
// for stale by its age, whatever it holds.
bool makeOldFile(const QString& path, int size) {
  if (!writeFile(path, QByteArray(size, 'x'))) return false;
  QFile file(path);
  return file.open(QIODevice::ReadWrite) &&
         file.setFileTime(QDateTime::currentDateTime().addSecs(-3600),
                          QFileDevice::FileModificationTime);
}

// The lock file that a write ended while it held the lock leaves: QLockFile's own, taken in
// a child that ends without letting it go.
bool makeLeftLockFile(const QString& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    QLockFile lock(path);
    ::_exit(lock.tryLock(0) ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// What stands at the names of the record's lock files before a write: QSettings locks the
// write at the record's name and ".lock", and QLockFile opens and reads what stands there
// (and, where that is stale, at its name and ".rmlock") to see whether it is stale. A link, and
// anything that is no regular file of at most 4096 bytes, is set aside under its kept name,
// and what a link leads to stays as it is; a lock file up to the bound stays, and QLockFile
// takes it over once it is stale; a folder fails the write, as one at the record's name does.
struct AtTheLockCase {
  const char* name;
  const char* at;  // the name looked at: the record's and this
  // Makes what stands there; target is a path outside the folder, for a link to lead to.
  bool (*make)(const QString& path, const QString& target);
  mode_t kept;    // what is set aside under the kept name; 0 when nothing is
  mode_t target;  // what stands at target afterwards; 0 when nothing does
  bool written;
};

const AtTheLockCase kAtTheLock[] = {
    {"Fifo", ".lock", [](const QString& p, const QString&) { return makeFifo(p); }, mode_t(S_IFIFO),
     0, true},
    {"Socket", ".lock", [](const QString& p, const QString&) { return makeSocket(p); },
     mode_t(S_IFSOCK), 0, true},
    {"LinkToARegularFile", ".lock",
     [](const QString& p, const QString& t) { return makeOldFile(t, 16) && QFile::link(t, p); },
     mode_t(S_IFLNK), mode_t(S_IFREG), true},
    {"LinkToAFifo", ".lock",
     [](const QString& p, const QString& t) { return makeFifo(t) && QFile::link(t, p); },
     mode_t(S_IFLNK), mode_t(S_IFIFO), true},
    // The bound: a lock file of QLockFile holds five short lines, a few hundred bytes at most.
    {"RegularFileAtTheBound", ".lock",
     [](const QString& p, const QString&) { return makeOldFile(p, 4096); }, 0, 0, true},
    {"RegularFilePastTheBound", ".lock",
     [](const QString& p, const QString&) { return makeOldFile(p, 4097); }, mode_t(S_IFREG), 0,
     true},
    {"LockFileOfAnEndedWrite", ".lock",
     [](const QString& p, const QString&) { return makeLeftLockFile(p); }, 0, 0, true},
    {"Folder", ".lock", [](const QString& p, const QString&) { return QDir().mkdir(p); }, 0, 0,
     false},
    // QLockFile takes a lock at the stale lock file's name and ".rmlock" before it removes it.
    {"FifoBesideAStaleLockFile", ".lock.rmlock",
     [](const QString& p, const QString&) {
       return makeOldFile(p.chopped(qstrlen(".rmlock")), 16) && makeFifo(p);
     },
     mode_t(S_IFIFO), 0, true},
};

void PrintTo(const AtTheLockCase& c, std::ostream* os) { *os << c.name; }

class AtTheLockTest : public InstallFolderTest,
                      public ::testing::WithParamInterface<AtTheLockCase> {
 protected:
  void TearDown() override {
    for (const char* name : {".lock", ".lock.rmlock"}) {
      const QString path = UpdateIniData::getIniPath() + QLatin1String(name);
      for (const QString& entry : {path, SessionLayout::keptName(path)}) {
        QDir(entry).removeRecursively();
        QFile::remove(entry);
      }
    }
    InstallFolderTest::TearDown();
  }
};

TEST_P(AtTheLockTest, RecordIsWrittenAndNothingThereIsRead) {
  const AtTheLockCase& c = GetParam();
  const QString ini = UpdateIniData::getIniPath();
  const QString path = ini + QLatin1String(c.at);
  const QString kept = SessionLayout::keptName(path);
  const QString target = sessionDir + QStringLiteral("/target");
  ASSERT_TRUE(writeFile(ini, "[update]\nstreams=3\n"));
  ASSERT_TRUE(c.make(path, target));
  const mode_t before = entryType(path);

  ASSERT_EQ(modifyInAChild(sessionDir), c.written ? 1 : 0);
  int version = 0;
  EXPECT_EQ(UpdateIniData::get(&version, nullptr, nullptr, nullptr), c.written);
  const QByteArray record = readFile(ini);
  EXPECT_TRUE(record.contains("streams=3")) << record.constData();
  EXPECT_EQ(record.contains("version=512"), c.written) << record.constData();
  EXPECT_EQ(entryType(kept), c.kept);
  EXPECT_EQ(entryType(path), c.written ? mode_t(0) : before);
  EXPECT_EQ(entryType(ini + QStringLiteral(".lock")), c.written ? mode_t(0) : before);
  EXPECT_EQ(entryType(target), c.target);
  if (c.kept == S_IFREG) EXPECT_EQ(QFileInfo(kept).size(), 4097);
  if (c.target == S_IFREG) EXPECT_EQ(readFile(target), QByteArray(16, 'x'));
  QFile::remove(target);
}

INSTANTIATE_TEST_SUITE_P(Entries, AtTheLockTest, ::testing::ValuesIn(kAtTheLock),
                         [](const auto& info) { return std::string(info.param.name); });

// The configuration folder's update.ini comes first; anything there that is no regular file
// counts as absent, and the install folder's is read, as when it is missing.
TEST_F(InstallFolderTest, ChannelOfASocketInTheConfigurationFolderIsTheInstallFolders) {
  setIni("[Channel]\nalpha=http://127.0.0.1:9/a/\nalphaRevno=7\n");
  const QString config = configDir() + QStringLiteral("/update.ini");
  const QByteArray before = readFile(config);
  QFile::remove(config);
  ASSERT_TRUE(makeSocket(config));
  Configuration configuration;
  ASSERT_TRUE(configuration.parseCommandLineOptions({"update", "client_macosx", "5"}));
  EXPECT_EQ(configuration.m_channel, 2);
  EXPECT_EQ(Configuration::getChannelUrl(), QStringLiteral("http://127.0.0.1:9/a/"));
  QFile::remove(config);
  if (!before.isEmpty()) writeFile(config, before);
}

struct StreamsCase {
  const char* name;
  QByteArray ini;
  int streams;
};

const StreamsCase kStreams[] = {
    {"Missing", "", 6},
    {"Zero", "[update]\nstreams=0\n", 6},
    {"Negative", "[update]\nstreams=-2\n", 6},
    {"NoNumber", "[update]\nstreams=abc\n", 6},
    {"One", "[update]\nstreams=1\n", 1},
    {"Nine", "[update]\nstreams=9\n", 9},
};

void PrintTo(const StreamsCase& c, std::ostream* os) { *os << c.name; }

class StreamsTest : public InstallFolderTest, public ::testing::WithParamInterface<StreamsCase> {};

TEST_P(StreamsTest, FallsBackToSixBelowOne) {
  setIni(GetParam().ini);
  Configuration config;
  config.readUpdaterSettings();
  EXPECT_EQ(config.m_streams, GetParam().streams);
}

INSTANTIATE_TEST_SUITE_P(Settings, StreamsTest, ::testing::ValuesIn(kStreams),
                         [](const auto& info) { return std::string(info.param.name); });

struct ProxyCase {
  const char* name;
  const char* setting;
  QNetworkProxy::ProxyType type;
  const char* host;
  int port;
};

const ProxyCase kProxies[] = {
    {"EmptyMeansDirect", "", QNetworkProxy::NoProxy, "", 0},
    {"HostAndPort", "http://proxy.example:8080", QNetworkProxy::HttpProxy, "proxy.example", 8080},
    {"HostWithoutPortTakes3128", "http://proxy.example", QNetworkProxy::HttpProxy, "proxy.example",
     3128},
    {"HostColonPortIsASchemeWithoutHost", "myproxy:8080", QNetworkProxy::HttpProxy, "", 3128},
    {"PercentEncodedHostIsDecoded", "http://proxy%2Dhost.example:81", QNetworkProxy::HttpProxy,
     "proxy-host.example", 81},
};

void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }

class ProxyTest : public InstallFolderTest, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(ProxyTest, EngineGivesItsManagerTheProxy) {
  const ProxyCase& c = GetParam();
  setIni(QByteArray("[update]\nproxy=") + c.setting + "\n");
  Configuration config;
  UpdateEngine engine(&config, nullptr);
  QSignalSpy fatal(&engine, &UpdateEngine::fatalError);
  const QNetworkProxy proxy = engine.networkManager()->proxy();
  EXPECT_EQ(proxy.type(), c.type);
  if (c.type == QNetworkProxy::HttpProxy) {
    EXPECT_EQ(proxy.hostName(), QString::fromUtf8(c.host));
    EXPECT_EQ(proxy.port(), c.port);
    EXPECT_TRUE(proxy.user().isEmpty());
    EXPECT_TRUE(proxy.password().isEmpty());
  }
  QCoreApplication::processEvents();
  EXPECT_EQ(fatal.count(), 0);
  EXPECT_FALSE(engine.isActive());
}

INSTANTIATE_TEST_SUITE_P(Proxies, ProxyTest, ::testing::ValuesIn(kProxies),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallFolderTest, InvalidProxyIsReportedOnceSomeoneListens) {
  setIni("[update]\nproxy=127.0.0.1:3128\n");
  Configuration config;
  UpdateEngine engine(&config, nullptr);
  QSignalSpy fatal(&engine, &UpdateEngine::fatalError);
  ASSERT_TRUE(fatal.wait(kvtest::waitMs()));
  ASSERT_EQ(fatal.count(), 1);
  EXPECT_EQ(fatal.at(0).at(0).toString(),
            QStringLiteral("'127.0.0.1:3128' is an invalid proxy specification"));
  EXPECT_EQ(engine.networkManager()->proxy().type(), QNetworkProxy::DefaultProxy);
}

TEST_F(InstallFolderTest, ConfigurationMessagesReachTheEngine) {
  Configuration config;
  UpdateEngine engine(&config, nullptr);
  QSignalSpy messages(&engine, &UpdateEngine::message);
  emit config.message(QStringLiteral("hello"));
  ASSERT_EQ(messages.count(), 1);
  EXPECT_EQ(messages.at(0).at(0).toString(), QStringLiteral("hello"));
}

}  // namespace
