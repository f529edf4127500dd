// Step two's replacement of the client's files: copies, unpacks and checks, modes, folders,
// and a rollback that leaves the client folder exactly as it was.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QPointer>
#include <QTemporaryDir>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "configuration.h"
#include "dircreatetaskspecification.h"
#include "engine_tool.h"
#include "filereplacelisttaskspecification.h"
#include "releasefiles.h"
#include "sessionlayout.h"
#include "special_entries.h"
#include "tasktestutil.h"
#include "tree_snapshot.h"

namespace {

class ReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    ASSERT_TRUE(QDir(tmp.path()).mkpath("session"));
    ASSERT_TRUE(QDir(tmp.path()).mkpath("bundle/Contents/MacOS"));
    config.m_tempDir = path("session");
    config.m_clientDir = path("bundle/Contents") + "/";
  }
  QString path(const QString& rel) const { return tmp.filePath(rel); }
  QString client(const QString& rel) const { return path("bundle/Contents/" + rel); }
  static void write(const QString& file, const QByteArray& data, int mode = 0644) {
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << file.toStdString();
    ASSERT_EQ(f.write(data), data.size());
    f.close();
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), mode_t(mode)), 0);
  }
  static QByteArray read(const QString& file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
  }
  // A two-field line: the download is the file.
  void whole(const QString& section, const QString& key, const QByteArray& content) {
    write(path("session/" + key), content);
    ReplaceEntry e;
    e.section = section;
    e.key = key;
    entries << e;
  }
  // A five-field line whose download is content packed as the key's suffix says.
  void unpacked(const QString& key, const QString& destination, const QByteArray& content,
                const QString& hash2 = QString()) {
    write(path("session/" + key),
          key.endsWith("._lzma2_") ? engine_tool::packed(content) : gzipped(content));
    ReplaceEntry e;
    e.section = "kv3_client_macosx";
    e.key = key;
    e.hash2 = hash2.isEmpty() ? sha512(content) : hash2;
    e.size2 = quint64(content.size());
    e.destination = destination;
    entries << e;
  }
  // Runs the replacement to its end.
  void run(TaskRecorder** recorderOut = nullptr) {
    task = new FileReplaceListTaskSpecification(&entries, &deletes, &config, nullptr, 0.4);
    recorder = new TaskRecorder(task);
    if (recorderOut) *recorderOut = recorder;
    if (beforeStart) beforeStart();
    task->execute();
    ASSERT_TRUE(waitUntil([&] { return recorder->ends > 0; }));
    drainEvents();
  }
  void TearDown() override {
    delete recorder;
    delete task.data();
    drainEvents();
  }
  // No kept old file or temporary file anywhere below the client folder.
  void expectNoLeftovers() const {
    QDirIterator it(path("bundle"),
                    QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString p = it.next();
      EXPECT_FALSE(p.contains('\\')) << p.toStdString();
    }
  }

  QTemporaryDir tmp;
  Configuration config;
  QList<ReplaceEntry> entries;
  QList<DeleteEntry> deletes;
  QPointer<FileReplaceListTaskSpecification> task;
  TaskRecorder* recorder = nullptr;
  std::function<void()> beforeStart;
};

TEST_F(ReplaceTest, EmptyListFinishesAtOnce) {
  run();
  EXPECT_EQ(recorder->events, (QStringList{"message:Starting file updates", "finished"}));
  EXPECT_EQ(recorder->progress.last(), 0.4);
}

TEST_F(ReplaceTest, MissingFoldersComeFirstSortedAndShareATenth) {
  whole("kv3_client_macosx", "Frameworks/a.dylib", "a");
  whole("kv3_client_macosx", "Frameworks/b.dylib", "b");
  whole("kv3_client_macosx", "Resources/en.lproj/x", "x");
  whole("kv3_client_macosx", "Resources/y", "y");
  whole("kv3_client_macosx", "MacOS/z", "z");
  run();
  EXPECT_EQ(task->m_state, TASK_FINISHED);
  ASSERT_EQ(task->m_allTasks.size(), 8);
  QStringList folders;
  for (int i = 0; i < 3; ++i) {
    auto* dir = qobject_cast<DirCreateTaskSpecification*>(task->m_allTasks[i]);
    ASSERT_NE(dir, nullptr);
    folders << QDir(path("bundle/Contents")).relativeFilePath(dir->m_path);
    EXPECT_DOUBLE_EQ(dir->m_weight, 0.1 / 3);
  }
  EXPECT_EQ(folders, (QStringList{"Frameworks", "Resources", "Resources/en.lproj"}));
  EXPECT_DOUBLE_EQ(task->m_allTasks[3]->m_weight, 0.9 / 5);
}

