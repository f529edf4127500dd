// The file hash and the queue that hashes files ahead of their use on the thread pool: the
// results whatever the order of takes, a pool with no thread to spare, files written meanwhile,
// entries that are not regular files. (The hash itself against known digests:
// test_signature_checks.)
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QRunnable>
#include <QTemporaryDir>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <atomic>

#include "filehash.h"
#include "special_entries.h"
#include "tasktestutil.h"

namespace {

QString sha512Of(const QByteArray& data) {
  return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex());
}

class FileHashQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp.isValid()); }

  // n files, the first ones several pieces long so that later ones are done first; returns
  // their paths and remembers their digests.
  QStringList makeFiles(int n) {
    QStringList paths;
    for (int i = 0; i < n; ++i) {
      const int size = i < 3 ? FileSha512::kChunkSize * 3 + i : 100 * i;
      QByteArray data(size, Qt::Uninitialized);
      for (int k = 0; k < size; ++k) data[k] = static_cast<char>((k * 31 + i * 7) >> 3);
      const QString path = tmp.filePath(QString("f%1").arg(i));
      write(path, data);
      paths << path;
    }
    return paths;
  }
  void write(const QString& path, const QByteArray& data) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(data), data.size());
    f.close();
    digests[path] = sha512Of(data);
  }

  QTemporaryDir tmp;
  QHash<QString, QString> digests;
};

TEST_F(FileHashQueueTest, EveryTakeGetsItsFilesDigestInAnyOrder) {
  for (int workers : {0, 1, FileHashQueue::kDefaultWorkers}) {
    SCOPED_TRACE(workers);
    const QStringList paths = makeFiles(24);
    const QString missing = tmp.filePath("missing");
    FileHashQueue queue(workers);
    for (const QString& path : paths) queue.add(path);
    queue.add(paths[5]);  // queued twice: one result for each take
    queue.add(missing);
    ASSERT_TRUE(QDir(tmp.path()).mkdir("folder"));
    queue.add(tmp.filePath("folder"));
    for (int i = paths.size() - 1; i >= 0; --i)
      EXPECT_EQ(queue.take(paths[i]), digests[paths[i]]) << i;
    EXPECT_EQ(queue.take(paths[5]), digests[paths[5]]);
    EXPECT_EQ(queue.take(paths[5]), digests[paths[5]]) << "no longer queued: hashed by the taker";
    EXPECT_EQ(queue.take(missing), QString());
    EXPECT_EQ(queue.take(tmp.filePath("folder")), QString());
    ASSERT_TRUE(QDir(tmp.filePath("folder")).removeRecursively());
  }
  // A queue dropped with work not taken ends it, and reads nothing afterwards.
  const QStringList paths = makeFiles(24);
  {
    FileHashQueue queue;
    for (const QString& path : paths) queue.add(path);
    EXPECT_EQ(queue.take(paths[1]), digests[paths[1]]);
  }
  for (const QString& path : paths) EXPECT_TRUE(QFile::remove(path));
}

// The owner of the queue runs on the pool itself, and the pool has no other thread: the
// workers never start, and the owner hashes every file it takes.
TEST_F(FileHashQueueTest, APoolWithNoThreadToSpareStillGivesEveryResult) {
  const QStringList paths = makeFiles(8);
  QThreadPool* pool = QThreadPool::globalInstance();
  pool->waitForDone();
  const int threads = pool->maxThreadCount();
  pool->setMaxThreadCount(1);
  std::atomic<int> right{-1};
  pool->start(QRunnable::create([&] {
    FileHashQueue queue;
    for (const QString& path : paths) queue.add(path);
    int n = 0;
    for (const QString& path : paths) n += queue.take(path) == digests[path] ? 1 : 0;
    right = n;
  }));
  pool->waitForDone();  // a queue that waited for a worker would hang here
  pool->setMaxThreadCount(threads);
  EXPECT_EQ(right, paths.size());
}

