// Configuration: command-line shapes, the arguments file, the [Channel] group, the folder
// rules and the version server's answer.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>

#include <memory>
#include <string>

#include "configuration.h"
#include "kv_addresses.h"
#include "sessionlayout.h"
#include "testutil.h"
#include "updateinidata.h"

namespace {

// Feeds Configuration its inputs (argument lists, the arguments file, update.ini and the version
// server's answer) and checks the fields, signals and files it leaves behind. Tables of cases go
// through parameterised fixtures, while the folder rules get tests of their own. The tests share
// real state, namely files in the temporary directory and environment variables, so the fixtures
// clear those files around each test and a changed variable is put back. Files must be written
// before the call that reads them, and a QSignalSpy must be attached before the call, since
// fatalError and ready are counted as soon as it returns.
QString tempPath(const QString& name) { return QDir::tempPath() + QLatin1Char('/') + name; }

// Every test starts without an arguments file and with the given configuration file.
class ConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QFile::remove(tempPath(QStringLiteral("kv3clientupdateargs")));
    setIni("[Channel]\n");
  }
  void TearDown() override { QFile::remove(tempPath(QStringLiteral("kv3clientupdateargs"))); }
  // ASSERT_TRUE leaves only the function it stands in. A failed write during SetUp makes gtest
  // skip the test body, but a failed write in a call from a test body is recorded and the test
  // runs on with the file as it was.
  static void setIni(const QByteArray& content) {
    ASSERT_TRUE(writeFile(configDir() + QStringLiteral("/update.ini"), content));
  }
};

// One start of the updater and the fields expected after it. When ok is false only the fatal text
// is compared, because the test returns before it reaches updateType, clientType and the other
// fields; their values in such rows check nothing.
struct CommandLineCase {
  const char* name;
  QStringList args;     // after the program name
  QByteArray ini;       // the configuration folder's update.ini
  QByteArray argsFile;  // written when not empty
  bool ok;
  int updateType;
  const char* clientType;
  int versionNumber;
  const char* versionString;
  bool ready;         // false: a version query was started
  const char* fatal;  // the fatalError text, when ok is false
};

// A [Channel] group without keys leaves the version to the arguments or to a query. These two
// constants must stay above the table: it copies them while it is initialised, and objects of one
// source file are initialised in the order of their definitions.
const QByteArray kStable = "[Channel]\n";
const QByteArray kAlpha733 = "[Channel]\nalpha=http://127.0.0.1:9/alpha\nalphaRevno=733\n";

