// The lock that keeps one updater at a time: who holds it, when it is free again, that no
// program the holder starts keeps it, what stands at its name, the bounded wait, the holder's
// note, and the hand-over from step one to step two.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "handover.h"
#include "sessionlayout.h"
#include "testutil.h"
#include "updaterlock.h"
#include "wait_bound.h"

namespace {
// A waiter held up in its wait, as in a stopped process: while on, a flock that waits sets
// entered and ends with EINTR once the test has set letGo and a signal has come (the one that
// ends the wait at its bound), never having looked at the lock. Every other flock, and every
// flock while it is off, is the system's.
struct HeldUpWait {
  std::atomic<bool> on{false};
  std::atomic<bool> entered{false};
  std::atomic<bool> letGo{false};
};
HeldUpWait s_heldUp;
}  // namespace

extern "C" int flock(int fd, int operation) noexcept {
  static const auto next = reinterpret_cast<int (*)(int, int)>(::dlsym(RTLD_NEXT, "flock"));
  if (!s_heldUp.on || (operation & LOCK_NB) || !(operation & LOCK_EX)) return next(fd, operation);
  s_heldUp.entered = true;
  do ::pause();
  while (!s_heldUp.letGo);
  errno = EINTR;
  return -1;
}

namespace {

QString temp(const QString& name) { return QDir::tempPath() + QLatin1Char('/') + name; }

mode_t modeOf(const QString& path) {
  struct stat info {};
  if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return 0;
  return info.st_mode;
}

const uid_t kNobody = 65534;
// A wait that never ends by time: the test ends it.
const int kForeverMs = 24 * 3600 * 1000;

// What stands at a name, as far as these tests tell entries apart.
struct Entry {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  off_t size = 0;
  bool operator==(const Entry& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && mode == o.mode && uid == o.uid &&
           size == o.size;
  }
};

void PrintTo(const Entry& e, std::ostream* os) {
  if (!e.exists) {
    *os << "nothing";
    return;
  }
  *os << "inode " << e.ino << ", mode " << std::oct << e.mode << std::dec << ", owner " << e.uid
      << ", " << e.size << " bytes";
}

Entry entryAt(const QString& path) {
  struct stat info {};
  Entry entry;
  if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return entry;
  entry = {true, info.st_dev, info.st_ino, info.st_mode, info.st_uid, info.st_size};
  return entry;
}

// How many descriptors of this process are open on the file that path names now.
int openOn(const QString& path) {
  const Entry at = entryAt(path);
  if (!at.exists) return 0;
  int count = 0;
  const QString fds = QStringLiteral("/proc/self/fd");
  for (const QString& fd :
       QDir(fds).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
    struct stat info {};
    if (::stat(QFile::encodeName(fds + QLatin1Char('/') + fd).constData(), &info) == 0 &&
        info.st_dev == at.dev && info.st_ino == at.ino)
      ++count;
  }
  return count;
}

// Polls until done holds; false only when a minute passes first, which no step here needs.
bool waitFor(const std::function<bool()>& done) {
  QElapsedTimer waited;
  waited.start();
  while (!done()) {
    if (waited.elapsed() > 60000) return false;
    QThread::msleep(1);
  }
  return true;
}

// A lock on the file at a name, as another updater holds it: flock on a descriptor of its own.
class Flocked {
 public:
  explicit Flocked(const QString& path)
      : m_fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600)) {
    if (m_fd >= 0 && ::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(m_fd);
      m_fd = -1;
    }
  }
  ~Flocked() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Flocked(const Flocked&) = delete;
  Flocked& operator=(const Flocked&) = delete;
  bool held() const { return m_fd >= 0; }

 private:
  int m_fd;
};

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

// What stands at the name and no updater can hold a lock on is removed as itself and the
// lock file made anew: a FIFO, a folder, a file of another user (as a run under sudo leaves).
struct EntryCase {
  const char* name;
  std::function<bool(const QString&)> plant;
};

