// The lock that keeps one updater at a time: who holds it, when it is free again, that no
// program the holder starts keeps it, what stands at its name, the bounded wait, the holder's
// note, and the hand-over from step one to step two.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "handover.h"
#include "sessionlayout.h"
#include "testutil.h"
#include "updaterlock.h"

namespace {

QString temp(const QString& name) { return QDir::tempPath() + QLatin1Char('/') + name; }

mode_t modeOf(const QString& path) {
  struct stat info {};
  if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return 0;
  return info.st_mode;
}

class UpdaterLockTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  void clear() {
    const QString path = SessionLayout::lockFilePath();
    if (QFileInfo(path).isDir() && !QFileInfo(path).isSymLink()) {
      QDir(path).removeRecursively();
    } else {
      QFile::remove(path);
    }
    QFile::remove(temp(QStringLiteral("target")));
  }
  const QString path = SessionLayout::lockFilePath();
};

TEST_F(UpdaterLockTest, OneHolderAtATimeAndFreeOnceReleased) {
  UpdaterLock a(path);
  UpdaterLock b(path);
  EXPECT_EQ(UpdaterLock::heldByThisProcess(), nullptr);
  ASSERT_EQ(a.acquire(0), UpdaterLock::Taken);
  EXPECT_EQ(modeOf(path), mode_t(S_IFREG | 0600));
  EXPECT_TRUE(a.takenAt().isValid());
  EXPECT_EQ(UpdaterLock::heldByThisProcess(), &a);
  EXPECT_EQ(a.acquire(0), UpdaterLock::Taken) << "a holder takes it again at once";
  EXPECT_EQ(b.acquire(0), UpdaterLock::Held);
  EXPECT_FALSE(b.isHeld());

  a.release();
  EXPECT_EQ(UpdaterLock::heldByThisProcess(), nullptr);
  EXPECT_FALSE(a.takenAt().isValid());
  EXPECT_TRUE(QFileInfo::exists(path)) << "the file stays for the next updater";
  EXPECT_EQ(b.acquire(0), UpdaterLock::Taken);
  {
    UpdaterLock c(path);
    EXPECT_EQ(c.acquire(0), UpdaterLock::Held);
  }
  EXPECT_EQ(UpdaterLock::heldByThisProcess(), &b) << "a try that failed changes nothing";
}

// Install commands, the starter script and the client run long after the updater that started
// them, or beside it: a copy of the lock in one of them would shut every updater out.
TEST_F(UpdaterLockTest, NoProgramTheHolderStartsKeepsIt) {
  UpdaterLock holder(path);
  ASSERT_EQ(holder.acquire(0), UpdaterLock::Taken);
  QProcess child;
  child.start(QStringLiteral("/bin/sleep"), {QStringLiteral("30")});
  ASSERT_TRUE(child.waitForStarted(10000));
  const QString fds = QStringLiteral("/proc/%1/fd").arg(child.processId());
  const QString resolved = QFileInfo(path).canonicalFilePath();
  for (const QString& fd :
       QDir(fds).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
    EXPECT_NE(QFileInfo(fds + QLatin1Char('/') + fd).symLinkTarget(), resolved)
        << "fd " << fd.toStdString();
  }
  holder.release();
  UpdaterLock next(path);
  EXPECT_EQ(next.acquire(0), UpdaterLock::Taken) << "the child still holds it";
  child.kill();
  child.waitForFinished(5000);
}

// A link planted at the name is neither followed nor left: whatever it names stays as it is.
struct LinkCase {
  const char* name;
  bool targetExists;
};

