// The real program (its test build, which answers message boxes) run as a new user would:
// copied into a client bundle tree, with a private temporary directory.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include "bundletree.h"
#include "testutil.h"

namespace {

const int kRunTimeoutMs = 30000;

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree = std::make_unique<BundleTree>(QStringLiteral(KV_UPDATE_BOXTEST_PATH));
    ASSERT_TRUE(tree->isValid());
    tree->setLogMarker();
  }
  RunResult run(const QStringList& args) {
    return runToEnd(*tree, args, kRunTimeoutMs, tree->environment());
  }
  // Runs that reach the session get an alpha download area of their own, where nothing
  // listens: they must not use the built-in one, whose port other tests serve.
  void useOwnArea() {
    ASSERT_TRUE(writeFile(tree->configDir() + QStringLiteral("/update.ini"),
                          "[Channel]\nalpha=http://127.0.0.1:9/area/\n"));
  }
  bool logHas(const QString& text) const {
    for (const QString& line : tree->logLines()) {
      if (line.contains(text)) return true;
    }
    return false;
  }
  std::unique_ptr<BundleTree> tree;
};

TEST_F(StartupTest, VersionThatIsNoNumberEndsWithCodeOneAfterTheErrorBox) {
  const RunResult result = run({"client_macosx", "abc"});
  ASSERT_TRUE(result.finished) << result.errors.constData();
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.boxes, QStringList{"Error|Invalid version nr (abc)|Ok|Critical"});
  EXPECT_TRUE(logHas("Failed to parse command line options, aborting"));
  // The window was never shown: nothing after the parse ran.
  EXPECT_FALSE(logHas("delete_force_update_files"));
}

TEST_F(StartupTest, LogFileAppearsWithLinesInTheLogFormat) {
  const RunResult result = run({"--clientupdate", "client_macosx", "x"});
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exitCode, 1);
  const QStringList files = tree->logFiles();
  ASSERT_EQ(files.size(), 1);
  EXPECT_TRUE(QRegularExpression(
                  QStringLiteral("^update__\\d{4}-\\d\\d-\\d\\d__\\d\\d_\\d\\d_\\d\\d\\.log$"))
                  .match(files.first())
                  .hasMatch())
      << files.first().toStdString();

  const QRegularExpression line(
      QStringLiteral("^\\d{4}-\\d\\d-\\d\\d "
                     "\\d\\d:\\d\\d:\\d\\d:\\d{3}\\t\\|\\t(Debug|Warning|Critical|Info)\\t\\|\\t"));
  const QStringList lines = tree->logLines();
  ASSERT_FALSE(lines.isEmpty());
  for (const QString& l : lines) EXPECT_TRUE(line.match(l).hasMatch()) << l.toStdString();
  EXPECT_TRUE(logHas("\t|\tDebug\t|\tKorvane updater started"));
  EXPECT_TRUE(logHas("\t|\tDebug\t|\tRemoving old files done"));
  EXPECT_TRUE(logHas("No update.ini found, using stable channel, URL ="));
  // The handler writes the file and nothing else.
  EXPECT_FALSE(result.errors.contains("Korvane updater started"));
}

TEST_F(StartupTest, WithoutTheMarkerNoLogFolderIsMade) {
  QFile::remove(tree->tempDir() + QStringLiteral("/kv3_update_log"));
  const RunResult result = run({"client_macosx", "abc"});
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_FALSE(QFileInfo::exists(tree->tempDir() + QStringLiteral("/korvane_update_log")));
  EXPECT_FALSE(result.errors.contains("Korvane updater started"));
}

TEST_F(StartupTest, ALogFileThatCannotBeMadeLosesTheLinesAndNothingElse) {
  ASSERT_TRUE(writeFile(tree->tempDir() + QStringLiteral("/korvane_update_log"), "in the way"));
  const RunResult result = run({"client_macosx", "abc"});
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.boxes.size(), 1);
  EXPECT_EQ(readFile(tree->tempDir() + QStringLiteral("/korvane_update_log")), "in the way");
}

TEST_F(StartupTest, TranslationsOfTheInstallFolderFollowTheLocale) {
  ASSERT_TRUE(QDir().mkpath(tree->sharedSupport() + QStringLiteral("/translations")));
  ASSERT_TRUE(QFile::copy(QStringLiteral(KV_TRANSLATIONS_DIR "/update_de.qm"),
                          tree->sharedSupport() + QStringLiteral("/translations/update_de.qm")));
  QProcessEnvironment env = tree->environment();
  env.insert(QStringLiteral("LC_ALL"), QStringLiteral("de_DE.UTF-8"));
  const RunResult result = runToEnd(*tree, {"client_macosx", "abc"}, kRunTimeoutMs, env);
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.boxes,
            QStringList{QString::fromUtf8("Fehler|Ungültige Versionsnummer (abc)|Ok|Critical")});
}

TEST_F(StartupTest, InvalidProxyIsAFatalEngineError) {
  ASSERT_TRUE(writeFile(tree->sharedSupport() + QStringLiteral("/update.ini"),
                        "[update]\nproxy=127.0.0.1:3128\n"));
  const RunResult result = run({"client_macosx", "5"});
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.boxes,
            QStringList{"Error|'127.0.0.1:3128' is an invalid proxy specification|Ok|Critical"});
}