TEST_F(ReplaceTest, NoMissingFolderGivesEachEntryItsShare) {
  whole("kv3_client_macosx", "MacOS/a", "a");
  whole("kv3_client_macosx", "MacOS/b", "b");
  run();
  ASSERT_EQ(task->m_allTasks.size(), 2);
  EXPECT_DOUBLE_EQ(task->m_allTasks[0]->m_weight, 0.5);
}

TEST_F(ReplaceTest, InstallsEveryKindWithItsMode) {
  write(client("Resources/notes.txt"), "old notes", 0600);
  write(client("MacOS/update"), "old updater", 0700);
  whole("kv3_client_macosx", "MacOS/kv3client_mac", "client program");
  whole("kv3_client_macosx", "Resources/notes.txt", "new notes");
  whole("common_client", "translations/update_de.qm", "qm");
  unpacked("MacOS/update.gz", "MacOS/update", "new updater");
  // A real Mach-O library, which the packer stores as an encoded program and a byte diff.
  const QByteArray library =
      read(QStringLiteral(KV_TEST_DATA_DIR "/fixtures/executables/macho/macho64_dylib"));
  ASSERT_GT(library.size(), 1000);
  unpacked("Frameworks/libx.dylib._lzma2_", "Frameworks/libx.dylib", library);
  unpacked("Frameworks/libQt5Core.5.dylib.bin", "Frameworks/libQt5Core.5.dylib", "qt core");
  run();
  EXPECT_EQ(task->m_state, TASK_FINISHED) << recorder->events.join("\n").toStdString();

  EXPECT_EQ(read(client("MacOS/kv3client_mac")), "client program");
  EXPECT_EQ(modeOf(client("MacOS/kv3client_mac")), 0755) << "a listed name";
  EXPECT_EQ(read(client("Resources/notes.txt")), "new notes");
  EXPECT_EQ(modeOf(client("Resources/notes.txt")), 0600) << "keeps the replaced file's mode";
  EXPECT_EQ(read(client("SharedSupport/translations/update_de.qm")), "qm");
  EXPECT_EQ(read(client("MacOS/update")), "new updater");
  EXPECT_EQ(modeOf(client("MacOS/update")), 0755) << "the old mode, then fixPermissions";
  EXPECT_EQ(read(client("Frameworks/libx.dylib")), library);
  EXPECT_EQ(modeOf(client("Frameworks/libx.dylib")), 0755);
  EXPECT_EQ(read(client("Frameworks/libQt5Core.5.dylib")), "qt core");
  EXPECT_EQ(modeOf(client("Frameworks/libQt5Core.5.dylib")) & 0111, 0) << "complete suffix 5.dylib";
  expectNoLeftovers();

  const QStringList messages = recorder->messages();
  EXPECT_EQ(messages.first(), "Starting file updates");
  EXPECT_TRUE(messages.contains("add/replace MacOS/update.gz"));
  EXPECT_TRUE(messages.contains("add/replace translations/update_de.qm"));
  EXPECT_EQ(messages.size(), 7);
  EXPECT_EQ(recorder->progress.last(), 0.4);
  int fileRecords = 0;
  for (const RollbackData& record : task->m_rollback)
    fileRecords += record.op == DIR_CREATE ? 0 : 1;
  EXPECT_EQ(fileRecords, 6) << "one record per file, after those of the folders";
  EXPECT_EQ(task->m_rollback.first().op, DIR_CREATE);
}

