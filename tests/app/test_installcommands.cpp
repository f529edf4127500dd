// Install commands run from the session folder and the restart question they can lead to.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QMetaMethod>
#include <QPointer>
#include <QRunnable>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>

#include <functional>

#include <signal.h>

#include "configuration.h"
#include "mainwindow.h"
#include "prepostinstalltaskspecification.h"
#include "releasefiles.h"
#include "testutil.h"
#include "updateinidata.h"

namespace {

const QFile::Permissions kMode0644 =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
const QFile::Permissions kMode0755 =
    kMode0644 | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;

QByteArray script(const char* body) { return QByteArray("#!/bin/sh\n") + body + "\n"; }

// Records what a task tells its parent, in order.
struct Recorder {
  explicit Recorder(TaskSpecification* task) {
    QObject::connect(task, &TaskSpecification::message, task,
                     [this](const QString& text) { messages << text; });
    QObject::connect(task, &TaskSpecification::finished, task, [this] { ++ends; });
    QObject::connect(task, &TaskSpecification::canceled, task, [this] { ++ends; });
  }
  QStringList messages;
  int ends = 0;
};

class InstallCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An earlier test's answer to the restart question ended the commands of its run.
    PrePostInstallFunc::allowCommands();
    ASSERT_TRUE(session.isValid());
    config.m_tempDir = session.path();
    QFile::remove(UpdateIniData::getIniPath());
    for (const char* name : {"kv3_force_update", "kv3_force_update_check"}) {
      const QString marker = QDir::tempPath() + QLatin1Char('/') + QLatin1String(name);
      QFile::remove(marker);
      QDir().rmdir(marker);
    }
  }

  // Puts a command into the session folder and returns its entry, vouched for by the plan
  // with the hash of bytes.
  PrePostEntry command(const QString& name, const QByteArray& bytes,
                       const QStringList& args = QStringList(),
                       QFile::Permissions mode = kMode0644) {
    const QString file = session.filePath(name);
    EXPECT_TRUE(writeFile(file, bytes));
    QFile::setPermissions(file, mode);
    PrePostEntry entry(name, args);
    entry.hash = sha512(bytes);
    return entry;
  }

  // Runs one command to its end.
  Recorder run(PrePostEntry& entry, int* state) {
    PrePostInstallTaskSpecification task(&entry, &config, nullptr, 0.1);
    Recorder recorder(&task);
    task.execute();
    EXPECT_TRUE(waitUntil([&] { return recorder.ends > 0; }));
    *state = task.m_state;
    return recorder;
  }

  QString marker(const char* name) const {
    return QDir::tempPath() + QLatin1Char('/') + QLatin1String(name);
  }

  QTemporaryDir session;
  Configuration config;
};

// How a command ends: its exit, a crash, or a start the plan does not vouch for.
struct ExitCase {
  const char* name;
  const char* body;     // the script after "#!/bin/sh"; nullptr for no file at all
  const char* hash;     // "right", "empty" (outside the plan) or "changed" (edited after its check)
  const char* outcome;  // the message after "Starting setup", "" for none
  int state;
};

const ExitCase kExits[] = {
    {"ExitZero", "exit 0", "right", "setup completed sucessfully", TASK_FINISHED},
    {"ExitOne", "exit 1", "right", "Failed to complete setup, exit code: 1", TASK_FAILED},
    {"ExitTwo", "exit 2", "right", "", TASK_FAILED},
    // A POSIX exit status keeps 8 bits: exit 1010 arrives as 242.
    {"Exit1010", "exit 1010", "right", "setup completed sucessfully, reboot required",
     TASK_FINISHED},
    {"Exit242", "exit 242", "right", "setup completed sucessfully, reboot required", TASK_FINISHED},
    {"Crash", "kill -SEGV $$", "right", "", TASK_FAILED},
    {"Missing", nullptr, "right", "Failed to run setup", TASK_FAILED},
    {"OutsideThePlan", "exit 0", "empty", "Failed to run setup", TASK_FAILED},
    {"ChangedAfterItsCheck", "exit 0", "changed", "Failed to run setup", TASK_FAILED},
    // Nothing reads what a command prints, so it goes nowhere instead of into the updater's
    // memory: exit 0 only when both of its outputs are the null device.
    {"PrintsIntoTheNullDevice",
     "[ \"$(readlink /proc/$$/fd/1)\" = /dev/null ] && [ \"$(readlink /proc/$$/fd/2)\" = "
     "/dev/null ] || exit 1",
     "right", "setup completed sucessfully", TASK_FINISHED},
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class ExitTest : public InstallCommandTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitTest, EndsAsTheExitSays) {
  const ExitCase& c = GetParam();
  PrePostEntry entry(QStringLiteral("setup"), QStringList());
  if (c.body) entry = command(QStringLiteral("setup"), script(c.body));
  if (!c.body) entry.hash = sha512(script("exit 0"));
  if (QByteArray(c.hash) == "empty") entry.hash.clear();
  if (QByteArray(c.hash) == "changed") {
    ASSERT_TRUE(writeFile(session.filePath(QStringLiteral("setup")), script("echo changed")));
  }

  int state = TASK_IDLE;
  const Recorder recorder = run(entry, &state);
  QStringList expected{QStringLiteral("Starting setup")};
  if (*c.outcome) expected << QString::fromUtf8(c.outcome);
  EXPECT_EQ(recorder.messages, expected);
  EXPECT_EQ(state, c.state);
}

