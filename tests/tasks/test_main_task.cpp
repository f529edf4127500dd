// The main task: the whole tree of one session against the download-area test server, with
// a release whose packed files and patches the engine's tool made and whose product file is
// signed with the test key.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QNetworkProxy>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#include "configuration.h"
#include "curlnetworkaccessmanager.h"
#include "dircreatetaskspecification.h"
#include "download_server.h"
#include "engine_tool.h"
#include "filereplacelisttaskspecification.h"
#include "maintaskspecification.h"
#include "releasefiles.h"
#include "tasktestutil.h"
#include "wait_bound.h"

namespace {

// The tests' one release number: update.ini announces it as alphaRevno, setStep checks that the
// configuration took it, and server paths begin with it, as in 100/client/Resources/a. Several
// server rules spell out /100/ in their JSON, so a change here has to be made there too.
constexpr int kVersion = 100;
const QString kKeyDir = KV_TEST_KEY_DIR;

// A file that can't be opened reads as <missing> rather than as empty, so a failed comparison
// shows whether the file was absent or had no content. Two absent files compare equal, so a
// comparison of two readFile results needs another check that one of them exists.
QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Makes the parent folders first, so callers can name a file at any depth. An existing file is
// truncated, which lets a test lay down a second version over the first.
bool writeFile(const QString& path, const QByteArray& data) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// Runs a program to its end; true on exit status 0.
bool run(const QString& program, const QStringList& args) {
  // waitForFinished is false for a program that never started as well as for one that outlasts the
  // bound, so both count as failure. The child's error output goes to the test's own, where a
  // failing command can be read.
  QProcess p;
  p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  p.start(program, args);
  return p.waitForFinished(kvtest::waitMs()) && p.exitStatus() == QProcess::NormalExit &&
         p.exitCode() == 0;
}

// The owner, group and other bits of what path leads to (a link followed), as the chmod octal
// digits read; 0 when there is nothing.
int permissionsOf(const QString& path) {
  // The owner flags are tested, not the User ones, which describe the current user's access. A
  // file with rwxr-xr-x adds up as 0400 + 0200 + 0100 + 040 + 010 + 04 + 01 = 0755.
  const QFile::Permissions p = QFileInfo(path).permissions();
  int mode = 0;
  if (p & QFile::ReadOwner) mode |= 0400;
  if (p & QFile::WriteOwner) mode |= 0200;
  if (p & QFile::ExeOwner) mode |= 0100;
  if (p & QFile::ReadGroup) mode |= 040;
  if (p & QFile::WriteGroup) mode |= 020;
  if (p & QFile::ExeGroup) mode |= 010;
  if (p & QFile::ReadOther) mode |= 04;
  if (p & QFile::WriteOther) mode |= 02;
  if (p & QFile::ExeOther) mode |= 01;
  return mode;
}

// Fixture for one update session. A test describes a release with installed, whole, gz, packed,
// patched and line, which fill the client folder, the server, groups and expected; publish then
// turns groups into the signed product file, and start and finish run the task. The helpers use
// ASSERT, which leaves just the helper it stands in: the test is marked failed but its body goes
// on.
class MainTaskTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running. The order matters: the folders and
  // update.ini have to exist, and KV3_CONFIG_DIR has to point at them, before setStep parses the
  // options and expects version 100 from that file.
  void SetUp() override {
    ASSERT_TRUE(server.isReady());
    ASSERT_TRUE(tmp.isValid());
    // The client path has spaces in it, so scripts that name it must quote it.
    client = tmp.filePath("Korvane 3 Client.app/Contents");
    session = tmp.filePath("korvane_temp_0");
    work = tmp.filePath("work");
    ASSERT_TRUE(QDir().mkpath(client));
    ASSERT_TRUE(QDir().mkpath(session));
    ASSERT_TRUE(QDir().mkpath(work));
    qputenv("KV3_CONFIG_DIR", QFile::encodeName(tmp.filePath("config")));
    ASSERT_TRUE(
        writeFile(tmp.filePath("config/update.ini"), QString("[Channel]\nalpha=%1\nalphaRevno=%2\n")
                                                         .arg(server.baseUrl())
                                                         .arg(kVersion)
                                                         .toUtf8()));
    setStep(2);
    manager.setProxy(QNetworkProxy::NoProxy);
  }

  // Parses the options anew for step two (--clientupdate) or step one (--nouser), then puts the
  // test's own folders and stream count over whatever parsing left. m_clientDir ends in a slash
  // and m_tempDir does not.
  void setStep(int step) {
    ASSERT_TRUE(
        config.parseCommandLineOptions({"update", step == 2 ? "--clientupdate" : "--nouser"}));
    ASSERT_EQ(config.m_versionNumber, kVersion);
    config.m_tempDir = session;
    config.m_clientDir = client + "/";
    config.m_streams = 6;
  }
  // Follows the update type now in config, so setStep has to come before publish: the name decides
  // both what is signed and where it is served. The step two set by SetUp gives
  // kv3_client_macosx.ini.
  QString productName() const {
    return config.m_updateType == 1 ? "kv3_client_macosx.ini" : "update_macosx.ini";
  }

