// Step one's staging of the new updater in the session folder. The program runs inside a
// client bundle tree of its own, so the install folder (translations, update.ini) is the
// test's.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include <functional>

#include "configuration.h"
#include "engine_tool.h"
#include "filereplacelisttaskspecification.h"
#include "localservers.h"
#include "releasefiles.h"
#include "testutil.h"
#include "updateinidata.h"

namespace {

// The `._lzma2_` ending makes staged() build the download with engine_tool::packed() instead of
// gzip. The key lies beside its destination inside update.app, so the packed file has to be gone
// from the bundle after a run.
const char kUpdaterKey[] = "SharedSupport/update.app/Contents/MacOS/update._lzma2_";
const char kUpdater[] = "SharedSupport/update.app/Contents/MacOS/update";

// A test puts downloads into the session folder, appends a matching ReplaceEntry for each to
// entries, then calls run(), which hands both entries and config to the task by pointer and leaves
// the outcome in state and children. The members are public because the lambdas in kFailures work
// on the fixture from outside.
class StagingTest : public ::testing::Test {
 public:
  // The paths are the same for every test, so leftovers are cleared here before anything is
  // written. Two processes sharing one temp folder would delete each other's session.
  void SetUp() override {
    install = QDir::cleanPath(Configuration::getInstallPath());
    session = QDir::tempPath() + QStringLiteral("/korvane_temp_7");
    QDir(session).removeRecursively();
    QDir(install + QStringLiteral("/translations")).removeRecursively();
    QFile::remove(UpdateIniData::getIniPath());
    // A fatal failure in SetUp() makes gtest skip the test body, so no test runs without its
    // session folder.
    ASSERT_TRUE(QDir().mkpath(session));
    config.m_tempDir = session;
    // The value ends in a slash, and tests append relative paths to it directly, as in m_clientDir
    // + "Frameworks/libz.dylib".
    config.m_clientDir = Configuration::getInstallPath() + QStringLiteral("../");
    // Staging needs this record in the install folder: the NoSessionRecord case deletes it and
    // expects the run to fail. It must come after the old ini file is removed above.
    UpdateIniData::modify(512, session, config.m_clientDir, QStringLiteral("update_macosx"));
    ASSERT_TRUE(writeFile(install + QStringLiteral("/translations/update_de.qm"), "de"));
    ASSERT_TRUE(writeFile(install + QStringLiteral("/translations/update_fr.qm"), "fr"));
    // Has the right folder and extension but not the update_ prefix, so it shows that staging
    // picks translations by name.
    ASSERT_TRUE(writeFile(install + QStringLiteral("/translations/qt_de.qm"), "qt"));
  }
  // Just the session goes; the translations and update.ini in the install folder stay until the
  // next SetUp() clears them.
  void TearDown() override { QDir(session).removeRecursively(); }

  QString at(const QString& rel) const { return session + QLatin1Char('/') + rel; }

  // A five-field line of the updater's product file, its download in the session folder.
  void staged(const QString& section, const QString& key, const QString& destination,
              const QByteArray& content, const QString& hash2 = QString()) {
    // The key's ending picks the packing: "p.gz" is gzipped, kUpdaterKey is not. A failed ASSERT
    // leaves this helper alone, so no entry is appended and the calling test goes on with the
    // failure recorded.
    ASSERT_TRUE(writeFile(at(key), key.endsWith(QLatin1String("._lzma2_"))
                                       ? engine_tool::packed(content)
                                       : gzipped(content)));
    ReplaceEntry e;
    e.section = section;
    e.key = key;
    // This hash covers the unpacked content, not the download. Passing another one gives a file
    // that unpacks well and then fails its check.
    e.hash2 = hash2.isEmpty() ? sha512(content) : hash2;
    e.size2 = quint64(content.size());
    e.destination = destination;
    entries << e;
  }
  // A two-field line, its download in the session folder at its key (content, unless given).
  void wholeFile(const QString& section, const QString& key, const QByteArray& content,
                 const QByteArray& downloaded = QByteArray()) {
    // The test is for null, not empty: an empty but non-null array still writes an empty file,
    // while two null arrays write nothing.
    if (!downloaded.isNull() || !content.isNull())
      ASSERT_TRUE(writeFile(at(key), downloaded.isNull() ? content : downloaded));
    ReplaceEntry e;
    e.section = section;
    e.key = key;
    // The hash is that of content even when downloaded differs, which is how a test gets a file
    // that no longer matches its entry. destination and hash2 stay unset, which makes this a
    // two-field line.
    e.hash = sha512(content);
    entries << e;
  }
  // The updater itself and a library, the least a staged bundle holds.
  void usual() {
    // Both calls append to entries, so a second use in one test needs entries cleared first.
    staged(QStringLiteral("update_macosx"), QLatin1String(kUpdaterKey), QLatin1String(kUpdater),
           "new updater");
    staged(QStringLiteral("update_macosx"), QStringLiteral("Frameworks/libQt5Core.dylib.gz"),
           QStringLiteral("Frameworks/libQt5Core.dylib"), "qt core");
  }