// Without a flag only the two-element shape (type, number) counts; with a flag, type and number
// follow it and then an optional version string, where "#" means none. So "--clientupdate
// client_macosx 512 #" gives step 1, number 512 and an empty string. Any other shape falls back to
// the step's default type and a query. The number must be numeric as a whole: "1x" fails and is
// not read as 1. A given 0 counts as an answer, so readiness can't be told from a non-zero number.
// The row with a zero byte passes its length, as a plain literal would end there.
const CommandLineCase kCommandLines[] = {
    {"NoArgumentsAsksTheServer", {}, kStable, "", true, 0, "update_macosx", 0, "", false, ""},
    {"ClientUpdateFull",
     {"--clientupdate", "client_macosx", "512", "3.0.19"},
     kStable,
     "",
     true,
     1,
     "client_macosx",
     512,
     "3.0.19",
     true,
     ""},
    {"HashMeansNoVersionString",
     {"--clientupdate", "client_macosx", "512", "#"},
     kStable,
     "",
     true,
     1,
     "client_macosx",
     512,
     "",
     true,
     ""},
    {"ElementsAfterTheFourthAreIgnored",
     {"--clientupdate", "client_macosx", "512", "3.0", "extra"},
     kStable,
     "",
     true,
     1,
     "client_macosx",
     512,
     "3.0",
     true,
     ""},
    {"TwoArgumentsFillNoDefaultAndAskNothing",
     {"client_macosx", "512"},
     kStable,
     "",
     true,
     0,
     "client_macosx",
     512,
     "",
     true,
     ""},
    {"TwoArgumentsWithZeroAreReady",
     {"client_macosx", "0"},
     kStable,
     "",
     true,
     0,
     "client_macosx",
     0,
     "",
     true,
     ""},
    {"TwoArgumentsWithNoNumberFail",
     {"client_macosx", "abc"},
     kStable,
     "",
     false,
     0,
     "client_macosx",
     0,
     "",
     false,
     "Invalid version nr (abc)"},
    {"FlaggedFormWithNoNumberFails",
     {"--clientupdate", "client_macosx", "x1"},
     kStable,
     "",
     false,
     1,
     "client_macosx",
     0,
     "",
     false,
     "Invalid version nr (x1)"},
    {"FlaggedFormWithFourElementsAndNoNumberFails",
     {"--nouser", "update_macosx", "1x", "#"},
     kStable,
     "",
     false,
     0,
     "update_macosx",
     0,
     "",
     false,
     "Invalid version nr (1x)"},
    {"NoUserIsStepOne",
     {"--nouser", "update_macosx", "512"},
     kStable,
     "",
     true,
     0,
     "update_macosx",
     512,
     "",
     true,
     ""},
    {"ClientUpdateAloneAsksTheServer",
     {"--clientupdate"},
     kStable,
     "",
     true,
     1,
     "client_macosx",
     0,
     "",
     false,
     ""},
    {"ClientUpdateIgnoresATypeGivenAlone",
     {"--clientupdate", "other_type"},
     kStable,
     "",
     true,
     1,
     "client_macosx",
     0,
     "",
     false,
     ""},
    {"OneArgumentIsNoShape",
     {"client_macosx"},
     kStable,
     "",
     true,
     0,
     "update_macosx",
     0,
     "",
     false,
     ""},
    {"ThreeArgumentsWithoutFlagAreNoShape",
     {"a", "b", "c"},
     kStable,
     "",
     true,
     0,
     "update_macosx",
     0,
     "",
     false,
     ""},
    {"AlphaRevnoWinsOverTheCommandLine",
     {"client_macosx", "512"},
     kAlpha733,
     "",
     true,
     0,
     "client_macosx",
     733,
     "",
     true,
     ""},
    {"AlphaRevnoAsksNoServer", {}, kAlpha733, "", true, 0, "update_macosx", 733, "", true, ""},
    {"ArgumentsFileStandsInForNoArguments",
     {},
     kStable,
     "--clientupdate\nclient_macosx\n77\n#\n",
     true,
     1,
     "client_macosx",
     77,
     "",
     true,
     ""},
    {"ArgumentsFileDropsCarriageReturnsAndEmptyLines",
     {},
     kStable,
     "--nouser\r\n\r\nupdate_macosx\r\n5\r\n",
     true,
     0,
     "update_macosx",
     5,
     "",
     true,
     ""},
    {"ArgumentsFileEndsAtAZeroByte",
     {},
     kStable,
     QByteArray("client_macosx\n9\n\0--x\n", 20),
     true,
     0,
     "client_macosx",
     9,
     "",
     true,
     ""},
    {"ArgumentsFileIsIgnoredWhenArgumentsAreGiven",
     {"client_macosx", "3"},
     kStable,
     "--clientupdate\nclient_macosx\n77\n",
     true,
     0,
     "client_macosx",
     3,
     "",
     true,
     ""},
};

// gtest finds this overload through the namespace of the argument, so it must stay in the same
// namespace as the struct. Without it a failure would print the raw bytes of the row.
void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds the table row to an ordinary fixture, so the parameterised tests keep
// the SetUp and TearDown of ConfigurationTest.
class CommandLineTest : public ConfigurationTest,
                        public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLineTest, GivesTheFields) {
  const CommandLineCase& c = GetParam();
  setIni(c.ini);
  if (!c.argsFile.isEmpty()) {
    ASSERT_TRUE(writeFile(tempPath(QStringLiteral("kv3clientupdateargs")), c.argsFile));
  }
  auto config = std::make_unique<Configuration>();
  QSignalSpy fatal(config.get(), &Configuration::fatalError);
  QStringList args = c.args;
  // The rows list only what follows the program name, but the parser expects the program name as
  // element 0.
  args.prepend(QStringLiteral("update"));

  EXPECT_EQ(config->parseCommandLineOptions(args), c.ok);
  // A refused start has to report exactly one reason. ASSERT_EQ stops here when there is none, so
  // at(0) is not read from an empty spy.
  if (!c.ok) {
    ASSERT_EQ(fatal.count(), 1);
    EXPECT_EQ(fatal.at(0).at(0).toString(), QString::fromUtf8(c.fatal));
    return;
  }
  EXPECT_EQ(fatal.count(), 0);
  EXPECT_EQ(config->m_updateType, c.updateType);
  EXPECT_EQ(config->m_clientType, QString::fromUtf8(c.clientType));
  EXPECT_EQ(config->m_versionNumber, c.versionNumber);
  EXPECT_EQ(config->m_versionString, QString::fromUtf8(c.versionString));
  EXPECT_EQ(config->m_ready, c.ready);
  // A query is pending exactly when the configuration is not ready.
  EXPECT_EQ(config->findChild<UpdateChecker*>() != nullptr, !c.ready);
}