  // Puts a file into the client folder as it stands before the run. It is not part of the release
  // unless another helper also adds a line for it.
  void installed(const QString& rel, const QByteArray& content) {
    ASSERT_TRUE(writeFile(client + "/" + rel, content));
  }
  // Makes a download available at version/section/key. This alone does not put the file into the
  // release; that takes a line in the product file.
  void serve(const QString& section, const QString& key, const QByteArray& data) {
    ASSERT_TRUE(server.addFile(QString("%1/%2/%3").arg(kVersion).arg(section, key), data));
  }
  // Collects key=value lines for publish. Lines keep the order in which they were added within a
  // section, while the sections come out sorted because groups is a QMap.
  void line(const QString& section, const QString& key, const QString& value) {
    groups[section] << key + "=" + value;
  }
  // Where a file ends up below the client folder: common_client files go under SharedSupport, so
  // update.app/Contents/MacOS/update becomes SharedSupport/update.app/Contents/MacOS/update. Other
  // sections use the path unchanged.
  QString dpOf(const QString& section, const QString& path) const {
    return section == "common_client" ? "SharedSupport/" + path : path;
  }

  // A file of the release that is used as downloaded.
  void whole(const QString& section, const QString& key, const QByteArray& content) {
    serve(section, key, content);
    line(section, key, productFields(content));
    expected[dpOf(section, key)] = content;
  }
  // A file downloaded in a container: gzip, or the engine's packed file.
  void gz(const QString& section, const QString& dest, const QByteArray& content) {
    const QByteArray packed = gzipped(content, Z_BEST_COMPRESSION);
    ASSERT_FALSE(packed.isEmpty());
    fiveField(section, dest + ".gz", dest, packed, content);
  }
  // Adds a file that is downloaded as dest._lzma2_ and unpacked to dest. The line carries the
  // container and the content separately, so the download and the unpacked result can each be
  // checked.
  void packed(const QString& section, const QString& dest, const QByteArray& content) {
    const QByteArray container = engine_tool::pack(content);
    ASSERT_FALSE(container.isEmpty());
    fiveField(section, dest + "._lzma2_", dest, container, content);
  }
  // A file that has a patch from the installed one, and the packed file beside it.
  void patched(const QString& section, const QString& dest, const QByteArray& old,
               const QByteArray& content) {
    // The old content goes into the client folder so that the patch has its base there. The packed
    // line, added by packed, also records the new content in expected.
    installed(dpOf(section, dest), old);
    packed(section, dest, content);
    const QByteArray bytes = engine_tool::makePatch(old, content);
    ASSERT_FALSE(bytes.isEmpty());
    const QString key = dest + "_patch_";
    serve(section, key, bytes);
    // In a patch line the second content is the installed file the patch starts from, not the
    // result as in a packed line. The content to arrive at is given by the packed line for the
    // same dest.
    line(section, key, productFields(bytes, old, dest));
  }
  // Common end of gz and packed, also called directly when the download key must differ from dest.
  // The server gets the container, while expected gets the unpacked content under its final place.
  void fiveField(const QString& section, const QString& key, const QString& dest,
                 const QByteArray& download, const QByteArray& content) {
    serve(section, key, download);
    line(section, key, productFields(download, content, dest));
    expected[dpOf(section, dest)] = content;
  }
  // Packs, signs and serves the product file.
  void publish() {
    // Only lines collected so far get in, so publish comes after the release is complete. Calling
    // it again overwrites the local files and serves the new ones under the same names.
    QByteArray ini;
    for (auto it = groups.cbegin(); it != groups.cend(); ++it)
      ini += "[" + it.key().toUtf8() + "]\n" + it.value().join('\n').toUtf8() + "\n";
    const QString plain = work + "/" + productName();
    ASSERT_TRUE(writeFile(plain, ini));
    ASSERT_TRUE(engine_tool::run({"pack", "--plain", plain, plain + "._lzma2_"}));
    // The signature is made over the plain product file, not over its packed form, so it can be
    // checked only after unpacking. It is RSA-PSS with SHA-1, also for the mask, and a salt of 8
    // bytes.
    ASSERT_TRUE(
        run(KV_OPENSSL_PROGRAM, {"dgst", "-sha1", "-sigopt", "rsa_padding_mode:pss", "-sigopt",
                                 "rsa_pss_saltlen:8", "-sigopt", "rsa_mgf1_md:sha1", "-sign",
                                 kKeyDir + "/test_private.pem", "-out", plain + ".sig", plain}));
    ASSERT_TRUE(server.addFile(QString("%1/%2._lzma2_").arg(kVersion).arg(productName()),
                               readFile(plain + "._lzma2_")));
    ASSERT_TRUE(server.addFile(QString("%1/%2.sig").arg(kVersion).arg(productName()),
                               readFile(plain + ".sig")));
  }

  // Runs a main task to its end.
  struct Run {
    // The recorder is built on the task's raw pointer. Members are destroyed in reverse order, so
    // the recorder goes before the task it watches; keep the two in this order.
    std::unique_ptr<MainTaskSpecification> task;
    std::unique_ptr<TaskRecorder> recorder;
  };
  // The recorder is attached before execute, so the first message is caught too. On return the
  // children are still idle, as they start from the event loop, which leaves a test time to
  // connect to them.
  void start(Run& r) {
    r.task.reset(new MainTaskSpecification(&manager, &config, nullptr, 1.0));
    r.recorder.reset(new TaskRecorder(r.task.get()));
    r.task->execute();
  }
  // Waits for the first end signal and then drains what is still queued, so that a second end or a
  // late message would show up in the recorder.
  void finish(Run& r) {
    ASSERT_TRUE(waitUntil([&] { return r.recorder->ends > 0; }));
    drainEvents();
  }