// An installed file where the release has a folder, and an installed folder (with files and a
// link inside) where it has a file: the entry in the way is set aside beside its path, and
// goes once the replacement has finished, the link as itself.
TEST_F(ReplaceTest, AnEntryInTheWayIsSetAsideAndGoesWhenTheReplacementFinishes) {
  ASSERT_TRUE(QDir(tmp.path()).mkpath("outside"));
  write(path("outside/keep"), "outside");
  write(client("Resources/extra"), "a file that becomes a folder");
  write(client("Resources/docs/old.txt"), "a folder that becomes a file");
  write(client("Resources/docs/sub/deep.txt"), "deep");
  ASSERT_TRUE(QFile::link(path("outside"), client("Resources/docs/sub/out")));
  whole("kv3_client_macosx", "Resources/extra/a.txt", "a");
  unpacked("Resources/extra/sub/b.gz", "Resources/extra/sub/b.txt", "b");
  unpacked("Resources/docs.gz", "Resources/docs", "now a file");
  run();
  ASSERT_EQ(task->m_state, TASK_FINISHED) << recorder->messages().join("\n").toStdString();
  EXPECT_EQ(read(client("Resources/extra/a.txt")), "a");
  EXPECT_EQ(read(client("Resources/extra/sub/b.txt")), "b");
  EXPECT_EQ(read(client("Resources/docs")), "now a file");
  EXPECT_EQ(modeOf(client("Resources/docs")), 0644);
  for (const QString& m : recorder->messages()) EXPECT_FALSE(m.startsWith("warning:"));
  expectNoLeftovers();
  EXPECT_EQ(read(path("outside/keep")), "outside") << "the link inside went as itself";
}

// An installed entry that is no regular file (a FIFO, a socket, a link to one or to a device)
// where the release has a file: a failed replacement puts it back as it was; one that
// finishes installs the release's file in its place and leaves nothing set aside.
class SpecialEntryReplaceTest : public ReplaceTest,
                                public ::testing::WithParamInterface<SpecialEntry> {};

TEST_P(SpecialEntryReplaceTest, IsReplacedLikeAFileAndPutBackByARollback) {
  ASSERT_TRUE(QDir().mkpath(client("Resources")));
  ASSERT_TRUE(makeSpecialEntry(GetParam(), client("Resources/readme.txt")));
  whole("kv3_client_macosx", "Resources/readme.txt", "new readme");
  unpacked("Resources/r.gz", "Resources/r", "r", sha512("something else"));
  const QMap<QString, QString> before = treeSnapshot(path("bundle"));
  run();
  EXPECT_EQ(task->m_state, TASK_FAILED);
  EXPECT_EQ(treeChanges(before, treeSnapshot(path("bundle"))), QStringList());
  expectNoLeftovers();

  delete recorder;
  delete task.data();
  entries.removeLast();
  run();
  ASSERT_EQ(task->m_state, TASK_FINISHED) << recorder->messages().join("\n").toStdString();
  EXPECT_FALSE(QFileInfo(client("Resources/readme.txt")).isSymLink());
  EXPECT_EQ(read(client("Resources/readme.txt")), "new readme");
  expectNoLeftovers();
}

INSTANTIATE_TEST_SUITE_P(Entries, SpecialEntryReplaceTest,
                         ::testing::Values(SpecialEntry::Fifo, SpecialEntry::Socket,
                                           SpecialEntry::LinkToFifo, SpecialEntry::LinkToDevice),
                         [](const ::testing::TestParamInfo<SpecialEntry>& info) {
                           return std::string(specialEntryName(info.param));
                         });

// A wrong hash2 and a cancel both undo everything: the tree as it was, bytes and modes.
class RollbackCase : public ReplaceTest, public ::testing::WithParamInterface<bool> {
 protected:
  void build() {
    write(client("MacOS/kv3client_mac"), "old program", 0755);
    write(client("Resources/notes.txt"), "old notes", 0600);
    ASSERT_EQ(
        ::symlink("../Resources/notes.txt", QFile::encodeName(client("MacOS/notes")).constData()),
        0);
    whole("kv3_client_macosx", "MacOS/kv3client_mac", "new program");
    whole("kv3_client_macosx", "Resources/notes.txt", "new notes");
    whole("kv3_client_macosx", "MacOS/notes", "replaces a link");
    whole("kv3_client_macosx", "Frameworks/new.dylib", "new file");
    unpacked("Plugins/deep/p.gz", "Plugins/deep/p.dylib", "plugin",
             GetParam() ? QString() : sha512("something else"));
    unpacked("Resources/r.gz", "Resources/r", "r");
    // A file that becomes a folder, and a folder (with a file in it) that becomes a file.
    write(client("Resources/extra"), "a file in the way", 0640);
    whole("kv3_client_macosx", "Resources/extra/a.txt", "a");
    write(client("MacOS/docs/old.txt"), "a folder in the way", 0600);
    whole("kv3_client_macosx", "MacOS/docs", "now a file");
    before = treeSnapshot(path("bundle"));
  }
  QMap<QString, QString> before;
  bool hooked = false;
};

