// The real program (its test build, which answers message boxes) run as a new user would:
// copied into a client bundle tree, with a private temporary directory.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "bundletree.h"
#include "handover.h"
#include "testutil.h"
#include "tree_snapshot.h"
#include "updaterlock.h"

namespace {

const int kRunTimeoutMs = 30000;
// What a staged updater waits for step one to end.
const int kStepOneEndWaitMs = 20000;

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

// One updater at a time: the lock on a file of the temporary folder.

// Everything below root but the log folder, whose new files the tests look at by themselves.
QMap<QString, QString> treeOf(const QString& root) {
  return treeSnapshot(
      root, [](const QString& rel) { return rel.contains(QLatin1String("korvane_update_log")); });
}

// Holds the lock of a tree's temporary folder, as another updater would: flock on the file.
class LockHolder {
 public:
  explicit LockHolder(const QString& tempDir)
      : m_fd(::open(QFile::encodeName(tempDir + QStringLiteral("/kv3_updater.lock")).constData(),
                    O_RDONLY | O_CREAT | O_CLOEXEC, 0600)) {}
  ~LockHolder() { release(); }
  // false when another holder has it.
  bool take() { return m_fd >= 0 && ::flock(m_fd, LOCK_EX | LOCK_NB) == 0; }
  void release() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd;
};

class OneUpdaterTest : public StartupTest {
 protected:
  void SetUp() override {
    StartupTest::SetUp();
    useOwnArea();
    ASSERT_TRUE(runtime.isValid());
  }
  // Qt makes a runtime folder in the temporary folder when the one it is given is not the
  // user's alone: a folder of that kind outside the tree keeps the tree as the updater left it.
  QProcessEnvironment environment() const {
    QProcessEnvironment env = tree->environment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    return env;
  }
  RunResult runAlone(const QStringList& args) const {
    return runToEnd(*tree, args, kRunTimeoutMs, environment());
  }
  // The lines of one log file of the tree.
  QStringList linesOf(const QString& file) const {
    return QString::fromUtf8(
               readFile(tree->tempDir() + QStringLiteral("/korvane_update_log/") + file))
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  }
  static bool has(const QStringList& lines, const QString& text) {
    for (const QString& line : lines) {
      if (line.contains(text)) return true;
    }
    return false;
  }
  // Log files are named by the second: a start in a second of its own gets a file of its own.
  void waitForANewSecond() const {
    const QString folder = tree->tempDir() + QStringLiteral("/korvane_update_log/");
    while (QFileInfo::exists(
        folder + QStringLiteral("update__") +
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd__hh_mm_ss")) +
        QStringLiteral(".log")))
      QThread::msleep(50);
  }
  // A staged updater: the program in a session folder of the tree's temporary folder, with
  // step one's arguments file beside it.
  QString stageUpdater() const {
    const QString macos =
        tree->tempDir() + QStringLiteral("/korvane_temp_0/SharedSupport/update.app/Contents/MacOS");
    const QString program = macos + QStringLiteral("/update");
    if (!QDir().mkpath(macos) || !QFile::copy(tree->updater(), program) ||
        !writeFile(tree->tempDir() + QStringLiteral("/kv3clientupdateargs"),
                   "--clientupdate\nclient_macosx\n5\n#\n"))
      return QString();
    return program;
  }
  // Waits until a log line holds text; false after timeoutMs or when process ended first.
  bool waitForLine(const QString& text, int timeoutMs, const QProcess& process) const {
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < timeoutMs) {
      for (const QString& file : tree->logFiles()) {
        if (has(linesOf(file), text)) return true;
      }
      if (process.state() == QProcess::NotRunning) return false;
      QThread::msleep(20);
    }
    return false;
  }
  QTemporaryDir runtime;
};

