// Step one's whole task tree against the download-area test server: the updater's product
// file, the plan with its copies, the downloads, a pre-install command and the staging. The
// program runs inside a client bundle tree of its own, so the install folder (update.ini,
// translations) is the test's.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <functional>

#include "configuration.h"
#include "curlnetworkaccessmanager.h"
#include "download_server.h"
#include "engine_tool.h"
#include "maintaskspecification.h"
#include "releasefiles.h"
#include "rsahelper.h"
#include "testutil.h"
#include "updateinidata.h"
#include "wait_bound.h"

namespace {

constexpr int kVersion = 100;

// Packs name (ini) with the engine's tool, signs it with the test key, as a release is, and
// serves both from the version folder.
void publish(DownloadServer& server, const QString& name, const QString& ini) {
  QTemporaryDir work;
  const QString plain = work.filePath(name);
  ASSERT_TRUE(writeFile(plain, ini.toUtf8()));
  ASSERT_TRUE(engine_tool::run({"pack", "--plain", plain, plain + "._lzma2_"}));
  QProcess openssl;
  openssl.start(KV_OPENSSL_PROGRAM,
                {"dgst", "-sha1", "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:8",
                 "-sigopt", "rsa_mgf1_md:sha1", "-sign", KV_TEST_KEY_DIR "/test_private.pem",
                 "-out", plain + ".sig", plain});
  ASSERT_TRUE(openssl.waitForFinished(kvtest::waitMs()) && openssl.exitCode() == 0);
  ASSERT_TRUE(server.addFile(QString("%1/%2._lzma2_").arg(kVersion).arg(name),
                             readFile(plain + "._lzma2_")));
  ASSERT_TRUE(
      server.addFile(QString("%1/%2.sig").arg(kVersion).arg(name), readFile(plain + ".sig")));
}

TEST(StepOneSessionTest, StagesTheNewUpdaterAndEndsAtOneAfterTheChildrensSum) {
  rsaInit();  // as the session engine does before any check
  DownloadServer server;
  ASSERT_TRUE(server.isReady());
  ASSERT_TRUE(writeFile(configDir() + "/update.ini", QString("[Channel]\nalpha=%1\nalphaRevno=%2\n")
                                                         .arg(server.baseUrl())
                                                         .arg(kVersion)
                                                         .toUtf8()));
  Configuration config;
  ASSERT_TRUE(config.parseCommandLineOptions({"update", "--nouser"}));
  ASSERT_EQ(config.m_updateType, 0);
  ASSERT_EQ(config.m_versionNumber, kVersion);
  const QString install = QDir::cleanPath(Configuration::getInstallPath());
  const QString session = QDir::tempPath() + "/korvane_temp_3";
  QDir(session).removeRecursively();
  ASSERT_TRUE(QDir().mkpath(session));
  config.m_tempDir = session;
  config.m_clientDir = Configuration::getInstallPath() + "../";
  config.m_streams = 6;
  UpdateIniData::modify(kVersion, session, config.m_clientDir, "update_macosx");
  ASSERT_TRUE(writeFile(install + "/translations/update_de.qm", "de"));
  const QString client = QDir::cleanPath(config.m_clientDir);

  // The installed updater: its program and two files that are up to date.
  const QByteArray oldGui = QByteArray(4000, 'g') + "gui 1";
  const QByteArray newGui = QByteArray(4000, 'g') + "gui 2";
  ASSERT_TRUE(writeFile(client + "/SharedSupport/update.app/Contents/MacOS/update", "old updater"));
  ASSERT_TRUE(writeFile(client + "/SharedSupport/update.app/Contents/Info.plist", "plist"));
  ASSERT_TRUE(writeFile(client + "/Frameworks/libz.dylib", "libz"));
  ASSERT_TRUE(writeFile(client + "/Frameworks/QtGui.dylib", oldGui));

  const QString section = "updater";
  auto serve = [&](const QString& key, const QByteArray& bytes) {
    ASSERT_TRUE(server.addFile(QString("%1/%2/%3").arg(kVersion).arg(section, key), bytes));
  };
  const QByteArray updater = engine_tool::pack("new updater");
  const QByteArray core = gzipped("qt core");
  const QByteArray patch = engine_tool::makePatch(oldGui, newGui);
  const QByteArray setup = "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/setup.args\"\n";
  ASSERT_FALSE(updater.isEmpty());
  ASSERT_FALSE(patch.isEmpty());
  serve("SharedSupport/update.app/Contents/MacOS/update._lzma2_", updater);
  serve("Frameworks/QtCore.dylib.gz", core);
  serve("Frameworks/QtGui.dylib_patch_", patch);
  serve("setup", setup);
  const QString ini =
      QString("[updater]\n") + "SharedSupport/update.app/Contents/MacOS/update._lzma2_=" +
      productFields(updater, "new updater", "SharedSupport/update.app/Contents/MacOS/update") +
      "\n" +
      "Frameworks/QtCore.dylib.gz=" + productFields(core, "qt core", "Frameworks/QtCore.dylib") +
      "\n" + "Frameworks/QtGui.dylib._lzma2_=" +
      productFields(engine_tool::pack(newGui), newGui, "Frameworks/QtGui.dylib") + "\n" +
      "Frameworks/QtGui.dylib_patch_=" + productFields(patch, oldGui, "Frameworks/QtGui.dylib") +
      "\n" + "Frameworks/libz.dylib=" + productFields("libz") + "\n" +
      "SharedSupport/update.app/Contents/Info.plist=" + productFields("plist") + "\n" +
      "setup=" + productFields(setup) + "\n" + "[preinstall]\nsetup=mac, x::y=2\n";

  publish(server, "update_macosx.ini", ini);

  CurlNetworkAccessManager manager;
  manager.setProxy(QNetworkProxy::NoProxy);
  MainTaskSpecification task(&manager, &config, nullptr, 1.0);
  QStringList messages;
  QList<qreal> progress;
  int ends = 0;
  QObject::connect(&task, &TaskSpecification::message, &task,
                   [&](const QString& m) { messages << m; });
  QObject::connect(&task, &TaskSpecification::updateProgress, &task,
                   [&](qreal p) { progress << p; });
  QObject::connect(&task, &TaskSpecification::finished, &task, [&] { ++ends; });
  QObject::connect(&task, &TaskSpecification::canceled, &task, [&] { ++ends; });
  task.execute();
  ASSERT_TRUE(waitUntil([&] { return ends > 0; }));
  ASSERT_EQ(task.m_state, TASK_FINISHED) << messages.join('\n').toStdString();
  EXPECT_EQ(ends, 1);
  ASSERT_EQ(task.m_allTasks.size(), 6);
  ASSERT_GE(progress.size(), 2);
  EXPECT_EQ(progress[progress.size() - 2], 1.1500000000000001);
  EXPECT_EQ(progress.last(), 1.0);

  // The staged updater: unpacked, patched and copied files, modes, links, record, translations.
  const QString staged = session + "/SharedSupport/update.app/Contents";
  EXPECT_EQ(readFile(staged + "/MacOS/update"), QByteArray("new updater"));
  EXPECT_EQ(modeOf(staged + "/MacOS/update"), 0755);
  EXPECT_FALSE(QFileInfo::exists(staged + "/MacOS/update._lzma2_"))
      << "a packed download inside the bundle";
  EXPECT_EQ(readFile(staged + "/Info.plist"), QByteArray("plist")) << "copied, up to date";
  EXPECT_EQ(readFile(session + "/Frameworks/libz.dylib"), QByteArray("libz"));
  EXPECT_EQ(readFile(session + "/Frameworks/QtCore.dylib"), QByteArray("qt core"));
  EXPECT_EQ(modeOf(session + "/Frameworks/QtCore.dylib"), 0755);
  EXPECT_EQ(readFile(session + "/Frameworks/QtGui.dylib"), newGui);
  EXPECT_EQ(readFile(session + "/Frameworks/QtGui.dylib_old"), oldGui);
  EXPECT_EQ(QFileInfo(staged + "/Frameworks").symLinkTarget(), session + "/Frameworks");
  EXPECT_TRUE(QFileInfo::exists(session + "/SharedSupport/update.ini"));
  EXPECT_EQ(readFile(session + "/SharedSupport/translations/update_de.qm"), QByteArray("de"));
  EXPECT_EQ(readFile(session + "/setup.args"), QByteArray("--x --y=2\n"));
  EXPECT_EQ(readFile(client + "/SharedSupport/update.app/Contents/MacOS/update"),
            QByteArray("old updater"))
      << "step one writes nothing into the client folder";

  const QStringList downloads = messages.filter(QRegularExpression("^Downloading .*/"));
  EXPECT_EQ(downloads.size(), 2 * 4) << downloads.join('\n').toStdString();
  QStringList rest = messages;
  for (const QString& d : downloads) rest.removeOne(d);
  EXPECT_EQ(rest.join('\n').toStdString(),
            "Starting update process for updater\n"
            "Download / check product ini\n"
            "Downloading update_macosx.ini._lzma2_\n"
            "Downloading update_macosx.ini._lzma2_ finished\n"
            "Downloading update_macosx.ini.sig\n"
            "Downloading update_macosx.ini.sig finished\n"
            "Compiling download and replace list for updater\n"
            "Downloading files\n"
            "Starting install condition\n"
            "Starting setup\n"
            "setup completed sucessfully\n"
            "Patching Frameworks/QtGui.dylib");
  QDir(session).removeRecursively();
}

// Both steps of one session in the program's own bundle tree: step one stages the updater in
// the session folder, step two replaces the client's files and runs its commands from there.
class BothStepsTest : public ::testing::Test {
 protected:
  static constexpr const char* kTool = "update.app/Contents/MacOS/package_inst";
  static constexpr const char* kUpdater = "update.app/Contents/MacOS/update";

