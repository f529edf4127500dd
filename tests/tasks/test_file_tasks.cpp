// Folder, copy, delete, rename and plan-deletion tasks on a real temporary tree.
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "configuration.h"
#include "dircreatetaskspecification.h"
#include "filecopytaskspecification.h"
#include "filedeletelisttaskspecification.h"
#include "filedeletetaskspecification.h"
#include "filerenametaskspecification.h"
#include "tasktestutil.h"

namespace {

// The tests build small trees below a temporary folder, run one task on them and compare the
// recorded events, the end state and what is left on disk. A recorder is attached before
// execute(), because the folder, delete and rename tasks are done by the time that call returns.
// Copies and non-empty deletion lists are waited for until the recorder counts an end. Tasks that
// can be undone append to the shared rollback list, whose records show what an undo would act on.
// Helper paths are relative to the temporary folder.
class FileTaskTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp.isValid()); }
  QString path(const QString& rel) const { return tmp.filePath(rel); }
  void mkpath(const QString& rel) { ASSERT_TRUE(QDir(tmp.path()).mkpath(rel)); }
  // Parent folders are not made here, so mkpath() has to come first for a nested file. Existing
  // content is truncated, and the data is flushed when f goes out of scope.
  void write(const QString& rel, const QByteArray& data = "x") {
    QFile f(path(rel));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << f.errorString().toStdString();
    f.write(data);
  }
  // A file that cannot be opened reads as empty, so a comparison proves that the file exists only
  // when the expected content is not empty.
  QByteArray read(const QString& rel) const {
    QFile f(path(rel));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  // Links are followed here: a link whose target is gone counts as missing. A check of a link
  // itself needs isSymLink().
  bool exists(const QString& rel) const { return QFileInfo::exists(path(rel)); }

  QTemporaryDir tmp;
  RollbackDataList rollback;
};

TEST_F(FileTaskTest, DirCreateMakesMissingLevelsOutermostFirst) {
  mkpath("A");
  DirCreateTaskSpecification task(path("A/B/C"), &rollback, nullptr, 1.0);
  TaskRecorder recorder(&task);
  task.execute();
  EXPECT_EQ(recorder.events, QStringList{"finished"});
  EXPECT_TRUE(QFileInfo(path("A/B/C")).isDir());
  // A was there before, so only A/B and A/B/C are recorded, in the order they were made. A record
  // for A would make a rollback try to remove a folder the task did not create.
  ASSERT_EQ(rollback.size(), 2);
  EXPECT_EQ(rollback[0].path, path("A/B"));
  EXPECT_EQ(rollback[1].path, path("A/B/C"));
  EXPECT_EQ(rollback[0].op, DIR_CREATE);

  EXPECT_TRUE(rollback.rollbackAll(nullptr)) << "innermost first, so both go";
  EXPECT_FALSE(exists("A/B"));
}

TEST_F(FileTaskTest, DirCreateOfAnExistingFolderRecordsNothing) {
  mkpath("A");
  // The trailing slash must not count as one more level to create.
  DirCreateTaskSpecification task(path("A") + "/", &rollback, nullptr, 1.0);
  TaskRecorder recorder(&task);
  task.execute();
  EXPECT_EQ(recorder.events, QStringList{"finished"});
  EXPECT_TRUE(rollback.isEmpty());
}

TEST_F(FileTaskTest, DirCreateFailsBelowAFile) {
  mkpath("A");
  write("A/F");
  DirCreateTaskSpecification task(path("A/F/C"), &rollback, nullptr, 1.0);
  TaskRecorder recorder(&task);
  task.execute();
  // The message names A/F, the level that blocks the path, and not the requested A/F/C. A failure
  // ends with a canceled event after its message, not with finished.
  EXPECT_EQ(
      recorder.events,
      (QStringList{
          QString("message:Could not create dir '%1' because it already exists and is not a dir")
              .arg(path("A/F")),
          "canceled:3"}));
  EXPECT_TRUE(rollback.isEmpty());
}

TEST_F(FileTaskTest, DirCreateRefusesARelativeSingleComponent) {
  DirCreateTaskSpecification task("kv_no_such_relative_dir", &rollback, nullptr, 1.0);
  TaskRecorder recorder(&task);
  task.execute();
  EXPECT_EQ(recorder.messages(), QStringList{"Could not create dir kv_no_such_relative_dir"});
  EXPECT_EQ(task.m_state, TASK_FAILED);
  // A relative path is looked up in the working directory of the test process, outside the
  // temporary tree, so a folder made there by mistake would outlive the test.
  EXPECT_FALSE(QFileInfo::exists("kv_no_such_relative_dir"));
}