  // The task holds pointers to config and manager. A Run is a local of the test body and so is
  // gone before these members are destroyed.
  DownloadServer server;
  QTemporaryDir tmp;
  QString client, session, work;
  Configuration config;
  CurlNetworkAccessManager manager;
  // Section of the product file -> its key=value lines, written out by publish.
  QMap<QString, QStringList> groups;
  QMap<QString, QByteArray> expected;  // destination below the client folder -> content
};

// Checks the order and weights of the children that execute builds. Other tests rely on that order
// by index: 0 is the product file, 1 the plan, 2 the downloads, 3 the preinstall commands, and in
// step two 4 is the replacement, 5 the deletion and 6 the postinstall commands.
TEST_F(MainTaskTest, StepOneBuildsSixChildrenAndStepTwoSeven) {
  for (int step : {1, 2}) {
    setStep(step);
    // Each pass destroys its task without running the event loop, so no child gets to start. That
    // is why the children are idle below and the server has seen no request at the end.
    MainTaskSpecification task(&manager, &config, nullptr, 1.0);
    task.execute();
    QStringList kinds;
    QList<qreal> weights;
    for (TaskSpecification* child : task.m_allTasks) {
      kinds << child->metaObject()->className();
      weights << child->m_weight;
    }
    if (step == 1) {
      EXPECT_EQ(kinds.join(' ').toStdString(),
                "IniDownloadTaskSpecification MakeDownloadReplaceListTaskSpecification "
                "DownloadFileListTaskSpecification PrePostInstallListTaskSpecification "
                "UpdateSelfUnzipTaskSpecification PrePostInstallListTaskSpecification");
      EXPECT_EQ(weights, (QList<qreal>{0.1, 0.05, 0.4, 0.1, 0.4, 0.1}));
    } else {
      EXPECT_EQ(kinds.join(' ').toStdString(),
                "IniDownloadTaskSpecification MakeDownloadReplaceListTaskSpecification "
                "DownloadFileListTaskSpecification PrePostInstallListTaskSpecification "
                "FileReplaceListTaskSpecification FileDeleteListTaskSpecification "
                "PrePostInstallListTaskSpecification");
      EXPECT_EQ(weights, (QList<qreal>{0.1, 0.05, 0.4, 0.1, 0.4, 0.05, 0.1}));
    }
    EXPECT_EQ(task.m_state, TASK_RUNNING);
    for (TaskSpecification* child : task.m_allTasks)
      EXPECT_EQ(child->m_state, TASK_IDLE) << "children start from the event loop";
  }
  EXPECT_TRUE(server.requestedPaths().isEmpty());
}

