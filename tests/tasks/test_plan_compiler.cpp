// The plan compiler on real client and session trees: the plan a product file gives, the
// lines it refuses, two writes of one path, the step-one copies and the commands the plan
// vouches for.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "configuration.h"
#include "filehash.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "releasefiles.h"
#include "sessionlayout.h"
#include "special_entries.h"
#include "tasktestutil.h"

namespace {

#define OLD_HASH                                                                                   \
  "a6d96fa05fb243a13082a21195ebd126fc42f2f158cf5e0042e4f956b60d7edb4b363bcd41ce433b33b7024303d34f" \
  "0ecaad5071841bd3ada3e99d68f00b89b2"  // SHA-512 of "old"

const char kWarning[] = "Warning: product ini contains invalid line in section %1";

QString warning(const char* section) { return QString(kWarning).arg(section); }

class PlanCompilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    client = tmp.filePath("bundle/Contents");
    session = tmp.filePath("korvane_temp_0");
    ASSERT_TRUE(QDir().mkpath(client));
    ASSERT_TRUE(QDir().mkpath(session));
    config.m_clientDir = client + "/";
    config.m_tempDir = session;
    setStep(2);
  }

  void setStep(int step) { config.m_updateType = step == 2 ? 1 : 0; }
  QString productName() const {
    return config.m_updateType == 1 ? "kv3_client_macosx.ini" : "update_macosx.ini";
  }

  // SHA-512 hex of content, remembered so that dump() can name it "#content".
  QString H(const QByteArray& content) {
    const QString hash = sha512(content);
    labels.insert(hash, "#" + QString::fromUtf8(content));
    return hash;
  }

  static void write(const QString& path, const QByteArray& content) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(f.write(content), content.size());
  }
  static QByteArray read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
  }
  // An installed file below the client folder, or a file in the session folder.
  void installed(const QString& rel, const QByteArray& content) {
    write(client + "/" + rel, content);
  }
  void inSession(const QString& rel, const QByteArray& content) {
    write(session + "/" + rel, content);
  }
  void product(const QString& text) { write(session + "/" + productName(), text.toUtf8()); }

  // Runs the compiler task to its end; true when it finished.
  bool compile() {
    MakeDownloadReplaceListTaskSpecification task(&config, &plan, nullptr, 0.05);
    TaskRecorder recorder(&task);
    task.execute();
    EXPECT_TRUE(waitUntil([&] { return recorder.ends > 0; }));
    drainEvents();
    messages = recorder.messages();
    progress = recorder.progress;
    EXPECT_EQ(recorder.ends, 1);
    return task.m_state == TASK_FINISHED;
  }

  QString name(const QString& hash) const {
    return hash.isEmpty() ? "-" : labels.value(hash, hash);
  }

  // The plan as text, one line per entry, hashes by the content they stand for.
  QString dump() const {
    QStringList out;
    for (const DownloadEntry& d : plan.downloadList)
      out << QString("download %1 %2 %3 %4").arg(d.section, d.key, name(d.hash)).arg(d.size);
    for (const ReplaceEntry& r : plan.replaceList)
      out << QString("replace %1 %2 %3 %4 dest=%5 patch=%6")
                 .arg(r.section, r.key, name(r.hash2))
                 .arg(r.size2)
                 .arg(r.destination, r.patchKey);
    for (const DeleteEntry& e : plan.deleteList)
      out << QString("delete %1 %2").arg(e.path, e.recursive ? "recursive" : "plain");
    for (const PrePostEntry& e : plan.preInstallList)
      out << QString("pre %1 [%2] %3").arg(e.command, e.args.join(','), name(e.hash));
    for (const PrePostEntry& e : plan.postInstallList)
      out << QString("post %1 [%2] %3").arg(e.command, e.args.join(','), name(e.hash));
    return out.join('\n');
  }

  // The plan in short: D downloads, R replacements, X deletions, P and Q commands.
  QString summary() const {
    QStringList d, r, x, p, q;
    for (const DownloadEntry& e : plan.downloadList) d << e.key;
    for (const ReplaceEntry& e : plan.replaceList) r << e.key;
    for (const DeleteEntry& e : plan.deleteList) x << e.path;
    for (const PrePostEntry& e : plan.preInstallList) p << e.command;
    for (const PrePostEntry& e : plan.postInstallList) q << e.command;
    return QString("D:%1 R:%2 X:%3 P:%4 Q:%5")
        .arg(d.join(','), r.join(','), x.join(','), p.join(','), q.join(','));
  }

  QTemporaryDir tmp;
  QString client;
  QString session;
  Configuration config;
  DownloadReplaceLists plan;
  QHash<QString, QString> labels;
  QStringList messages;
  QList<qreal> progress;
};

TEST_F(PlanCompilerTest, ProductFileGivesTheGoldenPlan) {
  installed("MacOS/kv3client_mac", "kv3-old");
  installed("Frameworks/libx.dylib", "libx");
  inSession("Resources/new.png", "png");
  installed("Frameworks/libQt5Core.5.dylib", "qt-old");
  installed("MacOS/app", "app-v1");
  installed("MacOS/helper", "helper");
  QDir().mkpath(client + "/old2/sub");
  for (const char* rel : {"old10", "old11", "oldm1", "oldx", "old12"}) installed(rel, "old");
  product(
      QString("[client]\n"
              "MacOS/kv3client_mac=%1::7\n"
              "Frameworks/libx.dylib=%2::4\n"
              "Resources/new.png=%3::3\n"
              "MacOS/tool.gz=%4::10::%5::4::MacOS/tool\n"
              "Frameworks/libQt5Core.5.dylib._lzma2_=%6::20::%7::6::Frameworks/libQt5Core.5.dylib\n"
              "MacOS/app._lzma2_=%8::30::%9::7::MacOS/app\n")
          .arg(H("kv3-new"), H("libx"), H("png"), H("tool-gz"), H("tool"), H("qt-lzma"),
               H("qt-new"), H("app-lzma"), H("app-new")) +
      QString("MacOS/app_v1_patch_=%1::5::%2::6::MacOS/app\n"
              "MacOS/app_v2_patch_=%3::5::%4::6::MacOS/app\n"
              "MacOS/helper._lzma2_=%5::9::%6::6::MacOS/helper\n"
              "MacOS/helper_patch_=%7::3::%8::6::MacOS/helper\n"
              "MacOS/none_patch_=%9::1::%9::1::MacOS/none\n")
          .arg(H("patch-v1"), H("app-v1"), H("patch-v2"), H("app-v2"), H("helper-lzma"),
               H("helper"), H("patch-helper"), H("helper-old"), H("none")) +
      QString("bad=a::b::c\n"
              "setup=%1::5\n"
              "[common_client]\n"
              "Frameworks/x.dylib=%2::1\n"
              "[delete]\n"
              "old2=2\nold10=10\nold11=11\noldm1=-1\noldx=x\ngone=2\nold12=12\n"
              "[preinstall]\n"
              "setup=\"mac::win32\", \"a::b=1\"\n"
              "prep_upper=MAC\n"
              "prep_macos=macos\n"
              "prep_win=win32\n"
              "[postinstall]\n"
              "post=\"mac::mac\", x\n")
          .arg(H("setup"), H("x")));

  ASSERT_TRUE(compile()) << messages.join('\n').toStdString();
  EXPECT_EQ(messages.join('\n').toStdString(),
            "Compiling download and replace list for client\n" + warning("client").toStdString());
  EXPECT_EQ(dump().toStdString(),
            "download client Frameworks/libQt5Core.5.dylib._lzma2_ #qt-lzma 20\n"
            "download client MacOS/app_v1_patch_ #patch-v1 5\n"
            "download client MacOS/kv3client_mac #kv3-new 7\n"
            "download client MacOS/tool.gz #tool-gz 10\n"
            "download client setup #setup 5\n"
            "download common_client Frameworks/x.dylib #x 1\n"
            "replace client Frameworks/libQt5Core.5.dylib._lzma2_ #qt-new 6 "
            "dest=Frameworks/libQt5Core.5.dylib patch=\n"
            "replace client MacOS/app._lzma2_ #app-new 7 dest=MacOS/app patch=MacOS/app_v1_patch_\n"
            "replace client MacOS/kv3client_mac - 0 dest= patch=\n"
            "replace client MacOS/tool.gz #tool 4 dest=MacOS/tool patch=\n"
            "replace client Resources/new.png - 0 dest= patch=\n"
            "replace client setup - 0 dest= patch=\n"
            "replace common_client Frameworks/x.dylib - 0 dest= patch=\n"
            "delete old11 plain\n"
            "delete old2 recursive\n"
            "delete oldm1 plain\n"
            "delete oldx plain\n"
            "pre prep_upper [] -\n"
            "pre setup [a,b=1] #setup\n"
            "post post [x] -\n"
            "post post [x] -");

  // Patch and command lines count in the total but not in the line counter.
  ASSERT_FALSE(progress.isEmpty());
  EXPECT_LT(progress[progress.size() - 2], 0.05);
  EXPECT_DOUBLE_EQ(progress.last(), 0.05) << "the task's end sets its weight";
  EXPECT_FALSE(QFileInfo::exists(session + "/MacOS/kv3client_mac")) << "step two copies nothing";
}

