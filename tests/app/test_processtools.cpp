// The arguments file, the starter script and the launcher that starts a bundle's program.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include "kv_addresses.h"
#include "processtools.h"
#include "testutil.h"

namespace {

QString temp(const QString &name) { return QDir::tempPath() + QLatin1Char('/') + name; }

mode_t modeOf(const QString &path) {
  struct stat info {};
  if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// A program at <bundle>/Contents/MacOS/<name> that writes its arguments to markFile.
bool makeBundleProgram(const QString &bundle, const QString &markFile) {
  const QString name = QFileInfo(bundle).completeBaseName();
  const QString program = bundle + QStringLiteral("/Contents/MacOS/") + name;
  const QByteArray script = "#!/bin/sh\necho \"started $#\" > '" + QFile::encodeName(markFile) + "'\n";
  return writeFile(program, script) &&
         QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                            QFileDevice::ExeOwner);
}

class ProcessToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QFile::remove(ProcessTools::argsFilePath());
    QFile::remove(temp(QStringLiteral("update.sh")));
  }
};

TEST_F(ProcessToolsTest, ArgumentsFileHoldsOneLatin1LinePerArgument) {
  ASSERT_TRUE(writeFile(ProcessTools::argsFilePath(), "old\nlonger\ncontent\nwith\nmore\nlines\n"));
  ASSERT_TRUE(ProcessTools::writeArgsFile(
      {"--clientupdate", "client_macosx", "512", "#"}));
  EXPECT_EQ(readFile(ProcessTools::argsFilePath()), QByteArray("--clientupdate\nclient_macosx\n512\n#\n"));
  ASSERT_TRUE(ProcessTools::writeArgsFile({QString::fromUtf8("caf\xc3\xa9"), QString::fromUtf8("\xe2\x82\xac")}));
  EXPECT_EQ(readFile(ProcessTools::argsFilePath()), QByteArray("caf\xe9\n?\n"));
}

TEST_F(ProcessToolsTest, StarterScriptNamesTheLauncherAndTheEscapedBundle) {
  const QString bundle = QStringLiteral("/private/tmp/my files/korvane_temp_0/SharedSupport/update.app");
  const QString path = writeStarterScript(bundle, QStringLiteral("update.sh"));
  ASSERT_EQ(path, temp(QStringLiteral("update.sh")));
  const QString launcher = QStringLiteral(KV_LAUNCHER);
  const QString command = launcher == QLatin1String("/usr/bin/open")
                              ? QStringLiteral("open")
                              : QString(launcher).replace(QLatin1Char(' '), QLatin1String("\\ "));
  EXPECT_EQ(readFile(path),
            (command + QStringLiteral(" /private/tmp/my\\ files/korvane_temp_0/SharedSupport/update.app")).toLatin1());
  EXPECT_EQ(modeOf(path), mode_t(0700));
}

TEST_F(ProcessToolsTest, StarterScriptReplacesWhateverStoodThere) {
  const QString victim = temp(QStringLiteral("victim"));
  ASSERT_TRUE(writeFile(victim, "keep me"));
  ASSERT_TRUE(QFile::link(victim, temp(QStringLiteral("update.sh"))));
  const QString path = writeStarterScript(QStringLiteral("/b.app"), QStringLiteral("update.sh"));
  ASSERT_FALSE(path.isEmpty());
  EXPECT_FALSE(QFileInfo(path).isSymLink());
  EXPECT_EQ(readFile(victim), QByteArray("keep me"));
  EXPECT_EQ(modeOf(path), mode_t(0700));

  ASSERT_TRUE(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                              QFileDevice::ReadOther | QFileDevice::WriteOther));
  ASSERT_FALSE(writeStarterScript(QStringLiteral("/c.app"), QStringLiteral("update.sh")).isEmpty());
  EXPECT_EQ(modeOf(path), mode_t(0700));
  EXPECT_TRUE(readFile(path).endsWith(" /c.app"));
}

TEST_F(ProcessToolsTest, StarterScriptThatCannotBeWrittenGivesNoPath) {
  // A folder of that name cannot be replaced by the script.
  ASSERT_TRUE(writeFile(temp(QStringLiteral("update.sh/inside")), "x"));
  EXPECT_TRUE(writeStarterScript(QStringLiteral("/b.app"), QStringLiteral("update.sh")).isEmpty());
  EXPECT_EQ(readFile(temp(QStringLiteral("update.sh/inside"))), QByteArray("x"));
  QDir(temp(QStringLiteral("update.sh"))).removeRecursively();
}

#ifndef Q_OS_MACOS
// The launcher stand-in starts the bundle's program with no arguments and records it.
class LauncherTest : public ProcessToolsTest {
 protected:
  void SetUp() override {
    ProcessToolsTest::SetUp();
    record = temp(QStringLiteral("launched"));
    QFile::remove(record);
    qputenv("KV_OPEN_RECORD", QFile::encodeName(record));
  }
  void TearDown() override { qunsetenv("KV_OPEN_RECORD"); }
  QString record;
};

TEST_F(LauncherTest, StartsTheClientBundlesProgram) {
  const QString root = temp(QStringLiteral("apps one"));
  const QString client = root + QStringLiteral("/Korvane 3 Client.app");
  const QString mark = temp(QStringLiteral("client started"));
  ASSERT_TRUE(makeBundleProgram(client, mark));
  // The client folder as step two has it: the Contents folder with a trailing "/".
  ProcessTools::startKv3Client(client + QStringLiteral("/Contents/"));
  ASSERT_TRUE(waitUntil([&] { return readFile(mark).startsWith("started"); }, 20000));
  EXPECT_EQ(readFile(mark), QByteArray("started 0\n"));
  EXPECT_TRUE(readFile(record).contains("/Contents/MacOS/Korvane 3 Client\n"));
}

TEST_F(LauncherTest, HandsOverToTheStagedUpdater) {
  const QString session = temp(QStringLiteral("my session/korvane_temp_0"));
  const QString mark = temp(QStringLiteral("staged started"));
  ASSERT_TRUE(makeBundleProgram(session + QStringLiteral("/SharedSupport/update.app"), mark));
  ProcessTools::startClientUpdater(session, {"--clientupdate", "client_macosx", "512", "#"});
  ASSERT_TRUE(waitUntil([&] { return readFile(mark).startsWith("started"); }, 20000));
  EXPECT_EQ(readFile(mark), QByteArray("started 0\n"));
  EXPECT_EQ(readFile(ProcessTools::argsFilePath()), QByteArray("--clientupdate\nclient_macosx\n512\n#\n"));
  EXPECT_TRUE(readFile(temp(QStringLiteral("update.sh")))
                  .endsWith("/my\\ session/korvane_temp_0/SharedSupport/update.app"));
  EXPECT_EQ(readFile(record),
            QFile::encodeName(session + QStringLiteral("/SharedSupport/update.app/Contents/MacOS/update\n")));
}

TEST_F(LauncherTest, MissingProgramStartsNothing) {
  ProcessTools::startKv3Client(temp(QStringLiteral("nowhere/Contents/")));
  // Give a wrongly started program time to record itself.
  waitUntil([] { return false; }, 300);
  EXPECT_FALSE(QFileInfo::exists(record));
}
#endif

}  // namespace