bool plantFifo(const QString& path) {
  return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
}
bool plantFolder(const QString& path) { return QDir().mkpath(path); }
bool plantForeignFile(const QString& path) {
  return writeFile(path, "left by another user") &&
         ::chown(QFile::encodeName(path).constData(), kNobody, kNobody) == 0;
}
bool plantUnreadableFile(const QString& path) {
  return writeFile(path, "") && ::chmod(QFile::encodeName(path).constData(), 0) == 0;
}

const EntryCase kEntries[] = {
    {"AFifo", plantFifo},
    {"AnEmptyFolder", plantFolder},
    {"AFileOfAnotherUser", plantForeignFile},
    {"AFileOfMode000", plantUnreadableFile},
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class LockEntryTest : public UpdaterLockTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(LockEntryTest, IsRemovedAndTheLockFileMadeAnew) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting a file of another user needs root";
  ASSERT_TRUE(GetParam().plant(path));
  UpdaterLock lock(path);
  ASSERT_EQ(lock.acquire(0), UpdaterLock::Taken) << lock.errorString().toStdString();
  const Entry now = entryAt(path);
  EXPECT_EQ(now.mode, mode_t(S_IFREG | 0600));
  EXPECT_EQ(now.uid, ::geteuid());
  EXPECT_EQ(now.size, 0) << "the lock file is made anew";
  UpdaterLock other(path);
  EXPECT_EQ(other.acquire(0), UpdaterLock::Held);
}

INSTANTIATE_TEST_SUITE_P(Entries, LockEntryTest, ::testing::ValuesIn(kEntries),
                         [](const ::testing::TestParamInfo<EntryCase>& info) {
                           return std::string(info.param.name);
                         });

// A folder with something in it is not emptied: nothing the updater ever made is inside, so
// what is there belongs to somebody else. The start fails and the folder stays as it was.
TEST_F(UpdaterLockTest, AFolderThatHoldsSomethingStaysAndTheLockFails) {
  ASSERT_TRUE(writeFile(path + QStringLiteral("/someone's.txt"), "keep"));
  UpdaterLock lock(path);
  EXPECT_EQ(lock.acquire(0), UpdaterLock::Failed);
  EXPECT_FALSE(lock.isHeld());
  EXPECT_EQ(lock.obstacle(), path + QStringLiteral(" is a folder, not the updater's lock file, and "
                                                   "the updater cannot remove it (Directory not "
                                                   "empty)."));
  EXPECT_EQ(readFile(path + QStringLiteral("/someone's.txt")), QByteArray("keep"));
}

// A file of another user that an updater of that user holds is that updater's lock: this
// start finds the lock held and leaves the file alone.
TEST_F(UpdaterLockTest, AFileOfAnotherUserThatIsHeldIsLeftToItsHolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting a file of another user needs root";
  ASSERT_TRUE(plantForeignFile(path));
  const Entry before = entryAt(path);
  Flocked other(path);
  ASSERT_TRUE(other.held());
  UpdaterLock lock(path);
  EXPECT_EQ(lock.acquire(0), UpdaterLock::Held) << lock.errorString().toStdString();
  EXPECT_EQ(entryAt(path), before);
}

// The same seen by a user who may not read the file: the lock file a run under sudo leaves,
// a file of the user's own of mode 000; such a file stays in a folder where the user may not
// remove it, and in a folder of other users, where it is their lock file. The user is nobody,
// in a child process.
struct UserCase {
  const char* name;
  uid_t folderOwner;
  mode_t folderMode;
  uid_t owner;  // of the file at the name
  mode_t mode;
  const char* reason;  // why it stays, or null: the lock is taken
};

const UserCase kUserCases[] = {
    {"AFileARunUnderSudoLeft", kNobody, 0700, 0, 0600, nullptr},
    {"AFileOfTheUserOfMode000", kNobody, 0700, kNobody, 0, nullptr},
    {"AFileARunUnderSudoLeftInAFolderTheUserCannotWrite", kNobody, 0500, 0, 0600,
     "Permission denied"},
    {"AFileOfAnotherUserInASharedFolder", 0, 01777, 0, 0600,
     "the temporary folder is not the user's own"},
};

void PrintTo(const UserCase& c, std::ostream* os) { *os << c.name; }

class LockUserTest : public ::testing::TestWithParam<UserCase> {};

