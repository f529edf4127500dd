// Symbolic links inside the client or session folder: followed while they resolve inside
// it, refused when they lead outside, for the resolver and for the file tasks that use it.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

#include "configuration.h"
#include "containedpath.h"
#include "dircreatetaskspecification.h"
#include "filedeletelisttaskspecification.h"
#include "filedeletetaskspecification.h"
#include "filerenametaskspecification.h"
#include "tasktestutil.h"

namespace {

// <tmp>/top is the folder written into, <tmp>/outside a folder beside it that must stay as
// it is. top holds links of every kind:
//   in -> real (relative, inside)        chain -> in (a link to a link, inside)
//   self -> . (the folder itself)         out -> ../outside (relative, outside)
//   abs_out -> <tmp>/outside (absolute)   via -> out (inside first, then outside)
//   dangling -> nowhere
// and <tmp>/toplink -> top stands for a folder whose own path holds a link.
class ContainedPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    ASSERT_TRUE(QDir(tmp.path()).mkpath("top/real/sub"));
    ASSERT_TRUE(QDir(tmp.path()).mkpath("outside/sub"));
    writeFile(path("outside/sub/keep"));
    // The first argument is the text stored in the link, the second where the link lies. A
    // relative text counts from the link's own folder, so "../outside" in top means <tmp>/outside.
    link("real", "top/in");
    link("in", "top/chain");
    link(".", "top/self");
    link("../outside", "top/out");
    link(path("outside"), "top/abs_out");
    link("out", "top/via");
    link("nowhere", "top/dangling");
    link("top", "toplink");
  }
  QString path(const QString& rel) const { return tmp.filePath(rel); }
  // Resolves links in the temporary folder's own path too. Qt gives an empty string for a path
  // that does not exist, so the tests build an expected path from an existing folder plus text.
  QString canonical(const QString& rel) const { return QFileInfo(path(rel)).canonicalFilePath(); }
  // symlink() does not look at its target, which is how the dangling link can be made, but it
  // fails if the link's own name is taken.
  void link(const QString& target, const QString& rel) {
    ASSERT_EQ(
        ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path(rel)).constData()),
        0)
        << rel.toStdString();
  }
  static void writeFile(const QString& file, const QByteArray& data = "x") {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << file.toStdString();
    f.write(data);
  }
  // The outside folder as the fixture made it.
  void expectOutsideUntouched() const {
    // Hidden entries are listed too, so a stray dot file would also show.
    EXPECT_EQ(
        QDir(path("outside")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        QStringList{"sub"});
    EXPECT_EQ(
        QDir(path("outside/sub")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        QStringList{"keep"});
  }

  QTemporaryDir tmp;
  RollbackDataList rollback;
};

struct ResolveCase {
  const char* name;
  const char* path;  // below top
  // true picks ContainedPath::resolveAll, false resolveParents, which leaves a link in the last
  // level as it is.
  bool includeLast;
  const char* expected;  // below the canonical top; nullptr when refused
};

// Two cases traced: "chain/f" goes chain -> in -> real and gives "real/f"; "via/x" goes via -> out
// -> ../outside and is refused, though its first step stays in top. "out" alone stands here twice:
// kept as a link when only the parents are resolved, refused when the last level is too.
const ResolveCase kResolveCases[] = {
    {"MissingLevelsStayText", "a/b/c", false, "a/b/c"},
    {"RealFolders", "real/sub/f", false, "real/sub/f"},
    {"InsideLinkFollowed", "in/sub/f", false, "real/sub/f"},
    {"LinkToLinkFollowed", "chain/f", false, "real/f"},
    {"LinkToTheFolderItself", "self/f", false, "f"},
    {"LastLevelLinkKeptAsLink", "out", false, "out"},
    {"LastLevelLinkResolvedForAll", "in", true, "real"},
    {"RelativeLinkOutside", "out/sub/keep", false, nullptr},
    {"AbsoluteLinkOutside", "abs_out/x", false, nullptr},
    {"InsideThenOutside", "via/x", false, nullptr},
    {"DanglingLink", "dangling/x", false, nullptr},
    {"LastLevelOutsideForAll", "out", true, nullptr},
    {"DotDotRefused", "real/../x", false, nullptr},
    {"DotDotAfterLinkRefused", "in/../../outside/x", false, nullptr},
    {"DotsAndDoubleSlashes", "./real//./sub/f", false, "real/sub/f"},
    {"TheFolderItself", "", true, ""},
};

// GoogleTest finds this by argument type, so it has to stay in the namespace of ResolveCase;
// without it a failing case would be printed as raw bytes.
void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.name; }