// One release with every kind of line at once: unchanged, changed, new, packed, patched and
// deleted files, and a command before and after. File numbers are padded where they pass one
// digit, so sorting by name also sorts by number.
TEST_F(MainTaskTest, StepTwoReplacesTheClientAndRunsEveryStep) {
  const QString c = "client";
  // The 120 files already have the release's content. They count in expected but must cause
  // neither a request nor a message.
  for (int i = 0; i < 120; ++i) {
    const QByteArray same = "unchanged " + QByteArray::number(i);
    installed(QString("Resources/r%1.txt").arg(i, 3, 10, QChar('0')), same);
    whole(c, QString("Resources/r%1.txt").arg(i, 3, 10, QChar('0')), same);
  }
  for (int i = 0; i < 30; ++i) {
    installed(QString("Resources/c%1.txt").arg(i, 2, 10, QChar('0')),
              "old " + QByteArray::number(i));
    whole(c, QString("Resources/c%1.txt").arg(i, 2, 10, QChar('0')),
          "new " + QByteArray::number(i));
  }
  for (int i = 0; i < 10; ++i)
    whole(c, QString("Resources/new/n%1.txt").arg(i), "n" + QByteArray::number(i));
  for (int i = 0; i < 5; ++i) {
    whole(c, QString("Resources/new/deep/d%1.txt").arg(i), "d" + QByteArray::number(i));
    whole(c, QString("PlugIns/imageformats/libq%1.dylib").arg(i), "q" + QByteArray::number(i));
  }
  // Neither named by the release nor by a delete line, so it has to survive the run.
  installed("Frameworks/libold.dylib", "kept");
  whole(c, "Frameworks/libx.dylib", "libx");
  // Everything after the first dot counts as the suffix here, 5.dylib, so unlike libx.dylib this
  // file must not become executable.
  whole(c, "Frameworks/libQt5Core.5.dylib", "qtcore");
  // The first 3000 bytes are the same in both versions, and the installed file is the patch's
  // base. The patch should therefore be fetched and the packed file beside it left alone.
  patched(c, "MacOS/kv3client_mac", QByteArray(3000, 'k') + "old client",
          QByteArray(3000, 'k') + "new client");
  installed("SharedSupport/update.app/Contents/MacOS/update", "old updater");
  packed("common_client", "update.app/Contents/MacOS/update", "new updater");
  for (int i = 0; i < 10; ++i) {
    // Half of the gzip files replace an installed one and half are new, so both cases go through
    // unpacking.
    if (i % 2 == 0) installed(QString("Resources/z%1.txt").arg(i), "old z");
    gz(c, QString("Resources/z%1.txt").arg(i), QByteArray(1000, 'z') + QByteArray::number(i));
    packed(c, QString("Resources/l%1.bin").arg(i), QByteArray(2000, 'l') + QByteArray::number(i));
  }
  for (int i = 0; i < 5; ++i)
    patched(c, QString("Resources/p%1.dat").arg(i),
            QByteArray(4000, 'p') + "v1 " + QByteArray::number(i),
            QByteArray(4000, 'p') + "v2 " + QByteArray::number(i));
  // The commands leave what they saw in the session folder.
  whole(c, "setup", "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/setup.args\"\n");
  // Copies the client program as it is when the command runs. The new content in post.seen proves
  // that the postinstall step came after the replacement.
  whole(c, "post",
        QString("#!/bin/sh\ncat \"%1/MacOS/kv3client_mac\" > \"$(dirname \"$0\")/post.seen\"\n")
            .arg(client)
            .toUtf8());
  // What follows the platform name becomes the arguments: a::b=1 is split at :: and each part gets
  // two dashes, so the script sees --a --b=1. The post line has just the platform and passes none.
  line("preinstall", "setup", "mac, a::b=1");
  line("postinstall", "post", "mac");
  installed("Old/tree/a", "a");
  installed("Old/tree/b/c", "c");
  installed("Old/file.txt", "f");
  installed("Old/keep.txt", "k");
  installed("Resources/gone.txt", "g");
  // The values choose what happens: 2 removes the folder with its content, 1 and 11 remove the
  // file, and 10 leaves it in place.
  line("delete", "Old/tree", "2");
  line("delete", "Old/file.txt", "1");
  line("delete", "Old/keep.txt", "10");
  line("delete", "Resources/gone.txt", "11");
  // Guards the counts used further down: 120 unchanged + 30 changed + 10 n + 5 d + 5 libq + 2
  // Frameworks + client + updater + 10 z + 10 l + 5 p + setup + post = 201. Without the 120
  // unchanged files, 81 remain to be downloaded.
  ASSERT_EQ(expected.size(), 201);
  publish();

  Run r;
  start(r);
  // At most two replacements at once.
  auto* replace = qobject_cast<FileReplaceListTaskSpecification*>(r.task->m_allTasks.value(4));
  ASSERT_NE(replace, nullptr);
  int mostRunning = 0;
  // Samples the number of running replacements at each message and progress signal. The check for
  // exactly 2 below fails both when more run at once and when they run one by one.
  auto watch = [&] {
    mostRunning = std::max(mostRunning, static_cast<int>(replace->m_runningTasks.size()));
  };
  QObject::connect(r.task.get(), &TaskSpecification::message, watch);
  QObject::connect(r.task.get(), &TaskSpecification::updateProgress, watch);
  finish(r);
  ASSERT_EQ(r.task->m_state, TASK_FINISHED) << r.recorder->messages().join('\n').toStdString();

  for (auto it = expected.cbegin(); it != expected.cend(); ++it)
    EXPECT_EQ(readFile(client + "/" + it.key()), it.value()) << it.key().toStdString();
  // Neither the client program nor the updater was executable before, as both were written as
  // plain files or arrived packed; the run itself has to set the bits.
  EXPECT_EQ(permissionsOf(client + "/MacOS/kv3client_mac"), 0755);
  EXPECT_EQ(permissionsOf(client + "/SharedSupport/update.app/Contents/MacOS/update"), 0755);
  EXPECT_EQ(permissionsOf(client + "/Frameworks/libx.dylib"), 0755);
  EXPECT_EQ(permissionsOf(client + "/PlugIns/imageformats/libq0.dylib"), 0755);
  EXPECT_FALSE(permissionsOf(client + "/Frameworks/libQt5Core.5.dylib") & 0111)
      << "complete suffix 5.dylib";
  EXPECT_FALSE(QFileInfo::exists(client + "/Old/tree"));
  EXPECT_FALSE(QFileInfo::exists(client + "/Old/file.txt"));
  EXPECT_FALSE(QFileInfo::exists(client + "/Resources/gone.txt"));
  EXPECT_EQ(readFile(client + "/Old/keep.txt"), "k") << "delete value 10";
  EXPECT_EQ(readFile(client + "/Frameworks/libold.dylib"), "kept");
  EXPECT_EQ(readFile(session + "/setup.args"), "--a --b=1\n");
  EXPECT_EQ(readFile(session + "/post.seen"), QByteArray(3000, 'k') + "new client")
      << "after the replacement";
  EXPECT_EQ(mostRunning, 2);

  // The missing folders, made first and in sorted order.
  QStringList folders;
  for (TaskSpecification* child : replace->m_allTasks)
    if (auto* dir = qobject_cast<DirCreateTaskSpecification*>(child))
      folders << QDir(client).relativeFilePath(dir->m_path);
  EXPECT_EQ(folders.join(' ').toStdString(),
            "PlugIns/imageformats Resources/new Resources/new/deep");

  const QList<qreal>& progress = r.recorder->progress;
  ASSERT_GE(progress.size(), 2);
  // The seven weights add up to 1.2, not 1, and adding them as doubles leaves the trailing 2. The
  // last signal then reports exactly 1.0.
  EXPECT_EQ(progress[progress.size() - 2], 1.2000000000000002);
  EXPECT_EQ(progress.last(), 1.0);

  // The messages: each file's download once, in any order; everything else in its order.
  QStringList messages = r.recorder->messages();
  QStringList downloads;
  for (int i = 0; i < messages.size();) {
    // The slash separates the files of the release from the product file's own downloads and from
    // the line Downloading files, which stay in the ordered list. takeAt moves the next message to
    // i, so i advances only when nothing was taken.
    if (messages[i].startsWith("Downloading ") && messages[i].contains('/'))
      downloads << messages.takeAt(i);
    else
      ++i;
  }
  // Two messages per file, the start and the finish: 81 files give 162.
  EXPECT_EQ(downloads.size(), 2 * 81) << "one download per queued line";
  for (const char* url :
       {"client/MacOS/kv3client_mac_patch_", "client/Resources/z3.txt.gz",
        "common_client/update.app/Contents/MacOS/update._lzma2_", "client/setup"}) {
    EXPECT_EQ(downloads.count(QString("Downloading %1").arg(url)), 1) << url;
    EXPECT_EQ(downloads.count(QString("Downloading %1 finished").arg(url)), 1) << url;
  }
  const QStringList requested = server.requestedPaths();
  // The product file and its signature, then one request for each file that differs. A patched
  // file counts once, since its packed form is not fetched.
  EXPECT_EQ(requested.size(), 2 + 81);
  EXPECT_EQ(QSet<QString>(requested.begin(), requested.end()).size(), requested.size())
      << "nothing twice";

  // Expands a message pattern for the numbers 0 to count - 1, padded with zeros to width; width 2
  // turns 7 into 07.
  auto seq = [](const char* format, int count, int width = 1) {
    QStringList out;
    for (int i = 0; i < count; ++i) out << QString(format).arg(i, width, 10, QChar('0'));
    return out;
  };
  // Replacements are announced in the order of their keys, capitals before small letters. The
  // updater therefore comes last, sorted by update.app and not by its place under SharedSupport. A
  // patched file is announced by its packed key, followed at once by its Patching line.
  QStringList golden{"Starting update process for client",
                     "Download / check product ini",
                     "Downloading kv3_client_macosx.ini._lzma2_",
                     "Downloading kv3_client_macosx.ini._lzma2_ finished",
                     "Downloading kv3_client_macosx.ini.sig",
                     "Downloading kv3_client_macosx.ini.sig finished",
                     "Compiling download and replace list for client",
                     "Downloading files",
                     "Starting install condition",
                     "Starting setup",
                     "setup completed sucessfully",
                     "Starting file updates",
                     "add/replace Frameworks/libQt5Core.5.dylib",
                     "add/replace Frameworks/libx.dylib",
                     "add/replace MacOS/kv3client_mac._lzma2_",
                     "Patching MacOS/kv3client_mac"};
  golden << seq("add/replace PlugIns/imageformats/libq%1.dylib", 5)
         << seq("add/replace Resources/c%1.txt", 30, 2)
         << seq("add/replace Resources/l%1.bin._lzma2_", 10)
         << seq("add/replace Resources/new/deep/d%1.txt", 5)
         << seq("add/replace Resources/new/n%1.txt", 10);
  for (int i = 0; i < 5; ++i)
    golden << QString("add/replace Resources/p%1.dat._lzma2_").arg(i)
           << QString("Patching Resources/p%1.dat").arg(i);
  golden << seq("add/replace Resources/z%1.txt.gz", 10)
         << QStringList{"add/replace post",
                        "add/replace setup",
                        "add/replace update.app/Contents/MacOS/update._lzma2_",
                        "Starting deleting files",
                        QString("Deleted file '%1/Old/file.txt'").arg(client),
                        QString("Recursively deleted directory '%1/Old/tree'").arg(client),
                        QString("Deleted file '%1/Resources/gone.txt'").arg(client),
                        "Starting install condition",
                        "Starting post",
                        "post completed sucessfully"};
  EXPECT_EQ(messages.join('\n').toStdString(), golden.join('\n').toStdString());
}