INSTANTIATE_TEST_SUITE_P(Commands, ExitTest, ::testing::ValuesIn(kExits),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallCommandTest, PlannedWithMode0644IsMadeExecutableAndGetsItsArguments) {
  PrePostEntry entry = command(QStringLiteral("tools/setup"),
                               script("printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args.txt\""),
                               {QStringLiteral("a"), QStringLiteral("b=1")}, kMode0644);
  int state = TASK_IDLE;
  run(entry, &state);
  EXPECT_EQ(state, TASK_FINISHED);
  EXPECT_EQ(readFile(session.filePath(QStringLiteral("tools/args.txt"))),
            QByteArray("--a\n--b=1\n"));
  EXPECT_EQ(QFile::permissions(session.filePath(QStringLiteral("tools/setup"))) &
                QFile::Permissions(0x7077),
            kMode0755);

  PrePostEntry bare =
      command(QStringLiteral("tools/setup"), script("echo $# > \"$(dirname \"$0\")/args.txt\""));
  run(bare, &state);
  EXPECT_EQ(readFile(session.filePath(QStringLiteral("tools/args.txt"))), QByteArray("0\n"));
}

TEST_F(InstallCommandTest, ACommandBehindALinkLeadingOutsideDoesNotRun) {
  QTemporaryDir outside;
  const QByteArray bytes = script("touch \"$0.ran\"");
  ASSERT_TRUE(writeFile(outside.filePath(QStringLiteral("setup")), bytes));
  ASSERT_TRUE(QFile::link(outside.path(), session.filePath(QStringLiteral("tools"))));
  PrePostEntry entry(QStringLiteral("tools/setup"), QStringList());
  entry.hash = sha512(bytes);
  int state = TASK_IDLE;
  const Recorder recorder = run(entry, &state);
  EXPECT_EQ(recorder.messages, (QStringList{QStringLiteral("Starting tools/setup"),
                                            QStringLiteral("Failed to run tools/setup")}));
  EXPECT_EQ(state, TASK_FAILED);
  EXPECT_FALSE(QFile::exists(outside.filePath(QStringLiteral("setup.ran"))));
  EXPECT_EQ(QFile::permissions(outside.filePath(QStringLiteral("setup"))) & QFile::ExeOwner, 0)
      << "nothing outside is made executable";
}

// The work item may wait for a pool thread, or run, after the task tree and its plan are
// released: it works on its own copy of the entry.
TEST_F(InstallCommandTest, WorkItemOutlivesThePlansEntry) {
  auto* entry = new PrePostEntry(command(QStringLiteral("setup"),
                                         script("echo $1 > \"$(dirname \"$0\")/args.txt\""),
                                         {QStringLiteral("late")}));
  PrePostInstallFunc func(entry, &config);
  // Overwritten before it is freed, so that a read of the freed entry cannot pass by chance.
  *entry = PrePostEntry(QStringLiteral("gone"), QStringList());
  delete entry;
  EXPECT_TRUE(func.run());
  EXPECT_EQ(readFile(session.filePath(QStringLiteral("args.txt"))), QByteArray("--late\n"));
}