TEST_P(RollbackCase, LeavesTheTreeAsItWas) {
  const bool cancel = GetParam();
  build();
  if (cancel) {
    // Cancel once the first entry has been replaced; the others are running or pending.
    // The entries exist once the first of them announces itself.
    beforeStart = [this] {
      QObject::connect(task, &TaskSpecification::message, task, [this](const QString& m) {
        if (!m.startsWith("add/replace") || hooked) return;
        hooked = true;
        for (TaskSpecification* child : task->m_allTasks) {
          if (qobject_cast<FileReplaceTaskSpecification*>(child))
            QObject::connect(child, &TaskSpecification::finished, task, [this] { task->cancel(); });
        }
      });
    };
  }
  run();
  const QStringList messages = recorder->messages();
  EXPECT_EQ(task->m_state, cancel ? TASK_CANCELED : TASK_FAILED)
      << messages.join("\n").toStdString();
  EXPECT_TRUE(messages.contains("rolling back file updates"));
  if (!cancel) {
    EXPECT_TRUE(messages.contains(
        QString("Signature check failed for %1").arg(client("Plugins/deep/p.dylib"))))
        << messages.join("\n").toStdString();
  }
  for (const QString& m : messages) EXPECT_FALSE(m.startsWith("warning:")) << m.toStdString();
  EXPECT_EQ(treeSnapshot(path("bundle")), before);
  expectNoLeftovers();
}

INSTANTIATE_TEST_SUITE_P(Undo, RollbackCase, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Cancel" : "WrongHash2";
                         });