// Each case runs as a test of its own with a fresh folder tree from the fixture.
class ResolveTest : public ContainedPathTest, public ::testing::WithParamInterface<ResolveCase> {};

TEST_P(ResolveTest, ResolvesInsideOrRefuses) {
  const ResolveCase& c = GetParam();
  const QString top = path("top");
  // Three outcomes: a null string for a refusal, the canonical top without a trailing slash for
  // "", and otherwise top, a slash and the expected rest.
  const QString expected =
      c.expected
          ? (QString(c.expected).isEmpty() ? canonical("top") : canonical("top") + "/" + c.expected)
          : QString();
  // The same path given absolute, relative and through a top that is itself a link.
  for (const QString& given :
       {top + "/" + c.path, QString(c.path), path("toplink") + "/" + c.path}) {
    // A path given through toplink is resolved against toplink, the other two forms against top;
    // the expected result is the same, below the canonical top.
    const QString topGiven = given.startsWith(path("toplink")) ? path("toplink") : top;
    // A marker that shows whether the output was written: a refusal must leave it alone.
    QString resolved = "unchanged";
    const bool ok = c.includeLast ? ContainedPath::resolveAll(topGiven, given, &resolved)
                                  : ContainedPath::resolveParents(topGiven, given, &resolved);
    if (given.isEmpty())
      continue;  // a relative empty path is the folder itself, covered by the absolute form
    EXPECT_EQ(ok, c.expected != nullptr) << given.toStdString();
    EXPECT_EQ(resolved, c.expected ? expected : QString("unchanged")) << given.toStdString();
  }
}