TEST_F(InstallCommandTest, ListRunsInOrderAndStopsAtTheFirstFailure) {
  QList<PrePostEntry> list{
      command(QStringLiteral("one"), script("echo 1 >> \"$(dirname \"$0\")/log\"")),
      command(QStringLiteral("two"), script("exit 1")),
      command(QStringLiteral("three"), script("echo 3 >> \"$(dirname \"$0\")/log\""))};
  PrePostInstallListTaskSpecification task(&list, &config, nullptr, 0.1);
  Recorder recorder(&task);
  task.execute();
  ASSERT_TRUE(waitUntil([&] { return recorder.ends > 0; }));
  EXPECT_EQ(task.m_state, TASK_FAILED);
  EXPECT_EQ(recorder.messages,
            (QStringList{"Starting install condition", "Starting one", "one completed sucessfully",
                         "Starting two", "Failed to complete two, exit code: 1"}));
  EXPECT_EQ(readFile(session.filePath(QStringLiteral("log"))), QByteArray("1\n"));
  ASSERT_EQ(task.m_allTasks.size(), 3);
  EXPECT_EQ(task.m_allTasks.at(0)->m_weight, 0.1) << "0.1 each, whatever their number";
}

TEST_F(InstallCommandTest, EmptyListFinishesAtOnceWithoutAWord) {
  QList<PrePostEntry> list;
  PrePostInstallListTaskSpecification task(&list, &config, nullptr, 0.1);
  Recorder recorder(&task);
  task.execute();
  EXPECT_EQ(recorder.ends, 1);
  EXPECT_EQ(task.m_state, TASK_FINISHED);
  EXPECT_TRUE(recorder.messages.isEmpty());
}

TEST_F(InstallCommandTest, WithoutAWindowARestartRequestAsksNobody) {
  ASSERT_EQ(MainWindow::s_instance, nullptr);
  PrePostEntry entry = command(QStringLiteral("setup"), script("exit 1010"));
  int state = TASK_IDLE;
  run(entry, &state);
  EXPECT_EQ(state, TASK_FINISHED);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_FALSE(QFile::exists(marker("kv3_force_update")));
  EXPECT_FALSE(QFile::exists(marker("kv3_force_update_check")));
}

// What the restart question looked like when it was answered.
struct Question {
  QString title;
  QString text;
  QStringList buttons;
  bool yesPreselected = false;
};

// Answers the restart question once ready() holds, with answer (NoButton: closes the box).
class QuestionAnswerer : public QObject {
 public:
  QuestionAnswerer(std::function<bool()> ready, QMessageBox::StandardButton answer)
      : m_ready(std::move(ready)), m_answer(answer) {
    connect(&m_timer, &QTimer::timeout, this, &QuestionAnswerer::poll);
    m_timer.start(10);
  }
  QList<Question> questions;

 private:
  void poll() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible() || !m_ready()) return;
    Question q;
    q.title = box->windowTitle();
    q.text = box->text();
    for (QAbstractButton* b : box->buttons())
      q.buttons << (box->standardButton(b) == QMessageBox::Yes ? "Yes" : "No");
    q.yesPreselected = box->defaultButton() == box->button(QMessageBox::Yes);
    questions << q;
    if (m_answer == QMessageBox::NoButton)
      box->reject();
    else
      box->button(m_answer)->click();
  }
  QTimer m_timer;
  std::function<bool()> m_ready;
  QMessageBox::StandardButton m_answer;
};

struct RestartCase {
  const char* name;
  int commands;  // each exits 1010
  QMessageBox::StandardButton answer;
  const char* marker;
};