  void SetUp() override {
    rsaInit();
    ASSERT_TRUE(server.isReady());
    ASSERT_TRUE(
        writeFile(configDir() + "/update.ini", QString("[Channel]\nalpha=%1\nalphaRevno=%2\n")
                                                   .arg(server.baseUrl())
                                                   .arg(kVersion)
                                                   .toUtf8()));
    session = QDir::tempPath() + "/korvane_temp_5";
    QDir(session).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(session));
    clientDir = Configuration::getInstallPath() + "../";
    client = QDir::cleanPath(clientDir);
    for (const char* rel : {kTool, kUpdater, "update.app/Contents/MacOS/ran.args"})
      QFile::remove(client + "/SharedSupport/" + rel);
    UpdateIniData::modify(kVersion, session, clientDir, "update_macosx");
    manager.setProxy(QNetworkProxy::NoProxy);
    ASSERT_TRUE(writeFile(client + "/SharedSupport/" + kUpdater, "old updater"));
    ASSERT_TRUE(writeFile(client + "/SharedSupport/" + kTool, "old tool"));
  }
  void TearDown() override { QDir(session).removeRecursively(); }

  // A file of the updater's group, in both product files: whole (a two-field line), or
  // gzip-packed and unpacked into place.
  void updaterFile(const char* key, const QByteArray& content, bool whole) {
    const QString name = QLatin1String(key);
    const QByteArray download = whole ? content : gzipped(content);
    const QString served = whole ? name : name + ".gz";
    ASSERT_TRUE(server.addFile(QString("%1/common_client/%2").arg(kVersion).arg(served), download));
    lines << served + "=" +
                 (whole ? productFields(content) : productFields(download, content, name));
  }

