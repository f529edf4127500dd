// The real program (its test build, which answers message boxes) run as a new user would:
// copied into a client bundle tree, with a private temporary directory.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <cstring>
#include <ctime>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "bundletree.h"
#include "handover.h"
#include "sessionlayout.h"
#include "testutil.h"
#include "tree_snapshot.h"
#include "updateinidata.h"
#include "updaterlock.h"
#include "wait_bound.h"

namespace {

const int kRunTimeoutMs = kvtest::waitMs();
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
    // The markers go right after this line is written, on the same thread as the start of the
    // update that follows it: once that start is logged, they are gone or stay for good.
    ASSERT_TRUE(updater.waitForLogLine(QStringLiteral("delete_force_update_files"), kRunTimeoutMs));
    ASSERT_TRUE(updater.waitForLogLine(QStringLiteral("onStartUpdate"), kRunTimeoutMs));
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
  // The updater's own clock: the time in the first log line that holds text, or an invalid
  // time. The updater stamps a line when it writes it, so what it logged just before it
  // started a wait tells when the wait started, however late the test reads it.
  QDateTime loggedAt(const QString& text) const {
    for (const QString& file : tree->logFiles()) {
      for (const QString& line : linesOf(file)) {
        if (line.contains(text))
          return QDateTime::fromString(line.left(23), QStringLiteral("yyyy-MM-dd hh:mm:ss:zzz"));
      }
    }
    return QDateTime();
  }
#ifdef KV_READONLY_FOLDER_LIB
  // The folder behaves as one the updater cannot write, for root too (readonly_folder.c).
  static void readonlyFolder(QProcessEnvironment* env, const QString& folder) {
    preload(env, QStringLiteral(KV_READONLY_FOLDER_LIB));
    env->insert(QStringLiteral("KV_READONLY_DIR"), folder);
  }
#endif
  // The updater started with env loads library first. The test libraries are built without
  // the sanitizers, which want their runtime loaded first.
  static void preload(QProcessEnvironment* env, const QString& library) {
    env->insert(QStringLiteral("LD_PRELOAD"), library);
    const QString asan = env->value(QStringLiteral("ASAN_OPTIONS"));
    env->insert(QStringLiteral("ASAN_OPTIONS"),
                (asan.isEmpty() ? QString() : asan + QLatin1Char(':')) +
                    QStringLiteral("verify_asan_link_order=0"));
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

  const RunResult second = runAlone({});
  ASSERT_TRUE(second.finished) << "the second start is still running";
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_TRUE(second.boxes.isEmpty()) << second.boxes.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(treeChanges(before, treeOf(tree->root())), QStringList());
  // Nor does it leave a log: the client may start it many times during one update.
  EXPECT_EQ(tree->logFiles(), logsBefore);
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
// in the user's language, and ends with 1 having touched nothing (its note that it waits
// withdrawn). Both are measured on the updater's clock, from the time of its log line that
// says it waits. The same holds for an updater that can make no thread to end its wait at the
// bound (refused_threads.c): it tries now and then instead.
struct StagedWaitCase {
  const char* name;
  int holdMs;  // after the staged updater began to wait; -1: for good
  bool takesOver;
  bool noThread;
};

const StagedWaitCase kStagedWaits[] = {
    {"HolderThatEndsJustInsideTheBound", kStepOneEndWaitMs - 1500, true, false},
    {"HolderThatStaysPastTheBound", -1, false, false},
    {"NoThreadForTheWaitHolderThatEndsJustInsideTheBound", kStepOneEndWaitMs - 1500, true, true},
    {"NoThreadForTheWaitHolderThatStaysPastTheBound", -1, false, true},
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
  if (c.noThread) {
#ifndef KV_REFUSED_THREADS_LIB
    GTEST_SKIP() << "this build has no library that refuses threads";
#else
    preload(&env, QStringLiteral(KV_REFUSED_THREADS_LIB));
    env.insert(QStringLiteral("KV_REFUSE_THREADS"), QStringLiteral("1"));
#endif
  }
  process.setProcessEnvironment(env);
  process.start(staged, QStringList());
  ASSERT_TRUE(process.waitForStarted(kvtest::waitMs()));
  const QString waiting = QStringLiteral("waiting up to 20 s for step one to end");
  ASSERT_TRUE(waitForLine(waiting, kRunTimeoutMs, process));
  const QDateTime waitStarted = loggedAt(waiting);
  ASSERT_TRUE(waitStarted.isValid());
  const QString noThread = QStringLiteral("No thread for the wait for the updater lock");
  if (c.takesOver) {
    const qint64 left = QDateTime::currentDateTime().msecsTo(waitStarted.addMSecs(c.holdMs));
    if (left > 0) QThread::msleep(static_cast<unsigned long>(left));
    stepOne.release();
    EXPECT_TRUE(waitForLine(QStringLiteral("Updater lock taken after"), kRunTimeoutMs, process));
    EXPECT_TRUE(waitForLine(QStringLiteral("Removing old files done"), kRunTimeoutMs, process))
        << "step two goes on";
    EXPECT_EQ(loggedAt(noThread).isValid(), c.noThread);
    // It says so in the lock file, for step one.
    EXPECT_TRUE(Handover::isStepTwoNote(
        UpdaterLock::readNote(tree->tempDir() + QStringLiteral("/kv3_updater.lock")),
        tree->tempDir() + QStringLiteral("/korvane_temp_0")));
    process.kill();
    process.waitForFinished(kvtest::waitMs());
    return;
  }
  ASSERT_TRUE(process.waitForFinished(kStepOneEndWaitMs + kRunTimeoutMs));
  EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(process.exitCode(), 1);
  EXPECT_EQ(treeChanges(before, treeOf(tree->root())), QStringList());
  const QDateTime gaveUp = loggedAt(QStringLiteral("Updater lock still held after 20 s"));
  ASSERT_TRUE(gaveUp.isValid());
  EXPECT_GE(waitStarted.msecsTo(gaveUp), kStepOneEndWaitMs);
  EXPECT_EQ(loggedAt(noThread).isValid(), c.noThread);
  EXPECT_EQ(boxesIn(process.readAllStandardError()),
            QStringList{QString::fromUtf8(
                "Fehler|Ein anderes Aktualisierungsprogramm läuft noch, daher konnte Schritt zwei "
                "der Aktualisierung nicht beginnen. Die Aktualisierung wird beim nächsten Start "
                "fortgesetzt.|Ok|Critical")});
  const QStringList lines = linesOf(tree->logFiles().value(0));
  EXPECT_TRUE(has(lines, QStringLiteral("Updater lock still held after 20 s")));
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
  ASSERT_TRUE(process.waitForStarted(kvtest::waitMs()));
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

// Whichever run does step two of a session says so in the lock file, for step one that waits
// for it: also a start of the installed updater that took the lock the moment step one let
// go of it and resumes step two from the arguments file, as the client's start does. Step
// one used to report that step two could not be started while that start did it.
TEST_F(OneUpdaterTest, AStartThatResumesStepTwoFromTheArgumentsFileLeavesStepTwosNote) {
  const QString session = tree->tempDir() + QStringLiteral("/korvane_temp_0");
  ASSERT_TRUE(QDir().mkpath(session));
  ASSERT_TRUE(
      writeFile(tree->sharedSupport() + QStringLiteral("/update.ini"),
                QStringLiteral("[current]\nversion=5\ndir=%1\nkv3dir=%2/\ntype=client_macosx\n")
                    .arg(session, tree->contents())
                    .toUtf8()));
  ASSERT_TRUE(writeFile(tree->tempDir() + QStringLiteral("/kv3clientupdateargs"),
                        "--clientupdate\nclient_macosx\n5\n#\n"));
  RunningUpdater start(*tree, {}, environment());
  ASSERT_TRUE(start.waitForLogLine(QStringLiteral("Update engine initialized"), kRunTimeoutMs));
  EXPECT_TRUE(logHas(QStringLiteral("Continuing previous session")));
  EXPECT_TRUE(Handover::isStepTwoNote(
      UpdaterLock::readNote(tree->tempDir() + QStringLiteral("/kv3_updater.lock")), session));
  start.stop();
}

// A session record that cannot be written ends the run with a box that names the folder the
// update needs to write: the client's for the client's record, the temporary folder for step
// two's own record, which lies in its session folder there. No session folder is left but
// the staged updater's own.
struct UnwritableRecordCase {
  const char* name;
  bool staged;         // step two, run from a session folder
  const char* folder;  // what the box says the update needs write access to
};

const UnwritableRecordCase kUnwritableRecords[] = {
    {"ClientRecord", false, "the client's folder"},
    {"StagedUpdatersOwnRecord", true, "the temporary folder"},
};

void PrintTo(const UnwritableRecordCase& c, std::ostream* os) { *os << c.name; }

class UnwritableRecordTest : public OneUpdaterTest,
                             public ::testing::WithParamInterface<UnwritableRecordCase> {};

TEST_P(UnwritableRecordTest, TheBoxNamesTheFolderTheUpdateNeedsToWrite) {
  const UnwritableRecordCase& c = GetParam();
  QString program = tree->updater();
  QStringList args{"client_macosx", "5"};
  QString record = tree->sharedSupport() + QStringLiteral("/update.ini");
  QStringList sessions;
  if (c.staged) {
    program = stageUpdater();
    ASSERT_FALSE(program.isEmpty());
    args.clear();  // from the arguments file, as step one starts it
    record = tree->tempDir() + QStringLiteral("/korvane_temp_0/SharedSupport/update.ini");
    sessions << QStringLiteral("korvane_temp_0");
  }
  // Nobody writes a file where a folder stands, root included.
  ASSERT_TRUE(QDir().mkpath(record));

  QProcess process;
  process.setProcessEnvironment(environment());
  process.start(program, args);
  ASSERT_TRUE(process.waitForStarted(kRunTimeoutMs));
  ASSERT_TRUE(process.waitForFinished(kRunTimeoutMs));
  EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(process.exitCode(), 2);
  EXPECT_EQ(boxesIn(process.readAllStandardError()),
            QStringList{QStringLiteral("Error|Unable to write the session record %1: the update "
                                       "needs write access to %2.|Ok|Critical")
                            .arg(record, QString::fromUtf8(c.folder))});
  EXPECT_EQ(QDir(tree->tempDir()).entryList({QStringLiteral("korvane_temp_*")}, QDir::AllEntries),
            sessions);
}

INSTANTIATE_TEST_SUITE_P(Records, UnwritableRecordTest, ::testing::ValuesIn(kUnwritableRecords),
                         [](const ::testing::TestParamInfo<UnwritableRecordCase>& info) {
                           return std::string(info.param.name);
                         });

// What stands at the lock's name and cannot be removed is named in the box, with the path;
// it stays, and so does everything else. A folder that holds something is never emptied; a
// file of another user stays where the updater may not remove it (the temporary folder made
// one it cannot write, for root too).
struct ObstacleCase {
  const char* name;
  bool readonlyTemp;
  const char* what;
  const char* reason;
};

const ObstacleCase kObstacles[] = {
    {"AFolderThatHoldsSomething", false, "a folder", "Directory not empty"},
    {"AFileOfAnotherUserInATemporaryFolderTheUpdaterCannotWrite", true, "a file of another user",
     "Permission denied"},
};

void PrintTo(const ObstacleCase& c, std::ostream* os) { *os << c.name; }

class LockObstacleTest : public OneUpdaterTest,
                         public ::testing::WithParamInterface<ObstacleCase> {};

TEST_P(LockObstacleTest, IsAFatalErrorThatNamesItAndTouchesNothing) {
  const ObstacleCase& c = GetParam();
  const QString lock = tree->tempDir() + QStringLiteral("/kv3_updater.lock");
  QProcessEnvironment env = environment();
  if (c.readonlyTemp) {
#ifndef KV_READONLY_FOLDER_LIB
    GTEST_SKIP() << "this build has no library that makes a folder read-only";
#else
    if (::geteuid() != 0) GTEST_SKIP() << "planting a file of another user needs root";
    ASSERT_TRUE(writeFile(lock, "left by another user"));
    ASSERT_EQ(::chown(QFile::encodeName(lock).constData(), 65534, 65534), 0);
    readonlyFolder(&env, tree->tempDir());
#endif
  } else {
    ASSERT_TRUE(writeFile(lock + QStringLiteral("/someone's.txt"), "keep"));
  }
  const QMap<QString, QString> before = treeOf(tree->root());
  const RunResult result = runToEnd(*tree, {"client_macosx", "5"}, kRunTimeoutMs, env);
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.boxes,
            QStringList{QStringLiteral("Error|Unable to lock the temp directory. %1 is %2, not the "
                                       "updater's lock file, and the updater cannot remove it "
                                       "(%3). Start the update again once it is gone.|Ok|Critical")
                            .arg(lock, QLatin1String(c.what), QLatin1String(c.reason))});
  EXPECT_EQ(treeChanges(before, treeOf(tree->root())), QStringList());
}

INSTANTIATE_TEST_SUITE_P(Obstacles, LockObstacleTest, ::testing::ValuesIn(kObstacles),
                         [](const ::testing::TestParamInfo<ObstacleCase>& info) {
                           return std::string(info.param.name);
                         });

// The start's sweep takes every link inside a folder it removes as the link itself. A link it
// cannot remove (in a folder the user may not write, whose files are the user's own) stays,
// and so does what it leads to: a walk that gave the link write permission to try again
// changed the mode of the file outside.
TEST_F(OneUpdaterTest, TheSweepLeavesWhatALinkItCannotRemoveLeadsTo) {
#ifndef KV_READONLY_FOLDER_LIB
  GTEST_SKIP() << "this build has no library that makes a folder read-only";
#else
  const QString leftover = tree->tempDir() + QStringLiteral("/korvane_temp_5");
  const QString outside = tree->root() + QStringLiteral("/outside/precious");
  ASSERT_TRUE(writeFile(outside, "keep"));
  ASSERT_EQ(::chmod(QFile::encodeName(outside).constData(), 0444), 0);
  ASSERT_TRUE(QDir().mkpath(leftover));
  ASSERT_TRUE(QFile::link(outside, leftover + QStringLiteral("/precious")));
  QThread::msleep(50);  // beyond the file system clock's tick
  QProcessEnvironment env = environment();
  readonlyFolder(&env, leftover);
  env.insert(QStringLiteral("KV_READONLY_OWN_FILES"), QStringLiteral("1"));

  RunningUpdater updater(*tree, {"client_macosx", "5"}, env);
  EXPECT_TRUE(updater.waitForLogLine(
      QStringLiteral("Could not remove a session folder that no record names"), kRunTimeoutMs));
  updater.stop();
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(outside).constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0444u);
  EXPECT_EQ(readFile(outside), QByteArray("keep"));
  EXPECT_TRUE(QFileInfo(leftover + QStringLiteral("/precious")).isSymLink());
#endif
}

// A temporary folder in which no new file can be made (full_folder.c): full, or a tmpfs that
// has a page or two left. The records a start reads are read all the same. A second client's
// session folder, which its owner's record names, used to go as one that no record names, the
// configuration folder's channel read as absent (the built-in stable one), and this client's
// own record too (its session started anew).
TEST_F(OneUpdaterTest, AFullTemporaryFolderReadsTheRecordsAsTheyAre) {
#ifndef KV_FULL_FOLDER_LIB
  GTEST_SKIP() << "this build has no library that fills a folder";
#else
  const QString theirs = tree->tempDir() + QStringLiteral("/korvane_temp_5");
  const QString theirClient = tree->root() + QStringLiteral("/other_client/Contents/");
  const QString theirIni = theirClient + QStringLiteral("SharedSupport/update.ini");
  const QString download = theirs + QStringLiteral("/mac/kv3client_mac_patch_");
  ASSERT_TRUE(writeFile(download, "downloaded"));
  ASSERT_TRUE(SessionLayout(theirs).writeOwner(theirIni));
  ASSERT_TRUE(QDir().mkpath(theirClient + QStringLiteral("SharedSupport")));
  ASSERT_TRUE(
      UpdateIniData::modifyAt(theirIni, 641, theirs, theirClient, QStringLiteral("client_macosx")));
  // This client's own session, which the start resumes.
  const QString own = tree->tempDir() + QStringLiteral("/korvane_temp_3");
  ASSERT_TRUE(writeFile(own + QStringLiteral("/mac/kv3client_mac_patch_"), "downloaded"));
  ASSERT_TRUE(UpdateIniData::modifyAt(tree->sharedSupport() + QStringLiteral("/update.ini"), 5, own,
                                      tree->contents() + QLatin1Char('/'),
                                      QStringLiteral("client_macosx")));
  // What the earlier starts left: the lock file, which a full folder could not take anew.
  ASSERT_TRUE(writeFile(tree->tempDir() + QStringLiteral("/kv3_updater.lock"), ""));
  QThread::msleep(50);  // beyond the file system clock's tick
  QProcessEnvironment env = environment();
  preload(&env, QStringLiteral(KV_FULL_FOLDER_LIB));
  env.insert(QStringLiteral("KV_FULL_DIR"), tree->tempDir());

  RunningUpdater updater(*tree, {"client_macosx", "5"}, env);
  EXPECT_TRUE(updater.waitForLogLine(QStringLiteral("onUpdateCanceled"), kRunTimeoutMs));
  updater.stop();
  EXPECT_TRUE(logHas(QStringLiteral("Alpha channel detected, URL = \"http://127.0.0.1:9/area/\"")));
  EXPECT_EQ(readFile(download), QByteArray("downloaded"));
  EXPECT_TRUE(logHas(QStringLiteral("Keeping a session folder that its owner's record names")));
  EXPECT_TRUE(logHas(QStringLiteral("Continuing previous session")));
#endif
}

// A start killed while it reads a record leaves nothing in the temporary folder that a start
// run to its end does not leave (full_folder.c kills it as it makes a file there once it has
// opened a record); nor does one that follows such starts. Each killed start used to leave a
// file there for good.
TEST_F(OneUpdaterTest, StartsKilledWhileTheyReadARecordLeaveNothingInTheTemporaryFolder) {
#ifndef KV_FULL_FOLDER_LIB
  GTEST_SKIP() << "this build has no library that fills a folder";
#else
  const QDir temp(tree->tempDir());
  const auto entries = [&temp] {
    return temp.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  };
  // Each start to its failed session, or to its end when it is killed before; the log that is
  // watched is its own.
  const auto start = [this](const QProcessEnvironment& env) {
    for (const QString& file : tree->logFiles())
      QFile::remove(tree->tempDir() + QStringLiteral("/korvane_update_log/") + file);
    RunningUpdater updater(*tree, {"client_macosx", "5"}, env);
    const bool failed = updater.waitForLogLine(QStringLiteral("onUpdateCanceled"), kRunTimeoutMs);
    updater.stop();
    return failed;
  };
  ASSERT_TRUE(start(environment()));
  const QStringList left = entries();
  QProcessEnvironment env = environment();
  preload(&env, QStringLiteral(KV_FULL_FOLDER_LIB));
  env.insert(QStringLiteral("KV_FULL_DIR"), tree->tempDir());
  env.insert(QStringLiteral("KV_FULL_KILL"), QStringLiteral("1"));
  // Killed, or on to its failed session when nothing is made there while it reads.
  for (int n = 0; n < 3; ++n) start(env);
  EXPECT_EQ(entries(), left);
  ASSERT_TRUE(start(environment()));
  EXPECT_EQ(entries(), left);
#endif
}

// Two starts at an entry that neither may open: the first removes it and makes the lock file
// anew while the second, whose open failed, has not looked at the name again. The second
// start is held right after its failed open (held_open.c, which also refuses root a file its
// owner may not read) while the test plays the first; then it looks again. It finds the lock
// that the first holds by then, or takes the one the first has not made yet; it used to end
// with "Unable to lock the temp directory.".
bool plantUnreadableFile(const QString& path) {
  return writeFile(path, "") && ::chmod(QFile::encodeName(path).constData(), 0) == 0;
}

bool plantSocket(const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  if (native.size() >= static_cast<int>(sizeof(address.sun_path))) return false;
  std::memcpy(address.sun_path, native.constData(), static_cast<size_t>(native.size()));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);  // the socket's entry stays
  return bound;
}