// The x86-64 libz pair: the installed library and the release's.
QByteArray fixture(const char* rel) {
  QFile f(QStringLiteral(KV_TEST_DATA_DIR "/fixtures/") + QLatin1String(rel));
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST_F(ReplaceTest, APatchedEntryIsMadeFromTheOldCopyAndChecked) {
  const QByteArray oldLib = fixture("executables/elf/elf64_x64_libz.so");
  const QByteArray newLib = fixture("pairs/libz_x64_deb12u1.so");
  ASSERT_FALSE(oldLib.isEmpty());
  ASSERT_FALSE(newLib.isEmpty());
  // The old copy is made by the patch's work item: the first run finds no folder for it in
  // the session, the second the first one's copy, changed, which is made anew.
  for (bool good : {true, false}) {
    entries.clear();
    write(client("Frameworks/libz.so"), oldLib, 0750);
    const QByteArray patch = engine_tool::makePatch(oldLib, newLib);
    ASSERT_FALSE(patch.isEmpty());
    ASSERT_EQ(QFileInfo::exists(path("session/Frameworks")), !good);
    if (!good) write(path("session/Frameworks/libz.so_old"), "stale");
    write(path("session/libz.so_patch_"), good ? patch : patch.left(patch.size() / 2));
    ReplaceEntry e;
    e.section = "kv3_client_macosx";
    e.key = "Frameworks/libz.so.gz";
    e.hash2 = sha512(newLib);
    e.size2 = quint64(newLib.size());
    e.destination = "Frameworks/libz.so";
    e.patchKey = "libz.so_patch_";
    entries << e;
    run();
    const QStringList messages = recorder->messages();
    EXPECT_TRUE(messages.contains("add/replace Frameworks/libz.so.gz"));
    EXPECT_TRUE(messages.contains("Patching Frameworks/libz.so"));
    EXPECT_EQ(read(path("session/Frameworks/libz.so_old")), oldLib)
        << "the old copy stays in the session";
    if (good) {
      EXPECT_EQ(task->m_state, TASK_FINISHED) << messages.join("\n").toStdString();
      EXPECT_EQ(read(client("Frameworks/libz.so")), newLib);
      EXPECT_EQ(modeOf(client("Frameworks/libz.so")), 0750) << "the replaced file's mode";
    } else {
      EXPECT_EQ(task->m_state, TASK_FAILED);
      EXPECT_TRUE(messages.contains(
          QString("Could not patch '%1' to '%2'")
              .arg(path("session/Frameworks/libz.so_old"), client("Frameworks/libz.so"))))
          << messages.join("\n").toStdString();
      EXPECT_EQ(read(client("Frameworks/libz.so")), oldLib);
    }
    expectNoLeftovers();
    delete recorder;
    recorder = nullptr;
    delete task.data();
  }
}

TEST_F(ReplaceTest, FailedUnpackNamesTheDestinationAndLeavesNothing) {
  write(client("MacOS/tool"), "old tool", 0755);
  write(path("session/MacOS/tool._lzma2_"), "not a packed file");
  ReplaceEntry e;
  e.section = "kv3_client_macosx";
  e.key = "MacOS/tool._lzma2_";
  e.hash2 = sha512("x");
  e.destination = "MacOS/tool";
  entries << e;
  run();
  EXPECT_EQ(task->m_state, TASK_FAILED);
  EXPECT_TRUE(recorder->messages().contains(
      QString("Could not unpack '%1' to '%2'")
          .arg(path("session/MacOS/tool._lzma2_"), client("MacOS/tool"))))
      << recorder->messages().join("\n").toStdString();
  EXPECT_EQ(read(client("MacOS/tool")), "old tool");
  expectNoLeftovers();
}

TEST_F(ReplaceTest, ALeftoverOfAnInterruptedRunIsRemovedFirst) {
  // Kept files and a folder whose paths hold what took their place.
  write(client("MacOS/kv3client_mac"), "new");
  write(client("MacOS/kv3client_mac\\kvold"), "old");
  write(client("Resources/x\\kvnew"), "partial");
  // The engine's own temporary file beside an unpack's or a patch's output.
  write(client("Resources/.kv4242.1f3a.part"), "partial");
  write(client("Resources/.kv4242.part"), "a client file");
  ASSERT_TRUE(QDir(tmp.path()).mkpath("outside"));
  write(path("outside/y\\kvold"), "not ours");
  write(path("outside/.kv4242.1f3a.part"), "not ours");
  ASSERT_TRUE(QFile::link(path("outside"), client("linked")));
  // A folder set aside, with a file, a folder and a link leading outside in it.
  write(client("Resources/docs"), "now a file");
  write(client("Resources/docs\\kvold/a.txt"), "set aside");
  write(client("Resources/docs\\kvold/sub/b.txt"), "set aside");
  ASSERT_TRUE(QFile::link(path("outside"), client("Resources/docs\\kvold/sub/out")));
  whole("kv3_client_macosx", "MacOS/a", "a");
  run();
  EXPECT_EQ(task->m_state, TASK_FINISHED);
  expectNoLeftovers();
  EXPECT_FALSE(QFileInfo::exists(client("Resources/.kv4242.1f3a.part")));
  EXPECT_EQ(read(client("Resources/.kv4242.part")), "a client file") << "not the engine's form";
  EXPECT_EQ(read(path("outside/y\\kvold")), "not ours") << "links are not followed";
  EXPECT_EQ(read(path("outside/.kv4242.1f3a.part")), "not ours");
}

// A run killed between the two renames of a change between file and folder left the
// installed entry under its kept name only, its own path empty. The next replacement puts
// it back before it removes the leftovers, so the installed client is whole again: a
// replacement that then fails leaves it exactly as it was installed. A kept entry whose path
// holds what took its place is a leftover all the same. Names cut to fit their kept name
// are traced back through the plan's paths.
TEST_F(ReplaceTest, AnEntrySetAsideWhosePathIsEmptyIsPutBackFirst) {
  const QString longFolder = "Long/" + QString(250, 'f');
  const QString longFile = "Long/" + QString(252, 'd');
  write(client("Resources/docs/old.txt"), "a folder that becomes a file", 0600);
  write(client("Resources/docs/sub/deep.txt"), "deep");
  ASSERT_EQ(::symlink("../old.txt", QFile::encodeName(client("Resources/docs/sub/l")).constData()),
            0);
  write(client("Resources/extra"), "a file that becomes a folder", 0640);
  write(client(longFolder + "/x"), "a long folder that becomes a file");
  write(client(longFile), "a long file that becomes a folder");
  write(client("MacOS/tool"), "new tool", 0755);
  const QMap<QString, QString> installed = treeSnapshot(path("bundle"));

  for (const QString& rel :
       {QString("Resources/docs"), QString("Resources/extra"), longFolder, longFile}) {
    const QString kept = SessionLayout::keptName(client(rel));
    ASSERT_EQ(std::rename(QFile::encodeName(client(rel)).constData(),
                          QFile::encodeName(kept).constData()),
              0)
        << rel.toStdString();
  }
  write(client("MacOS/tool\\kvold"), "old tool");
  whole("kv3_client_macosx", "Resources/docs", "now a file");
  whole("kv3_client_macosx", "Resources/extra/a.txt", "a");
  whole("kv3_client_macosx", longFolder, "now a file");
  whole("kv3_client_macosx", longFile + "/x", "in the new folder");
  unpacked("Resources/r.gz", "Resources/r", "r", sha512("something else"));
  run();
  EXPECT_EQ(task->m_state, TASK_FAILED) << recorder->messages().join("\n").toStdString();
  EXPECT_EQ(treeChanges(installed, treeSnapshot(path("bundle"))), QStringList());
  expectNoLeftovers();
}

// Names up to the longest one path level takes (255 bytes), on both sides of where a name
// of the replacement's own beside the file (new, kept, old copy) would pass it: each is copied,
// unpacked and patched, and what an interrupted run left beside such a name is removed.
class LongNameReplaceTest : public ReplaceTest, public ::testing::WithParamInterface<int> {};

TEST_P(LongNameReplaceTest, IsCopiedUnpackedPatchedAndItsLeftoversRemoved) {
  const auto name = [](char c) { return "Long/" + QString(GetParam(), QLatin1Char(c)); };
  write(client(name('c')), "old copy", 0600);
  whole("kv3_client_macosx", name('c'), "new copy");
  unpacked("u.gz", name('u'), "unpacked");
  const QByteArray old = QByteArray(4000, 'p') + "v1";
  const QByteArray fresh = QByteArray(4000, 'p') + "v2";
  write(client(name('p')), old);
  write(path("session/p_patch_"), engine_tool::makePatch(old, fresh));
  ReplaceEntry patched;
  patched.section = "kv3_client_macosx";
  patched.key = "p._lzma2_";
  patched.hash2 = sha512(fresh);
  patched.size2 = quint64(fresh.size());
  patched.destination = name('p');
  patched.patchKey = "p_patch_";
  entries << patched;
  write(client(name('l')), "in place");
  write(SessionLayout::newName(client(name('l'))), "partial");
  write(SessionLayout::keptName(client(name('l'))), "kept");
  // Set aside under the same rule: a file where a folder comes, a folder where a file comes.
  write(client(name('d')), "a file in the way");
  whole("kv3_client_macosx", name('d') + "/x", "in the new folder");
  write(client(name('f') + "/x"), "in a folder in the way");
  whole("kv3_client_macosx", name('f'), "now a file");
  run();
  ASSERT_EQ(task->m_state, TASK_FINISHED) << recorder->events.join("\n").toStdString();
  EXPECT_EQ(read(client(name('c'))), "new copy");
  EXPECT_EQ(modeOf(client(name('c'))), 0600);
  EXPECT_EQ(read(client(name('u'))), "unpacked");
  EXPECT_EQ(read(client(name('p'))), fresh);
  EXPECT_EQ(read(SessionLayout(path("session")).oldCopyPath(patched)), old);
  EXPECT_EQ(read(client(name('d') + "/x")), "in the new folder");
  EXPECT_EQ(read(client(name('f'))), "now a file");
  EXPECT_EQ(read(client(name('l'))), "in place");
  expectNoLeftovers();
}

INSTANTIATE_TEST_SUITE_P(Bytes, LongNameReplaceTest, ::testing::Values(248, 249, 250, 252, 255));

TEST_F(ReplaceTest, ALinkInsideTheClientFolderIsFollowed) {
  ASSERT_TRUE(QDir(path("bundle/Contents")).mkpath("Frameworks/K.framework/Versions/A"));
  ASSERT_TRUE(QFile::link("A", client("Frameworks/K.framework/Versions/Current")));
  whole("kv3_client_macosx", "Frameworks/K.framework/Versions/Current/K", "framework");
  unpacked("Frameworks/K.framework/Versions/Current/Resources/r.gz",
           "Frameworks/K.framework/Versions/Current/Resources/r", "resource");
  run();
  EXPECT_EQ(task->m_state, TASK_FINISHED) << recorder->messages().join("\n").toStdString();
  EXPECT_EQ(read(client("Frameworks/K.framework/Versions/A/K")), "framework");
  EXPECT_EQ(read(client("Frameworks/K.framework/Versions/A/Resources/r")), "resource");
  EXPECT_TRUE(QFileInfo(client("Frameworks/K.framework/Versions/Current")).isSymLink());
}

TEST_F(ReplaceTest, ALinkLeadingOutsideTouchesNothingThere) {
  ASSERT_TRUE(QDir(tmp.path()).mkpath("outside/sub"));
  write(path("outside/sub/keep"), "outside");
  const QMap<QString, QString> outside = treeSnapshot(path("outside"));
  ASSERT_TRUE(QFile::link("../../outside", client("Resources")));
  for (const char* name : {"Resources/sub/keep", "Resources/new/file"}) {
    entries.clear();
    whole("kv3_client_macosx", "MacOS/first", "first");
    whole("kv3_client_macosx", name, "written through the link");
    run();
    EXPECT_EQ(task->m_state, TASK_FAILED) << name;
    EXPECT_TRUE(
        recorder->messages().contains(QString("Could not copy '%1' to '%2'")
                                          .arg(path(QString("session/") + name), client(name))) ||
        recorder->messages().contains(
            QString("Could not create dir %1").arg(QFileInfo(client(name)).path())))
        << recorder->messages().join("\n").toStdString();
    EXPECT_EQ(treeSnapshot(path("outside")), outside) << name;
    EXPECT_FALSE(QFileInfo::exists(client("MacOS/first"))) << "rolled back";
    delete recorder;
    recorder = nullptr;
    delete task.data();
  }
}

TEST_F(ReplaceTest, ALinkAsTheDestinationIsReplacedAsALink) {
  ASSERT_TRUE(QDir(tmp.path()).mkpath("outside"));
  write(path("outside/target"), "outside");
  ASSERT_TRUE(QFile::link(path("outside/target"), client("MacOS/tool")));
  whole("kv3_client_macosx", "MacOS/tool", "new tool");
  run();
  EXPECT_EQ(task->m_state, TASK_FINISHED);
  EXPECT_FALSE(QFileInfo(client("MacOS/tool")).isSymLink());
  EXPECT_EQ(read(client("MacOS/tool")), "new tool");
  EXPECT_EQ(read(path("outside/target")), "outside");
}

// A receiver of `message` may release the whole replacement (a message box runs an event
// loop). Whatever text it reacts to, nothing touches the released tasks afterwards; under
// AddressSanitizer a later use fails the test.
TEST_F(ReplaceTest, ReleasedByAMessageReceiverAtAnyTextIsNotTouchedAgain) {
  for (const char* at : {"Starting file updates", "add/replace MacOS/a.gz",
                         "Signature check failed for", "rolling back file updates"}) {
    entries.clear();
    write(client("MacOS/b"), "old");
    whole("kv3_client_macosx", "MacOS/b", "new");
    unpacked("MacOS/a.gz", "MacOS/a", "a", sha512("not a"));
    task = new FileReplaceListTaskSpecification(&entries, &deletes, &config, nullptr, 0.4);
    const QString text = at;
    QObject::connect(task, &TaskSpecification::message, [this, text](const QString& m) {
      if (m.startsWith(text)) delete task.data();
    });
    task->execute();
    waitUntil([&] { return task.isNull(); });
    EXPECT_TRUE(task.isNull()) << at;
    delete task.data();
    QThreadPool::globalInstance()->waitForDone();
    drainEvents();
  }
}

TEST(FixPermissionsTest, ListedNamesAndSuffixesBecomeExecutable) {
  QTemporaryDir tmp;
  const struct {
    const char* name;
    bool executable;
  } cases[] = {{"kv3client_mac", true}, {"update", true},
               {"error_report", true},  {"package_inst", true},
               {"libQt5Core", true},    {"libQt5Widgets", true},
               {"libcore.dylib", true}, {"libQt5Core.5.dylib", false},
               {"update.txt", false},   {"Update", false},
               {"lib.DYLIB", false},    {"notes", false}};
  for (const auto& c : cases) {
    const QString file = tmp.filePath(c.name);
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    ::chmod(QFile::encodeName(file).constData(), 0600);
    FileReplaceTaskSpecification::fixPermissions(file);
    EXPECT_EQ(modeOf(file), c.executable ? 0755 : 0600) << c.name;
  }
}

}  // namespace