  // Runs step one, then step two with command (if any) as its post-install command.
  void runBothSteps(const QString& command, const std::function<void()>& betweenSteps = {}) {
    const QString common = "[common_client]\n" + lines.join('\n') + "\n";
    publish(server, "update_macosx.ini", common);
    publish(
        server, "kv3_client_macosx.ini",
        command.isEmpty() ? common : common + "[postinstall]\n" + command + "=\"mac\", \"done\"\n");
    for (int step = 1; step <= 2; ++step) {
      Configuration config;
      ASSERT_TRUE(
          config.parseCommandLineOptions({"update", step == 1 ? "--nouser" : "--clientupdate"}));
      config.m_tempDir = session;
      config.m_clientDir = clientDir;
      config.m_streams = 6;
      MainTaskSpecification task(&manager, &config, nullptr, 1.0);
      (step == 1 ? stepOne : stepTwo) = runTaskToEnd(task);
      (step == 1 ? stateOne : stateTwo) = task.m_state;
      if (step == 1 && betweenSteps) betweenSteps();
    }
  }
  QString staged(const char* key) const { return session + "/SharedSupport/" + QLatin1String(key); }

  DownloadServer server;
  CurlNetworkAccessManager manager;
  QString session, clientDir, client;
  QStringList lines;
  QStringList stepOne, stepTwo;
  int stateOne = TASK_IDLE, stateTwo = TASK_IDLE;
};

const QByteArray kToolScript = "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/ran.args\"\n";

// A step-two command that runs a file of the staged updater, named as SharedSupport/<d> where
// a line of the updater's group places that file at <d>: staged by step one from a packed or
// a whole download, vouched for by the line's final hash and checked again at its start.
struct StagedCommandCase {
  const char* name;
  bool whole;             // the tool comes as a two-field line
  const char* command;    // step two's post-install command
  bool changedInBetween;  // the staged tool is edited after step one
  bool runs;
};