struct UnopenableCase {
  const char* name;
  bool (*plant)(const QString&);
  bool madeAnew;  // the first start has made the lock file and holds it, or only removed the entry
};

const UnopenableCase kUnopenables[] = {
    {"AFileOfMode000ReplacedByTheLockFile", plantUnreadableFile, true},
    {"ASocketReplacedByTheLockFile", plantSocket, true},
    {"AFileOfMode000OnlyRemoved", plantUnreadableFile, false},
    {"ASocketOnlyRemoved", plantSocket, false},
};

void PrintTo(const UnopenableCase& c, std::ostream* os) { *os << c.name; }

class UnopenableEntryTest : public OneUpdaterTest,
                            public ::testing::WithParamInterface<UnopenableCase> {};

TEST_P(UnopenableEntryTest, TheSecondOfTwoStartsFindsWhatTheFirstMadeInItsPlace) {
#ifndef KV_HELD_OPEN_LIB
  GTEST_SKIP() << "this build has no library that holds a start after a failed open";
#else
  const UnopenableCase& c = GetParam();
  const QString lock = tree->tempDir() + QStringLiteral("/kv3_updater.lock");
  ASSERT_TRUE(c.plant(lock));
  QTemporaryDir marks;
  ASSERT_TRUE(marks.isValid());
  const QString go = marks.filePath(QStringLiteral("go"));
  QProcessEnvironment env = environment();
  preload(&env, QStringLiteral(KV_HELD_OPEN_LIB));
  env.insert(QStringLiteral("KV_HELD_OPEN"), lock);
  env.insert(QStringLiteral("KV_HELD_OPEN_GO"), go);

  QProcess second;
  second.setProcessEnvironment(env);
  second.start(tree->updater(), QStringList());
  ASSERT_TRUE(second.waitForStarted(kvtest::waitMs()));
  QDeadlineTimer deadline(kRunTimeoutMs);
  while (!QFileInfo::exists(go + QStringLiteral(".held")) && !deadline.hasExpired() &&
         second.state() != QProcess::NotRunning)
    second.waitForFinished(20);
  ASSERT_TRUE(QFileInfo::exists(go + QStringLiteral(".held"))) << "the open did not fail";

  // The first start: the entry removed as itself, and the lock file made in its place.
  ASSERT_EQ(::unlink(QFile::encodeName(lock).constData()), 0);
  std::unique_ptr<LockHolder> first;
  if (c.madeAnew) {
    first = std::make_unique<LockHolder>(tree->tempDir());
    ASSERT_TRUE(first->take());
  }
  ASSERT_TRUE(writeFile(go, ""));

  if (c.madeAnew) {
    ASSERT_TRUE(second.waitForFinished(kRunTimeoutMs));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(boxesIn(second.readAllStandardError()), QStringList());
    EXPECT_EQ(tree->logFiles(), QStringList()) << "a start that finds the lock held keeps no log";
  } else {
    const QString taken = QStringLiteral("Updater lock taken");
    QDeadlineTimer until(kRunTimeoutMs);
    while (!logHas(taken) && !until.hasExpired() && second.state() != QProcess::NotRunning)
      second.waitForFinished(20);
    EXPECT_TRUE(logHas(taken))
        << boxesIn(second.readAllStandardError()).join(QLatin1Char('\n')).toStdString();
    struct stat made {};
    EXPECT_EQ(::lstat(QFile::encodeName(lock).constData(), &made), 0);
    EXPECT_EQ(made.st_mode, mode_t(S_IFREG | 0600)) << "the lock file it made";
    second.kill();
    second.waitForFinished(kvtest::waitMs());
  }
#endif
}