TEST_P(LockUserTest, SeenByAUserWhoCannotReadIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const UserCase& c = GetParam();
  // Below /tmp, which every user may pass through, unlike the test's private folder.
  QTemporaryDir dir(QStringLiteral("/tmp/kvlocktest_XXXXXX"));
  ASSERT_TRUE(dir.isValid());
  const QString lockPath = dir.path() + QStringLiteral("/kv3_updater.lock");
  ASSERT_TRUE(writeFile(lockPath, "left"));
  const QByteArray native = QFile::encodeName(lockPath);
  ASSERT_EQ(::chown(native.constData(), c.owner, c.owner), 0);
  ASSERT_EQ(::chmod(native.constData(), c.mode), 0);
  const QByteArray folder = QFile::encodeName(dir.path());
  ASSERT_EQ(::chown(folder.constData(), c.folderOwner, c.folderOwner), 0);
  ASSERT_EQ(::chmod(folder.constData(), c.folderMode), 0);
  const Entry before = entryAt(lockPath);
  EXPECT_EXIT(
      {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
          ::_exit(10);
        UpdaterLock lock(lockPath);
        const UpdaterLock::Result result = lock.acquire(0);
        const Entry now = entryAt(lockPath);
        std::fprintf(stderr, "result %d (%s; %s), mode %o, owner %u\n", int(result),
                     lock.errorString().toLocal8Bit().constData(),
                     lock.obstacle().toLocal8Bit().constData(), unsigned(now.mode),
                     unsigned(now.uid));
        if (!c.reason) {
          ::_exit(result == UpdaterLock::Taken && now.mode == mode_t(S_IFREG | 0600) &&
                          now.uid == kNobody && now.size == 0
                      ? 0
                      : 1);
        }
        const QString obstacle =
            lockPath + QStringLiteral(
                           " is a file of another user, not the updater's lock file, "
                           "and the updater cannot remove it (%1).")
                           .arg(QLatin1String(c.reason));
        ::_exit(result == UpdaterLock::Failed && lock.obstacle() == obstacle && now == before ? 0
                                                                                              : 1);
      },
      ::testing::ExitedWithCode(0), "");
  ::chmod(folder.constData(), 0700);  // for the folder's removal
}

INSTANTIATE_TEST_SUITE_P(Users, LockUserTest, ::testing::ValuesIn(kUserCases),
                         [](const ::testing::TestParamInfo<UserCase>& info) {
                           return std::string(info.param.name);
                         });

// One locked file: the name replaced between the open and the lock (by an updater that
// removed what stood there a moment ago, or by anybody) leaves the waiter with a lock on a
// file that no longer has the name, beside a second updater that locks the one that has it.
// The waiter opens the name again, a bounded number of times.
TEST_F(UpdaterLockTest, ANameReplacedWhileTheLockIsAwaitedIsOpenedAgain) {
  const int kMaxOpens = UpdaterLock::kMaxOpens;
  struct Row {
    int replacements;
    UpdaterLock::Result result;
  };
  for (const Row& row : {Row{1, UpdaterLock::Taken}, Row{kMaxOpens - 1, UpdaterLock::Taken},
                         Row{kMaxOpens, UpdaterLock::Failed}}) {
    SCOPED_TRACE(testing::Message() << row.replacements << " replacements");
    clear();
    auto holder = std::make_unique<Flocked>(path);
    ASSERT_TRUE(holder->held());
    UpdaterLock waiter(path);
    std::atomic<bool> done{false};
    UpdaterLock::Result result = UpdaterLock::Held;
    std::thread waiting([&] {
      result = waiter.acquire(kForeverMs);
      done = true;
    });
    // The waiter has opened the file at the name when a second descriptor is open on it.
    const auto waiterOpened = [&] { return done || openOn(path) >= 2; };
    for (int i = 0; i < row.replacements && !done; ++i) {
      ASSERT_TRUE(waitFor(waiterOpened));
      if (done) break;
      ASSERT_EQ(::unlink(QFile::encodeName(path).constData()), 0);
      auto next = std::make_unique<Flocked>(path);
      ASSERT_TRUE(next->held());
      holder = std::move(next);  // lets go of the file that lost the name
    }
    ASSERT_TRUE(waitFor(waiterOpened));
    holder.reset();
    waiting.join();
    EXPECT_EQ(result, row.result) << waiter.errorString().toStdString();
    UpdaterLock other(path);
    EXPECT_EQ(other.acquire(0),
              row.result == UpdaterLock::Taken ? UpdaterLock::Held : UpdaterLock::Taken)
        << "one updater at a time";
  }
}