// One row per kind of line: a path that would leave its folder, a path written twice,
// and paths that look alike but are fine. A failed compilation leaves the main task's plan
// as it was (here, the marker).
struct RefusalCase {
  const char* name;
  int step;
  const char* ini;
  const char* installedFiles;  // comma-separated paths below the client folder
  bool compiles;
  const char* warnings;  // sections of the warnings, in order
  const char* summary;
};

class RefusalTest : public PlanCompilerTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, GivesTheConsequence) {
  const RefusalCase& c = GetParam();
  setStep(c.step);
  for (const QString& rel : QString(c.installedFiles).split(',', Qt::SkipEmptyParts))
    installed(rel, "old");
  write(tmp.filePath("victim/f"), "outside");
  product(c.ini);
  plan.deleteList << DeleteEntry("marker", false);

  EXPECT_EQ(compile(), c.compiles);
  QStringList expected{c.step == 2 ? "Compiling download and replace list for client"
                                   : "Compiling download and replace list for updater"};
  for (const QString& section : QString(c.warnings).split(',', Qt::SkipEmptyParts))
    expected << QString(kWarning).arg(section);
  EXPECT_EQ(messages.join('\n').toStdString(), expected.join('\n').toStdString());
  if (c.compiles)
    EXPECT_EQ(summary().toStdString(), c.summary);
  else
    EXPECT_EQ(dump().toStdString(), "delete marker plain") << "the main task's plan stays";
}