const LinkCase kLinks[] = {{"ToAFileOfTheUser", true}, {"ToNothing", false}};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class LockLinkTest : public UpdaterLockTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LockLinkTest, LeadsNowhere) {
  const QString target = temp(QStringLiteral("target"));
  if (GetParam().targetExists) {
    ASSERT_TRUE(writeFile(target, "precious"));
    ASSERT_TRUE(QFile::setPermissions(
        target, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
  }
  ASSERT_TRUE(QFile::link(target, path));
  UpdaterLock lock(path);
  ASSERT_EQ(lock.acquire(0), UpdaterLock::Taken) << lock.errorString().toStdString();
  EXPECT_EQ(modeOf(path), mode_t(S_IFREG | 0600));
  if (GetParam().targetExists) {
    EXPECT_EQ(readFile(target), QByteArray("precious"));
    EXPECT_EQ(modeOf(target) & 0777, mode_t(0604));
  } else {
    EXPECT_FALSE(QFileInfo::exists(target));
  }
}

INSTANTIATE_TEST_SUITE_P(Links, LockLinkTest, ::testing::ValuesIn(kLinks),
                         [](const ::testing::TestParamInfo<LinkCase>& info) {
                           return std::string(info.param.name);
                         });

// Anything else at the name fails at once (a FIFO would block a plain open) and stays.
TEST_F(UpdaterLockTest, SomethingElseThanAFileAtTheNameFailsAndStays) {
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a folder");
    clear();
    if (fifo) {
      ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else {
      ASSERT_TRUE(QDir().mkpath(path));
    }
    const mode_t before = modeOf(path);
    UpdaterLock lock(path);
    EXPECT_EQ(lock.acquire(0), UpdaterLock::Failed);
    EXPECT_FALSE(lock.errorString().isEmpty());
    EXPECT_FALSE(lock.isHeld());
    EXPECT_EQ(modeOf(path), before);
  }
  clear();
}

// The wait is bounded: a holder that lets go just inside the bound is caught, one that holds
// on past it gets Held once the bound has passed, not before.
TEST_F(UpdaterLockTest, WaitTakesALockFreedJustInsideTheBoundAndEndsAtTheBound) {
  const int boundMs = 2000;
  for (const bool freedInside : {true, false}) {
    SCOPED_TRACE(freedInside ? "freed inside the bound" : "held past it");
    UpdaterLock holder(path);
    ASSERT_EQ(holder.acquire(0), UpdaterLock::Taken);
    std::thread letGo;
    if (freedInside)
      letGo = std::thread([&holder] {
        QThread::msleep(boundMs - 500);
        holder.release();
      });
    UpdaterLock waiter(path);
    QElapsedTimer waited;
    waited.start();
    const UpdaterLock::Result result = waiter.acquire(boundMs);
    const qint64 elapsed = waited.elapsed();
    if (letGo.joinable()) letGo.join();
    if (freedInside) {
      EXPECT_EQ(result, UpdaterLock::Taken);
      EXPECT_GE(elapsed, boundMs - 500);
    } else {
      EXPECT_EQ(result, UpdaterLock::Held);
      EXPECT_GE(elapsed, boundMs);
    }
  }
}

// The time of taking is the file system's own, which also stamps the session folders: what
// was made before is older, what is made after never is.
TEST_F(UpdaterLockTest, TakenAtLiesBetweenWhatWasMadeBeforeAndAfter) {
  const QString before = temp(QStringLiteral("made_before"));
  const QString after = temp(QStringLiteral("made_after"));
  ASSERT_TRUE(QDir().mkpath(before));
  QThread::msleep(50);  // beyond the file system clock's tick
  UpdaterLock lock(path);
  ASSERT_EQ(lock.acquire(0), UpdaterLock::Taken);
  ASSERT_TRUE(QDir().mkpath(after));
  EXPECT_LT(QFileInfo(before).lastModified(), lock.takenAt());
  EXPECT_FALSE(QFileInfo(after).lastModified() < lock.takenAt());
  QDir().rmdir(before);
  QDir().rmdir(after);
}

}  // namespace

// A note of the holder goes into the file it locked and nowhere else; a reader takes nothing
// from anything but a file of the user.
TEST_F(UpdaterLockTest, ANoteGoesOnlyIntoTheFileThatIsLocked) {
  UpdaterLock lock(path);
  EXPECT_FALSE(lock.writeNote("before the lock")) << "only a holder writes";
  ASSERT_EQ(lock.acquire(0), UpdaterLock::Taken);
  ASSERT_TRUE(lock.writeNote("a longer note\n"));
  ASSERT_TRUE(lock.writeNote("short\n"));
  EXPECT_EQ(UpdaterLock::readNote(path), QByteArray("short\n")) << "replaced, no tail left";

  // What stands at the name since the lock was taken is not the locked file.
  const QString other = temp(QStringLiteral("target"));
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "a link put at the name" : "another file put at the name");
    ASSERT_TRUE(writeFile(other, "precious"));
    const QString moved = path + QStringLiteral(".moved");
    ASSERT_TRUE(QFile::rename(path, moved));
    ASSERT_TRUE(link ? QFile::link(other, path) : QFile::copy(other, path));
    EXPECT_FALSE(lock.writeNote("note"));
    EXPECT_EQ(readFile(other), QByteArray("precious"));
    if (!link) {
      EXPECT_EQ(readFile(path), QByteArray("precious"));
    }
    EXPECT_TRUE(UpdaterLock::readNote(path).isEmpty() == link);
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(QFile::rename(moved, path));
  }
  EXPECT_TRUE(lock.writeNote("back\n"));
  EXPECT_EQ(UpdaterLock::readNote(path), QByteArray("back\n"));
}