TEST_F(StartupTest, LeftoversOfOlderUpdatersAreRemoved) {
  const QString support = tree->sharedSupport();
  const QString toolFrameworks = support + QStringLiteral("/package_inst.app/Contents/Frameworks");
  ASSERT_TRUE(writeFile(support + QStringLiteral("/_old_update"), "x"));
  ASSERT_TRUE(writeFile(support + QStringLiteral("/old/_old_libQt5Core.so.5"), "x"));
  ASSERT_TRUE(writeFile(support + QStringLiteral("/imageformats/_old_libqjpeg.so"), "x"));
  ASSERT_TRUE(writeFile(support + QStringLiteral("/imageformats/libqjpeg.so"), "keep"));
  ASSERT_TRUE(
      writeFile(tree->contents() + QStringLiteral("/Frameworks/QtCore.framework/QtCore"), "x"));
  ASSERT_TRUE(writeFile(tree->root() + QStringLiteral("/outside/keep"), "keep"));
  ASSERT_TRUE(QFile::link(tree->root() + QStringLiteral("/outside"),
                          tree->contents() + QStringLiteral("/Frameworks/QtGui.framework")));
  ASSERT_TRUE(writeFile(toolFrameworks + QStringLiteral("/QtSql.framework/keep"), "keep"));
  ASSERT_TRUE(QFile::link(tree->root() + QStringLiteral("/outside"),
                          toolFrameworks + QStringLiteral("/QtCore.framework")));

  const RunResult result = run({"client_macosx", "abc"});
  ASSERT_TRUE(result.finished);
  EXPECT_FALSE(QFileInfo::exists(support + QStringLiteral("/_old_update")));
  EXPECT_FALSE(QFileInfo::exists(support + QStringLiteral("/old")));
  EXPECT_FALSE(QFileInfo::exists(support + QStringLiteral("/imageformats/_old_libqjpeg.so")));
  EXPECT_TRUE(QFileInfo::exists(support + QStringLiteral("/imageformats/libqjpeg.so")));
  EXPECT_FALSE(
      QFileInfo::exists(tree->contents() + QStringLiteral("/Frameworks/QtCore.framework")));
  EXPECT_FALSE(
      QFileInfo(tree->contents() + QStringLiteral("/Frameworks/QtGui.framework")).isSymLink());
  EXPECT_TRUE(QFileInfo::exists(tree->root() + QStringLiteral("/outside/keep")));
  EXPECT_TRUE(QFileInfo::exists(toolFrameworks + QStringLiteral("/QtSql.framework/keep")));
  EXPECT_FALSE(QFileInfo(toolFrameworks + QStringLiteral("/QtCore.framework")).isSymLink());
  EXPECT_TRUE(logHas("Remove old file:"));
  EXPECT_TRUE(logHas("Remove Qt4 dir:"));
}

TEST_F(StartupTest, StepOneDeletesTheForceUpdateMarkersAndStepTwoKeepsThem) {
  useOwnArea();
  struct Row {
    QStringList args;
    bool kept;
  };
  const Row rows[] = {{{"client_macosx", "5"}, false},
                      {{"--clientupdate", "client_macosx", "5", "#"}, true}};
  for (const Row& row : rows) {
    const QString a = tree->tempDir() + QStringLiteral("/kv3_force_update");
    const QString b = tree->tempDir() + QStringLiteral("/kv3_force_update_check");
    ASSERT_TRUE(writeFile(a, "") && writeFile(b, ""));
    for (const QString& f : tree->logFiles()) {
      QFile::remove(tree->tempDir() + QStringLiteral("/korvane_update_log/") + f);
    }
    RunningUpdater updater(*tree, row.args, tree->environment());
    ASSERT_TRUE(updater.waitForLogLine(QStringLiteral("delete_force_update_files"), kRunTimeoutMs));
    updater.stop();
    EXPECT_EQ(QFileInfo::exists(a), row.kept);
    EXPECT_EQ(QFileInfo::exists(b), row.kept);
  }
}

TEST_F(StartupTest, CommandLineVersionIsReadyAtTheTwoSecondStart) {
  useOwnArea();
  RunningUpdater updater(*tree, {"--clientupdate", "client_macosx", "512", "3.0.19"},
                         tree->environment());
  ASSERT_TRUE(
      updater.waitForLogLine(QStringLiteral("Configuration ready for version 512"), kRunTimeoutMs));
  // A bool in a debug line reads as QDebug prints one: no quotes.
  EXPECT_TRUE(logHas("CLIENTUPDATE true"));
  EXPECT_TRUE(logHas("onStartUpdate false false"));
  EXPECT_FALSE(logHas("Aborting start update"));
  const RunResult result = updater.stop();
  // The session that follows fails against the empty area; nothing else asks.
  for (const QString& box : result.boxes)
    EXPECT_TRUE(box.startsWith(QLatin1String("Update|"))) << box.toStdString();
}

}  // namespace