// Names up to the longest one path level takes (255 bytes), on both sides of where the
// download's part file (248 bytes and its suffix make 255) or the replacement's names beside
// the file would pass it: downloaded whole, unpacked and patched into place.
TEST_F(MainTaskTest, NamesUpToTheLongestALevelTakesAreDownloadedAndReplaced) {
  const QString c = "client";
  QStringList keys;
  // With a suffix of 7 bytes, 248 gives a part file name of exactly 255, 249 gives 256 and is the
  // first too long, and 255 leaves no room for any suffix.
  for (int length : {248, 249, 255}) {
    const auto name = [length](char kind) { return "Long/" + QString(length, QLatin1Char(kind)); };
    installed(name('w'), "old whole");
    whole(c, name('w'), "whole " + QByteArray::number(length));
    keys << name('w');
    // The downloads' keys are short; the files they make have the long names.
    const QByteArray content = "unpacked " + QByteArray::number(length);
    // gz would derive the key from dest, and 255 + 3 bytes for .gz would be too long for a key.
    // Calling fiveField directly keeps the key short and puts the long name in dest alone.
    fiveField(c, QString("u%1.gz").arg(length), name('u'), gzipped(content, Z_BEST_COMPRESSION),
              content);
    const QByteArray old = QByteArray(3000, 'q') + "old " + QByteArray::number(length);
    const QByteArray fresh = QByteArray(3000, 'q') + "new " + QByteArray::number(length);
    installed(name('p'), old);
    // Does by hand what patched does, for the same reason: a key made of a 255-byte name and
    // _patch_ would not fit in one path level.
    fiveField(c, QString("p%1._lzma2_").arg(length), name('p'), engine_tool::pack(fresh), fresh);
    const QByteArray patch = engine_tool::makePatch(old, fresh);
    ASSERT_FALSE(patch.isEmpty());
    serve(c, QString("p%1_patch_").arg(length), patch);
    line(c, QString("p%1_patch_").arg(length), productFields(patch, old, name('p')));
  }
  publish();
  Run r;
  start(r);
  finish(r);
  ASSERT_EQ(r.task->m_state, TASK_FINISHED) << r.recorder->messages().join('\n').toStdString();
  for (auto it = expected.cbegin(); it != expected.cend(); ++it)
    EXPECT_EQ(readFile(client + "/" + it.key()), it.value()) << it.key().size();
  // Only the whole files have the long name in the session folder too; the others lie there under
  // their short keys. The loop above has already compared the client's copy with the release, so
  // two missing files can't go unnoticed.
  for (const QString& key : keys)
    EXPECT_EQ(readFile(session + "/" + key), readFile(client + "/" + key)) << "downloaded whole";
  // The packed p files are the ones whose path has /p, so the product file, which is packed as
  // well, does not match.
  for (const QString& request : server.requestedPaths())
    EXPECT_FALSE(request.contains("._lzma2_") && request.contains("/p")) << "patched, not fetched";
}