const RefusalCase kRefusalCases[] = {
    // Paths that leave their folder. A file, delete or command line is left out.
    {"FileKeyGoesUp", 2, "[client]\n../up=h::1\nok=h::1\n", "", true, "client",
     "D:ok R:ok X: P: Q:"},
    {"FileKeyWithNul", 2, "[client]\nc%00d=h::1\nok=h::1\n", "", true, "client",
     "D:ok R:ok X: P: Q:"},
    {"DestinationAbsolute", 2, "[client]\nx.gz=h::1::h2::1::/etc/x\n", "", true, "client",
     "D: R: X: P: Q:"},
    {"DestinationWithBackslash", 2, "[client]\nx.gz=h::1::h2::1::MacOS\\\\x\n", "", true, "client",
     "D: R: X: P: Q:"},
    {"DestinationIsTheFolder", 2, "[client]\nx.gz=h::1::h2::1::./\n", "", true, "client",
     "D: R: X: P: Q:"},
    {"DestinationEmpty", 2, "[client]\nx.gz=h::1::h2::1::\n", "", true, "client", "D: R: X: P: Q:"},
    {"DeleteKeyGoesUp", 2, "[delete]\n../../victim=2\nold=1\n", "old", true, "delete",
     "D: R: X:old P: Q:"},
    {"DeleteKeyAbsolute", 2, "[delete]\n/etc/passwd=1\n", "", true, "delete", "D: R: X: P: Q:"},
    {"CommandGoesUp", 2, "[preinstall]\n../evil=mac\nok=mac\n", "", true, "preinstall",
     "D: R: X: P:ok Q:"},
    {"OtherSystemsCommandIsNotLookedAt", 2, "[postinstall]\n../tool.exe=win32\n", "", true, "",
     "D: R: X: P: Q:"},
    // A key that ends in "/" names no file (and Qt cannot read its value): the line is
    // left out with the warning, in any group.
    {"FileKeyEndingInSlash", 2, "[client]\nFrameworks/=h::1\nok=h::1\n", "", true, "client",
     "D:ok R:ok X: P: Q:"},
    {"DeleteKeyEndingInSlash", 2, "[delete]\nold/=2\nold2=2\n", "old/f,old2/f", true, "delete",
     "D: R: X:old2 P: Q:"},
    {"CommandKeyEndingInSlash", 2, "[preinstall]\nsetup/=mac\nok=mac\n", "", true, "preinstall",
     "D: R: X: P:ok Q:"},
    // A patch line with such a path fails the compilation, as a malformed one does.
    {"PatchKeyGoesUp", 2, "[client]\nok=h::1\n../p_patch_=h::1::f::1::x\n", "", false, "client",
     ""},
    {"PatchTargetAbsolute", 2, "[client]\np_patch_=h::1::f::1::/x\n", "", false, "client", ""},
    // Two writes of one path fail the compilation.
    {"OneKeyInTwoGroups", 2, "[a]\nx=h::1\n[b]\nx=h::2\n", "", false, "b", ""},
    {"KeysDifferingInCaseOnly", 2, "[client]\nA/x=h::1\na/x=h::1\n", "", false, "client", ""},
    {"KeysDifferingInNormalFormOnly", 2, "[client]\ncaf%U00E9=h::1\ncafe%U0301=h::1\n", "", false,
     "client", ""},
    {"OneDestinationTwice", 2, "[client]\nx.gz=h::1::h2::1::MacOS/x\ny.gz=h::1::h2::1::MacOS/x\n",
     "", false, "client", ""},
    {"TwoFieldKeyIsAnotherDestination", 1, "[client]\nMacOS/x=h::1\nx.gz=h::1::h2::1::MacOS/x\n",
     "", false, "client", ""},
    {"StepOneKeyIsItsOwnDestination", 1, "[client]\nMacOS/update=h::1::h2::1::MacOS/update\n", "",
     false, "client", ""},
    {"KeyIsTheProductFile", 2, "[client]\nkv3_client_macosx.ini=h::1\n", "", false, "client", ""},
    {"KeyIsTheSignature", 1, "[client]\nupdate_macosx.ini.sig=h::1\n", "", false, "client", ""},
    {"KeyIsAnOldCopy", 2,
     "[client]\nMacOS/x_old=h::1\nx._lzma2_=h::1::h2::1::MacOS/x\np_patch_=h::1::f::1::MacOS/x\n",
     "", false, "client", ""},
    {"PatchKeyIsAStagedFile", 1,
     "[client]\nx._lzma2_=h::1::h2::1::MacOS/x\nMacOS/y_patch_=h::1::f::1::MacOS/x\n"
     "y._lzma2_=h::1::h2::1::MacOS/y_patch_\n",
     "", false, "client", ""},
    // Paths that look alike but are written once.
    {"StepTwoKeyMayEqualItsDestination", 2, "[client]\nMacOS/update=h::1::h2::1::MacOS/update\n",
     "", true, "", "D:MacOS/update R:MacOS/update X: P: Q:"},
    {"StepOneTwoFieldLineIsDownloadedWhereItIsStaged", 1, "[client]\nMacOS/tool=h::1\n", "", true,
     "", "D:MacOS/tool R:MacOS/tool X: P: Q:"},
    {"TwoCandidatePatchesForOneDestination", 2,
     "[client]\nx._lzma2_=h::1::h2::1::MacOS/x\np1_patch_=h::1::f1::1::MacOS/"
     "x\np2_patch_=h::1::f2::1::MacOS/x\n",
     "", true, "", "D:x._lzma2_ R:x._lzma2_ X: P: Q:"},
    {"CommonClientStagedFileIsAnotherKey", 1,
     "[client]\nSharedSupport/Frameworks/x=h::1\n[common_client]\nFrameworks/x=h::1\n", "", false,
     "common_client", ""},
    // Deleting what the plan writes, or a folder around it, is left out; deletions run last.
    {"DeletionOfAWrittenPath", 2,
     "[client]\nFrameworks/a.dylib=h::1\n[delete]\nFrameworks=2\nframeworks/A.dylib=1\nFrameworks/"
     "b.dylib=1\n"
     "FrameworksOld=2\n",
     "Frameworks/a.dylib,Frameworks/b.dylib,FrameworksOld/f,frameworks/A.dylib", true,
     "delete,delete",
     "D:Frameworks/a.dylib R:Frameworks/a.dylib X:Frameworks/b.dylib,FrameworksOld P: Q:"},
    {"DeletionOfAWrittenPathInTheOtherNormalForm", 2,
     "[client]\nResources/caf%U00E9.txt=h::1\n[delete]\nResources/cafe%U0301.txt=1\n"
     "Resources/CAFE%U0301.TXT=1\nResources/cafe.txt=1\n",
     "Resources/cafe\xcc\x81.txt,Resources/CAFE\xcc\x81.TXT,Resources/cafe.txt", true,
     "delete,delete",
     "D:Resources/caf\xc3\xa9.txt R:Resources/caf\xc3\xa9.txt X:Resources/cafe.txt P: Q:"},
    // A folder two levels above a written path goes out too, spelt in any case or with a "."
    // level; a path that only begins with the same letters stays.
    {"DeletionOfAFolderTwoLevelsUp", 2,
     "[client]\nA/B/c.txt=h::1\n[delete]\na=2\nA/./B=2\nA/B/c=1\nA/Bc=2\nA/B/c.txt2=1\n",
     "A/B/c.txt,a/f,A/B/c,A/Bc/f,A/B/c.txt2", true, "delete,delete",
     "D:A/B/c.txt R:A/B/c.txt X:A/B/c,A/B/c.txt2,A/Bc P: Q:"},
    {"DeletionOfAnUpToDateFile", 2,
     "[client]\nFrameworks/a.dylib=" OLD_HASH "::3\n[delete]\nFrameworks=2\n", "Frameworks/a.dylib",
     true, "delete", "D: R: X: P: Q:"},
    // Names beside the written ones in sort order: "a.txt" sorts between "a" and "a/b" ("." before
    // "/"), "ab" after "a/c"; the first and last written paths, and deletions before and after
    // every written one.
    {"DeletionOfAFolderWithANameSortingBetweenItAndItsFiles", 2,
     "[client]\na.txt=h::1\na/b=h::1\n[delete]\na=2\na.txt=1\na-b=1\n", "a.txt,a/b,a-b", true,
     "delete,delete", "D:a.txt,a/b R:a.txt,a/b X:a-b P: Q:"},
    {"DeletionsThatOnlyBeginLikeAWrittenPath", 2,
     "[client]\na/c=h::1\nbc/d=h::1\n[delete]\nab=1\nb=2\nbc/d.txt=1\n", "ab,b/f,bc/d.txt", true,
     "", "D:a/c,bc/d R:a/c,bc/d X:ab,b,bc/d.txt P: Q:"},
    {"DeletionsAtTheEndsOfTheSortOrder", 2,
     "[client]\nb/first=h::1\ny/last=h::1\n[delete]\na=1\nb=2\ny=2\ny/last=1\nz=1\n",
     "a,b/first,y/last,z", true, "delete,delete,delete",
     "D:b/first,y/last R:b/first,y/last X:a,z P: Q:"},
};

INSTANTIATE_TEST_SUITE_P(Lines, RefusalTest, ::testing::ValuesIn(kRefusalCases),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                           return std::string(info.param.name);
                         });

// The old copy of a patched file with a long name has a shortened name of its own; a line
// that would write that name writes the old copy, as for a short name ("KeyIsAnOldCopy").
TEST_F(PlanCompilerTest, AKeyThatIsALongNamesOldCopyWritesItTwice) {
  const QString destination = "MacOS/" + QString(252, 'x');
  const QString oldCopy = SessionLayout::oldCopyName(destination);
  ASSERT_NE(oldCopy, destination + "_old") << "the long name's old copy is shortened";
  product(QString("[client]\n%1=h::1\nx._lzma2_=h::1::h2::1::%2\np_patch_=h::1::f::1::%2\n")
              .arg(oldCopy, destination));
  EXPECT_FALSE(compile());
  EXPECT_EQ(messages.last(), warning("client"));
  product(QString("[client]\n%1_old=h::1\nx._lzma2_=h::1::h2::1::%2\np_patch_=h::1::f::1::%2\n")
              .arg(destination));
  EXPECT_TRUE(compile()) << "the name the old copy would have had, were it not shortened";
}

TEST_F(PlanCompilerTest, WithoutKeysNothingIsCompiled) {
  plan.deleteList << DeleteEntry("marker", false);
  EXPECT_FALSE(compile()) << "no product file";
  product("top=level\n[client]\n[preinstall]\n");
  EXPECT_FALSE(compile()) << "groups without keys; keys outside groups do not count";
  EXPECT_EQ(messages.join('\n').toStdString(),
            "Compiling download and replace list for client\nNo files in product ini");
  EXPECT_EQ(dump().toStdString(), "delete marker plain");
}