  // Runs the staging to its end; returns its messages.
  QStringList run() {
    // The task keeps working on the fixture's own list and configuration, so entries must be
    // complete before this call.
    UpdateSelfUnzipTaskSpecification task(&entries, &config, nullptr, 0.4);
    const QStringList messages = runTaskToEnd(task);
    // The task is a local object, so its state and the number of its subtasks are copied out
    // before it is destroyed.
    state = task.m_state;
    children = task.m_allTasks.size();
    // Objects released with deleteLater() go only when their event is delivered. Delivering those
    // events here, for every receiver, keeps objects of one run from lingering into the next.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return messages;
  }

  QString install;
  QString session;
  Configuration config;
  QList<ReplaceEntry> entries;
  // Starts as idle, so a test that checks for success or failure cannot pass without a run.
  int state = TASK_IDLE;
  int children = 0;
};

TEST_F(StagingTest, FillsTheSessionWithARunnableUpdater) {
  usual();
  staged(QStringLiteral("update_macosx"),
         QStringLiteral("SharedSupport/update.app/Contents/Info.gz"),
         QStringLiteral("SharedSupport/update.app/Contents/Info.plist"), "plist");
  // The destination has no SharedSupport/ in it, unlike those of update_macosx: staging adds the
  // prefix for common_client, so the file ends up as SharedSupport/translations/extra.qm.
  staged(QStringLiteral("common_client"), QStringLiteral("translations/extra.gz"),
         QStringLiteral("translations/extra.qm"), "extra");
  // A two-field line downloaded where it is staged is checked there; its library becomes
  // executable.
  wholeFile(QStringLiteral("update_macosx"), QStringLiteral("Frameworks/libextra.dylib"),
            "extra library");
  // One of the updater's group is downloaded as its key says and staged in the bundle.
  wholeFile(QStringLiteral("common_client"), QStringLiteral("update.app/Contents/Resources/a.txt"),
            "whole file");
  // A translation already staged is kept.
  ASSERT_TRUE(writeFile(at(QStringLiteral("SharedSupport/translations/update_fr.qm")), "kept"));

  const QStringList messages = run();
  EXPECT_EQ(state, TASK_FINISHED) << messages.join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
  // One subtask per entry: two from usual(), two more packed files and two whole files make six.
  EXPECT_EQ(children, 6);

  EXPECT_EQ(readFile(at(QLatin1String(kUpdater))), QByteArray("new updater"));
  EXPECT_EQ(modeOf(at(QLatin1String(kUpdater))), 0755);
  EXPECT_EQ(readFile(at(QStringLiteral("Frameworks/libQt5Core.dylib"))), QByteArray("qt core"));
  EXPECT_EQ(modeOf(at(QStringLiteral("Frameworks/libQt5Core.dylib"))), 0755);
  EXPECT_EQ(modeOf(at(QStringLiteral("Frameworks/libextra.dylib"))), 0755);
  EXPECT_EQ(readFile(at(QStringLiteral("SharedSupport/update.app/Contents/Info.plist"))),
            QByteArray("plist"));
  EXPECT_FALSE(QFileInfo::exists(at(QStringLiteral("SharedSupport/SharedSupport"))))
      << "common_client goes under SharedSupport/ once";
  EXPECT_EQ(readFile(at(QStringLiteral("SharedSupport/translations/extra.qm"))),
            QByteArray("extra"));
  EXPECT_EQ(readFile(at(QStringLiteral("SharedSupport/update.app/Contents/Resources/a.txt"))),
            QByteArray("whole file"));
  EXPECT_EQ(readFile(at(QStringLiteral("update.app/Contents/Resources/a.txt"))),
            QByteArray("whole file"))
      << "the download stays for step two";

  // The packed downloads inside the staged bundle go; the others stay.
  EXPECT_FALSE(QFileInfo::exists(at(QLatin1String(kUpdaterKey))));
  EXPECT_FALSE(QFileInfo::exists(at(QStringLiteral("SharedSupport/update.app/Contents/Info.gz"))));
  // This packed library lies in the session's own Frameworks folder, outside update.app, so the
  // clean-up leaves it alone.
  EXPECT_TRUE(QFileInfo::exists(at(QStringLiteral("Frameworks/libQt5Core.dylib.gz"))));
  EXPECT_TRUE(QFileInfo::exists(at(QStringLiteral("translations/extra.gz"))));

  // The bundle reaches the session's Frameworks and Plugins folders through links, so libraries
  // are staged once. No entry here puts a file into Plugins, yet its link is expected too;
  // isSymLink() is also true for a link whose target is absent.
  for (const char* name : {"Frameworks", "Plugins"}) {
    const QFileInfo link(
        at(QStringLiteral("SharedSupport/update.app/Contents/") + QLatin1String(name)));
    EXPECT_TRUE(link.isSymLink()) << name;
    EXPECT_EQ(link.symLinkTarget(), at(QLatin1String(name)));
  }

  QSettings record(at(QStringLiteral("SharedSupport/update.ini")), QSettings::IniFormat);
  record.beginGroup(QStringLiteral("current"));
  EXPECT_EQ(record.value(QStringLiteral("version")).toInt(), 512);
  EXPECT_EQ(record.value(QStringLiteral("dir")).toString(), session);
  EXPECT_EQ(record.value(QStringLiteral("kv3dir")).toString(), config.m_clientDir);
  // The staged record reads client_macosx although SetUp() passed update_macosx to modify().
  EXPECT_EQ(record.value(QStringLiteral("type")).toString(), QStringLiteral("client_macosx"));

  EXPECT_EQ(readFile(at(QStringLiteral("SharedSupport/translations/update_de.qm"))),
            QByteArray("de"));
  // The installed file holds "fr", so "kept" shows that an existing translation is not
  // overwritten.
  EXPECT_EQ(readFile(at(QStringLiteral("SharedSupport/translations/update_fr.qm"))),
            QByteArray("kept"));
  EXPECT_FALSE(QFileInfo::exists(at(QStringLiteral("SharedSupport/translations/qt_de.qm"))));
}

TEST_F(StagingTest, APatchedFileIsMadeFromACopyOfTheInstalledOne) {
  const auto fixture = [](const char* rel) {
    return readFile(QStringLiteral(KV_TEST_DATA_DIR "/fixtures/") + QLatin1String(rel));
  };
  const QByteArray oldLib = fixture("executables/elf/elf64_x64_libz.so");
  const QByteArray newLib = fixture("pairs/libz_x64_deb12u1.so");
  ASSERT_FALSE(oldLib.isEmpty());
  usual();
  const QString installed = config.m_clientDir + QStringLiteral("Frameworks/libz.dylib");
  ASSERT_TRUE(writeFile(installed, oldLib));
  ASSERT_TRUE(writeFile(at(QStringLiteral("Frameworks/libz.dylib_patch_")),
                        engine_tool::makePatch(oldLib, newLib)));
  // An old copy from an earlier run is made anew from the installed file.
  ASSERT_TRUE(writeFile(at(QStringLiteral("Frameworks/libz.dylib_old")), "stale"));
  // The download named by key is never written; only the patch is there. Success therefore means
  // that a set patchKey led staging to the patch and the installed file. hash2 is that of the
  // patched result.
  ReplaceEntry e;
  e.section = QStringLiteral("update_macosx");
  e.key = QStringLiteral("Frameworks/libz.dylib.gz");
  e.hash2 = sha512(newLib);
  e.destination = QStringLiteral("Frameworks/libz.dylib");
  e.patchKey = QStringLiteral("Frameworks/libz.dylib_patch_");
  entries << e;

  // Has to exist before run(), since it can hold only the log lines written while it is alive.
  const QtLogCapture log;
  const QStringList messages = run();
  EXPECT_EQ(state, TASK_FINISHED) << messages.join(QLatin1Char('\n')).toStdString();
  // A patched file announces itself, so here a successful run has one message, where the other
  // successful runs that check messages expect none.
  EXPECT_EQ(messages, QStringList{QStringLiteral("Patching Frameworks/libz.dylib")});
  // Bools in the debug lines read as QDebug prints them, without quotes.
  EXPECT_TRUE(log.contains(
      "Extracting updater file \"Frameworks/libz.dylib.gz\" \"Frameworks/libz.dylib\" true"))
      << log.lines().join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(log.contains(
      QStringLiteral("chmod +x \"%1\" true").arg(at(QStringLiteral("Frameworks/libz.dylib")))));
  // The copy stays in the session after the run, with the installed library's bytes in place of
  // "stale".
  EXPECT_EQ(readFile(at(QStringLiteral("Frameworks/libz.dylib_old"))), oldLib);
  EXPECT_EQ(readFile(at(QStringLiteral("Frameworks/libz.dylib"))), newLib);
  EXPECT_EQ(modeOf(at(QStringLiteral("Frameworks/libz.dylib"))), 0755);
  EXPECT_EQ(readFile(installed), oldLib) << "staging writes nothing into the client folder";
}

// Names up to the longest one path level takes (255 bytes): the staged file and the old copy
// its patch applies to, on both sides of where the old copy's name would pass the bound.
TEST_F(StagingTest, LongNamesAreUnpackedAndPatched) {
  usual();
  // The old copy's name adds the four bytes of "_old": 251 + 4 = 255 still fits, 252 + 4 = 256
  // does not, and at 255 the staged name itself is at the bound. The keys stay short, such as
  // "u251.gz", so just the destinations are long.
  for (int length : {251, 252, 255}) {
    const QString name = QStringLiteral("Frameworks/") + QString(length, QLatin1Char('u'));
    staged(QStringLiteral("update_macosx"), QStringLiteral("u%1.gz").arg(length), name,
           "unpacked " + QByteArray::number(length));
    // Old and new share 3000 bytes and differ in three letters of the tail, "old 251" against "new
    // 251", so the final comparison tells a patched file from a mere copy.
    const QByteArray old = QByteArray(3000, 'p') + "old " + QByteArray::number(length);
    const QByteArray fresh = QByteArray(3000, 'p') + "new " + QByteArray::number(length);
    // Another letter than the unpacked file's, so both kinds can be staged side by side at the
    // same length.
    const QString patched = QStringLiteral("Frameworks/") + QString(length, QLatin1Char('p'));
    ASSERT_TRUE(writeFile(config.m_clientDir + patched, old));
    ASSERT_TRUE(writeFile(at(QStringLiteral("p%1_patch_").arg(length)),
                          engine_tool::makePatch(old, fresh)));
    ReplaceEntry e;
    e.section = QStringLiteral("update_macosx");
    e.key = QStringLiteral("p%1.gz").arg(length);
    e.hash2 = sha512(fresh);
    e.destination = patched;
    e.patchKey = QStringLiteral("p%1_patch_").arg(length);
    entries << e;
  }
  const QStringList messages = run();
  ASSERT_EQ(state, TASK_FINISHED) << messages.join(QLatin1Char('\n')).toStdString();
  for (int length : {251, 252, 255}) {
    EXPECT_EQ(readFile(at(QStringLiteral("Frameworks/") + QString(length, QLatin1Char('u')))),
              "unpacked " + QByteArray::number(length));
    EXPECT_EQ(readFile(at(QStringLiteral("Frameworks/") + QString(length, QLatin1Char('p')))),
              QByteArray(3000, 'p') + "new " + QByteArray::number(length));
  }
}

TEST_F(StagingTest, ARerunOverTheSameSessionWorks) {
  usual();
  EXPECT_TRUE(run().isEmpty());
  ASSERT_EQ(state, TASK_FINISHED);
  // The next run downloads the packed updater again; the links are there already.
  entries.clear();
  // Without the clear above, the list would hold four entries with the updater in it twice.
  // SetUp() does not run in between, so this run meets the staged files, record and translations
  // of the first.
  usual();
  const QStringList messages = run();
  EXPECT_EQ(state, TASK_FINISHED) << messages.join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(messages.isEmpty());
  EXPECT_EQ(readFile(at(QLatin1String(kUpdater))), QByteArray("new updater"));
}

TEST_F(StagingTest, AFailingFileStillCompletesTheBundle) {
  usual();
  // Replaces the good download that usual() wrote. The length is given because the data holds a
  // zero byte, where a plain C string would end: 4 header bytes, 7 letters and the literal's
  // closing zero make 12.
  ASSERT_TRUE(writeFile(at(QStringLiteral("Frameworks/libQt5Core.dylib.gz")),
                        QByteArray("\x1f\x8b\x08\x00garbage", 12)));
  const QStringList messages = run();
  EXPECT_EQ(state, TASK_FAILED);
  // Exactly one message: the steps after the files still run and add no complaint of their own.
  // The updater comes first in entries, so it is already staged when the library fails.
  EXPECT_EQ(messages, QStringList{QStringLiteral("Could not unzip '%1' to '%2'")
                                      .arg(at(QStringLiteral("Frameworks/libQt5Core.dylib.gz")),
                                           at(QStringLiteral("Frameworks/libQt5Core.dylib")))});
  EXPECT_TRUE(
      QFileInfo(at(QStringLiteral("SharedSupport/update.app/Contents/Frameworks"))).isSymLink());
  EXPECT_TRUE(QFileInfo::exists(at(QStringLiteral("SharedSupport/update.ini"))));
  EXPECT_TRUE(QFileInfo::exists(at(QStringLiteral("SharedSupport/translations/update_de.qm"))));
  EXPECT_FALSE(QFileInfo::exists(at(QLatin1String(kUpdaterKey))));
}

// Each way the staging used to report success without a runnable result, and its text.
struct FailureCase {
  const char* name;
  std::function<void(StagingTest&)> setup;
  // Null when the text depends on the install folder too; the test then checks the translation
  // messages instead.
  const char* message;  // %1 = the session folder
};

const FailureCase kFailures[] = {
    {"WrongHash2",
     [](StagingTest& t) {
       t.staged(QStringLiteral("update_macosx"), QLatin1String(kUpdaterKey),
                QLatin1String(kUpdater), "new updater", sha512("another updater"));
     },
     "Signature check failed for %1/SharedSupport/update.app/Contents/MacOS/update"},
    {"NoUpdaterStaged",
     [](StagingTest& t) {
       // Stages the library alone. Nothing goes wrong with that file, so the failure comes from
       // the check for the updater itself.
       t.staged(QStringLiteral("update_macosx"), QStringLiteral("Frameworks/libQt5Core.dylib.gz"),
                QStringLiteral("Frameworks/libQt5Core.dylib"), "qt core");
     },
     "Staged updater '%1/SharedSupport/update.app/Contents/MacOS/update' is missing or not "
     "executable"},
    {"NoSessionRecord",
     [](StagingTest& t) {
       t.usual();
       QFile::remove(UpdateIniData::getIniPath());
     },
     "Could not write session record '%1/SharedSupport/update.ini'"},
    {"LinkPlaceTaken",
     [](StagingTest& t) {
       t.usual();
       // A real folder stands where the link has to go, and staging must report it instead of
       // accepting it as the link.
       QDir().mkpath(t.at(QStringLiteral("SharedSupport/update.app/Contents/Plugins")));
     },
     "Could not create link '%1/SharedSupport/update.app/Contents/Plugins' to '%1/Plugins'"},
    {"WrongLinkThere",
     [](StagingTest& t) {
       t.usual();
       QDir().mkpath(t.at(QStringLiteral("SharedSupport/update.app/Contents")));
       // The target does not exist, so a check that follows the link would find nothing here,
       // although the name is taken. Staging has to compare where the link points.
       QFile::link(QStringLiteral("/nowhere"),
                   t.at(QStringLiteral("SharedSupport/update.app/Contents/Frameworks")));
     },
     "Could not create link '%1/SharedSupport/update.app/Contents/Frameworks' to '%1/Frameworks'"},
    // A whole file is checked where the staged bundle has it: downloaded elsewhere and staged
    // there, or downloaded there.
    {"WholeFileChangedSinceItsDownload",
     [](StagingTest& t) {
       t.usual();
       // The download says "changed" while the hash is for "whole file". The message names the
       // staged path under SharedSupport, not the path of the download.
       t.wholeFile(QStringLiteral("common_client"),
                   QStringLiteral("update.app/Contents/Resources/a.txt"), "whole file", "changed");
     },
     "Signature check failed for %1/SharedSupport/update.app/Contents/Resources/a.txt"},
    {"WholeFileMissing",
     [](StagingTest& t) {
       t.usual();
       // Built by hand because the entry needs the hash of real content with no file written, and
       // wholeFile() would write one.
       ReplaceEntry e;
       e.section = QStringLiteral("common_client");
       e.key = QStringLiteral("update.app/Contents/Resources/a.txt");
       e.hash = sha512("whole file");
       t.entries << e;
     },
     "Could not copy '%1/update.app/Contents/Resources/a.txt' to "
     "'%1/SharedSupport/update.app/Contents/Resources/a.txt'"},
    {"FileInPlaceChanged",
     [](StagingTest& t) {
       t.usual();
       // Here the download already lies at its staged place, so there is no copy step, and the
       // check alone can notice the change.
       t.wholeFile(QStringLiteral("update_macosx"), QStringLiteral("Frameworks/libextra.dylib"),
                   "extra library", "changed");
     },
     "Signature check failed for %1/Frameworks/libextra.dylib"},
    {"UpdaterShippedWholeChanged",
     [](StagingTest& t) {
       // usual() is left out, so the updater arrives as a whole file instead of a packed one, and
       // its hash is checked all the same.
       t.wholeFile(QStringLiteral("common_client"),
                   QStringLiteral("update.app/Contents/MacOS/update"), "new updater", "changed");
     },
     "Signature check failed for %1/SharedSupport/update.app/Contents/MacOS/update"},
    {"TranslationCopy",
     [](StagingTest& t) {
       t.usual();
       // With a plain file in the folder's place, no translation can be copied into it.
       writeFile(t.at(QStringLiteral("SharedSupport/translations")),
                 "a file in the folder's place");
     },
     nullptr},
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of FailureCase.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Adds the parameter to the same fixture, so each case gets a fresh session from SetUp().
class StagingFailureTest : public StagingTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StagingFailureTest, FailsNamingThePath) {
  GetParam().setup(*this);
  const QStringList messages = run();
  EXPECT_EQ(state, TASK_FAILED);
  if (GetParam().message) {
    // One arg() call replaces every %1 in the text, so a message may name the session twice. Using
    // contains() leaves room for further messages from the same run.
    EXPECT_TRUE(messages.contains(QString::fromUtf8(GetParam().message).arg(session)))
        << messages.join(QLatin1Char('\n')).toStdString();
  } else {
    // Both files have to be reported, so staging may not stop at the first translation it cannot
    // copy.
    for (const char* name : {"update_de.qm", "update_fr.qm"}) {
      EXPECT_TRUE(messages.contains(
          QStringLiteral("Could not copy '%1' to '%2'")
              .arg(install + QStringLiteral("/translations/") + QLatin1String(name),
                   at(QStringLiteral("SharedSupport/translations/")) + QLatin1String(name))))
          << messages.join(QLatin1Char('\n')).toStdString();
    }
  }
}

// The row's name becomes part of the test's name, so names in kFailures must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Mended, StagingFailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StagingTest, LinksLeadingOutsideTheSessionTouchNothingThere) {
  QTemporaryDir outside;
  ASSERT_TRUE(writeFile(outside.filePath(QStringLiteral("libout.dylib")), "outside"));
  // Without execute bits at the start, a chmod that followed the link would show in the mode
  // checked at the end.
  QFile::setPermissions(outside.filePath(QStringLiteral("libout.dylib")),
                        QFile::ReadOwner | QFile::WriteOwner);
  usual();
  // A folder that is a link out of the session, and a library that is one (after the folder's
  // file: the first file that fails stops the rest, and each fails at once).
  ASSERT_TRUE(QFile::link(outside.path(), at(QStringLiteral("Plugins"))));
  staged(QStringLiteral("update_macosx"), QStringLiteral("p.gz"), QStringLiteral("Plugins/p.dylib"),
         "plugin");
  // Needs usual() to have run first: writing its library download creates the Frameworks folder
  // that holds this link.
  ASSERT_TRUE(QFile::link(outside.filePath(QStringLiteral("libout.dylib")),
                          at(QStringLiteral("Frameworks/libout.dylib"))));
  // The hash is left unset, which wholeFile() would not do, so the entry is expected to fail at
  // being made executable and not at a signature check.
  ReplaceEntry whole;
  whole.section = QStringLiteral("update_macosx");
  whole.key = QStringLiteral("Frameworks/libout.dylib");
  entries << whole;

  const QStringList messages = run();
  EXPECT_EQ(state, TASK_FAILED);
  EXPECT_TRUE(messages.contains(
      QStringLiteral("Could not unzip '%1' to '%2'")
          .arg(at(QStringLiteral("p.gz")), at(QStringLiteral("Plugins/p.dylib")))))
      << messages.join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(messages.contains(QStringLiteral("Could not make '%1' executable")
                                    .arg(at(QStringLiteral("Frameworks/libout.dylib")))))
      << messages.join(QLatin1Char('\n')).toStdString();
  // A p.dylib in this list would mean that unpacking had gone through the Plugins link.
  EXPECT_EQ(QDir(outside.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
            QStringList{"libout.dylib"});
  EXPECT_EQ(modeOf(outside.filePath(QStringLiteral("libout.dylib"))), 0600);
}

}  // namespace