TEST_F(MainTaskTest, AProductFileThatFailsItsCheckEndsTheRunBeforeThePlan) {
  whole("client", "Resources/a", "a");
  publish();
  // Present in the session, so nothing is fetched, but signed with another key.
  const QString plain = work + "/" + productName();
  // publish has put a good pair on the server, so the copy here must come after it. The run must
  // judge the pair it finds in the session and fail, without turning to the server for the good
  // one.
  ASSERT_TRUE(QFile::copy(plain, session + "/" + productName()));
  ASSERT_TRUE(run(KV_OPENSSL_PROGRAM, {"dgst", "-sha1", "-sigopt", "rsa_padding_mode:pss",
                                       "-sigopt", "rsa_pss_saltlen:8", "-sigopt",
                                       "rsa_mgf1_md:sha1", "-sign", kKeyDir + "/other_private.pem",
                                       "-out", session + "/" + productName() + ".sig", plain}));
  Run r;
  start(r);
  finish(r);
  EXPECT_EQ(r.task->m_state, TASK_FAILED);
  EXPECT_TRUE(r.recorder->messages().contains("Could not verify the product ini file. Aborting"));
  EXPECT_TRUE(r.task->m_lists.downloadList.isEmpty());
  EXPECT_TRUE(r.task->m_lists.replaceList.isEmpty());
  EXPECT_TRUE(r.task->m_lists.deleteList.isEmpty());
  EXPECT_TRUE(r.task->m_lists.preInstallList.isEmpty());
  EXPECT_TRUE(r.task->m_lists.postInstallList.isEmpty());
  // Child 0 is the one that failed; the children after it must never have started.
  for (int i = 1; i < r.task->m_allTasks.size(); ++i)
    EXPECT_EQ(r.task->m_allTasks[i]->m_state, TASK_IDLE) << i;
  EXPECT_TRUE(server.requestedPaths().isEmpty());
  EXPECT_FALSE(QFileInfo::exists(client + "/Resources/a"));
}

TEST_F(MainTaskTest, ACancelDuringTheDownloadsCancelsEveryChild) {
  // One download only: with several in flight, the first to stop would make the others
  // fail through the notice to its siblings, and the run would end failed instead.
  whole("client", "Resources/slow", "slow");
  // Already installed with the right content, so it adds no second download, but the postinstall
  // line still gives a later child something it could run.
  installed("Resources/kept", "kept");
  whole("client", "Resources/kept", "kept");
  line("postinstall", "Resources/kept", "mac");
  publish();
  ASSERT_TRUE(server.setRules(R"([{"path": "/100/client/Resources/slow", "stall_after": 0}])"));
  Run r;
  start(r);
  // Cancels only once the server has the request, so the cancel meets a download in flight and not
  // one still waiting to start.
  ASSERT_TRUE(waitUntil([&] { return server.requestCount("/100/client/Resources/slow") >= 1; }));
  r.task->cancel();
  finish(r);
  EXPECT_EQ(r.task->m_state, TASK_CANCELED) << r.recorder->messages().join('\n').toStdString();
  // Children that had finished and children that never started get the request as well.
  for (TaskSpecification* child : r.task->m_allTasks)
    EXPECT_TRUE(child->m_cancelRequested) << child->metaObject()->className();
  for (int i = 3; i < r.task->m_allTasks.size(); ++i)
    EXPECT_EQ(r.task->m_allTasks[i]->m_state, TASK_IDLE) << "no later child starts: " << i;
  EXPECT_EQ(r.recorder->ends, 1);
  // The unfinished download must leave nothing under its final name, neither in the client nor in
  // the session, where a later start would look for it.
  EXPECT_FALSE(QFileInfo::exists(client + "/Resources/slow"));
  EXPECT_FALSE(QFileInfo::exists(session + "/Resources/slow"));
}