// Removals at the name are made one at a time, under a lock on the temporary folder: one
// that finds the folder locked waits for it (here it is freed once the removal waits), up to
// a bound past which the start fails rather than hang.
TEST_F(UpdaterLockTest, ARemovalWaitsForTheFolderLockUpToItsBound) {
  const QString folder = QFileInfo(path).absolutePath();
  for (const bool freed : {true, false}) {
    SCOPED_TRACE(freed ? "freed while the removal waits" : "held past the bound");
    clear();
    ASSERT_TRUE(plantFifo(path));
    const int folderFd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folderFd, 0);
    ASSERT_EQ(::flock(folderFd, LOCK_EX | LOCK_NB), 0);
    UpdaterLock lock(path);
    std::atomic<bool> done{false};
    UpdaterLock::Result result = UpdaterLock::Held;
    QElapsedTimer waited;
    waited.start();
    std::thread taking([&] {
      result = lock.acquire(0);
      done = true;
    });
    if (freed) {
      // The removal has opened the folder when a second descriptor is open on it.
      EXPECT_TRUE(waitFor([&] { return done || openOn(folder) >= 2; }));
      EXPECT_FALSE(done) << "it did not wait for the folder's lock";
      ::close(folderFd);
    }
    taking.join();
    const qint64 elapsed = waited.elapsed();
    if (!freed) ::close(folderFd);
    if (freed) {
      EXPECT_EQ(result, UpdaterLock::Taken) << lock.errorString().toStdString();
      EXPECT_EQ(modeOf(path), mode_t(S_IFREG | 0600));
    } else {
      EXPECT_EQ(result, UpdaterLock::Failed);
      EXPECT_GE(elapsed, UpdaterLock::kFolderLockWaitMs);
      EXPECT_TRUE(S_ISFIFO(modeOf(path))) << "removed without the folder's lock";
    }
  }
}

// Two starts that find the same FIFO at the name: the first removes it and locks the file it
// makes in its place while the second waits for the folder's lock to remove the FIFO too.
// The second then finds the first's lock file there, leaves it and finds the lock held.
TEST_F(UpdaterLockTest, ARemovalSparesTheLockFileMadeInPlaceOfWhatItSaw) {
  const QString folder = QFileInfo(path).absolutePath();
  ASSERT_TRUE(plantFifo(path));
  const int folderFd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folderFd, 0);
  ASSERT_EQ(::flock(folderFd, LOCK_EX | LOCK_NB), 0);
  UpdaterLock second(path);
  std::atomic<bool> done{false};
  UpdaterLock::Result result = UpdaterLock::Taken;
  std::thread taking([&] {
    result = second.acquire(0);
    done = true;
  });
  EXPECT_TRUE(waitFor([&] { return done || openOn(folder) >= 2; }));
  ASSERT_EQ(::unlink(QFile::encodeName(path).constData()), 0);
  Flocked first(path);
  ASSERT_TRUE(first.held());
  const Entry made = entryAt(path);
  ::close(folderFd);
  taking.join();
  EXPECT_EQ(result, UpdaterLock::Held) << second.errorString().toStdString();
  EXPECT_EQ(entryAt(path), made);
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