TEST_F(UpdaterLockTest, ANoteIsReadOnlyFromAFile) {
  EXPECT_TRUE(UpdaterLock::readNote(path).isEmpty()) << "nothing there";
  ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
  EXPECT_TRUE(UpdaterLock::readNote(path).isEmpty()) << "a FIFO, which must not block";
  clear();
  ASSERT_TRUE(QDir().mkpath(path));
  EXPECT_TRUE(UpdaterLock::readNote(path).isEmpty()) << "a folder";
  clear();
  ASSERT_TRUE(writeFile(path, QByteArray(10000, 'x')));
  EXPECT_EQ(UpdaterLock::readNote(path).size(), 4096) << "at most a few kilobytes";
}

// Step two's note names the session folder (links resolved, as both steps see it) and a
// process; nothing else passes for it.
TEST(HandoverNoteTest, NamesTheSessionFolderAndAProcess) {
  QTemporaryDir top;
  const QString session = top.filePath(QStringLiteral("korvane_temp_0"));
  ASSERT_TRUE(QDir().mkpath(session));
  const QString viaLink = top.filePath(QStringLiteral("link"));
  ASSERT_TRUE(QFile::link(top.path(), viaLink));
  const QByteArray note = Handover::stepTwoNote(4242, session);
  const QByteArray other =
      Handover::stepTwoNote(4242, top.filePath(QStringLiteral("korvane_temp_1")));
  struct Row {
    const char* name;
    QByteArray note;
    bool names;
  } rows[] = {
      {"its own", note, true},
      {"made through a link",
       Handover::stepTwoNote(4242, viaLink + QStringLiteral("/korvane_temp_0")), true},
      {"another session folder", other, false},
      {"no process", QByteArray(note).replace("4242", ""), false},
      {"process zero", QByteArray(note).replace("4242", "0"), false},
      {"cut short", note.left(note.size() - 1), false},
      {"more after it", note + "x\n", false},
      {"empty", QByteArray(), false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Handover::isStepTwoNote(row.note, session), row.names) << row.name;
  }
}

// Step one's side of the hand-over: it lets go of the lock, and it waits (in the event loop)
// for the note of its session's step two, which the test plays with a lock of its own.
class HandoverTest : public UpdaterLockTest {
 protected:
  void SetUp() override {
    UpdaterLockTest::SetUp();
    ASSERT_TRUE(QDir().mkpath(session));
    ASSERT_EQ(stepOne.acquire(0), UpdaterLock::Taken);
  }
  void TearDown() override {
    QDir(session).removeRecursively();
    UpdaterLockTest::TearDown();
  }
  // Lets go, then runs the event loop until the hand-over has finished: its verdict, or -1
  // when it did not finish within a minute. meanwhile runs once the wait has begun.
  int handOver(int waitMs, const std::function<void()>& meanwhile = {}) {
    Handover handover(&stepOne, session, waitMs, nullptr);
    int verdict = -1;
    QObject::connect(&handover, &Handover::finished, [&](bool held) { verdict = held ? 1 : 0; });
    waited.start();
    handover.letGo();
    EXPECT_FALSE(stepOne.isHeld());
    handover.wait();
    if (meanwhile) meanwhile();
    waitUntil([&] { return verdict >= 0; }, 60000);
    elapsed = waited.elapsed();
    return verdict;
  }
  const QString session = temp(QStringLiteral("korvane_temp_0"));
  UpdaterLock stepOne{SessionLayout::lockFilePath()};
  UpdaterLock stepTwo{SessionLayout::lockFilePath()};
  QElapsedTimer waited;
  qint64 elapsed = 0;
};