INSTANTIATE_TEST_SUITE_P(Entries, UnopenableEntryTest, ::testing::ValuesIn(kUnopenables),
                         [](const ::testing::TestParamInfo<UnopenableCase>& info) {
                           return std::string(info.param.name);
                         });

// The end of a run waits for the work of the thread pool for a bounded time: work that ends
// meanwhile is waited for, and work stuck past the bound (a disk that no longer answers)
// is left to end with the process. The work is the start's sweep of a session folder that
// an updater which ended left, whose deletions slow_deletes.c holds until the test lets them
// go: here only once the event loop has ended, or never. The run itself fails against an
// area where nothing listens, and the window closes after the cancel notice.
struct PoolEndCase {
  const char* name;
  bool letGo;  // the deletions go on once the event loop has ended
};

const PoolEndCase kPoolEnds[] = {
    {"WorkThatEndsWithinTheBoundIsWaitedFor", true},
    {"WorkStuckPastTheBoundIsLeftToEndWithTheProcess", false},
};

void PrintTo(const PoolEndCase& c, std::ostream* os) { *os << c.name; }

class PoolEndTest : public OneUpdaterTest, public ::testing::WithParamInterface<PoolEndCase> {};

TEST_P(PoolEndTest, TheEndWaitsForThePoolUpToTheBound) {
#ifndef KV_SLOW_DELETES_LIB
  GTEST_SKIP() << "this build has no library that holds deletions";
#else
  const PoolEndCase& c = GetParam();
  const QString leftover = tree->tempDir() + QStringLiteral("/korvane_temp_5");
  ASSERT_TRUE(writeFile(leftover + QStringLiteral("/part.dat"), "left by an updater that ended"));
  // Made before the lock was taken: a day ago.
  const struct timeval dayAgo[2] = {{::time(nullptr) - 86400, 0}, {::time(nullptr) - 86400, 0}};
  ASSERT_EQ(::utimes(QFile::encodeName(leftover).constData(), dayAgo), 0);
  QTemporaryDir marks;
  ASSERT_TRUE(marks.isValid());
  const QString go = marks.filePath(QStringLiteral("go"));
  QProcessEnvironment env = environment();
  preload(&env, QStringLiteral(KV_SLOW_DELETES_LIB));
  env.insert(QStringLiteral("KV_SLOW_DIR"), leftover);
  env.insert(QStringLiteral("KV_SLOW_UNTIL"), go);
  env.insert(QStringLiteral("KV_BOX_CLOSE"), QStringLiteral("Update"));
  env.insert(QStringLiteral("KV_BOX_DETAILS"), QStringLiteral("1"));

  QProcess process;
  process.setProcessEnvironment(env);
  process.start(tree->updater(), {"client_macosx", "5"});
  ASSERT_TRUE(process.waitForStarted(kvtest::waitMs()));
  // The box answerer says so when the event loop ends.
  QByteArray errors;
  QDeadlineTimer deadline(kRunTimeoutMs);
  while (!errors.contains("KV_DETAILS_END ") && !deadline.hasExpired() &&
         process.state() != QProcess::NotRunning) {
    process.waitForReadyRead(20);
    errors += process.readAllStandardError();
  }
  ASSERT_TRUE(errors.contains("KV_DETAILS_END ")) << errors.constData();
  if (c.letGo) {
    ASSERT_TRUE(writeFile(go, ""));
  }
  ASSERT_TRUE(process.waitForFinished(kRunTimeoutMs)) << "the end waits for the pool for good";
  EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(process.exitCode(), 0);
  EXPECT_EQ(logHas(QStringLiteral("Work of the pool still running after 10 s, the process ends "
                                  "without it")),
            !c.letGo);
  EXPECT_EQ(QFileInfo::exists(leftover), !c.letGo) << "the sweep ended before the process";
#endif
}