// A waiter held up past the bound (a stopped process that is continued late: its wait ends at
// the bound before it has looked at the lock again) tries once more before it gives up: it
// takes a lock that its holder let go of meanwhile, and one still held is Held.
TEST_F(UpdaterLockTest, AWaiterHeldUpPastTheBoundTriesOnceMore) {
  for (const bool freed : {true, false}) {
    SCOPED_TRACE(freed ? "let go of while the waiter was held up" : "still held");
    auto holder = std::make_unique<Flocked>(path);
    ASSERT_TRUE(holder->held());
    UpdaterLock waiter(path);
    s_heldUp.entered = false;
    s_heldUp.letGo = false;
    s_heldUp.on = true;
    std::atomic<int> result{-1};
    std::thread waiting([&] { result = waiter.acquire(500); });
    EXPECT_TRUE(waitFor([] { return s_heldUp.entered.load(); })) << "it never waited";
    if (freed) holder.reset();
    s_heldUp.letGo = true;
    waiting.join();
    s_heldUp.on = false;
    EXPECT_EQ(result, freed ? UpdaterLock::Taken : UpdaterLock::Held);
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

// A waiter leaves its note without the lock, into the file at the name: only into a regular
// file of the user, never through a link, and nothing is made.
TEST_F(UpdaterLockTest, ANoteLeftWithoutTheLockGoesOnlyIntoAFileOfTheUser) {
  EXPECT_FALSE(UpdaterLock::leaveNote(path, "waits\n")) << "nothing there";
  EXPECT_FALSE(QFileInfo::exists(path));
  {
    UpdaterLock holder(path);
    ASSERT_EQ(holder.acquire(0), UpdaterLock::Taken);
    ASSERT_TRUE(holder.writeNote("the holder's\n"));
    EXPECT_TRUE(UpdaterLock::leaveNote(path, "waits\n"));
    EXPECT_EQ(UpdaterLock::readNote(path), QByteArray("waits\n")) << "replaced, no tail left";
  }
  clear();
  const QString target = temp(QStringLiteral("target"));
  ASSERT_TRUE(writeFile(target, "precious"));
  ASSERT_TRUE(QFile::link(target, path));
  EXPECT_FALSE(UpdaterLock::leaveNote(path, "waits\n")) << "a link";
  EXPECT_EQ(readFile(target), QByteArray("precious"));
  if (::geteuid() != 0) return;
  clear();
  ASSERT_TRUE(plantForeignFile(path));
  EXPECT_FALSE(UpdaterLock::leaveNote(path, "waits\n")) << "a file of another user";
  EXPECT_EQ(readFile(path), QByteArray("left by another user"));
}

// The wait blocks in the system, which hands the lock over the moment the holder lets go: the
// waiter is one of the blocked lock requests of the file, which Linux lists in /proc/locks.
TEST_F(UpdaterLockTest, AWaiterWaitsInTheSystem) {
  UpdaterLock holder(path);
  ASSERT_EQ(holder.acquire(0), UpdaterLock::Taken);
  const QByteArray inode = ':' + QByteArray::number(qulonglong(entryAt(path).ino)) + ' ';
  const auto blockedOnIt = [&] {
    for (const QByteArray& line : readFile(QStringLiteral("/proc/locks")).split('\n')) {
      if (line.contains("-> FLOCK") && line.contains(inode)) return true;
    }
    return false;
  };
  UpdaterLock waiter(path);
  std::atomic<int> result{-1};
  std::thread waiting([&] { result = waiter.acquire(kForeverMs); });
  EXPECT_TRUE(waitFor(blockedOnIt)) << "not waiting in the system";
  holder.release();
  waiting.join();
  EXPECT_EQ(result, UpdaterLock::Taken);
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
      {"the note of its staged updater that waits", Handover::waitingNote(4242, session), false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Handover::isStepTwoNote(row.note, session), row.names) << row.name;
  }
  EXPECT_TRUE(Handover::isWaitingNote(Handover::waitingNote(4242, session), session));
  EXPECT_FALSE(Handover::isWaitingNote(Handover::waitingNote(4242, viaLink), session));
  EXPECT_FALSE(Handover::isWaitingNote(note, session));
}

// The staged updater's note that it waits replaces whatever the lock file holds but the note
// of a run that does step two: that is the holder's, of another session, whose step one may
// still look for it (step one clears the note before it starts its own step two).
TEST_F(UpdaterLockTest, AWaitingNoteReplacesAnyNoteButThatOfARunThatDoesStepTwo) {
  const QString session = temp(QStringLiteral("korvane_temp_0"));
  const QString other = temp(QStringLiteral("korvane_temp_1"));
  UpdaterLock holder(path);
  ASSERT_EQ(holder.acquire(0), UpdaterLock::Taken);
  struct Row {
    const char* name;
    QByteArray before;
    bool left;
  } rows[] = {
      {"no note", QByteArray(), true},
      {"another staged updater's that waits", Handover::waitingNote(4242, other), true},
      {"a few other words", "x\n", true},
      {"a run's that does step two", Handover::stepTwoNote(4242, other), false},
  };
  for (const Row& row : rows) {
    ASSERT_TRUE(holder.writeNote(row.before)) << row.name;
    EXPECT_EQ(Handover::announceWaiting(path, session), row.left) << row.name;
    EXPECT_EQ(
        UpdaterLock::readNote(path),
        row.left ? Handover::waitingNote(QCoreApplication::applicationPid(), session) : row.before)
        << row.name;
  }
}

// Step one's side of the hand-over: it keeps the lock while step two starts, lets go of it
// once the staged updater of its session says that it waits for it, and waits (in the event
// loop) for the note of the run that does step two. The test plays the others with locks of
// their own; the staged updater waits for the lock in a thread of its own, as it blocks.
class HandoverTest : public UpdaterLockTest {
 protected:
  void SetUp() override {
    UpdaterLockTest::SetUp();
    ASSERT_TRUE(QDir().mkpath(session));
    ASSERT_EQ(stepOne.acquire(0), UpdaterLock::Taken);
  }
  void TearDown() override {
    // A staged updater that still waits gets the lock and ends.
    stepOne.release();
    if (stagedWait.joinable()) stagedWait.join();
    stepTwo.release();
    QDir(session).removeRecursively();
    UpdaterLockTest::TearDown();
  }
  // Clears the note and starts the wait, then runs the event loop until the hand-over has
  // finished: its verdict, or -1 when it did not finish within a minute. meanwhile runs once
  // the wait has begun.
  int handOver(int waitMs, const std::function<void()>& meanwhile = {}) {
    Handover handover(&stepOne, session, waitMs, nullptr);
    int verdict = -1;
    QObject::connect(&handover, &Handover::finished, [&](bool held) { verdict = held ? 1 : 0; });
    waited.start();
    handover.clearNote();
    EXPECT_TRUE(stepOne.isHeld());
    handover.wait();
    if (meanwhile) meanwhile();
    waitUntil([&] { return verdict >= 0; }, 60000);
    elapsed = waited.elapsed();
    return verdict;
  }
  // The staged updater of the session: says that it waits, waits for the lock, and leaves its
  // note once it holds it; then does what next says.
  void stagedUpdaterComes(const std::function<void()>& next = {}) {
    ASSERT_TRUE(Handover::announceWaiting(path, session));
    stagedWait = std::thread([this, next] {
      if (stepTwo.acquire(60000) != UpdaterLock::Taken) return;
      if (!Handover::announceStepTwo(stepTwo, session)) return;
      stepTwoHolds = true;
      if (next) next();
    });
  }
  const QString session = temp(QStringLiteral("korvane_temp_0"));
  UpdaterLock stepOne{SessionLayout::lockFilePath()};
  UpdaterLock stepTwo{SessionLayout::lockFilePath()};
  std::thread stagedWait;
  std::atomic<bool> stepTwoHolds{false};
  QElapsedTimer waited;
  qint64 elapsed = 0;
};

// Nobody else finds the lock free while step two starts: the launcher may take its time.
TEST_F(HandoverTest, TheLockIsKeptWhileStepTwoStartsAndLetGoOnceItWaits) {
  const int boundMs = 2000;
  UpdaterLock other(path);
  EXPECT_EQ(handOver(boundMs,
                     [&] {
                       // A timer that comes due before the bound fires before the look that
                       // finds it past: the verdict does not depend on how busy the machine is.
                       QTimer::singleShot(boundMs - 500, [&] {
                         EXPECT_EQ(other.acquire(0), UpdaterLock::Held) << "a gap";
                         stagedUpdaterComes();
                       });
                     }),
            1);
  EXPECT_TRUE(stepTwoHolds);
  EXPECT_FALSE(stepOne.isHeld()) << "the lock stays with step two";
}

TEST_F(HandoverTest, AStepTwoThatNeverComesEndsItAtTheBoundWithTheLockStillHeld) {
  const int boundMs = 1500;
  EXPECT_EQ(handOver(boundMs), 0);
  EXPECT_GE(elapsed, boundMs);
  EXPECT_TRUE(stepOne.isHeld());
}

// Step one was held up (stopped, or a busy machine) past the bound once it had let go, while
// step two took the lock, left its note, finished and removed its session folder: the note
// still counts.
TEST_F(HandoverTest, ANoteFoundOnlyAfterTheBoundStillCounts) {
  const int boundMs = 500;
  std::atomic<bool> ended{false};
  EXPECT_EQ(handOver(boundMs,
                     [&] {
                       stagedUpdaterComes([&] {
                         stepTwo.release();
                         QDir(session).removeRecursively();
                         ended = true;
                       });
                       ASSERT_TRUE(waitUntil([&] { return !stepOne.isHeld(); }, 60000));
                       // Held up from here, before its next look.
                       ASSERT_TRUE(waitFor([&] { return ended.load(); }));
                       QThread::msleep(boundMs + 100);
                     }),
            1);
  EXPECT_FALSE(QFileInfo::exists(session));
}

// Whichever run does step two of the session leaves the note: here a start of the installed
// updater that takes the lock the moment step one lets go of it for the staged updater, and
// resumes step two from the arguments file. Any other holder is no step two: a start with no
// note, or a run of another session; an earlier step two's note of this very session, left in
// the file, does not count either, nor does another session's staged updater that waits.
struct OtherHolder {
  const char* name;
  const char* kind;  // "this session", "none", "other session", "earlier", "other waits"
  int verdict;
  bool stepOneHeld;  // at the end: taken back, or never let go
};

const OtherHolder kOtherHolders[] = {
    {"AStartThatDoesStepTwo", "this session", 1, false},
    {"NoNote", "none", 0, false},
    {"AnotherSession", "other session", 0, false},
    {"AnEarlierStepTwo", "earlier", 0, true},
    {"AnotherSessionsStagedUpdaterWaits", "other waits", 0, true},
};

void PrintTo(const OtherHolder& c, std::ostream* os) { *os << c.name; }

class OtherHolderTest : public HandoverTest, public ::testing::WithParamInterface<OtherHolder> {};

TEST_P(OtherHolderTest, IsStepTwoOnlyWhenItDoesStepTwoOfTheSession) {
  const QByteArray kind = GetParam().kind;
  const QString otherSession = temp(QStringLiteral("korvane_temp_1"));
  if (kind == "earlier") {
    ASSERT_TRUE(Handover::announceStepTwo(stepOne, session));
  }
  const int boundMs = 1000;
  UpdaterLock other(path);
  EXPECT_EQ(handOver(boundMs,
                     [&] {
                       if (kind == "earlier") return;
                       if (kind == "other waits") {
                         ASSERT_TRUE(Handover::announceWaiting(path, otherSession));
                         return;
                       }
                       // The staged updater says that it waits; the other start is first.
                       ASSERT_TRUE(Handover::announceWaiting(path, session));
                       ASSERT_TRUE(waitUntil([&] { return !stepOne.isHeld(); }, 60000));
                       ASSERT_EQ(other.acquire(0), UpdaterLock::Taken);
                       if (kind == "this session") {
                         ASSERT_TRUE(Handover::announceStepTwo(other, session));
                       } else if (kind == "other session") {
                         ASSERT_TRUE(other.writeNote(Handover::stepTwoNote(4242, otherSession)));
                       }
                     }),
            GetParam().verdict);
  if (GetParam().verdict == 0) {
    EXPECT_GE(elapsed, boundMs);
  }
  EXPECT_EQ(stepOne.isHeld(), GetParam().stepOneHeld);
}

INSTANTIATE_TEST_SUITE_P(Holders, OtherHolderTest, ::testing::ValuesIn(kOtherHolders),
                         [](const ::testing::TestParamInfo<OtherHolder>& info) {
                           return std::string(info.param.name);
                         });
