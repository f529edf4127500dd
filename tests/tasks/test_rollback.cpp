// Undo records on a real temporary tree: newest first, carrying on after a failure,
// always leaving the list empty.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "rollback.h"
#include "tasktestutil.h"

namespace {

// Stands in for a task: only its `message` signal matters here.
class Reporter : public TaskSpecification {
 public:
  Reporter() : TaskSpecification(nullptr, 1.0) {}
  void execute() override {}
};

class RollbackTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp.isValid()); }
  QString path(const QString& rel) const { return tmp.filePath(rel); }
  void touch(const QString& rel) {
    QFile f(path(rel));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << f.errorString().toStdString();
    f.write("x");
  }

  QTemporaryDir tmp;
  Reporter reporter;
  TaskRecorder recorder{&reporter};
};

TEST_F(RollbackTest, UndoesNewestFirst) {
  ASSERT_TRUE(QDir(tmp.path()).mkdir("a"));
  touch("a/f");
  RollbackDataList list;
  list.append(RollbackData(DIR_CREATE, path("a")));
  list.append(RollbackData(FILE_CREATE, path("a/f")));
  EXPECT_TRUE(list.rollbackAll(&reporter));
  EXPECT_FALSE(QFileInfo::exists(path("a")));
  EXPECT_TRUE(list.isEmpty());
  EXPECT_TRUE(recorder.events.isEmpty());
}

TEST_F(RollbackTest, CarriesOnAfterAFailedUndo) {
  // a/f is a folder that holds a file, so it cannot be deleted as a file, and a stays
  // because it is not empty.
  ASSERT_TRUE(QDir(tmp.path()).mkpath("a/f"));
  touch("a/f/inner");
  RollbackDataList list;
  list.append(RollbackData(DIR_CREATE, path("a")));
  list.append(RollbackData(FILE_CREATE, path("a/f")));
  EXPECT_FALSE(list.rollbackAll(&reporter));
  EXPECT_TRUE(list.isEmpty());
  EXPECT_EQ(recorder.messages(),
            (QStringList{QString("warning: rollback create file %1 failed").arg(path("a/f")),
                         QString("warning: rollback create dir %1 failed").arg(path("a"))}));
}

TEST_F(RollbackTest, RenameBackFailsWhenTheOldNameIsTaken) {
  touch("x");
  touch("y");
  RollbackDataList list;
  list.append(RollbackData(FILE_RENAME, path("x"), path("y")));
  ASSERT_EQ(list[0].path, path("y"));
  ASSERT_EQ(list[0].path2, path("x"));
  EXPECT_FALSE(list.rollbackAll(&reporter));
  EXPECT_EQ(
      recorder.messages(),
      QStringList{QString("warning: rollback rename %1 to %2 failed").arg(path("x"), path("y"))});
  EXPECT_TRUE(QFileInfo::exists(path("y")));
}

TEST_F(RollbackTest, RenameBackRestoresTheOldName) {
  touch("y");
  RollbackDataList list;
  list.append(RollbackData(FILE_RENAME, path("x"), path("y")));
  EXPECT_TRUE(list.rollbackAll(&reporter));
  EXPECT_TRUE(QFileInfo::exists(path("x")));
  EXPECT_FALSE(QFileInfo::exists(path("y")));
}

TEST_F(RollbackTest, NullReporterUndoesEverythingSilently) {
  touch("f");
  RollbackDataList list;
  list.append(RollbackData(FILE_CREATE, path("f")));
  list.append(RollbackData(FILE_CREATE, path("missing")));
  EXPECT_FALSE(list.rollbackAll(nullptr));
  EXPECT_FALSE(QFileInfo::exists(path("f")));
  EXPECT_TRUE(list.isEmpty());
}

TEST_F(RollbackTest, EmptyListGivesTrueAndSendsNothing) {
  RollbackDataList list;
  EXPECT_TRUE(list.rollbackAll(&reporter));
  EXPECT_TRUE(recorder.events.isEmpty());
}

TEST_F(RollbackTest, AppendingAListKeepsItsOrder) {
  RollbackDataList whole, part;
  whole.append(RollbackData(DIR_CREATE, "d"));
  part.append(RollbackData(FILE_CREATE, "1"));
  part.append(RollbackData(FILE_CREATE, "2"));
  whole.append(part);
  ASSERT_EQ(whole.size(), 3);
  EXPECT_EQ(whole[1].path, "1");
  EXPECT_EQ(whole[2].path, "2");
}