void PrintTo(const StagedCommandCase& c, std::ostream* os) { *os << c.name; }

class StagedCommandTest : public BothStepsTest,
                          public ::testing::WithParamInterface<StagedCommandCase> {};

TEST_P(StagedCommandTest, RunsOnlyWhatTheStagedUpdatersLineVouchesFor) {
  const StagedCommandCase& c = GetParam();
  updaterFile(kUpdater, "new updater", false);
  updaterFile(kTool, kToolScript, c.whole);
  runBothSteps(QLatin1String(c.command), [&] {
    if (c.changedInBetween) ASSERT_TRUE(writeFile(staged(kTool), "#!/bin/sh\nexit 0\n"));
  });
  ASSERT_EQ(stateOne, TASK_FINISHED) << stepOne.join('\n').toStdString();
  EXPECT_EQ(readFile(staged(kTool)), c.changedInBetween ? "#!/bin/sh\nexit 0\n" : kToolScript)
      << "staged by step one";
  const QString command = QLatin1String(c.command);
  if (c.runs) {
    EXPECT_EQ(stateTwo, TASK_FINISHED) << stepTwo.join('\n').toStdString();
    EXPECT_TRUE(stepTwo.contains(command + " completed sucessfully"));
    EXPECT_EQ(readFile(staged("update.app/Contents/MacOS/ran.args")), "--done\n");
  } else {
    EXPECT_EQ(stateTwo, TASK_FAILED);
    EXPECT_EQ(stepTwo.mid(stepTwo.size() - 2),
              (QStringList{"Starting " + command, "Failed to run " + command}));
    EXPECT_FALSE(QFileInfo::exists(staged("update.app/Contents/MacOS/ran.args")));
  }
  // The replacement came before the post-install commands either way.
  EXPECT_EQ(readFile(client + "/SharedSupport/" + kTool), kToolScript);
  EXPECT_EQ(readFile(client + "/SharedSupport/" + kUpdater), "new updater");
}

const StagedCommandCase kStagedCommands[] = {
    {"PackedLine", false, "SharedSupport/update.app/Contents/MacOS/package_inst", false, true},
    {"WholeLine", true, "SharedSupport/update.app/Contents/MacOS/package_inst", false, true},
    {"ChangedAfterStepOne", false, "SharedSupport/update.app/Contents/MacOS/package_inst", true,
     false},
    {"WholeLineChangedAfterStepOne", true, "SharedSupport/update.app/Contents/MacOS/package_inst",
     true, false},
    // No line of the updater's group places update.app/Contents/MacOS/other.
    {"NoSuchLine", false, "SharedSupport/update.app/Contents/MacOS/other", false, false},
    // The tool's download in the session folder, which no two-field line of this name vouches for.
    {"TheDownloadNotTheStagedFile", false, "update.app/Contents/MacOS/package_inst.gz", false,
     false},
};

INSTANTIATE_TEST_SUITE_P(Commands, StagedCommandTest, ::testing::ValuesIn(kStagedCommands),
                         [](const auto& info) { return std::string(info.param.name); });

// An out-of-date whole file of the updater is staged where the staged bundle has it, checked
// against its hash; so is the updater program itself, which step two then is.
TEST_F(BothStepsTest, WholeFilesOfTheUpdaterAreStagedInItsBundle) {
  const QByteArray program = "#!/bin/sh\necho new updater\n";
  updaterFile(kUpdater, program, true);
  updaterFile("update.app/Contents/Resources/notes.txt", "new notes", true);
  runBothSteps(QString());
  EXPECT_EQ(stateTwo, TASK_FINISHED) << stepTwo.join('\n').toStdString();
  ASSERT_EQ(stateOne, TASK_FINISHED) << stepOne.join('\n').toStdString();
  EXPECT_EQ(readFile(staged(kUpdater)), program);
  EXPECT_EQ(modeOf(staged(kUpdater)), 0755);
  EXPECT_EQ(readFile(staged("update.app/Contents/Resources/notes.txt")), "new notes");
  EXPECT_EQ(readFile(session + "/" + kUpdater), program) << "the download stays for step two";
  EXPECT_EQ(server.requestCount(QString("/%1/common_client/%2").arg(kVersion).arg(kUpdater)), 1)
      << "fetched once for both steps";
  EXPECT_EQ(readFile(client + "/SharedSupport/" + kUpdater), program);
  EXPECT_EQ(readFile(client + "/SharedSupport/update.app/Contents/Resources/notes.txt"),
            "new notes");
}

}  // namespace