// A run that fails in the downloads keeps what it fetched; the next start fetches the product
// file and the rest.
TEST_F(MainTaskTest, ARerunFetchesNothingItHas) {
  for (int i = 0; i < 30; ++i)
    whole("client", QString("Resources/f%1").arg(i, 2, 10, QChar('0')),
          QByteArray(5000, 'f') + QByteArray::number(i));
  patched("client", "MacOS/kv3client_mac", QByteArray(3000, 'k') + "old",
          QByteArray(3000, 'k') + "new");
  whole("client", "Resources/zbad", "the last file");
  publish();
  // The rule holds for the first attempt alone: the first run gets a damaged file and fails its
  // hash check, and the second run gets the good one.
  ASSERT_TRUE(
      server.setRules(R"([{"path": "/100/client/Resources/zbad", "attempt": 1, "flip": 0}])"));

  Run first;
  start(first);
  finish(first);
  ASSERT_EQ(first.task->m_state, TASK_FAILED);
  EXPECT_TRUE(first.recorder->messages().contains(
      QString("Signature check failed for %1/Resources/zbad").arg(session)));
  const QStringList before = server.requestedPaths();
  QStringList had;
  // Notes what the first run left complete, judged by the hash and not by the file's presence, as
  // a damaged or partial file must be fetched again.
  for (const DownloadEntry& d : first.task->m_lists.downloadList) {
    const QString path = session + "/" + d.key;
    if (QFileInfo::exists(path) && sha512(readFile(path)) == d.hash)
      had << QString("/%1/%2/%3").arg(kVersion).arg(d.section, d.key);
  }
  ASSERT_GE(had.size(), 20) << "most files came before the bad one";

  Run second;
  start(second);
  finish(second);
  ASSERT_EQ(second.task->m_state, TASK_FINISHED)
      << second.recorder->messages().join('\n').toStdString();
  // A request of the first run that it aborted may reach the server's log only now, on a busy
  // machine: what counts is which files were asked for again, not how often.
  const QStringList again = server.requestedPaths().mid(before.size());
  for (const QString& path : again) EXPECT_FALSE(had.contains(path)) << path.toStdString();
  EXPECT_TRUE(again.contains(QString("/%1/%2._lzma2_").arg(kVersion).arg(productName())));
  EXPECT_TRUE(again.contains(QString("/%1/%2.sig").arg(kVersion).arg(productName())));
  EXPECT_TRUE(again.contains("/100/client/Resources/zbad"));
  const QSet<QString> fetched(again.cbegin(), again.cend());
  // The two subtracted are the product file and its signature. The release has 32 files to
  // replace: if the first run got all but zbad, the second fetches 3 paths, and 3 - 2 + 31 = 32. A
  // set is used so that a path logged twice counts once.
  EXPECT_EQ(fetched.size() - 2 + had.size(), second.task->m_lists.replaceList.size());
  for (auto it = expected.cbegin(); it != expected.cend(); ++it)
    EXPECT_EQ(readFile(client + "/" + it.key()), it.value()) << it.key().toStdString();
}

// Whatever ends a run before it finished, the next start fetches the product file again: a
// release mended under the same version number gets through, and so does the good product
// file after an older one was served in its place. The downloads stay, and every one whose
// hash still matches serves the next start.
enum class NotFinished { WrongDownloadHash, WrongResultHash, OlderProductFile, UserCancel };

class ARunThatDidNotFinish : public MainTaskTest,
                             public ::testing::WithParamInterface<NotFinished> {
 protected:
  // The release: a whole file, a gzip-packed one and one more whole file; a product file may
  // name another content's hash for a's download or for b's unpacked file.
  void release(const QByteArray& aNamed = "the new a", const QByteArray& bNamed = kB) {
    // Called a second time for the mended release, so the lines and expectations of the first must
    // go, or the product file would name each file twice.
    groups.clear();
    expected.clear();
    // The served bytes are good in either case; only the hash in the line may be wrong. A wrong
    // aNamed makes the download itself fail, while a wrong bNamed lets b.gz through and fails on
    // what is unpacked from it.
    serve("client", "Resources/a", "the new a");
    line("client", "Resources/a", productFields(aNamed));
    expected["Resources/a"] = "the new a";
    serve("client", "Resources/b.gz", gzipped(kB));
    line("client", "Resources/b.gz", productFields(gzipped(kB), bNamed, "Resources/b"));
    expected["Resources/b"] = kB;
    whole("client", "Resources/c", "the new c");
  }
  static constexpr const char* kB = "the unpacked b";
};