// The client starts the installed updater whenever it starts: a second start while an update
// runs used to resume the same session beside it (same arguments file, same record).
TEST_F(OneUpdaterTest, ASecondStartWhileAnUpdaterRunsTouchesNothingAndEndsWithZero) {
  RunningUpdater first(*tree, {"client_macosx", "5"}, environment());
  // Its session fails against the area where nothing listens; it stays open after the notice.
  ASSERT_TRUE(first.waitForLogLine(QStringLiteral("onUpdateCanceled"), kRunTimeoutMs));
  ASSERT_TRUE(writeFile(tree->tempDir() + QStringLiteral("/kv3clientupdateargs"),
                        "--clientupdate\nclient_macosx\n5\n#\n"));
  const QStringList logsBefore = tree->logFiles();
  const QMap<QString, QString> before = treeOf(tree->root());
  waitForANewSecond();

  const RunResult second = runAlone({});
  ASSERT_TRUE(second.finished) << "the second start is still running";
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_TRUE(second.boxes.isEmpty()) << second.boxes.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(treeChanges(before, treeOf(tree->root())), QStringList());
  QStringList logs = tree->logFiles();
  for (const QString& file : logsBefore) logs.removeAll(file);
  ASSERT_EQ(logs.size(), 1);
  const QStringList lines = linesOf(logs.first());
  EXPECT_TRUE(has(lines, QStringLiteral("Another updater is running, this start ends")));
  EXPECT_FALSE(has(lines, QStringLiteral("parseCommandLineOptions"))) << "it went on";
  EXPECT_TRUE(first.isRunning());
}

TEST_F(OneUpdaterTest, TheLockOfAnUpdaterGoesWithItsProcess) {
  RunningUpdater first(*tree, {"client_macosx", "5"}, environment());
  ASSERT_TRUE(first.waitForLogLine(QStringLiteral("Updater lock taken"), kRunTimeoutMs));
  LockHolder other(tree->tempDir());
  EXPECT_FALSE(other.take());
  first.stop();  // SIGKILL
  EXPECT_TRUE(other.take());
}

// A staged updater waits a bounded time for a holder of the lock (an earlier step one, which
// held it until it ended, or another start): a holder that lets go just inside the bound
// hands the session over, one that holds on past it gets a start that says why it gives up,
// in the user's language, and ends with 1 having touched nothing.
struct StagedWaitCase {
  const char* name;
  int holdMs;  // after the staged updater said it waits; -1: for good
  bool takesOver;
};

const StagedWaitCase kStagedWaits[] = {
    {"HolderThatEndsJustInsideTheBound", kStepOneEndWaitMs - 1500, true},
    {"HolderThatStaysPastTheBound", -1, false},
};

void PrintTo(const StagedWaitCase& c, std::ostream* os) { *os << c.name; }

class StagedWaitTest : public OneUpdaterTest,
                       public ::testing::WithParamInterface<StagedWaitCase> {};