TEST_F(FileTaskTest, CopyReplacesAnExistingTargetAndRecordsIt) {
  write("src", "new content");
  write("dst", "old");
  FileCopyTaskSpecification task(&rollback, path("src"), path("dst"), nullptr, 1.0);
  TaskRecorder recorder(&task);
  task.execute();
  // The copy may still be running when execute() returns; state, content and records are read only
  // after an end has been recorded.
  ASSERT_TRUE(waitUntil([&] { return recorder.ends > 0; }));
  EXPECT_EQ(task.m_state, TASK_FINISHED);
  EXPECT_EQ(read("dst"), "new content");
  ASSERT_EQ(rollback.size(), 1);
  // The record is FILE_CREATE although dst existed before: the replaced content is not part of
  // what this test finds recorded.
  EXPECT_EQ(rollback[0].op, FILE_CREATE);
  EXPECT_EQ(rollback[0].path, path("dst"));
}

TEST_F(FileTaskTest, CopyOfAMissingSourceFailsWithoutRecord) {
  FileCopyTaskSpecification task(&rollback, path("none"), path("dst"), nullptr, 1.0);
  TaskRecorder recorder(&task);
  task.execute();
  ASSERT_TRUE(waitUntil([&] { return recorder.ends > 0; }));
  EXPECT_EQ(
      recorder.events,
      (QStringList{QString("message:Could not copy '%1' to '%2'").arg(path("none"), path("dst")),
                   "canceled:3"}));
  // A record for a failed copy would let a rollback act on a target that this task never wrote.
  EXPECT_TRUE(rollback.isEmpty());
}

// One deletion each: what is there, how it is deleted, and what the task says.
struct DeleteCase {
  // Becomes the suffix of the generated test name, so it must be unique and made of characters
  // GoogleTest accepts there.
  const char* name;
  const char* setup;  // "file", "empty", "full", "tree", "nothing"
  bool recursive;
  bool failOnError;
  const char* message;  // %1 = the path; empty for none
  // Says only that the path is absent afterwards, so it is also true where nothing was there to
  // begin with.
  bool gone;
  int state;
};

class FileDeleteTest : public FileTaskTest, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(FileDeleteTest, DeletesAsTheEntrySays) {
  const DeleteCase& c = GetParam();
  const QString setup = c.setup;
  // "nothing" matches no branch and leaves the path missing.
  if (setup == "file")
    write("t");
  else if (setup == "empty")
    mkpath("t");
  else if (setup == "full") {
    mkpath("t");
    write("t/f");
  } else if (setup == "tree") {
    mkpath("t/a/b");
    write("t/a/b/f");
    write("t/g");
  }
  FileDeleteTaskSpecification task(c.failOnError, path("t"), c.recursive, nullptr, 1.0);
  TaskRecorder recorder(&task);
  task.execute();
  const QString expected = QString(c.message).arg(path("t"));
  EXPECT_EQ(recorder.messages(), expected.isEmpty() ? QStringList() : QStringList{expected});
  EXPECT_EQ(exists("t"), !c.gone);
  EXPECT_EQ(task.m_state, c.state);
}

// A full folder without the recursive flag stays in both cases; failOnError only decides whether
// that is a silent finish or a failure with a message. The same flag turns a missing path from a
// silent finish into a failure.
const DeleteCase kDeleteCases[] = {
    {"File", "file", false, false, "Deleted file '%1'", true, TASK_FINISHED},
    {"NothingThere", "nothing", false, false, "", true, TASK_FINISHED},
    {"NothingThereFailOnError", "nothing", false, true, "Could not delete '%1'", true, TASK_FAILED},
    {"EmptyFolder", "empty", false, false, "Deleted directory '%1'", true, TASK_FINISHED},
    {"FullFolderStays", "full", false, false, "", false, TASK_FINISHED},
    {"FullFolderFailOnError", "full", false, true, "Could not delete '%1'", false, TASK_FAILED},
    {"Tree", "tree", true, false, "Recursively deleted directory '%1'", true, TASK_FINISHED},
};