TEST_F(PlanCompilerTest, AMalformedPatchLineAnywhereFailsTheWholeCompilation) {
  for (const char* bad :
       {"[a]\nx=h::1\n[b]\ny=h::1\np_patch_=h::1::f::1\n", "[a]\nx=h::1\n[delete]\nold_patch_=2\n",
        "[a]\nx=h::1\n[preinstall]\nsetup_patch_=mac\n"}) {
    plan.clear();
    plan.deleteList << DeleteEntry("marker", false);
    product(bad);
    EXPECT_FALSE(compile()) << bad;
    EXPECT_EQ(messages.size(), 2) << bad;
    EXPECT_TRUE(
        messages.last().startsWith("Warning: product ini contains invalid line in section "))
        << bad;
    EXPECT_EQ(dump().toStdString(), "delete marker plain") << bad;
  }
  // A well-formed patch line in a special group is taken out as a patch and used nowhere.
  product("[a]\nx=h::1\n[delete]\nold_patch_=h::1::f::1::old\nold=2\n");
  installed("old/f", "f");
  EXPECT_TRUE(compile());
  EXPECT_EQ(summary().toStdString(), "D:x R:x X:old P: Q:");
}

TEST_F(PlanCompilerTest, PatchesServeOnlyTheirOwnGroupAndOnlyAnInstalledFile) {
  installed("MacOS/a", "a-old");
  product(QString("[one]\n"
                  "a._lzma2_=%1::9::%2::5::MacOS/a\n"
                  "b._lzma2_=%1::9::%2::5::MacOS/b\n"
                  "b_patch_=%3::4::%4::5::MacOS/b\n"
                  "[two]\n"
                  "a_patch_=%3::4::%4::5::MacOS/a\n")
              .arg(H("lz"), H("new"), H("patch"), H("a-old")));
  ASSERT_TRUE(compile());
  EXPECT_EQ(dump().toStdString(),
            "download one a._lzma2_ #lz 9\n"
            "download one b._lzma2_ #lz 9\n"
            "replace one a._lzma2_ #new 5 dest=MacOS/a patch=\n"
            "replace one b._lzma2_ #new 5 dest=MacOS/b patch=");
}

TEST_F(PlanCompilerTest, AChosenPatchAlreadyInTheSessionIsNotFetchedAgain) {
  installed("MacOS/a", "a-old");
  inSession("a_patch_", "patch");
  product(QString("[one]\na._lzma2_=%1::9::%2::5::MacOS/a\na_patch_=%3::5::%4::5::MacOS/a\n")
              .arg(H("lz"), H("new"), H("patch"), H("a-old")));
  ASSERT_TRUE(compile());
  EXPECT_EQ(dump().toStdString(), "replace one a._lzma2_ #new 5 dest=MacOS/a patch=a_patch_");
  inSession("a_patch_", "damaged");
  ASSERT_TRUE(compile());
  EXPECT_EQ(plan.downloadList.size(), 1) << "a wrong one is fetched again";
}

TEST_F(PlanCompilerTest, AnEmptyHashAsksForASignatureAndWithoutOneIsQueued) {
  installed("MacOS/a", "a");
  product("[one]\nMacOS/a=::1\n");
  ASSERT_TRUE(compile());
  EXPECT_EQ(summary().toStdString(), "D:MacOS/a R:MacOS/a X: P: Q:");
}

// Step one: the session folder receives every up-to-date file of the new updater, so that
// it holds the whole of it; what a resumed session holds already stays when it is right.
TEST_F(PlanCompilerTest, StepOneCopiesUpToDateFilesIntoTheSession) {
  setStep(1);
  const QString updater = "SharedSupport/update.app/Contents/MacOS/update";
  installed(updater, "upd");
  installed("SharedSupport/update.app/Contents/Info.plist", "plist");
  installed("SharedSupport/tool", "tool");
  installed("Resources/kept.txt", "kept");
  installed("Resources/stale.txt", "fresh");
  installed("Frameworks/libz.dylib", "libz");
  installed("setup", "setup");
  // A resumed session: one right copy, one wrong, and the staged bundle's link.
  inSession("Resources/kept.txt", "kept");
  QFile::setPermissions(session + "/Resources/kept.txt", QFile::ReadOwner | QFile::WriteOwner);
  inSession("Resources/stale.txt", "stale");
  ASSERT_TRUE(QDir().mkpath(session + "/Frameworks"));
  ASSERT_TRUE(QDir().mkpath(session + "/SharedSupport/update.app/Contents"));
  ASSERT_TRUE(QFile::link(session + "/Frameworks",
                          session + "/SharedSupport/update.app/Contents/Frameworks"));
  product(QString("[common_client]\n"
                  "update.app/Contents/Info.plist=%1::5\n"
                  "tool=%2::4\n"
                  "[update]\n"
                  "SharedSupport/update.app/Contents/MacOS/update._lzma2_=%3::3::%4::3::%5\n"
                  "Resources/kept.txt=%6::4\n"
                  "Resources/stale.txt=%7::5\n"
                  "SharedSupport/update.app/Contents/Frameworks/libz.dylib=%8::4\n"
                  "setup=%9::5\n")
              .arg(H("plist"), H("tool"), H("lz"), H("upd"), updater, H("kept"), H("fresh"),
                   H("libz"), H("setup")) +
          "MacOS/new=" + H("new") + "::1\n" +
          "[preinstall]\nsetup=mac\n[postinstall]\ntool=mac\nMacOS/new=mac\n");
  installed("SharedSupport/update.app/Contents/Frameworks/libz.dylib", "libz");

  ASSERT_TRUE(compile()) << messages.join('\n').toStdString();
  EXPECT_EQ(messages.first(), "Compiling download and replace list for updater");
  EXPECT_EQ(summary().toStdString(), "D:MacOS/new R:MacOS/new X: P:setup Q:MacOS/new,tool");
  EXPECT_EQ(read(session + "/SharedSupport/update.app/Contents/Info.plist"), "plist")
      << "common_client";
  EXPECT_EQ(read(session + "/SharedSupport/tool"), "tool");
  EXPECT_EQ(read(session + "/" + updater), "upd") << "a five-field line's destination";
  EXPECT_FALSE(
      QFileInfo::exists(session + "/SharedSupport/update.app/Contents/MacOS/update._lzma2_"));
  EXPECT_EQ(read(session + "/Resources/stale.txt"), "fresh") << "a wrong copy is replaced";
  EXPECT_FALSE(QFileInfo(session + "/Resources/kept.txt").permissions() & QFile::ReadOther)
      << "a right copy stays as it is (a new copy would have the installed file's mode)";
  EXPECT_EQ(read(session + "/Frameworks/libz.dylib"), "libz") << "through a link that stays inside";
  EXPECT_EQ(read(session + "/setup"), "setup");

  // Up to date and copied to <session>/<key>, or queued: vouched for. The common_client
  // copy lies at SharedSupport/tool, not where the command runs from.
  ASSERT_EQ(plan.preInstallList.size(), 1);
  EXPECT_EQ(name(plan.preInstallList[0].hash), "#setup");
  ASSERT_EQ(plan.postInstallList.size(), 2);
  EXPECT_EQ(name(plan.postInstallList[0].hash), "#new") << "queued: the download is checked";
  EXPECT_EQ(name(plan.postInstallList[1].hash), "-");

  // A rerun on the same session works and changes nothing.
  ASSERT_TRUE(compile());
  EXPECT_EQ(summary().toStdString(), "D:MacOS/new R:MacOS/new X: P:setup Q:MacOS/new,tool");
}

