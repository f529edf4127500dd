// What lives in the install folder's update.ini: the [current] session record and the
// [update] settings, with the engine's proxy made from them.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSettings>
#include <QSignalSpy>

#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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