INSTANTIATE_TEST_SUITE_P(Entries, FileDeleteTest, ::testing::ValuesIn(kDeleteCases),
                         [](const ::testing::TestParamInfo<DeleteCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(FileTaskTest, EmptiedParentsGoUpToButNotIncludingTheTopFolder) {
  mkpath("client/a/b/c");
  // Removing c empties b, and removing b empties a, so all three go. The climb stops at client,
  // which is given with a trailing slash and must still be recognised as the limit.
  FileDeleteTaskSpecification task(false, path("client/a/b/c"), false, nullptr, 1.0,
                                   path("client") + "/");
  task.execute();
  EXPECT_FALSE(exists("client/a"));
  EXPECT_TRUE(exists("client")) << "the client folder itself stays, even when empty";
}

TEST_F(FileTaskTest, WithoutATopFolderOnlyTheFolderItselfGoes) {
  mkpath("a/b");
  // No top folder is passed, so a stays although removing b has left it empty.
  FileDeleteTaskSpecification task(false, path("a/b"), false, nullptr, 1.0);
  task.execute();
  EXPECT_FALSE(exists("a/b"));
  EXPECT_TRUE(exists("a"));
}

TEST_F(FileTaskTest, RecursiveDeleteOfALinkRemovesTheLinkOnly) {
  mkpath("outside");
  write("outside/keep");
  mkpath("client");
  ASSERT_TRUE(QFile::link(path("outside"), path("client/link")));
  // The recursive flag is set on purpose: a deletion that entered the link would take outside/keep
  // with it.
  FileDeleteTaskSpecification task(false, path("client/link"), true, nullptr, 1.0, path("client"));
  task.execute();
  EXPECT_FALSE(QFileInfo(path("client/link")).isSymLink());
  EXPECT_TRUE(exists("outside/keep"));
}

TEST_F(FileTaskTest, RenameRecordsAndCreatesOneMissingLevel) {
  mkpath("a");
  write("a/old", "content");
  FileRenameTaskSpecification task(path("a/old"), path("a/new/name"), &rollback, nullptr, 1.0);
  TaskRecorder recorder(&task);
  task.execute();
  EXPECT_EQ(recorder.events, QStringList{"finished"});
  EXPECT_EQ(read("a/new/name"), "content");
  // The task also had to create a/new, but the rename is the only record. It holds the new name in
  // path and the old one in path2, which is what moving the file back needs.
  ASSERT_EQ(rollback.size(), 1);
  EXPECT_EQ(rollback[0].op, FILE_RENAME);
  EXPECT_EQ(rollback[0].path, path("a/new/name"));
  EXPECT_EQ(rollback[0].path2, path("a/old"));
}

// Unlike the copy, a rename does not replace an existing target.
TEST_F(FileTaskTest, RenameOntoAnExistingNameFails) {
  write("x");
  write("y");
  FileRenameTaskSpecification task(path("x"), path("y"), &rollback, nullptr, 1.0);
  TaskRecorder recorder(&task);
  task.execute();
  EXPECT_EQ(recorder.events,
            (QStringList{QString("message:Could not rename '%1' to '%2'").arg(path("x"), path("y")),
                         "canceled:3"}));
  EXPECT_TRUE(rollback.isEmpty());
}

class DeleteListTest : public FileTaskTest {
 protected:
  void SetUp() override {
    FileTaskTest::SetUp();
    mkpath("bundle/Contents");
    config.m_clientDir = path("bundle/Contents") + "/";
  }
  // Runs the plan's deletions to their end.
  void run(FileDeleteListTaskSpecification& task, TaskRecorder& recorder) {
    task.execute();
    // A failed assertion leaves only this helper, not the calling test. The wait looks for a count
    // above zero, so a recorder used for a second run must be set back first.
    ASSERT_TRUE(waitUntil([&] { return recorder.ends > 0; }));
  }

  Configuration config;
  QList<DeleteEntry> entries;
};

TEST_F(DeleteListTest, EmptyListFinishesAtOnceWithFullWeight) {
  FileDeleteListTaskSpecification task(&entries, &config, nullptr, 0.05);
  TaskRecorder recorder(&task);
  task.execute();
  EXPECT_EQ(recorder.events, (QStringList{"message:Starting deleting files", "finished"}));
  // The full share of 0.05 is reported even though no entry was there to earn it.
  EXPECT_EQ(recorder.progress.last(), 0.05);
}

TEST_F(DeleteListTest, DeletesBelowTheClientFolderAndNeverFails) {
  mkpath("bundle/Contents/Plugins/old/empty");
  mkpath("bundle/Contents/Resources/tree/sub");
  write("bundle/Contents/Resources/tree/sub/f");
  mkpath("bundle/Contents/MacOS");
  write("bundle/Contents/MacOS/tool");
  entries << DeleteEntry("Plugins/old/empty", false) << DeleteEntry("Resources/tree", true)
          << DeleteEntry("MacOS/tool", false) << DeleteEntry("MacOS/missing", false);
  FileDeleteListTaskSpecification task(&entries, &config, nullptr, 0.05);
  TaskRecorder recorder(&task);
  run(task, recorder);
  EXPECT_EQ(task.m_state, TASK_FINISHED);
  EXPECT_FALSE(exists("bundle/Contents/Plugins")) << "emptied parents go";
  EXPECT_TRUE(exists("bundle/Contents"));
  EXPECT_FALSE(exists("bundle/Contents/Resources/tree"));
  EXPECT_FALSE(exists("bundle/Contents/MacOS/tool"));
  EXPECT_EQ(recorder.messages().first(), "Starting deleting files");
  // The start message and one for each of the three deletions make four. The fourth entry names a
  // missing file, which neither adds a message nor fails the list.
  EXPECT_EQ(recorder.messages().size(), 4) << "the missing file says nothing";
}

TEST_F(DeleteListTest, EntriesReachingOutsideTheClientFolderAreRefused) {
  mkpath("victim/sub");
  write("victim/sub/f");
  write("bundle/Contents/inside");
  // From bundle/Contents, both "../../victim" and "MacOS/../../../victim" lead to the victim
  // folder of the temporary tree. ".", "./" and the empty key name the client folder itself, which
  // a recursive deletion would remove whole.
  entries << DeleteEntry(path("victim"), true) << DeleteEntry("../../victim", true)
          << DeleteEntry("MacOS/../../../victim", true) << DeleteEntry(".", true)
          << DeleteEntry("./", true) << DeleteEntry("", true)
          << DeleteEntry(path("bundle/Contents/inside"), false);
  FileDeleteListTaskSpecification task(&entries, &config, nullptr, 0.05);
  TaskRecorder recorder(&task);
  run(task, recorder);
  EXPECT_EQ(task.m_state, TASK_FINISHED);
  EXPECT_TRUE(exists("victim/sub/f"));
  EXPECT_TRUE(exists("bundle/Contents/inside"))
      << "an absolute key is refused even when it points inside";
  // Refused entries are skipped without a message, and the list still finishes.
  EXPECT_EQ(recorder.messages(), QStringList{"Starting deleting files"});
}

TEST_F(DeleteListTest, ResetThenExecuteDeletesAgain) {
  write("bundle/Contents/a");
  entries << DeleteEntry("a", false);
  FileDeleteListTaskSpecification task(&entries, &config, nullptr, 0.05);
  TaskRecorder recorder(&task);
  run(task, recorder);
  write("bundle/Contents/a");
  task.reset();
  // Events still queued from the first run or the reset are delivered before the counter is
  // cleared, so they cannot pass for the end of the second run.
  drainEvents();
  // Otherwise the end counted in the first run would satisfy the wait at once.
  recorder.ends = 0;
  run(task, recorder);
  EXPECT_EQ(task.m_state, TASK_FINISHED);
  EXPECT_FALSE(exists("bundle/Contents/a"));
}

// A receiver of `message` may release the task (a message box runs an event loop); the
// fast tasks must not touch themselves afterwards. Under AddressSanitizer a later use fails.
TEST_F(FileTaskTest, FastTasksReleasedByTheirMessageReceiverAreNotTouchedAgain) {
  write("file");
  write("x");
  write("y");
  mkpath("A");
  write("A/F");
  // Each task is set up to emit a message: a folder blocked by a file, a deletion that works, a
  // deletion of a missing path that must fail, and a rename onto a taken name.
  QList<QPointer<FastFileOpTaskSpecification>> tasks{
      new DirCreateTaskSpecification(path("A/F/C"), &rollback, nullptr, 1.0),
      new FileDeleteTaskSpecification(true, path("file"), false, nullptr, 1.0),
      new FileDeleteTaskSpecification(true, path("none"), false, nullptr, 1.0),
      new FileRenameTaskSpecification(path("x"), path("y"), &rollback, nullptr, 1.0)};
  for (QPointer<FastFileOpTaskSpecification>& task : tasks) {
    FastFileOpTaskSpecification* raw = task.data();
    int ends = 0;
    // The receiver deletes the sender while its signal is still being emitted, so control returns
    // into a method of a destroyed object.
    QObject::connect(raw, &TaskSpecification::message, [raw] { delete raw; });
    QObject::connect(raw, &TaskSpecification::finished, [&ends] { ++ends; });
    QObject::connect(raw, &TaskSpecification::canceled, [&ends] { ++ends; });
    raw->execute();
    EXPECT_TRUE(task.isNull());
    // No end may be announced once the task is gone.
    EXPECT_EQ(ends, 0);
  }
  // The file is removed before the message goes out, so the deletion holds even though the task
  // was released by its own announcement.
  EXPECT_FALSE(exists("file"));
}

TEST(DeleteListPathTest, AcceptsOnlyPathsStrictlyInside) {
  // Only a component that is exactly ".." climbs; "a..b" and "..." are ordinary names. Single dots
  // and doubled slashes are accepted as long as a real name remains.
  for (const char* ok : {"a", "a/b", "./a", "a/./b", "a//b", "a..b/c", "...", "a/"})
    EXPECT_TRUE(FileDeleteListTaskSpecification::isSafeEntryPath(ok)) << ok;
  // "a/../b" would resolve to b inside the folder, yet it is refused: one ".." component is
  // enough, wherever the path ends up.
  for (const char* bad : {"", ".", "./", "/", "/etc", "..", "../a", "a/..", "a/../b", "a/../../b"})
    EXPECT_FALSE(FileDeleteListTaskSpecification::isSafeEntryPath(bad)) << bad;
}

}  // namespace
