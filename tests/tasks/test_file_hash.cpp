// The file hash and the queue that hashes files ahead of their use on the thread pool: the
// results whatever the order of takes, a pool with no thread to spare, files written meanwhile.
// (The hash itself against known digests: test_signature_checks.)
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

TEST(FileSha512Test, MatchesIgnoreCaseButNothingElse) {
  const QString hex = sha512Of("x");
  EXPECT_TRUE(FileSha512::matches(hex, hex.toUpper()));
  EXPECT_FALSE(FileSha512::matches(hex, " " + hex));
  EXPECT_FALSE(FileSha512::matches(hex, hex.left(127)));
  EXPECT_FALSE(FileSha512::matches(QString(), QString())) << "no file matches no hash";
}

}  // namespace