TEST_P(ARunThatDidNotFinish, FetchesTheProductFileAgainAndKeepsTheDownloads) {
  installed("Resources/a", "the old a");
  switch (GetParam()) {
    case NotFinished::WrongDownloadHash: release("not the new a"); break;
    case NotFinished::WrongResultHash: release("the new a", "not the unpacked b"); break;
    case NotFinished::OlderProductFile:
      // Correctly signed, of the release before: its files are not in the area any more.
      groups.clear();
      // These lines have nothing served behind them, so the downloads can't succeed. expected is
      // left empty here, as release fills it before the second run.
      line("client", "Resources/a", productFields("the old a, once new"));
      line("client", "Resources/gone", productFields("a file of the older release"));
      break;
    case NotFinished::UserCancel:
      release();
      ASSERT_TRUE(server.setRules(R"([{"path": "/100/client/Resources/c", "stall_after": 0}])"));
      break;
  }
  publish();
  Run first;
  start(first);
  if (GetParam() == NotFinished::UserCancel) {
    // Once the other two are in: with a download still in flight beside the stalled one, the
    // first to stop would make the other fail, and the run end failed rather than cancelled.
    ASSERT_TRUE(waitUntil([&] {
      // The content is compared, not just the file's presence, so both downloads are known to be
      // complete before the cancel.
      return server.requestCount("/100/client/Resources/c") >= 1 &&
             readFile(session + "/Resources/a") == "the new a" &&
             readFile(session + "/Resources/b.gz") == gzipped(kB);
    }));
    first.task->cancel();
  }
  finish(first);
  EXPECT_EQ(first.task->m_state,
            GetParam() == NotFinished::UserCancel ? TASK_CANCELED : TASK_FAILED)
      << first.recorder->messages().join('\n').toStdString();
  // The plain, the packed and the signature file must all be gone after any of the four endings; a
  // complete pair left in the session would be used again instead of the server's.
  for (const char* suffix : {"", "._lzma2_", ".sig"})
    EXPECT_FALSE(QFileInfo::exists(session + "/" + productName() + suffix)) << suffix;

  // The area is good again, under the same number.
  ASSERT_TRUE(server.setRules("[]"));
  release();
  publish();
  // What the session holds with the good release's hash, and what it lacks.
  QStringList held, missing;
  const QMap<QString, QByteArray> downloads{
      {"Resources/a", "the new a"}, {"Resources/b.gz", gzipped(kB)}, {"Resources/c", "the new c"}};
  // Sorted by what the session really holds, since how many downloads were complete when the first
  // run ended can vary.
  for (auto it = downloads.cbegin(); it != downloads.cend(); ++it) {
    const QString path = QString("/%1/client/%2").arg(kVersion).arg(it.key());
    (readFile(session + "/" + it.key()) == it.value() ? held : missing) << path;
  }
  // The older product file named nothing the server could deliver, so in that case no download
  // need be left over.
  if (GetParam() != NotFinished::OlderProductFile) {
    EXPECT_FALSE(held.isEmpty()) << "a download of the run stays";
  }
  const QString packed = QString("/%1/%2._lzma2_").arg(kVersion).arg(productName());
  const QString signature = QString("/%1/%2.sig").arg(kVersion).arg(productName());
  const QStringList before = server.requestedPaths();
  Run second;
  start(second);
  finish(second);
  ASSERT_EQ(second.task->m_state, TASK_FINISHED)
      << second.recorder->messages().join('\n').toStdString();
  // A request of the first run that the server logs only now can only be one it aborted (of
  // a download it lacks), so the requests are counted per path.
  const QStringList after = server.requestedPaths();
  // The product file and its signature are fetched exactly once more, whatever ended the first
  // run.
  EXPECT_EQ(after.count(packed), before.count(packed) + 1);
  EXPECT_EQ(after.count(signature), before.count(signature) + 1);
  for (const QString& path : held)
    EXPECT_EQ(after.count(path), before.count(path)) << "reused: " << path.toStdString();
  for (const QString& path : missing) EXPECT_GT(after.count(path), before.count(path));
  for (auto it = expected.cbegin(); it != expected.cend(); ++it)
    EXPECT_EQ(readFile(client + "/" + it.key()), it.value()) << it.key().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Ends, ARunThatDidNotFinish,
                         ::testing::Values(NotFinished::WrongDownloadHash,
                                           NotFinished::WrongResultHash,
                                           NotFinished::OlderProductFile, NotFinished::UserCancel),
                         [](const ::testing::TestParamInfo<NotFinished>& info) {
                           // The name becomes the last part of the test's name, as in
                           // .../UserCancel. A new NotFinished value needs a case here, one in the
                           // test's switch and an entry in Values; without the one here its name
                           // would be empty, which GoogleTest rejects.
                           switch (info.param) {
                             case NotFinished::WrongDownloadHash: return "WrongDownloadHash";
                             case NotFinished::WrongResultHash: return "WrongResultHash";
                             case NotFinished::OlderProductFile: return "OlderProductFile";
                             case NotFinished::UserCancel: return "UserCancel";
                           }
                           return "";
                         });

}  // namespace