// The row's name becomes the end of the test's name, as in
// Shapes/CommandLineTest.GivesTheFields/ClientUpdateFull. gtest accepts only letters, digits and
// underscores there, and no name twice.
INSTANTIATE_TEST_SUITE_P(Shapes, CommandLineTest, ::testing::ValuesIn(kCommandLines),
                         [](const auto& info) { return std::string(info.param.name); });

struct ChannelCase {
  const char* name;
  QByteArray ini;
  int channel;
  const char* url;  // empty: the built-in URL
  // The version number expected on the alpha channel. In rows for the other channels it is 0 and
  // the test expects the command line's 5 in its place.
  int versionNumber;
  bool noFileInTemp = false;  // read while no file can be made in the temporary folder
};

// Channel 0 is stable, 1 beta and 2 alpha. The key beta is asked first and Beta only when beta
// gives false, so beta=0 with Beta=yes is channel 1. An alpha URL wins over both; it gets a
// closing slash when it has none, so /a and /a/ give the same URL. An alphaRevno that is no
// number, such as abc, leaves the command line's 5 in force.
const ChannelCase kChannels[] = {
    {"NoChannelGroupIsStable", "[update]\nstreams=2\n", 0, "", 0},
    {"LowerCaseBetaWins", "[Channel]\nbeta=true\nBeta=false\n", 1, "", 0},
    {"UpperCaseBetaIsAskedWhenBetaIsFalse", "[Channel]\nbeta=0\nBeta=yes\n", 1, "", 0},
    {"FalseInAnyCaseIsStable", "[Channel]\nbeta=FALSE\n", 0, "", 0},
    {"AlphaWinsOverBetaAndGetsASlash",
     "[Channel]\nbeta=true\nalpha=http://127.0.0.1:9/a\nalphaRevno=12\n", 2,
     "http://127.0.0.1:9/a/", 12},
    {"AlphaKeepsItsSlash", "[Channel]\nalpha=http://127.0.0.1:9/a/\nalphaRevno=3\n", 2,
     "http://127.0.0.1:9/a/", 3},
    {"AlphaRevnoThatIsNoNumberGivesTheCommandLineNumber",
     "[Channel]\nalpha=http://127.0.0.1:9/a\nalphaRevno=abc\n", 2, "http://127.0.0.1:9/a/", 5},
    {"AlphaIsReadWhereNoFileCanBeMadeInTheTemporaryFolder",
     "[Channel]\nalpha=http://127.0.0.1:9/a\nalphaRevno=12\n", 2, "http://127.0.0.1:9/a/", 12,
     true},
};

void PrintTo(const ChannelCase& c, std::ostream* os) { *os << c.name; }

class ChannelTest : public ConfigurationTest, public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(ChannelTest, ReadsTheChannelGroup) {
  const ChannelCase& c = GetParam();
  setIni(c.ini);
  Configuration config;
  // TMPDIR then names a folder where no file can be made, for root too.
  const QByteArray temp = qgetenv("TMPDIR");
  // The change comes after setIni has written update.ini, so only the parse itself runs without a
  // usable temporary folder.
  if (c.noFileInTemp) qputenv("TMPDIR", "/proc");
  const bool parsed = config.parseCommandLineOptions({"update", "client_macosx", "5"});
  // The variable is put back before the result is asserted: a failing ASSERT_TRUE returns at once
  // and would leave /proc as the temporary folder for the tests that follow.
  qputenv("TMPDIR", temp);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(config.m_channel, c.channel);
  const QString url = *c.url ? QString::fromUtf8(c.url) : QStringLiteral(KV_CHANNEL_URL);
  EXPECT_EQ(Configuration::getChannelUrl(), url);
  // With alphaRevno=12 the number is 12 although the command line says 5; a stable or beta row
  // keeps the 5.
  EXPECT_EQ(config.m_versionNumber, c.versionNumber != 0 && c.channel == 2 ? c.versionNumber : 5);
}