// The case names become parts of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Paths, ResolveTest, ::testing::ValuesIn(kResolveCases),
                         [](const ::testing::TestParamInfo<ResolveCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(ContainedPathTest, PathsNotBelowTheFolderAreRefused) {
  QString resolved;
  EXPECT_FALSE(ContainedPath::resolveParents(path("top"), path("outside/x"), &resolved));
  EXPECT_FALSE(ContainedPath::resolveParents(path("top"), path("topx/y"), &resolved))
      << "a name that only starts like top";
  EXPECT_FALSE(ContainedPath::resolveParents(path("missing"), path("missing/x"), &resolved))
      << "the folder must exist";
  EXPECT_TRUE(ContainedPath::resolveParents(path("top") + "/", path("top/x"), &resolved))
      << "a trailing slash on top";
  EXPECT_EQ(resolved, canonical("top") + "/x");
  // The default client folder keeps "../" parts.
  EXPECT_TRUE(ContainedPath::resolveParents(path("top/real/sub/../../"),
                                            path("top/real/sub/../../in/x"), &resolved));
  // The "../" parts belong to the folder itself and are accepted there, while below the folder
  // they are refused, as in DotDotRefused. What is left, "in/x", follows the link to "real/x".
  EXPECT_EQ(resolved, canonical("top") + "/real/x");
}

TEST_F(ContainedPathTest, FolderCreationFollowsInsideLinksAndRefusesOutsideOnes) {
  DirCreateTaskSpecification inside(path("top/in/new/deeper"), &rollback, nullptr, 1.0,
                                    path("top"));
  inside.execute();
  EXPECT_EQ(inside.m_state, TASK_FINISHED);
  EXPECT_TRUE(QFileInfo(path("top/real/new/deeper")).isDir());
  // One entry for each folder made, the outer one first: "new", then "new/deeper". The existing
  // "real" is not recorded.
  ASSERT_EQ(rollback.size(), 2);
  // The recorded path is the resolved one, through "real", not the one given through "in".
  EXPECT_EQ(rollback[0].path, canonical("top/real") + "/new");

  // The last entry is the outside link itself: creating a folder there has to fail as well,
  // although resolveParents would keep such a link.
  for (const char* rel : {"out/new/deeper", "abs_out/new", "via/new", "dangling/new", "out"}) {
    // The list still holds the two entries from above; emptied here, it shows what this case alone
    // records.
    rollback.clear();
    DirCreateTaskSpecification task(path("top/") + rel, &rollback, nullptr, 1.0, path("top"));
    TaskRecorder recorder(&task);
    task.execute();
    // The message names the path as it was given, not a resolved one.
    EXPECT_EQ(recorder.events,
              (QStringList{QString("message:Could not create dir %1").arg(path("top/") + rel),
                           "canceled:3"}))
        << rel;
    EXPECT_TRUE(rollback.isEmpty()) << rel;
  }
  expectOutsideUntouched();
}

TEST_F(ContainedPathTest, DeletionThroughAnOutsideLinkIsSkipped) {
  for (bool recursive : {true, false}) {
    // The first argument decides what a refused deletion does: with false the task finishes
    // without a message, with true, as in "failing" below, it reports the path and is canceled.
    FileDeleteTaskSpecification task(false, path("top/out/sub"), recursive, nullptr, 1.0,
                                     path("top"));
    TaskRecorder recorder(&task);
    task.execute();
    EXPECT_EQ(recorder.events, QStringList{"finished"}) << "skipped like a deletion that failed";
    FileDeleteTaskSpecification file(false, path("top/abs_out/sub/keep"), false, nullptr, 1.0,
                                     path("top"));
    file.execute();
  }
  FileDeleteTaskSpecification failing(true, path("top/via/sub"), true, nullptr, 1.0, path("top"));
  TaskRecorder recorder(&failing);
  failing.execute();
  EXPECT_EQ(recorder.events,
            (QStringList{QString("message:Could not delete '%1'").arg(path("top/via/sub")),
                         "canceled:3"}));
  expectOutsideUntouched();

  // A link as the last level goes as a link; one above it that stays inside is followed.
  FileDeleteTaskSpecification lastLink(false, path("top/out"), true, nullptr, 1.0, path("top"));
  lastLink.execute();
  // Asks about the link itself; the folder it pointed to still exists, as the next check of the
  // outside shows.
  EXPECT_FALSE(QFileInfo(path("top/out")).isSymLink());
  FileDeleteTaskSpecification inside(false, path("top/in/sub"), true, nullptr, 1.0, path("top"));
  inside.execute();
  EXPECT_FALSE(QFileInfo::exists(path("top/real/sub")));
  expectOutsideUntouched();
}

TEST_F(ContainedPathTest, PlanDeletionsThroughLinksStayInside) {
  Configuration config;
  config.m_clientDir = path("top") + "/";
  ASSERT_TRUE(QDir(path("top")).mkpath("real/gone"));
  // Only "in/gone" stays inside, as top/real/gone. The other three lead outside, the last by way
  // of the folder itself: self -> top, then out -> ../outside.
  QList<DeleteEntry> entries{DeleteEntry("out/sub", true), DeleteEntry("abs_out/sub/keep", false),
                             DeleteEntry("in/gone", false), DeleteEntry("self/out/sub", true)};
  FileDeleteListTaskSpecification task(&entries, &config, nullptr, 0.05);
  TaskRecorder recorder(&task);
  task.execute();
  // Unlike the single file tasks in these tests, this one is given time to end. It holds pointers
  // to the entries and the configuration, so both must live until then.
  ASSERT_TRUE(waitUntil([&] { return recorder.ends > 0; }));
  // The three refused entries do not fail the task, and the one inside is still deleted.
  EXPECT_EQ(task.m_state, TASK_FINISHED);
  EXPECT_FALSE(QFileInfo::exists(path("top/real/gone")));
  expectOutsideUntouched();
}

TEST_F(ContainedPathTest, RenameThroughAnOutsideLinkFails) {
  writeFile(path("top/real/f"));
  // The source is inside and only the target leads out; that alone must stop the rename and leave
  // the source in place.
  FileRenameTaskSpecification out(path("top/in/f"), path("top/out/f"), &rollback, nullptr, 1.0,
                                  path("top"));
  TaskRecorder recorder(&out);
  out.execute();
  EXPECT_EQ(
      recorder.events,
      (QStringList{
          QString("message:Could not rename '%1' to '%2'").arg(path("top/in/f"), path("top/out/f")),
          "canceled:3"}));
  EXPECT_TRUE(QFileInfo::exists(path("top/real/f")));
  expectOutsideUntouched();

  // Uses the file that the refused rename left behind. Both sides go through links: in/f is
  // real/f, and chain/g goes chain -> in -> real to real/g.
  FileRenameTaskSpecification inside(path("top/in/f"), path("top/chain/g"), &rollback, nullptr, 1.0,
                                     path("top"));
  inside.execute();
  EXPECT_EQ(inside.m_state, TASK_FINISHED);
  EXPECT_TRUE(QFileInfo::exists(path("top/real/g")));
}

}  // namespace
