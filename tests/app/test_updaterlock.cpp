// The lock that keeps one updater at a time: who holds it, when it is free again, that no
// program the holder starts keeps it, what stands at its name, and the bounded wait.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "sessionlayout.h"
#include "testutil.h"
#include "updaterlock.h"
#include "wait_bound.h"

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
  ASSERT_TRUE(child.waitForStarted(kvtest::waitMs()));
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
  child.waitForFinished(kvtest::waitMs());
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
    UpdaterLock waiter(path);
    // The holder lets go 500 ms before the bound on a clock started before the wait, so
    // never sooner, however early its thread starts.
    QElapsedTimer waited;
    waited.start();
    std::thread letGo;
    if (freedInside)
      letGo = std::thread([&holder, &waited] {
        QThread::msleep(
            static_cast<unsigned long>(std::max<qint64>(0, boundMs - 500 - waited.elapsed())));
        holder.release();
      });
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