// Step two vouches for the two-field lines it queues (their downloads are checked) and for
// an up-to-date one that a command names, which it copies into the session: a start over a
// client that already holds the release runs its commands like any other.
TEST_F(PlanCompilerTest, StepTwoVouchesForQueuedAndCopiesUpToDateCommandFiles) {
  installed("setup", "setup");
  installed("tool", "tool-old");
  installed("kept", "kept");
  product(QString("[client]\nsetup=%1::5\ntool=%2::4\npacked.gz=%3::1::%4::1::MacOS/packed\n"
                  "kept=%5::4\n"
                  "[preinstall]\nsetup=mac\ntool=mac\npacked.gz=mac\nmissing=mac\n")
              .arg(H("setup"), H("tool"), H("gz"), H("packed"), H("kept")));
  ASSERT_TRUE(compile());
  EXPECT_EQ(dump().toStdString(),
            "download client packed.gz #gz 1\n"
            "download client tool #tool 4\n"
            "replace client packed.gz #packed 1 dest=MacOS/packed patch=\n"
            "replace client tool - 0 dest= patch=\n"
            "pre missing [] -\n"
            "pre packed.gz [] -\n"
            "pre setup [] #setup\n"
            "pre tool [] #tool");
  EXPECT_EQ(read(session + "/setup"), "setup");
  EXPECT_FALSE(QFileInfo::exists(session + "/kept")) << "named by no command";

  // A wrong copy in a resumed session is replaced; one that cannot be made fails.
  inSession("setup", "stale");
  ASSERT_TRUE(compile());
  EXPECT_EQ(read(session + "/setup"), "setup");
  ASSERT_TRUE(QFile::remove(session + "/setup"));
  ASSERT_TRUE(QDir().mkpath(session + "/setup/in-the-way"));
  EXPECT_FALSE(compile());
  EXPECT_EQ(messages.last(),
            QString("Could not copy '%1' to '%2'").arg(client + "/setup", session + "/setup"));
}

// In step two a command may run a file of the updater that step one staged: SharedSupport/<d>,
// where a line of the updater's group places a file at <d> (its destination, or the key of a
// two-field line), is vouched for by that line's final hash, whether the line is queued or up
// to date. Nothing else is, and step one vouches for none of them.
TEST_F(PlanCompilerTest, StepTwoVouchesForTheStagedUpdatersFiles) {
  installed("SharedSupport/tool", "tool");
  const QString ini = QString(
                          "[common_client]\ntool=%1::4\nbin/p.gz=%2::1::%3::1::bin/packed\n"
                          "[postinstall]\nSharedSupport/tool=mac\nSharedSupport/bin/packed=mac\n"
                          "SharedSupport/bin/p.gz=mac\nbin/p.gz=mac\nSharedSupport/other=mac\n")
                          .arg(H("tool"), H("gz"), H("packed"));
  product(ini);
  ASSERT_TRUE(compile()) << messages.join('\n').toStdString();
  EXPECT_EQ(dump().toStdString(),
            "download common_client bin/p.gz #gz 1\n"
            "replace common_client bin/p.gz #packed 1 dest=bin/packed patch=\n"
            "post SharedSupport/bin/p.gz [] -\n"
            "post SharedSupport/bin/packed [] #packed\n"
            "post SharedSupport/other [] -\n"
            "post SharedSupport/tool [] #tool\n"
            "post bin/p.gz [] -");
  EXPECT_FALSE(QFileInfo::exists(session + "/SharedSupport/tool")) << "step two copies none";

  setStep(1);
  product(ini);
  ASSERT_TRUE(compile());
  for (const PrePostEntry& command : plan.postInstallList)
    EXPECT_EQ(name(command.hash), "-") << command.command.toStdString();
}

// A release line inside what is a file today is queued whole (no patch can have the file
// under it as its old file), and a folder is never up to date as a file, not even as an
// empty one. Deletions of the entry that changes kind, or of the folder it becomes, are left
// out (each would remove what the replacement made); one of a file in a folder that becomes a
// file stays, and removes nothing once the replacement is done.
TEST_F(PlanCompilerTest, AFileThatBecomesAFolderOrTheReverseIsQueuedWhole) {
  for (int step : {2, 1}) {
    setStep(step);
    installed("Resources/extra", "old");
    installed("Resources/docs/old.txt", "old");
    product(QString("[mac]\n"
                    "Resources/extra/a.txt=%1::1\n"
                    "Resources/extra/b.gz=%2::1::%3::1::Resources/extra/b\n"
                    "Resources/extra/b_patch_=%4::1::" OLD_HASH "::3::Resources/extra/b\n"
                    "Resources/docs=%5::0\n"
                    "[delete]\nResources/extra=1\nResources/docs=2\nResources/docs/old.txt=1\n")
                .arg(H("a"), H("gz"), H("b"), H("patch"), H("")));
    ASSERT_TRUE(compile()) << messages.join('\n').toStdString();
    EXPECT_EQ(dump().toStdString(),
              "download mac Resources/docs # 0\n"
              "download mac Resources/extra/a.txt #a 1\n"
              "download mac Resources/extra/b.gz #gz 1\n"
              "replace mac Resources/docs - 0 dest= patch=\n"
              "replace mac Resources/extra/a.txt - 0 dest= patch=\n"
              "replace mac Resources/extra/b.gz #b 1 dest=Resources/extra/b patch=\n"
              "delete Resources/docs/old.txt plain")
        << step;
    EXPECT_EQ(messages.count(warning("delete")), 2);
  }
}

// An installed file that is no regular file once links are followed (a FIFO, a socket, a
// link to a FIFO or a device) is not hashed: its line is queued as one whose file differs,
// whole (no patch has it as its old file), whether it is compared with a hash or a
// signature; the same entry where a download of the session would be is fetched again. A
// link to a regular file is hashed as that file. No comparison waits on an open or reads
// without end, so the compilation ends.
class SpecialEntryPlanTest : public PlanCompilerTest,
                             public ::testing::WithParamInterface<SpecialEntry> {};