INSTANTIATE_TEST_SUITE_P(Groups, ChannelTest, ::testing::ValuesIn(kChannels),
                         [](const auto& info) { return std::string(info.param.name); });

// Only the end of the URL is pinned, so the host may change without touching this test. The
// closing slash is part of it, in line with the slash that alpha URLs get.
TEST_F(ConfigurationTest, BuiltInChannelUrlIsTheSharedDownloadArea) {
  EXPECT_TRUE(QStringLiteral(KV_CHANNEL_URL).endsWith(QLatin1String("/updater-images/client/")));
}

TEST_F(ConfigurationTest, ConfigDirGetsASeparator) {
  const QByteArray saved = qgetenv("KV3_CONFIG_DIR");
  qputenv("KV3_CONFIG_DIR", "/some/where");
  EXPECT_EQ(Configuration::getConfigDir(), QStringLiteral("/some/where/"));
  qputenv("KV3_CONFIG_DIR", "/some/where/");
  EXPECT_EQ(Configuration::getConfigDir(), QStringLiteral("/some/where/"));
  // An empty variable does not give an empty path or "/": the folder falls back to the default
  // one, which also ends in a separator.
  qputenv("KV3_CONFIG_DIR", "");
  EXPECT_TRUE(Configuration::getConfigDir().endsWith(QLatin1String("/Korvane 3/")));
  // The process is shared with the other tests, so the variable must get its former value back.
  qputenv("KV3_CONFIG_DIR", saved);
}

// Step 0 updates the updater and gives its type; the other steps tried, 1 and the unused 7, both
// give the client's type.
TEST_F(ConfigurationTest, DefaultClientTypeFollowsTheStep) {
  EXPECT_EQ(Configuration::getDefaultClientType(0), QStringLiteral("update_macosx"));
  EXPECT_EQ(Configuration::getDefaultClientType(1), QStringLiteral("client_macosx"));
  EXPECT_EQ(Configuration::getDefaultClientType(7), QStringLiteral("client_macosx"));
}

// getInstallPath appends the parent steps as text, while getInstallDir resolves them. For a
// program in /a/b/c/d the first gives "/a/b/c/d/../../../" and the second "/a", without a closing
// slash. Code that joins names to either one has to know which it holds.
TEST_F(ConfigurationTest, InstallPathKeepsItsParentSteps) {
  EXPECT_EQ(Configuration::getInstallPath(),
            QCoreApplication::applicationDirPath() + QStringLiteral("/../../../"));
  QDir expected(QCoreApplication::applicationDirPath());
  expected.cdUp();
  expected.cdUp();
  expected.cdUp();
  EXPECT_EQ(Configuration::getInstallDir(), expected.path());
}

// Session folders: korvane_temp_<n> directly in the temporary directory.
class SessionDirTest : public ConfigurationTest {
 protected:
  void SetUp() override {
    ConfigurationTest::SetUp();
    QDir temp(QDir::tempPath());
    // QDir::System is needed to have dangling links listed too; without it a link left by an
    // earlier test would stay and take a number.
    for (const QString& entry :
         temp.entryList({QStringLiteral("korvane_temp_*")}, QDir::AllEntries | QDir::System)) {
      const QString path = temp.filePath(entry);
      // The link check comes first because isDir follows links. A link to a folder would otherwise
      // reach removeRecursively, which would delete the contents of the folder it points to.
      if (QFileInfo(path).isSymLink() || !QFileInfo(path).isDir()) {
        QFile::remove(path);
      } else {
        QDir(path).removeRecursively();
      }
    }
  }
  void TearDown() override {
    // SetUp does the clearing, so the same code removes the session folders before and after a
    // test. It also writes update.ini anew, which does no harm before the base TearDown.
    SetUp();
    ConfigurationTest::TearDown();
  }
};