// A file queued as one that may change is hashed again after changed(), when its result was
// computed before; one queued without is taken as it was hashed.
TEST_F(FileHashQueueTest, ChangedFilesAreHashedAgain) {
  const QString mayChange = tmp.filePath("copy");
  const QString stable = tmp.filePath("installed");
  write(mayChange, "before");
  write(stable, "before");
  const QString before = digests[stable];
  FileHashQueue queue(2);
  queue.add(mayChange, true);
  queue.add(stable);
  ASSERT_TRUE(waitUntil([&] { return queue.ready() == 2; }));
  write(mayChange, "after");
  write(stable, "after");
  queue.changed();
  EXPECT_EQ(queue.take(mayChange), digests[mayChange]);
  EXPECT_EQ(queue.take(stable), before);

  // Without changed() the result stands; after a take it is gone.
  queue.add(mayChange, true);
  ASSERT_TRUE(waitUntil([&] { return queue.ready() == 1; }));
  const QString hashed = digests[mayChange];
  write(mayChange, "again");
  EXPECT_EQ(queue.take(mayChange), hashed);
  EXPECT_EQ(queue.ready(), 0);
}

// Only what is a regular file once links are followed is hashed. The hash never waits on an
// open (a FIFO's waits for a writer) nor reads without end (a device's); the queue's workers
// and its taker alike. Each row runs on a thread of its own, so that a hang fails the row.
struct EntryCase {
  const char* name;
  QString (*make)(const QString& folder);  // the path to hash, below folder
  bool hashed;                             // as the file "file" is
};

QString special(SpecialEntry kind, const QString& folder) {
  const QString path = folder + "/entry";
  return makeSpecialEntry(kind, path) ? path : QString();
}

QString regular(const QString& folder) {
  QFile f(folder + "/file");
  return f.open(QIODevice::WriteOnly) && f.write("file") == 4 ? f.fileName() : QString();
}

const EntryCase kEntryCases[] = {
    {"File", regular, true},
    {"LinkToFile",
     [](const QString& folder) {
       return QFile::link(regular(folder), folder + "/entry") ? folder + "/entry" : QString();
     },
     true},
    {"Fifo", [](const QString& folder) { return special(SpecialEntry::Fifo, folder); }, false},
    {"LinkToFifo", [](const QString& folder) { return special(SpecialEntry::LinkToFifo, folder); },
     false},
    {"Device", [](const QString&) { return QString("/dev/zero"); }, false},
    {"LinkToDevice",
     [](const QString& folder) { return special(SpecialEntry::LinkToDevice, folder); }, false},
    {"Socket", [](const QString& folder) { return special(SpecialEntry::Socket, folder); }, false},
};

class EntryHashTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(EntryHashTest, OnlyARegularFileIsHashedAndNothingWaits) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString path = GetParam().make(tmp.path());
  ASSERT_FALSE(path.isEmpty());
  struct Outcome {
    FileSha512::Status status = FileSha512::Failed;
    QString hex;
    QString queued;  // what the queue gives, its worker hashing
    QString taken;   // what the queue gives, the taker hashing
  };
  Outcome o;
  ASSERT_TRUE(endsWithin<Outcome>(
      [path] {
        Outcome r;
        r.hex = "as it was";
        r.status = FileSha512::hash(path, &r.hex);
        {
          FileHashQueue queue(1);
          queue.add(path);
          while (queue.ready() != 1) std::this_thread::yield();
          r.queued = queue.take(path);
        }
        FileHashQueue none(0);
        none.add(path);
        r.taken = none.take(path);
        FileSha512::releaseThreadState();
        return r;
      },
      &o))
      << "the hash waits or reads without end";
  const QString digest = sha512Of("file");
  EXPECT_EQ(o.status, GetParam().hashed ? FileSha512::Hashed : FileSha512::CannotOpen);
  EXPECT_EQ(o.hex, GetParam().hashed ? digest : QString("as it was"));
  EXPECT_EQ(o.queued, GetParam().hashed ? digest : QString());
  EXPECT_EQ(o.taken, GetParam().hashed ? digest : QString());
}

INSTANTIATE_TEST_SUITE_P(Entries, EntryHashTest, ::testing::ValuesIn(kEntryCases),
                         [](const ::testing::TestParamInfo<EntryCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(FileSha512Test, MatchesIgnoreCaseButNothingElse) {
  const QString hex = sha512Of("x");
  EXPECT_TRUE(FileSha512::matches(hex, hex.toUpper()));
  EXPECT_FALSE(FileSha512::matches(hex, " " + hex));
  EXPECT_FALSE(FileSha512::matches(hex, hex.left(127)));
  EXPECT_FALSE(FileSha512::matches(QString(), QString())) << "no file matches no hash";
}

}  // namespace