TEST_P(SpecialEntryPlanTest, QueuesTheLineAsOneWhoseFileDiffers) {
  for (int step : {2, 1}) {
    SCOPED_TRACE(step);
    setStep(step);
    ASSERT_TRUE(QDir(client).removeRecursively() && QDir().mkpath(client + "/MacOS"));
    ASSERT_TRUE(QDir(session).removeRecursively() && QDir().mkpath(session + "/Resources"));
    installed("Resources/data.bin", "old data");
    installed("Resources/target.txt", "linked");
    ASSERT_TRUE(QFile::link(client + "/Resources/target.txt", client + "/Resources/linked.txt"));
    for (const char* rel : {"Resources/readme.txt", "MacOS/app", "Resources/signed.txt"})
      ASSERT_TRUE(makeSpecialEntry(GetParam(), client + "/" + rel)) << rel;
    ASSERT_TRUE(makeSpecialEntry(GetParam(), session + "/Resources/data.bin"));
    product(QString("[client]\n"
                    "Resources/readme.txt=%1::6\n"
                    "MacOS/app._lzma2_=%2::2::%3::3::MacOS/app\n"
                    "MacOS/app_patch_=%4::5::%5::3::MacOS/app\n"
                    "Resources/signed.txt=::6\n"
                    "Resources/data.bin=%6::4\n"
                    "Resources/linked.txt=%7::6\n")
                .arg(H("readme"), H("lz"), H("app"), H("patch"), H("old"), H("data"), H("linked")));
    ASSERT_TRUE(compile()) << messages.join('\n').toStdString();
    EXPECT_EQ(dump().toStdString(),
              "download client MacOS/app._lzma2_ #lz 2\n"
              "download client Resources/data.bin #data 4\n"
              "download client Resources/readme.txt #readme 6\n"
              "download client Resources/signed.txt - 6\n"
              "replace client MacOS/app._lzma2_ #app 3 dest=MacOS/app patch=\n"
              "replace client Resources/data.bin - 0 dest= patch=\n"
              "replace client Resources/readme.txt - 0 dest= patch=\n"
              "replace client Resources/signed.txt - 0 dest= patch=");
    if (step == 1) {
      EXPECT_EQ(read(session + "/Resources/linked.txt"), "linked") << "copied as up to date";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Entries, SpecialEntryPlanTest,
                         ::testing::Values(SpecialEntry::Fifo, SpecialEntry::Socket,
                                           SpecialEntry::LinkToFifo, SpecialEntry::LinkToDevice),
                         [](const ::testing::TestParamInfo<SpecialEntry>& info) {
                           return std::string(specialEntryName(info.param));
                         });

// Notes every open of the files it watches, by inotify: an open comes before the call that
// makes it returns, so after the compilation every open it made is there to read.
class OpenWatch {
 public:
  OpenWatch() : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~OpenWatch() {
    if (m_fd >= 0) ::close(m_fd);
  }
  bool watch(const QString& path) {
    const int wd = ::inotify_add_watch(m_fd, QFile::encodeName(path).constData(), IN_OPEN);
    if (wd >= 0) m_paths.insert(wd, path);
    return wd >= 0;
  }
  // The watched files opened since they were watched.
  QStringList opened() {
    QStringList out;
    char events[4096];
    for (ssize_t n = ::read(m_fd, events, sizeof(events)); n > 0;
         n = ::read(m_fd, events, sizeof(events))) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if ((event->mask & IN_OPEN) && !out.contains(m_paths.value(event->wd)))
          out << m_paths.value(event->wd);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return out;
  }

 private:
  const int m_fd;
  QHash<int, QString> m_paths;
};

// The sizes a compared file could match bound its read: a file longer than every one of them
// (the release's size, the line's second or its one size, and the source size of each patch
// line for it) differs, and is never opened; one of exactly such a size is hashed as any other.
// That holds for installed files, the session's downloads and step one's staged copies. A
// size of 0 says nothing, and bounds nothing.
struct SizeBoundCase {
  const char* name;
  int step;
  // "c:" (client folder) or "s:" (session folder), the path, "=", and the name of its content;
  // a trailing "+" makes the file one byte longer. Separated by ";".
  const char* files;
  const char* key;      // the line whose outcome counts
  const char* outcome;  // "up to date", or "whole"/"patched" and "fetched"/"in the session"
};

class SizeBoundTest : public PlanCompilerTest, public ::testing::WithParamInterface<SizeBoundCase> {
 protected:
  // What the plan does with the line of key.
  QString outcome(const QString& key) const {
    for (const ReplaceEntry& r : plan.replaceList) {
      if (r.key != key) continue;
      bool fetched = false;
      for (const DownloadEntry& d : plan.downloadList)
        fetched = fetched || d.key == (r.hasPatch() ? r.patchKey : r.key);
      return QString(r.hasPatch() ? "patched" : "whole") +
             (fetched ? ", fetched" : ", in the session");
    }
    return "up to date";
  }
};

const char kStagedUpdater[] = "SharedSupport/update.app/Contents/MacOS/update";

TEST_P(SizeBoundTest, AFileLongerThanEverySizeItCouldMatchIsNotRead) {
  const SizeBoundCase& c = GetParam();
  setStep(c.step);
  // The client program's old build is longer than its new one, the updater's shorter.
  const QHash<QString, QByteArray> contents{{"old", "kv3client_mac 3.0.40, the longer build"},
                                            {"new", "kv3client_mac 3.0.41"},
                                            {"patch", "client patch"},
                                            {"patch0", "client patch of an unsized source"},
                                            {"updold", "update 3.0.40"},
                                            {"upd", "update 3.0.41, the longer build"},
                                            {"updpatch", "updater patch"},
                                            {"png", "banner png"}};
  auto sized = [&](const char* name) {
    return QString("%1::%2").arg(H(contents[name])).arg(contents[name].size());
  };
  product(
      QString("[mac]\n"
              "MacOS/kv3client_mac._lzma2_=%1::2::%2::MacOS/kv3client_mac\n"
              "MacOS/kv3client_mac_patch_=%3::%4::MacOS/kv3client_mac\n"
              "Resources/banner_default.png=%5\n"
              "Resources/unsized.png=%6::0\n"
              "MacOS/unsized_source._lzma2_=%1::2::%2::MacOS/unsized_source\n"
              "MacOS/unsized_source_patch_=%7::%8::0::MacOS/unsized_source\n")
          .arg(H("lz"), sized("new"), sized("patch"), sized("old"), sized("png"),
               H(contents["png"]), sized("patch0"), H(contents["old"])) +
      QString("[common_client]\n"
              "update.app/Contents/MacOS/update.gz=%1::2::%2::update.app/Contents/MacOS/update\n"
              "update.app/Contents/MacOS/update_patch_=%3::%4::update.app/Contents/MacOS/"
              "update\n")
          .arg(H("gz"), sized("upd"), sized("updpatch"), sized("updold")));
  OpenWatch watch;
  for (const QString& file : QString(c.files).split(';')) {
    const QString path =
        (file.startsWith("c:") ? client : session) + "/" + file.mid(2).section('=', 0, 0);
    const QString name = file.section('=', 1);
    write(path, contents.value(name.chopped(name.endsWith('+') ? 1 : 0)) +
                    (name.endsWith('+') ? "+" : ""));
    if (name.endsWith('+')) {
      ASSERT_TRUE(watch.watch(path)) << path.toStdString();
    }
  }

  ASSERT_TRUE(compile()) << messages.join('\n').toStdString();
  EXPECT_EQ(outcome(c.key).toStdString(), c.outcome);
  EXPECT_EQ(watch.opened().join(' ').toStdString(), "")
      << "a file longer than every size it could match";
  if (c.step == 1 && QString(c.outcome) == "up to date")
    EXPECT_EQ(read(session + "/" + kStagedUpdater), contents["upd"]) << "the staged copy";
}

const SizeBoundCase kSizeBoundCases[] = {
    // The client program's patch source is its largest size.
    {"ProgramOfThePatchSourceSize", 2, "c:MacOS/kv3client_mac=old", "MacOS/kv3client_mac._lzma2_",
     "patched, fetched"},
    {"ProgramLongerThanThePatchSource", 2, "c:MacOS/kv3client_mac=old+",
     "MacOS/kv3client_mac._lzma2_", "whole, fetched"},
    // The updater program's release size is: its second size, not the download's.
    {"UpdaterOfTheReleaseSize", 2, "c:SharedSupport/update.app/Contents/MacOS/update=upd",
     "update.app/Contents/MacOS/update.gz", "up to date"},
    {"UpdaterLongerThanTheRelease", 2, "c:SharedSupport/update.app/Contents/MacOS/update=upd+",
     "update.app/Contents/MacOS/update.gz", "whole, fetched"},
    // A two-field line's one size.
    {"BannerOfTheReleaseSize", 2, "c:Resources/banner_default.png=png",
     "Resources/banner_default.png", "up to date"},
    {"BannerLongerThanTheRelease", 2, "c:Resources/banner_default.png=png+",
     "Resources/banner_default.png", "whole, fetched"},
    // Sizes of 0 bound nothing.
    {"UnsizedLine", 2, "c:Resources/unsized.png=png", "Resources/unsized.png", "up to date"},
    {"UnsizedPatchSource", 2, "c:MacOS/unsized_source=old", "MacOS/unsized_source._lzma2_",
     "patched, fetched"},
    // The session's downloads: the line's own and a patch, each against its own size.
    {"DownloadOfItsSize", 2, "s:Resources/banner_default.png=png", "Resources/banner_default.png",
     "whole, in the session"},
    {"DownloadLongerThanItsSize", 2, "s:Resources/banner_default.png=png+",
     "Resources/banner_default.png", "whole, fetched"},
    {"PatchDownloadOfItsSize", 2, "c:MacOS/kv3client_mac=old;s:MacOS/kv3client_mac_patch_=patch",
     "MacOS/kv3client_mac._lzma2_", "patched, in the session"},
    {"PatchDownloadLongerThanItsSize", 2,
     "c:MacOS/kv3client_mac=old;s:MacOS/kv3client_mac_patch_=patch+", "MacOS/kv3client_mac._lzma2_",
     "patched, fetched"},
    // Step one's own files, and its staged copy of an up-to-date one.
    {"StepOneUpdaterOfTheReleaseSize", 1, "c:SharedSupport/update.app/Contents/MacOS/update=upd",
     "update.app/Contents/MacOS/update.gz", "up to date"},
    {"StepOneUpdaterLongerThanTheRelease", 1,
     "c:SharedSupport/update.app/Contents/MacOS/update=upd+", "update.app/Contents/MacOS/update.gz",
     "whole, fetched"},
    {"StagedCopyOfTheReleaseSize", 1,
     "c:SharedSupport/update.app/Contents/MacOS/update=upd;s:SharedSupport/update.app/Contents/"
     "MacOS/update=upd",
     "update.app/Contents/MacOS/update.gz", "up to date"},
    {"StagedCopyLongerThanTheRelease", 1,
     "c:SharedSupport/update.app/Contents/MacOS/update=upd;s:SharedSupport/update.app/Contents/"
     "MacOS/update=upd+",
     "update.app/Contents/MacOS/update.gz", "up to date"},
};

INSTANTIATE_TEST_SUITE_P(Files, SizeBoundTest, ::testing::ValuesIn(kSizeBoundCases),
                         [](const ::testing::TestParamInfo<SizeBoundCase>& info) {
                           return std::string(info.param.name);
                         });

// A product file that cannot be compiled leaves the session, with its packed file and
// signature, so that the next start fetches them again; one that compiles stays.
TEST_F(PlanCompilerTest, AFailedCompilationTakesTheProductFileOutOfTheSession) {
  for (int step : {1, 2}) {
    setStep(step);
    const QString ini = session + "/" + productName();
    for (const char* bad : {"[a]\nx=h::1\np_patch_=h::1::f::1::../outside\n", "[a]\n"}) {
      product(bad);
      inSession(productName() + "._lzma2_", "packed");
      inSession(productName() + ".sig", "signature");
      EXPECT_FALSE(compile()) << bad;
      for (const QString& file : {ini, ini + "._lzma2_", ini + ".sig"})
        EXPECT_FALSE(QFileInfo::exists(file)) << file.toStdString();
    }
    product("[a]\nx=h::1\n");
    inSession(productName() + ".sig", "signature");
    EXPECT_TRUE(compile());
    EXPECT_TRUE(QFileInfo::exists(ini) && QFileInfo::exists(ini + ".sig"));
  }
}

struct CopyFailureCase {
  const char* name;
  int blocker;  // 0 a file where the folder should be, 1 a link out of the session folder
};

class StepOneCopyFailureTest : public PlanCompilerTest,
                               public ::testing::WithParamInterface<CopyFailureCase> {};

TEST_P(StepOneCopyFailureTest, FailsTheCompilationAndTouchesNothingOutside) {
  setStep(1);
  installed("Resources/a.txt", "a");
  const QString outside = tmp.filePath("outside");
  ASSERT_TRUE(QDir().mkpath(outside));
  if (GetParam().blocker == 0)
    inSession("Resources", "a file");
  else
    ASSERT_TRUE(QFile::link(outside, session + "/Resources"));
  product(QString("[update]\nResources/a.txt=%1::1\n").arg(H("a")));
  plan.deleteList << DeleteEntry("marker", false);

  EXPECT_FALSE(compile());
  EXPECT_EQ(messages.last(), QString("Could not copy '%1' to '%2'")
                                 .arg(client + "/Resources/a.txt", session + "/Resources/a.txt"));
  EXPECT_TRUE(QDir(outside).isEmpty());
  EXPECT_EQ(dump().toStdString(), "delete marker plain");
}

INSTANTIATE_TEST_SUITE_P(Blockers, StepOneCopyFailureTest,
                         ::testing::Values(CopyFailureCase{"FileInTheWay", 0},
                                           CopyFailureCase{"LinkLeadingOut", 1}),
                         [](const ::testing::TestParamInfo<CopyFailureCase>& info) {
                           return std::string(info.param.name);
                         });

// Collects the Qt debug lines written while it lives.
class LogLines {
 public:
  LogLines() : m_previous(qInstallMessageHandler(&LogLines::handler)) { lines().clear(); }
  ~LogLines() { qInstallMessageHandler(m_previous); }
  static QStringList& lines() {
    static QStringList captured;
    return captured;
  }

 private:
  static void handler(QtMsgType, const QMessageLogContext&, const QString& text) {
    static QMutex mutex;
    QMutexLocker lock(&mutex);
    lines() << text;
  }
  QtMessageHandler m_previous;
};

// The files are hashed on the pool ahead of their lines, but the lines take the results in
// their own order: with many files, the first of them the largest, the plan, the messages,
// the progress and the log lines are those of a compilation that hashes each file when its
// line is reached.
TEST_F(PlanCompilerTest, HashingAheadKeepsTheOrderOfDecisionsMessagesAndLogLines) {
  QString ini = "[client]\n";
  for (int i = 0; i < 210; ++i) {
    const QString rel = QString("Resources/f%1").arg(i, 3, 10, QChar('0'));
    const QByteArray content = i < 3 ? QByteArray(3 << 20, static_cast<char>('a' + i))
                                     : QByteArray("content ") + QByteArray::number(i);
    const QByteArray old = "old " + content;
    switch (i % 7) {
      case 0:  // not installed
        ini += QString("%1=%2::%3\n").arg(rel, H(content)).arg(content.size());
        break;
      case 1:  // up to date
        installed(rel, content);
        ini += QString("%1=%2::%3\n").arg(rel, H(content)).arg(content.size());
        break;
      case 2:  // out of date, its download in the session already
      case 4:  // out of date, a wrong download in the session
        installed(rel, old);
        inSession(rel, i % 7 == 2 ? content : old);
        ini += QString("%1=%2::%3\n").arg(rel, H(content)).arg(content.size());
        break;
      case 3:  // two candidate patches, the one tried first (read last) matching; a wrong
               // patch in the session
        installed(rel, old);
        inSession(rel + "_b_patch_", "not the patch");
        ini += QString(
                   "%1.gz=%2::9::%3::%4::%1\n%1_a_patch_=%5::5::%6::1::%1\n"
                   "%1_b_patch_=%7::5::%8::%9::%1\n")
                   .arg(rel, H("gz " + content), H(content))
                   .arg(content.size())
                   .arg(H("patch a"), H("other " + content), H("patch b"), H(old))
                   .arg(old.size());
        break;
      case 5:  // malformed
        ini += QString("%1=%2::1::x\n").arg(rel, H(content));
        break;
      case 6:  // packed, up to date
        installed(rel, content);
        ini += QString("%1.gz=%2::9::%3::%4::%1\n")
                   .arg(rel, H("gz " + content), H(content))
                   .arg(content.size());
        break;
    }
  }
  product(ini);

  struct Run {
    QString plan;
    QStringList messages;
    QList<qreal> progress;
    QStringList log;
  };
  auto compileWith = [&](int workers) {
    Run r;
    plan.clear();
    auto lists = QSharedPointer<DownloadReplaceLists>::create();
    MakeDownloadReplaceListFunc func(&config, lists);
    func.m_hashWorkers = workers;
    QObject::connect(&func, &ASyncFunc::message, [&](const QString& m) { r.messages << m; });
    QObject::connect(&func, &ASyncFunc::progress, [&](qreal p) { r.progress << p; });
    LogLines log;
    EXPECT_TRUE(func.run());
    r.log = LogLines::lines();
    plan = *lists;
    r.plan = dump();
    return r;
  };
  const Run inTurn = compileWith(0);
  const Run ahead = compileWith(FileHashQueue::kDefaultWorkers);
  EXPECT_EQ(ahead.plan.toStdString(), inTurn.plan.toStdString());
  EXPECT_EQ(ahead.messages, inTurn.messages);
  EXPECT_EQ(ahead.progress, inTurn.progress);
  EXPECT_EQ(ahead.log.join('\n').toStdString(), inTurn.log.join('\n').toStdString());
  // And that plan is the one the lines ask for.
  EXPECT_EQ(inTurn.messages.count(warning("client")), 30);
  EXPECT_EQ(plan.replaceList.size(), 30 * 4);
  EXPECT_EQ(plan.downloadList.size(), 30 * 3) << "one in the session already";
  EXPECT_EQ(inTurn.log.filter(QRegularExpression("^Found patch for ")).size(), 30);
  EXPECT_EQ(plan.downloadList.value(1).key, "Resources/f003_b_patch_");
}

// Holds the compilation at its first "CHECK PATCH" line until the pool has read one file a
// given number of times (its hashes queued ahead of the lines, by one worker).
class HoldUntilRead {
 public:
  HoldUntilRead(const QString& path, int reads)
      : m_previous(qInstallMessageHandler(&HoldUntilRead::handler)) {
    s_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Opens as well: two closes in a row would come as one event.
    s_watch =
        ::inotify_add_watch(s_fd, QFile::encodeName(path).constData(), IN_OPEN | IN_CLOSE_NOWRITE);
    s_reads = reads;
    s_held = false;
  }
  ~HoldUntilRead() {
    qInstallMessageHandler(m_previous);
    ::close(s_fd);
  }
  bool watching() const { return s_fd >= 0 && s_watch >= 0; }
  static bool read() { return s_reads == 0; }

 private:
  static void handler(QtMsgType, const QMessageLogContext&, const QString& text) {
    if (s_held || !text.startsWith("CHECK PATCH")) return;
    s_held = true;
    QDeadlineTimer deadline(kvtest::waitMs());
    char events[4096];
    while (s_reads > 0 && !deadline.hasExpired()) {
      pollfd ready{s_fd, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      for (ssize_t n = ::read(s_fd, events, sizeof(events)), at = 0; n > 0 && at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if (event->mask & IN_CLOSE_NOWRITE) --s_reads;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }
  static inline int s_fd = -1;
  static inline int s_watch = -1;
  static inline int s_reads = 0;
  static inline bool s_held = false;
  QtMessageHandler m_previous;
};

// Step one copies an up-to-date file into the session, and through a link there (the staged
// bundle's Contents/Frameworks of an earlier run of the session) the copy can land on the
// download of a later line. That line compares the file as the copy left it, although the
// pool had hashed it before (the queue's changed()): the download no longer matches, and is
// fetched again.
TEST_F(PlanCompilerTest, ADownloadThatACopyRewroteIsComparedAsTheCopyLeftIt) {
  setStep(1);
  const QString library = session + "/Frameworks/libz.dylib";
  ASSERT_TRUE(QDir().mkpath(session + "/SharedSupport/update.app/Contents"));
  inSession("Frameworks/libz.dylib", "libz 2");  // the later line's download
  ASSERT_TRUE(QFile::link(session + "/Frameworks",
                          session + "/SharedSupport/update.app/Contents/Frameworks"));
  // Of one length, so that each size leaves the hash to decide.
  installed("SharedSupport/update.app/Contents/Frameworks/libz.dylib", "libz 0");
  installed("Frameworks/libz.dylib", "libz 1");
  product(QString("[a]\nSharedSupport/update.app/Contents/Frameworks/libz.dylib=%1::6\n"
                  "[b]\nFrameworks/libz.dylib=%2::6\n")
              .arg(H("libz 0"), H("libz 2")));

  auto lists = QSharedPointer<DownloadReplaceLists>::create();
  MakeDownloadReplaceListFunc func(&config, lists);
  func.m_hashWorkers = 1;  // one file after another
  {
    // Queued for the first line's download and copy, and for the second line's download:
    // the same file, through the link and without.
    HoldUntilRead hold(library, 3);
    ASSERT_TRUE(hold.watching());
    ASSERT_TRUE(func.run());
    ASSERT_TRUE(HoldUntilRead::read()) << "the pool did not hash the file ahead";
  }
  plan = *lists;
  EXPECT_EQ(read(library), "libz 0") << "the first line's copy";
  EXPECT_EQ(summary().toStdString(), "D:Frameworks/libz.dylib R:Frameworks/libz.dylib X: P: Q:");
}

TEST(OsCodeTest, NamesAreComparedInLowerCase) {
  EXPECT_EQ(osCodeFromName("mac"), OS_MAC);
  EXPECT_EQ(osCodeFromName("MAC"), OS_MAC);
  EXPECT_EQ(osCodeFromName("macos"), OS_UNKNOWN);
  EXPECT_EQ(osCodeFromName("Win32"), OS_WIN32);
  EXPECT_EQ(osCodeFromName("win64"), OS_WIN64);
  EXPECT_EQ(osCodeFromName("linux32"), OS_LINUX32);
  EXPECT_EQ(osCodeFromName("LINUX64"), OS_LINUX64);
  EXPECT_EQ(osCodeFromName(""), OS_UNKNOWN);
  EXPECT_EQ(currentOsCode(), OS_MAC);
}

}  // namespace