TEST_F(HandoverTest, AStepTwoThatTakesTheLockJustInsideTheBoundIsSeen) {
  const int boundMs = 2000;
  // A timer that comes due before the bound fires before the look that finds it past: the
  // verdict does not depend on how busy the machine is.
  EXPECT_EQ(handOver(boundMs,
                     [&] {
                       QTimer::singleShot(boundMs - 500, [&] {
                         ASSERT_EQ(stepTwo.acquire(0), UpdaterLock::Taken);
                         ASSERT_TRUE(Handover::announceStepTwo(stepTwo, session));
                       });
                     }),
            1);
  EXPECT_TRUE(stepTwo.isHeld());
  EXPECT_FALSE(stepOne.isHeld()) << "the lock stays with step two";
}

TEST_F(HandoverTest, AStepTwoThatNeverComesEndsItAtTheBoundWithTheLockTakenBack) {
  const int boundMs = 1500;
  EXPECT_EQ(handOver(boundMs), 0);
  EXPECT_GE(elapsed, boundMs);
  EXPECT_TRUE(stepOne.isHeld());
}

// Step one was held up (stopped, or a busy machine) past the bound while step two took the
// lock, left its note, finished and removed its session folder: the note still counts.
TEST_F(HandoverTest, ANoteFoundOnlyAfterTheBoundStillCounts) {
  const int boundMs = 200;
  EXPECT_EQ(handOver(boundMs,
                     [&] {
                       ASSERT_EQ(stepTwo.acquire(0), UpdaterLock::Taken);
                       ASSERT_TRUE(Handover::announceStepTwo(stepTwo, session));
                       stepTwo.release();
                       ASSERT_TRUE(QDir(session).removeRecursively());
                       QThread::msleep(boundMs + 100);
                     }),
            1);
}

// A holder that is no step two of this session: a start of the installed updater (no note),
// or a staged updater of another session. An earlier step two's note of this very session,
// left in the file, does not count either.
struct OtherHolder {
  const char* name;
  const char* note;  // "none", "other session", "earlier"
};

const OtherHolder kOtherHolders[] = {
    {"NoNote", "none"}, {"AnotherSession", "other session"}, {"AnEarlierStepTwo", "earlier"}};

void PrintTo(const OtherHolder& c, std::ostream* os) { *os << c.name; }

class OtherHolderTest : public HandoverTest, public ::testing::WithParamInterface<OtherHolder> {};

TEST_P(OtherHolderTest, IsNoStepTwo) {
  const QByteArray kind = GetParam().note;
  if (kind == "earlier") {
    ASSERT_TRUE(Handover::announceStepTwo(stepOne, session));
  }
  const int boundMs = 1000;
  EXPECT_EQ(handOver(boundMs,
                     [&] {
                       if (kind == "earlier") return;
                       ASSERT_EQ(stepTwo.acquire(0), UpdaterLock::Taken);
                       if (kind == "other session") {
                         ASSERT_TRUE(stepTwo.writeNote(
                             Handover::stepTwoNote(4242, temp(QStringLiteral("korvane_temp_1")))));
                       }
                     }),
            0);
  EXPECT_GE(elapsed, boundMs);
  EXPECT_EQ(stepOne.isHeld(), kind == "earlier") << "taken back only when nobody holds it";
}

INSTANTIATE_TEST_SUITE_P(Holders, OtherHolderTest, ::testing::ValuesIn(kOtherHolders),
                         [](const ::testing::TestParamInfo<OtherHolder>& info) {
                           return std::string(info.param.name);
                         });