TEST_F(SessionDirTest, NewSessionTakesTheFirstFreeNumber) {
  // Taking 0 to 9 makes the first free number 10, which shows that the numbers are tried in
  // numeric order and may have more than one digit.
  for (int n = 0; n < 10; ++n) QDir().mkpath(tempPath(QStringLiteral("korvane_temp_%1").arg(n)));
  Configuration config;
  ASSERT_TRUE(config.initalizeStart(QString(), QString()));
  EXPECT_EQ(config.m_tempDir, tempPath(QStringLiteral("korvane_temp_10")));
  // An empty client folder is replaced by the parent of the install path, with the parent steps
  // left in the text.
  EXPECT_EQ(config.m_clientDir, Configuration::getInstallPath() + QStringLiteral("../"));
}

// Three kinds of entry occupy the first numbers: a link to nothing, a link to a real folder and a
// plain file. Each counts as taken, so the session gets number 3.
TEST_F(SessionDirTest, LinksAndFilesAtANameArePassedOverNotFollowed) {
  const QString target = tempPath(QStringLiteral("elsewhere"));
  const QString folder = tempPath(QStringLiteral("someone's folder"));
  ASSERT_TRUE(QDir().mkpath(folder));
  ASSERT_TRUE(QFile::link(target, tempPath(QStringLiteral("korvane_temp_0"))));
  ASSERT_TRUE(QFile::link(folder, tempPath(QStringLiteral("korvane_temp_1"))));
  ASSERT_TRUE(writeFile(tempPath(QStringLiteral("korvane_temp_2")), "file"));
  Configuration config;
  ASSERT_TRUE(config.initalizeStart(QString(), QString()));
  EXPECT_EQ(config.m_tempDir, tempPath(QStringLiteral("korvane_temp_3")));
  // Nothing may have been made through either link: the missing target is still missing and the
  // linked folder is still empty.
  EXPECT_FALSE(QFileInfo::exists(target));
  EXPECT_TRUE(QDir(folder).isEmpty());
  const QFileInfo made(config.m_tempDir);
  EXPECT_TRUE(made.isDir() && !made.isSymLink());
  // The session folder holds the programs the session runs: its owner's alone.
  const QFileDevice::Permissions ownerGroupOther(0x7077);
  // The mask drops the User bits, which Qt reports for the current user next to the Owner bits.
  // What is left must be read, write and execute for the owner and nothing for group and others.
  EXPECT_EQ(made.permissions() & ownerGroupOther,
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// Before anything lands in it, a new session folder names the record that owns it (this
// updater's install folder's update.ini, as an absolute path): whether it is still somebody's
// is decided by that record, whichever client's updater looks.
TEST_F(SessionDirTest, ANewSessionFolderNamesTheRecordThatOwnsIt) {
  Configuration config;
  ASSERT_TRUE(config.initalizeStart(QString(), QString()));
  const QString owner = SessionLayout(config.m_tempDir).ownerFilePath();
  // Hidden and system entries are listed as well, so that no other file can go unnoticed next to
  // the owner file.
  EXPECT_EQ(QDir(config.m_tempDir)
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
            QStringList{QFileInfo(owner).fileName()});
  // cleanPath removes the parent steps from the text without resolving links, so the record must
  // be compared in this same form. The file holds that path and one line feed.
  const QString record = QDir::cleanPath(QFileInfo(UpdateIniData::getIniPath()).absoluteFilePath());
  EXPECT_EQ(readFile(owner), record.toUtf8() + '\n');
}

// Folders passed in are neither numbered nor looked up: the start succeeds with paths that this
// test never creates.
TEST_F(SessionDirTest, GivenFoldersAreTakenAsTheyAre) {
  Configuration config;
  ASSERT_TRUE(config.initalizeStart(QStringLiteral("/x/korvane_temp_3"), QStringLiteral("/c/")));
  EXPECT_EQ(config.m_tempDir, QStringLiteral("/x/korvane_temp_3"));
  EXPECT_EQ(config.m_clientDir, QStringLiteral("/c/"));
}

// The numbers end at 999. Empty files are enough to fill them, because an entry of any kind makes
// a name taken; the last check shows that 1000 is not tried as a way out.
TEST_F(SessionDirTest, ThousandTakenFoldersAreFatal) {
  for (int n = 0; n < 1000; ++n) {
    ASSERT_TRUE(writeFile(tempPath(QStringLiteral("korvane_temp_%1").arg(n)), QByteArray()));
  }
  Configuration config;
  QSignalSpy fatal(&config, &Configuration::fatalError);
  EXPECT_FALSE(config.initalizeStart(QString(), QString()));
  ASSERT_EQ(fatal.count(), 1);
  EXPECT_EQ(fatal.at(0).at(0).toString(), QStringLiteral("Unable to create temp directory."));
  EXPECT_FALSE(QFileInfo::exists(tempPath(QStringLiteral("korvane_temp_1000"))));
}

TEST_F(SessionDirTest, OnlyARealSessionFolderInTheTemporaryDirectoryQualifies) {
  QDir().mkpath(tempPath(QStringLiteral("korvane_temp_7")));
  QDir().mkpath(tempPath(QStringLiteral("korvane_temp_999")));
  QDir().mkpath(tempPath(QStringLiteral("korvane_temp_1000")));
  QDir().mkpath(tempPath(QStringLiteral("korvane_temp_07")));
  QDir().mkpath(tempPath(QStringLiteral("sub/korvane_temp_2")));
  QDir().mkpath(tempPath(QStringLiteral("real")));
  ASSERT_TRUE(
      QFile::link(tempPath(QStringLiteral("real")), tempPath(QStringLiteral("korvane_temp_8"))));
  ASSERT_TRUE(writeFile(tempPath(QStringLiteral("korvane_temp_9")), "file"));

  // The path is normalised before it is judged, so a closing slash or a step through sub/.. does
  // no harm.
  EXPECT_TRUE(Configuration::isSessionDir(tempPath(QStringLiteral("korvane_temp_7"))));
  EXPECT_TRUE(Configuration::isSessionDir(tempPath(QStringLiteral("korvane_temp_7/"))));
  EXPECT_TRUE(Configuration::isSessionDir(tempPath(QStringLiteral("sub/../korvane_temp_999"))));
  // The name must be one that a new session could get: 1000 is past the range and 07 is not how 7
  // is written. The folder must also lie directly in the temporary directory, be no link or file,
  // and exist, which number 5 does not.
  EXPECT_FALSE(Configuration::isSessionDir(tempPath(QStringLiteral("korvane_temp_1000"))));
  EXPECT_FALSE(Configuration::isSessionDir(tempPath(QStringLiteral("korvane_temp_07"))));
  EXPECT_FALSE(Configuration::isSessionDir(tempPath(QStringLiteral("sub/korvane_temp_2"))));
  EXPECT_FALSE(Configuration::isSessionDir(tempPath(QStringLiteral("korvane_temp_8"))));
  EXPECT_FALSE(Configuration::isSessionDir(tempPath(QStringLiteral("korvane_temp_9"))));
  EXPECT_FALSE(Configuration::isSessionDir(tempPath(QStringLiteral("korvane_temp_5"))));
  // Normalised, this path is the temporary directory itself; taking it for a session folder would
  // put everything in that directory at stake.
  EXPECT_FALSE(Configuration::isSessionDir(tempPath(QStringLiteral("korvane_temp_7/.."))));
  EXPECT_FALSE(Configuration::isSessionDir(QString()));
  EXPECT_FALSE(Configuration::isSessionDir(QStringLiteral("/")));
}

// The version server's answer as the configuration takes it.
UpdateVersions answer(std::initializer_list<std::pair<const char*, const char*>> entries) {
  UpdateVersions versions;
  for (const auto& entry : entries) {
    // The entry {"stable", "640"} becomes the pair "640" and "v-640" under the key "stable", so a
    // test can tell number and version string apart.
    versions[QString::fromUtf8(entry.first)] =
        qMakePair(QString::fromUtf8(entry.second), QStringLiteral("v-%1").arg(entry.second));
  }
  return versions;
}

// The slot is called directly, without a server. A configuration that has parsed nothing is on the
// stable channel, so it takes 640 and leaves the beta entry alone.
TEST_F(ConfigurationTest, UsableAnswerMakesTheConfigurationReadyOnce) {
  Configuration config;
  QSignalSpy ready(&config, &Configuration::ready);
  config.on_updateAvailable(answer({{"stable", "640"}, {"beta", "700"}}));
  EXPECT_TRUE(config.m_ready);
  EXPECT_EQ(config.m_versionNumber, 640);
  EXPECT_EQ(config.m_versionString, QStringLiteral("v-640"));
  EXPECT_EQ(ready.count(), 1);
}

TEST_F(ConfigurationTest, AnswerWithoutTheChannelOrWithABadNumberIsFatal) {
  struct Row {
    UpdateVersions versions;
    const char* fatal;
  };
  // Channel names are compared with their case, so "Stable" is no entry for "stable". 4294967295
  // is all digits but larger than the 2147483647 that a 32-bit int holds, so it must be refused
  // and not wrap to -1.
  const Row rows[] = {
      {answer({{"Stable", "640"}}), "Update server returned no version"},
      {answer({{"stable", "4294967295"}}),
       "Update server returned invalid version nr (4294967295)"},
  };
  for (const Row& row : rows) {
    Configuration config;
    QSignalSpy fatal(&config, &Configuration::fatalError);
    QSignalSpy ready(&config, &Configuration::ready);
    config.on_updateAvailable(row.versions);
    ASSERT_EQ(fatal.count(), 1);
    EXPECT_EQ(fatal.at(0).at(0).toString(), QString::fromUtf8(row.fatal));
    EXPECT_EQ(ready.count(), 0);
    EXPECT_FALSE(config.m_ready);
  }
}

// A version string from the command line, the arguments file or the version server that
// no release would carry: longer than 64 characters or holding a control character. The
// box shows its first 32 characters only.
struct VersionStringCase {
  const char* name;
  QString text;
  const char* shown;  // the box's %1; nullptr when the string is taken
};

// The limit counts characters and not UTF-16 units: 64 characters outside the basic plane take 128
// units and still pass. A text of 65 is refused and shown as its first 32 characters and "...", so
// the megabyte row shows "3.0.41" and 26 times x. Each control character is shown as "?".
const VersionStringCase kVersionStrings[] = {
    {"SixtyFourCharacters", QString(64, QLatin1Char('v')), nullptr},
    {"SixtyFourCharactersOfTwoUnitsEach",
     QString::fromUcs4(std::u32string(64, U'\U0001F600').data(), 64), nullptr},
    {"SixtyFiveCharacters", QString(65, QLatin1Char('v')), "vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv..."},
    {"OneMegabyte", QStringLiteral("3.0.41") + QString(1000000 - 6, QLatin1Char('x')),
     "3.0.41xxxxxxxxxxxxxxxxxxxxxxxxxx..."},
    {"LineFeed", QStringLiteral("3.0.41\nrm"), "3.0.41?rm"},
    {"Escape", QStringLiteral("3.0\x1b[2J"), "3.0?[2J"},
};

void PrintTo(const VersionStringCase& c, std::ostream* os) { *os << c.name; }

class VersionStringTest : public ConfigurationTest,
                          public ::testing::WithParamInterface<VersionStringCase> {};

// The same text goes through both ways in. The number 641 is valid in each, so only the text can
// cause a refusal, and the two messages differ in their wording.
TEST_P(VersionStringTest, FromTheCommandLineOrTheServer) {
  const VersionStringCase& c = GetParam();
  {
    Configuration config;
    QSignalSpy fatal(&config, &Configuration::fatalError);
    const bool ok = config.parseCommandLineOptions(
        {QStringLiteral("update"), QStringLiteral("--clientupdate"),
         QStringLiteral("client_macosx"), QStringLiteral("641"), c.text});
    EXPECT_EQ(ok, c.shown == nullptr);
    if (c.shown) {
      ASSERT_EQ(fatal.count(), 1);
      EXPECT_EQ(fatal.at(0).at(0).toString(),
                QStringLiteral("Invalid version (%1)").arg(QString::fromUtf8(c.shown)));
    } else {
      EXPECT_EQ(fatal.count(), 0);
      EXPECT_EQ(config.m_versionString, c.text);
    }
  }
  Configuration config;
  QSignalSpy fatal(&config, &Configuration::fatalError);
  QSignalSpy ready(&config, &Configuration::ready);
  UpdateVersions versions;
  versions[QStringLiteral("stable")] = qMakePair(QStringLiteral("641"), c.text);
  config.on_updateAvailable(versions);
  // The answer ends in exactly one of the two signals: ready for a text that is taken, fatalError
  // for one that is refused.
  EXPECT_EQ(ready.count(), c.shown ? 0 : 1);
  EXPECT_EQ(config.m_ready, c.shown == nullptr);
  if (c.shown) {
    ASSERT_EQ(fatal.count(), 1);
    EXPECT_EQ(fatal.at(0).at(0).toString(),
              QStringLiteral("Update server returned invalid version (%1)")
                  .arg(QString::fromUtf8(c.shown)));
  } else {
    EXPECT_EQ(config.m_versionString, c.text);
  }
}

INSTANTIATE_TEST_SUITE_P(Strings, VersionStringTest, ::testing::ValuesIn(kVersionStrings),
                         [](const auto& info) { return std::string(info.param.name); });

// An arguments file that the start cannot take is removed once the reason has gone out, so
// that the next start is not refused the same way; one that it can take stays for step two.
TEST_F(ConfigurationTest, ArgumentsFileThatIsRefusedDoesNotOutliveItsStart) {
  const QString file = tempPath(QStringLiteral("kv3clientupdateargs"));
  struct Row {
    QByteArray content;
    const char* fatal;  // nullptr: taken
  };
  const Row rows[] = {
      {"--clientupdate\nclient_macosx\n641\n" + QByteArray(1000000, 'x') + "\n",
       "Invalid version (xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...)"},
      {"--clientupdate\nclient_macosx\nabc\n3.0.41\n", "Invalid version nr (abc)"},
      {"client_macosx\nabc\n", "Invalid version nr (abc)"},
      {"--clientupdate\nclient_macosx\n641\n" + QByteArray(64, 'x') + "\n", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fatal ? row.fatal : "taken");
    ASSERT_TRUE(writeFile(file, row.content));
    {
      Configuration config;
      QSignalSpy fatal(&config, &Configuration::fatalError);
      EXPECT_EQ(config.parseCommandLineOptions({QStringLiteral("update")}), row.fatal == nullptr);
      EXPECT_EQ(fatal.count(), row.fatal ? 1 : 0);
      // The count above is only an EXPECT, so the test goes on when it fails; the check for an
      // empty spy keeps at(0) within range.
      if (row.fatal && !fatal.isEmpty())
        EXPECT_EQ(fatal.at(0).at(0).toString(), QString::fromUtf8(row.fatal));
      // The file must be gone as soon as the refusing call returns, while the Configuration still
      // exists.
      EXPECT_EQ(QFile::exists(file), row.fatal == nullptr);
    }
    // A file that was taken is still there, so another start would read it again and would not be
    // a start without arguments.
    if (!row.fatal) continue;
    // The next start goes on as a start without arguments does.
    Configuration next;
    QSignalSpy fatal(&next, &Configuration::fatalError);
    EXPECT_TRUE(next.parseCommandLineOptions({QStringLiteral("update")}));
    EXPECT_EQ(fatal.count(), 0);
    EXPECT_EQ(next.m_updateType, 0);
  }
}

// The arguments file is read up to 64 KiB: a file one byte longer loses its last byte, here the
// last digit of the version number.
TEST_F(ConfigurationTest, ArgumentsFileIsReadUpTo64KiB) {
  // There is no final line feed, so the last byte of the file is the digit 1.
  const QByteArray lines = "client_macosx\n641";
  // The text has 17 bytes, so 65519 line feeds go before it in the first row and 65520 in the
  // second. There the final 1 falls past the limit and 641 is read as 64.
  const struct {
    int size;
    int versionNumber;
  } rows[] = {{64 * 1024, 641}, {64 * 1024 + 1, 64}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    // Empty lines first, which the reader skips.
    ASSERT_TRUE(writeFile(tempPath(QStringLiteral("kv3clientupdateargs")),
                          QByteArray(row.size - lines.size(), '\n') + lines));
    Configuration config;
    ASSERT_TRUE(config.parseCommandLineOptions({QStringLiteral("update")}));
    EXPECT_EQ(config.m_clientType, QStringLiteral("client_macosx"));
    EXPECT_EQ(config.m_versionNumber, row.versionNumber);
  }
}

// Zero is a valid answer from the server as well as from the command line. Whether a version is
// known has to be read from m_ready, since m_versionNumber is also 0 while a query is pending.
TEST_F(ConfigurationTest, AnswerWithZeroIsReadyWithZero) {
  Configuration config;
  QSignalSpy ready(&config, &Configuration::ready);
  config.on_updateAvailable(answer({{"stable", "0"}}));
  EXPECT_TRUE(config.m_ready);
  EXPECT_EQ(config.m_versionNumber, 0);
  EXPECT_EQ(ready.count(), 1);
}

}  // namespace