const RestartCase kRestarts[] = {
    {"Yes", 1, QMessageBox::Yes, "kv3_force_update"},
    {"No", 1, QMessageBox::No, "kv3_force_update_check"},
    {"Closed", 1, QMessageBox::NoButton, "kv3_force_update_check"},
    {"TwoCommandsAskOnce", 2, QMessageBox::Yes, "kv3_force_update"},
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class RestartTest : public InstallCommandTest, public ::testing::WithParamInterface<RestartCase> {};

// The question is open before the command's task ends and is answered only after the whole
// list has ended, so a second request arrives while it is open.
TEST_P(RestartTest, AsksOnceLeavesTheAnswerAndQuits) {
  const RestartCase& c = GetParam();
  ASSERT_TRUE(writeFile(marker(c.marker), "old content"));
  QList<PrePostEntry> list;
  for (int i = 0; i < c.commands; ++i)
    list << command(QStringLiteral("setup%1").arg(i), script("exit 1010"));
  MainWindow window(&config);
  PrePostInstallListTaskSpecification task(&list, &config, nullptr, 0.1);
  QList<bool> openAtEnd;
  QuestionAnswerer answerer([&] { return task.m_state == TASK_FINISHED; }, c.answer);
  QTimer::singleShot(0, &task, [&] {
    task.execute();
    for (TaskSpecification* child : task.m_allTasks) {
      QObject::connect(child, &TaskSpecification::finished, [&] {
        openAtEnd << (qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr);
      });
    }
  });
  QTimer::singleShot(20000, [] { QCoreApplication::exit(99); });
  EXPECT_EQ(QApplication::exec(), 0) << "the answer ends the run";

  EXPECT_EQ(task.m_state, TASK_FINISHED);
  ASSERT_EQ(answerer.questions.size(), 1);
  const Question& q = answerer.questions.first();
  EXPECT_EQ(q.title, QStringLiteral("Confirm reboot"));
  EXPECT_EQ(q.text, QStringLiteral(
                        "<p>A computer restart is required to proceed with the client update. If "
                        "you do not reboot now, the Korvane update will be cancelled.</p><p>Do "
                        "you want to reboot now?</p>"));
  EXPECT_EQ(q.buttons, (QStringList{"Yes", "No"}));
  EXPECT_TRUE(q.yesPreselected);
  QList<bool> allOpen;
  for (int i = 0; i < c.commands; ++i) allOpen << true;
  EXPECT_EQ(openAtEnd, allOpen) << "the question is open before each command's task ends";
  EXPECT_TRUE(QFile::exists(marker(c.marker)));
  EXPECT_EQ(QFileInfo(marker(c.marker)).size(), 0) << "an existing marker is emptied";
  const char* other =
      QByteArray(c.marker) == "kv3_force_update" ? "kv3_force_update_check" : "kv3_force_update";
  EXPECT_FALSE(QFile::exists(marker(other)));
  EXPECT_TRUE(window.outputTextEdit->toPlainText().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Answers, RestartTest, ::testing::ValuesIn(kRestarts),
                         [](const auto& info) { return std::string(info.param.name); });

bool alive(qint64 pid) {
  if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  // A zombie has ended; only its parent has not looked yet.
  const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
  const int end = stat.lastIndexOf(')');
  return end > 0 && stat.mid(end + 2, 1) != "Z";
}

// The answer ends the run at once: a later command that still runs (one that hangs) goes with
// its whole process group, its child included, and no pool thread waits for it any more.
TEST_F(InstallCommandTest, AnAnswerEndsALaterCommandThatStillRuns) {
  const QString hangPid = session.filePath(QStringLiteral("hang.pid"));
  const QString childPid = session.filePath(QStringLiteral("child.pid"));
  QList<PrePostEntry> list{command(QStringLiteral("ask"), script("exit 1010")),
                           command(QStringLiteral("hang"), script("dir=\"$(dirname \"$0\")\"\n"
                                                                  "sleep 100000 &\n"
                                                                  "echo $! > \"$dir/child.pid\"\n"
                                                                  "echo $$ > \"$dir/hang.pid\"\n"
                                                                  "wait"))};
  MainWindow window(&config);
  PrePostInstallListTaskSpecification task(&list, &config, nullptr, 0.1);
  // Answered once the hanging command runs.
  QuestionAnswerer answerer([&] { return QFileInfo(hangPid).size() > 0; }, QMessageBox::Yes);
  QTimer::singleShot(0, &task, [&] { task.execute(); });
  QTimer::singleShot(20000, [] { QCoreApplication::exit(99); });
  EXPECT_EQ(QApplication::exec(), 0);
  ASSERT_EQ(answerer.questions.size(), 1);

  const qint64 hang = readFile(hangPid).trimmed().toLongLong();
  const qint64 child = readFile(childPid).trimmed().toLongLong();
  ASSERT_GT(hang, 0);
  ASSERT_GT(child, 0);
  const bool idle = QThreadPool::globalInstance()->waitForDone(20000);
  const bool gone = waitUntil([&] { return !alive(hang) && !alive(child); }, 20000);
  // What the old behaviour left running must not hold this test program's end.
  for (const qint64 pid : {hang, child}) ::kill(static_cast<pid_t>(pid), SIGKILL);
  QThreadPool::globalInstance()->waitForDone();
  EXPECT_TRUE(idle) << "a pool thread still waits for the command";
  EXPECT_TRUE(gone) << "the command or its child still runs";
  EXPECT_TRUE(QFile::exists(marker("kv3_force_update")));
}

// A later command whose turn comes only after the answer never starts: its work item waits
// for a pool thread when the answer comes (the pool has one thread here, which the test
// keeps busy until then) and runs only after it. Ending the commands that run would not
// stop it, since it is not running yet.
TEST_F(InstallCommandTest, NoCommandStartsAfterTheAnswer) {
  const QString started = session.filePath(QStringLiteral("ask.started"));
  const QString go = session.filePath(QStringLiteral("ask.go"));
  const QString ran = session.filePath(QStringLiteral("later.ran"));
  QList<PrePostEntry> list{
      command(QStringLiteral("ask"), script("dir=\"$(dirname \"$0\")\"\n"
                                            ": > \"$dir/ask.started\"\n"
                                            "while [ ! -e \"$dir/ask.go\" ]; do sleep 0.01; done\n"
                                            "exit 1010")),
      command(QStringLiteral("later"), script(": > \"$(dirname \"$0\")/later.ran\""))};
  QThreadPool* pool = QThreadPool::globalInstance();
  const int threads = pool->maxThreadCount();
  pool->setMaxThreadCount(1);
  QSemaphore busy;
  const auto restore = qScopeGuard([&] {
    busy.release();
    pool->waitForDone();
    pool->setMaxThreadCount(threads);
  });
  MainWindow window(&config);
  PrePostInstallListTaskSpecification task(&list, &config, nullptr, 0.1);
  // Answered once the later command's task has started, that is, its work item waits.
  QuestionAnswerer answerer(
      [&] { return task.m_allTasks.size() == 2 && task.m_allTasks[1]->m_state == TASK_RUNNING; },
      QMessageBox::Yes);
  QTimer::singleShot(0, &task, [&] { task.execute(); });
  // While ask runs on the pool's one thread, the blocker is queued behind it, and so comes
  // before the later command's item, which is queued only once ask's result is in.
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (!QFileInfo::exists(started)) return;
    poll.stop();
    pool->start(QRunnable::create([&] { busy.acquire(); }));
    ASSERT_TRUE(writeFile(go, ""));
  });
  poll.start(10);
  QTimer::singleShot(20000, [] { QCoreApplication::exit(99); });
  EXPECT_EQ(QApplication::exec(), 0);
  ASSERT_EQ(answerer.questions.size(), 1);

  busy.release();
  pool->waitForDone();
  EXPECT_FALSE(QFileInfo::exists(ran)) << "the later command ran after the answer";
}