TEST_F(RollbackTest, ReporterWithoutMessageSignalIsWarnedAboutInTheLog) {
  static QStringList logged;
  logged.clear();
  auto previous = qInstallMessageHandler(
      [](QtMsgType, const QMessageLogContext&, const QString& text) { logged << text; });
  QObject plain;
  RollbackData(FILE_CREATE, path("missing")).rollback(&plain);
  qInstallMessageHandler(previous);
  EXPECT_TRUE(logged.contains("Warning: message signal was not found in RollbackData::message"));
}

// A warning can reach a slot that releases the task owning the list (a message box's
// event loop, say); the undo still completes and nothing touches the freed list.
TEST_F(RollbackTest, OwnerReleasedByAWarningStillUndoesEverything) {
  struct Owner {
    RollbackDataList list;
  };
  touch("f");
  auto* owner = new Owner;
  owner->list.append(RollbackData(FILE_CREATE, path("f")));
  owner->list.append(RollbackData(FILE_CREATE, path("missing")));
  auto* reporterTask = new Reporter;
  QObject::connect(reporterTask, &TaskSpecification::message, [&] {
    delete owner;
    owner = nullptr;
    delete reporterTask;
  });
  owner->list.rollbackAll(reporterTask);
  EXPECT_EQ(owner, nullptr);
  EXPECT_FALSE(QFileInfo::exists(path("f")));
}

}  // namespace

namespace {

TEST_F(RollbackTest, ReplaceRecordPutsTheKeptFileBackOverTheNewOne) {
  touch("target");
  {
    QFile kept(path("kept"));
    ASSERT_TRUE(kept.open(QIODevice::WriteOnly));
    kept.write("old content");
  }
  RollbackDataList list;
  list.append(RollbackData(FILE_REPLACE, path("kept"), path("target")));
  EXPECT_EQ(list[0].path, path("target"));
  EXPECT_EQ(list[0].path2, path("kept"));
  EXPECT_TRUE(list.rollbackAll(&reporter));
  QFile target(path("target"));
  ASSERT_TRUE(target.open(QIODevice::ReadOnly));
  EXPECT_EQ(target.readAll(), "old content");
  EXPECT_FALSE(QFileInfo::exists(path("kept")));

  // Without the kept file there is nothing to put back; the newer file stays.
  list.append(RollbackData(FILE_REPLACE, path("kept"), path("target")));
  EXPECT_FALSE(list.rollbackAll(&reporter));
  EXPECT_EQ(recorder.messages(),
            QStringList{QString("warning: rollback restore file %1 failed").arg(path("target"))});
  EXPECT_TRUE(QFileInfo::exists(path("target")));
}

// A folder set aside for a file, or a file set aside for a folder, comes back in place of
// what took its path; a folder that still holds something is not made way for.
TEST_F(RollbackTest, ReplaceRecordPutsAKeptEntryBackOverAnotherKind) {
  ASSERT_TRUE(QDir(tmp.path()).mkpath("kept/sub"));
  touch("kept/sub/f");
  touch("target");
  touch("keptfile");
  ASSERT_TRUE(QDir(tmp.path()).mkdir("emptydir"));
  RollbackDataList list;
  list.append(RollbackData(FILE_REPLACE, path("kept"), path("target")));
  list.append(RollbackData(FILE_REPLACE, path("keptfile"), path("emptydir")));
  EXPECT_TRUE(list.rollbackAll(&reporter));
  EXPECT_TRUE(QFileInfo::exists(path("target/sub/f")));
  EXPECT_TRUE(QFileInfo(path("emptydir")).isFile());
  EXPECT_FALSE(QFileInfo::exists(path("kept")));
  EXPECT_FALSE(QFileInfo::exists(path("keptfile")));

  touch("keptfile");
  list.append(RollbackData(FILE_REPLACE, path("keptfile"), path("target")));
  EXPECT_FALSE(list.rollbackAll(&reporter));
  EXPECT_EQ(recorder.messages(),
            QStringList{QString("warning: rollback restore file %1 failed").arg(path("target"))});
  EXPECT_TRUE(QFileInfo::exists(path("target/sub/f")));
  EXPECT_TRUE(QFileInfo::exists(path("keptfile")));
}

}  // namespace