TEST_P(StagedWaitTest, WaitsForStepOneUpToTheBound) {
  const StagedWaitCase& c = GetParam();
  const QString staged = stageUpdater();
  ASSERT_FALSE(staged.isEmpty());
  const QString translations =
      tree->tempDir() + QStringLiteral("/korvane_temp_0/SharedSupport/translations");
  ASSERT_TRUE(QDir().mkpath(translations));
  ASSERT_TRUE(QFile::copy(QStringLiteral(KV_TRANSLATIONS_DIR "/update_de.qm"),
                          translations + QStringLiteral("/update_de.qm")));
  LockHolder stepOne(tree->tempDir());
  ASSERT_TRUE(stepOne.take());
  const QMap<QString, QString> before = treeOf(tree->root());

  QProcess process;
  QProcessEnvironment env = environment();
  env.insert(QStringLiteral("LC_ALL"), QStringLiteral("de_DE.UTF-8"));
  process.setProcessEnvironment(env);
  process.start(staged, QStringList());
  ASSERT_TRUE(process.waitForStarted(10000));
  ASSERT_TRUE(waitForLine(QStringLiteral("waiting up to 20 s for step one to end"), kRunTimeoutMs,
                          process));
  QElapsedTimer waited;
  waited.start();
  if (c.takesOver) {
    QThread::msleep(c.holdMs);
    stepOne.release();
    EXPECT_TRUE(waitForLine(QStringLiteral("Updater lock taken after"), 5000, process));
    EXPECT_TRUE(waitForLine(QStringLiteral("Removing old files done"), kRunTimeoutMs, process))
        << "step two goes on";
    // It says so in the lock file, for step one.
    EXPECT_TRUE(Handover::isStepTwoNote(
        UpdaterLock::readNote(tree->tempDir() + QStringLiteral("/kv3_updater.lock")),
        tree->tempDir() + QStringLiteral("/korvane_temp_0")));
    process.kill();
    process.waitForFinished(5000);
    return;
  }
  ASSERT_TRUE(process.waitForFinished(kStepOneEndWaitMs + kRunTimeoutMs));
  EXPECT_GE(waited.elapsed(), kStepOneEndWaitMs - 100);
  EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(process.exitCode(), 1);
  EXPECT_EQ(boxesIn(process.readAllStandardError()),
            QStringList{QString::fromUtf8(
                "Fehler|Ein anderes Aktualisierungsprogramm läuft noch, daher konnte Schritt zwei "
                "der Aktualisierung nicht beginnen. Die Aktualisierung wird beim nächsten Start "
                "fortgesetzt.|Ok|Critical")});
  const QStringList lines = linesOf(tree->logFiles().value(0));
  EXPECT_TRUE(has(lines, QStringLiteral("Updater lock still held after 20 s")));
  EXPECT_EQ(treeChanges(before, treeOf(tree->root())), QStringList());
}

INSTANTIATE_TEST_SUITE_P(Bound, StagedWaitTest, ::testing::ValuesIn(kStagedWaits),
                         [](const ::testing::TestParamInfo<StagedWaitCase>& info) {
                           return std::string(info.param.name);
                         });

// Between step one's end and the staged updater's lock, a start of the installed updater can
// take the lock and finish the session itself (a start without arguments resumes step two
// from the arguments file); the staged updater then has nothing left to do.
TEST_F(OneUpdaterTest, AStagedUpdaterWhoseSessionIsGoneEndsWithZero) {
  const QString staged = stageUpdater();
  ASSERT_FALSE(staged.isEmpty());
  LockHolder other(tree->tempDir());
  ASSERT_TRUE(other.take());
  QProcess process;
  process.setProcessEnvironment(environment());
  process.start(staged, QStringList());
  ASSERT_TRUE(process.waitForStarted(10000));
  ASSERT_TRUE(waitForLine(QStringLiteral("for step one to end"), kRunTimeoutMs, process));
  ASSERT_TRUE(QDir(tree->tempDir() + QStringLiteral("/korvane_temp_0")).removeRecursively());
  ASSERT_TRUE(QFile::remove(tree->tempDir() + QStringLiteral("/kv3clientupdateargs")));
  const QMap<QString, QString> before = treeOf(tree->root());
  other.release();
  ASSERT_TRUE(process.waitForFinished(kRunTimeoutMs));
  EXPECT_EQ(process.exitCode(), 0);
  EXPECT_TRUE(has(linesOf(tree->logFiles().value(0)),
                  QStringLiteral("The session of this updater is gone, this start ends")));
  EXPECT_EQ(treeChanges(before, treeOf(tree->root())), QStringList());
}

TEST_F(OneUpdaterTest, ALockFileThatCannotBeOpenedIsAFatalErrorThatTouchesNothing) {
  ASSERT_TRUE(QDir().mkpath(tree->tempDir() + QStringLiteral("/kv3_updater.lock")));
  const QMap<QString, QString> before = treeOf(tree->root());
  const RunResult result = runAlone({"client_macosx", "5"});
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.boxes, QStringList{"Error|Unable to lock the temp directory.|Ok|Critical"});
  EXPECT_EQ(treeChanges(before, treeOf(tree->root())), QStringList());
}

}  // namespace