TEST(RestartSlotTest, IsTheWindowsFirstSlot) {
  const QMetaObject& meta = MainWindow::staticMetaObject;
  for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
    if (meta.method(i).methodType() != QMetaMethod::Slot) continue;
    EXPECT_EQ(meta.method(i).methodSignature(), QByteArray("onRebootWithConfirmation()"));
    break;
  }
}

TEST_F(InstallCommandTest, AMarkerThatCannotBeWrittenIsReportedAndTheRunStillEnds) {
  ASSERT_TRUE(QDir().mkpath(marker("kv3_force_update")));
  MainWindow window(&config);
  QuestionAnswerer answerer([] { return true; }, QMessageBox::Yes);
  QTimer::singleShot(0, &window, &MainWindow::onRebootWithConfirmation);
  QTimer::singleShot(20000, [] { QCoreApplication::exit(99); });
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_EQ(answerer.questions.size(), 1);
  EXPECT_EQ(window.outputTextEdit->toPlainText(),
            QStringLiteral("Failed to store force update notice"));
}

// The temporary folder is shared: a link planted at the marker's name is replaced by the
// marker, and what it points to stays as it was.
TEST_F(InstallCommandTest, AMarkerIsWrittenInPlaceOfALinkPlantedAtItsName) {
  QTemporaryDir elsewhere;
  const QString target = elsewhere.filePath(QStringLiteral("precious"));
  ASSERT_TRUE(writeFile(target, "keep me"));
  ASSERT_TRUE(QFile::link(target, marker("kv3_force_update_check")));
  MainWindow window(&config);
  window.write_force_update_file(QStringLiteral("kv3_force_update_check"));
  const QFileInfo written(marker("kv3_force_update_check"));
  EXPECT_FALSE(written.isSymLink());
  EXPECT_TRUE(written.isFile());
  EXPECT_EQ(written.size(), 0);
  EXPECT_EQ(readFile(target), QByteArray("keep me"));
  EXPECT_TRUE(window.outputTextEdit->toPlainText().isEmpty());
}

}  // namespace