INSTANTIATE_TEST_SUITE_P(Bound, PoolEndTest, ::testing::ValuesIn(kPoolEnds),
                         [](const ::testing::TestParamInfo<PoolEndCase>& info) {
                           return std::string(info.param.name);
                         });

// A start that finds the lock held leaves every log alone, the one named by its own second
// included: the running updater may have started in that second and writes there; its own
// log it removes as it ends. A start that takes the lock replaces the log of an earlier run of
// its second, which has ended.
TEST_F(OneUpdaterTest, OnlyAStartThatHoldsTheLockTakesTheLogNameOfItsSecond) {
  const QString folder = tree->tempDir() + QStringLiteral("/korvane_update_log/");
  const QByteArray running("the running updater's log\n");
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "the lock held" : "the lock free");
    QDir(folder).removeRecursively();
    // A log for each second the start can begin in, from just before it to its time-out.
    const QDateTime from = QDateTime::currentDateTime().addSecs(-1);
    QStringList planted;
    for (int s = 0; s <= kRunTimeoutMs / 1000 + 2; ++s) {
      planted << QStringLiteral("update__") +
                     from.addSecs(s).toString(QStringLiteral("yyyy-MM-dd__hh_mm_ss")) +
                     QStringLiteral(".log");
      ASSERT_TRUE(writeFile(folder + planted.last(), running));
    }
    LockHolder other(tree->tempDir());
    if (held) {
      ASSERT_TRUE(other.take());
    }
    const RunResult result = held ? runAlone(QStringList()) : runAlone({"client_macosx", "abc"});
    other.release();
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, held ? 0 : 1);

    QStringList changed;
    for (const QString& name : planted) {
      if (readFile(folder + name) != running) changed << name;
    }
    QStringList added = tree->logFiles();
    for (const QString& name : planted) added.removeAll(name);
    if (held) {
      EXPECT_EQ(changed, QStringList());
      EXPECT_EQ(added, QStringList());
    } else {
      EXPECT_EQ(added, QStringList());
      ASSERT_EQ(changed.size(), 1) << changed.join(QLatin1Char(' ')).toStdString();
      const QStringList lines = linesOf(changed.first());
      EXPECT_TRUE(has(lines, QStringLiteral("Failed to parse command line options")));
      EXPECT_FALSE(has(lines, QStringLiteral("the running updater's log")));
    }
  }
}

}  // namespace
