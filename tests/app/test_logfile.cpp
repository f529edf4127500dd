// The log file and its message handler, switched on by the marker in a private TMPDIR.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <vector>

#include <sys/stat.h>

#include "logfile.h"
#include "testutil.h"

namespace {

// What a link that main plants at this process's own log name leads to, before the log opens.
const QByteArray kOutside("someone else's file\n");
const mode_t kOutsideMode = 0640;
QString g_outside;
// The planted names that the opened log took as a file of its own.
int g_takenOver = 0;

QStringList logLines() {
  LogFile::instance().m_stream.flush();
  QDir dir(QDir::tempPath() + QStringLiteral("/korvane_update_log"));
  const QStringList files = dir.entryList(QDir::Files);
  if (files.size() != 1) return QStringList();
  return QString::fromLocal8Bit(readFile(dir.filePath(files.first())))
      .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

const QRegularExpression kLine(QStringLiteral(
    "^\\d{4}-\\d\\d-\\d\\d "
    "\\d\\d:\\d\\d:\\d\\d:\\d{3}\\t\\|\\t(Debug|Warning|Critical|Fatal|Info)\\t\\|\\t(.*)$"));

TEST(LogFileTest, IsOnWhenTheMarkerWasThereAtStart) {
  EXPECT_TRUE(LogFile::s_enabled);
  ASSERT_NE(LogFile::instance().m_file, nullptr);
  EXPECT_TRUE(LogFile::instance().m_file->isOpen());
}

TEST(LogFileTest, NameFollowsTheLocalTimeWithoutColonsOrT) {
  const QDateTime time(QDate(2026, 12, 17), QTime(9, 58, 43, 123));
  EXPECT_EQ(LogFile::fileNameFor(time), QStringLiteral("update__2026-12-17__09_58_43.log"));
}

// Until the run holds the updater lock, the name of its start second may be the log of a
// running updater: its own name has its process id in it. Once it holds the lock, the log
// takes the name of its start, in place of an earlier run's log of that name.
TEST(LogFileTest, TakesTheNameOfItsStartOnlyOnceTheRunHoldsTheLock) {
  const QDir dir(QDir::tempPath() + QStringLiteral("/korvane_update_log"));
  const QStringList before = dir.entryList(QDir::Files);
  ASSERT_EQ(before.size(), 1);
  const auto own = QRegularExpression(
                       QStringLiteral("^(update__\\d{4}-\\d\\d-\\d\\d__\\d\\d_\\d\\d_\\d\\d)__pid("
                                      "\\d+)\\.log$"))
                       .match(before.first());
  ASSERT_TRUE(own.hasMatch()) << before.first().toStdString();
  EXPECT_EQ(own.captured(2).toLongLong(), QCoreApplication::applicationPid());
  const QString runName = own.captured(1) + QStringLiteral(".log");
  ASSERT_TRUE(writeFile(dir.filePath(runName), "an earlier run's log\n"));

  qDebug() << "before the lock";
  LogFile::instance().takeRunName();
  qDebug() << "after the lock";
  LogFile::instance().takeRunName();
  EXPECT_EQ(dir.entryList(QDir::Files), QStringList{runName});
  const QString text = QString::fromLocal8Bit(readFile(dir.filePath(runName)));
  EXPECT_FALSE(text.contains(QLatin1String("an earlier run's log")));
  EXPECT_TRUE(text.contains(QLatin1String("\t|\tDebug\t|\tbefore the lock\n")));
  EXPECT_TRUE(text.contains(QLatin1String("\t|\tDebug\t|\tafter the lock\n")));
}

// A link at the name of this process's own log, planted before the log opened, is taken as
// itself and never followed: the log is a file of its own there, and what the link leads to
// stays as it was. It used to be truncated and filled with the log.
TEST(LogFileTest, ALinkAtItsOwnNameIsNeverFollowed) {
  EXPECT_EQ(g_takenOver, 1) << "no log at a planted name";
  EXPECT_EQ(readFile(g_outside), kOutside);
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(g_outside).constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, kOutsideMode);
  qDebug() << "after the link";
  const QStringList lines = logLines();
  ASSERT_FALSE(lines.isEmpty());
  EXPECT_TRUE(lines.last().endsWith(QLatin1String("\t|\tDebug\t|\tafter the link")));
}

TEST(LogFileTest, EveryTypeGetsItsLevelField) {
  qDebug() << "a debug line";
  qInfo() << "an info line";
  qWarning() << "a warning line";
  qCritical() << "a critical line";
  const QStringList lines = logLines();
  ASSERT_GE(lines.size(), 4);
  const QStringList last = lines.mid(lines.size() - 4);
  const char* levels[] = {"Debug", "Info", "Warning", "Critical"};
  const char* texts[] = {"a debug line", "an info line", "a warning line", "a critical line"};
  for (int i = 0; i < 4; ++i) {
    const auto match = kLine.match(last[i]);
    ASSERT_TRUE(match.hasMatch()) << last[i].toStdString();
    EXPECT_EQ(match.captured(1), QString::fromLatin1(levels[i]));
    EXPECT_EQ(match.captured(2), QString::fromLatin1(texts[i]));
  }
}

TEST(LogFileTest, LineBreaksStayInsideOneEntry) {
  qDebug("first\nsecond");
  const QStringList lines = logLines();
  ASSERT_GE(lines.size(), 2);
  EXPECT_TRUE(kLine.match(lines[lines.size() - 2]).hasMatch());
  EXPECT_TRUE(lines[lines.size() - 2].endsWith(QLatin1String("\t|\tDebug\t|\tfirst")));
  EXPECT_EQ(lines.last(), QStringLiteral("second"));
}

TEST(LogFileTest, UnknownTypeWritesNothing) {
  const int before = logLines().size();
  messageHandler(static_cast<QtMsgType>(5), QMessageLogContext(), QStringLiteral("never"));
  EXPECT_EQ(logLines().size(), before);
}

TEST(LogFileTest, LinesFromManyThreadsNeverInterleave) {
  const int kThreads = 8, kLines = 300;
  std::vector<QThread*> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(QThread::create([t] {
      for (int i = 0; i < kLines; ++i)
        qDebug("thread %d line %d of a message long enough to tear", t, i);
    }));
  }
  for (QThread* thread : threads) thread->start();
  for (QThread* thread : threads) {
    thread->wait();
    delete thread;
  }
  int count = 0;
  for (const QString& line : logLines()) {
    if (!line.contains(QLatin1String("of a message long enough"))) continue;
    ++count;
    EXPECT_TRUE(kLine.match(line).hasMatch()) << line.toStdString();
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(LogFileDeathTest, FatalLineIsWrittenAndFlushedBeforeTheAbort) {
  EXPECT_DEATH(messageHandler(QtFatalMsg, QMessageLogContext(), QStringLiteral("the very end")),
               "");
  bool found = false;
  for (const QString& line : logLines()) {
    if (line.endsWith(QLatin1String("\t|\tFatal\t|\tthe very end")))
      found = kLine.match(line).hasMatch();
  }
  EXPECT_TRUE(found);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QTemporaryDir privateTemp(QDir::tempPath() + QStringLiteral("/kvlogtest_XXXXXX"));
  if (!privateTemp.isValid()) return 3;
  qputenv("TMPDIR", QFile::encodeName(privateTemp.path()));
  if (!writeFile(privateTemp.path() + QStringLiteral("/kv3_update_log"), QByteArray())) return 3;
  // A link at this process's own log name for each second the log may open in, all to one
  // file outside the log folder.
  g_outside = privateTemp.path() + QStringLiteral("/outside.txt");
  if (!writeFile(g_outside, kOutside) ||
      ::chmod(QFile::encodeName(g_outside).constData(), kOutsideMode) != 0)
    return 3;
  const QString folder = privateTemp.path() + QStringLiteral("/korvane_update_log/");
  if (!QDir().mkdir(folder)) return 3;
  const QDateTime now = QDateTime::currentDateTime();
  QStringList planted;
  for (int s = 0; s < 10; ++s) {
    planted << folder + LogFile::ownFileNameFor(now.addSecs(s), QCoreApplication::applicationPid());
    if (!QFile::link(g_outside, planted.last())) return 3;
  }
  LogFile::instance();
  for (const QString& path : planted) {
    if (QFileInfo(path).isSymLink()) {
      QFile::remove(path);
    } else if (QFileInfo(path).isFile()) {
      ++g_takenOver;
    }
  }
  qInstallMessageHandler(messageHandler);
  QApplication app(argc, argv);
  const int result = RUN_ALL_TESTS();
  qInstallMessageHandler(nullptr);
  return result;
}
