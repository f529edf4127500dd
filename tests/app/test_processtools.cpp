// The arguments file, the starter script and the launcher that starts a bundle's program.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>

#include "configuration.h"
#include "kv_addresses.h"
#include "processtools.h"
#include "testutil.h"
#include "wait_bound.h"

namespace {

// The name is joined as it stands, so it may hold subfolders such as "plist/x". Nothing is created
// here.
QString temp(const QString& name) { return QDir::tempPath() + QLatin1Char('/') + name; }

// lstat looks at a link itself, not at its target. The mask 07777 keeps the permission bits with
// setuid, setgid and sticky, and drops the file type. A path that cannot be examined gives 0,
// which fails a comparison with 0600 or 0700.
mode_t modeOf(const QString& path) {
  struct stat info {};
  if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// A program at <bundle>/Contents/MacOS/<name> that writes its arguments to markFile.
bool makeBundleProgram(const QString& bundle, const QString& markFile) {
  // completeBaseName drops only the last suffix: "Korvane 3 Client.app" gives "Korvane 3 Client".
  // The launcher falls back to this name for a bundle without an Info.plist, so no plist is needed
  // here.
  const QString name = QFileInfo(bundle).completeBaseName();
  const QString program = bundle + QStringLiteral("/Contents/MacOS/") + name;
  // The shell fills in $# when the program runs, so a start without arguments leaves "started 0".
  // The mark file's path stands in single quotes: it may contain blanks, but not a single quote.
  const QByteArray script =
      "#!/bin/sh\necho \"started $#\" > '" + QFile::encodeName(markFile) + "'\n";
  return writeFile(program, script) &&
         QFile::setPermissions(
             program, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// The arguments file and the script have fixed names in the temporary folder, so the tests share
// them and each test must begin without them. QFile::remove takes away a file or a link but not a
// folder, so a test that puts a folder at one of these names has to remove it itself.
class ProcessToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QFile::remove(ProcessTools::argsFilePath());
    QFile::remove(temp(QStringLiteral("update.sh")));
  }
};

TEST_F(ProcessToolsTest, ArgumentsFileHoldsOneUtf8LinePerArgument) {
  // The old content is longer than the new one, so bytes left behind by a write that does not
  // truncate would show up in the comparison.
  ASSERT_TRUE(writeFile(ProcessTools::argsFilePath(), "old\nlonger\ncontent\nwith\nmore\nlines\n"));
  ASSERT_TRUE(ProcessTools::writeArgsFile({"--clientupdate", "client_macosx", "512", "#"}));
  EXPECT_EQ(readFile(ProcessTools::argsFilePath()),
            QByteArray("--clientupdate\nclient_macosx\n512\n#\n"));
  // As the reader of the next step decodes it.
  ASSERT_TRUE(ProcessTools::writeArgsFile(
      {QString::fromUtf8("caf\xc3\xa9"), QString::fromUtf8("\xe2\x82\xac")}));
  // The accented letter takes two bytes and the euro sign three, so with the two line feeds the
  // file holds 7 bytes.
  EXPECT_EQ(readFile(ProcessTools::argsFilePath()), QByteArray("caf\xc3\xa9\n\xe2\x82\xac\n"));
}

TEST_F(ProcessToolsTest, ArgumentsComeBackToTheReaderAsWritten) {
  const QStringList args{
      "--clientupdate", "client_macosx", "641",
      QString::fromUtf8("3.0.41 caf\xc3\xa9 \xe2\x82\xac \xe6\x9b\xb4\xe6\x96\xb0")};
  ASSERT_TRUE(ProcessTools::writeArgsFile(args));
  // The reader puts an empty entry ahead of the arguments, so the four written here come back as
  // five. A null QString compares equal to an empty one, so either form of that entry passes.
  EXPECT_EQ(Configuration::readArgsFile(), QStringList{QString()} + args);
}

// The third literal is split after its zero byte because "\041" would be read as a single octal
// escape. The explicit length carries the string past the zero, where a length taken from the
// terminator would end it.
TEST_F(ProcessToolsTest, ArgumentThatWouldNotComeBackAsOneLineIsRefused) {
  // The reader splits at line feeds and drops carriage returns and what follows a zero byte.
  for (const QString& arg : {QStringLiteral("3.0\n41"), QStringLiteral("3.0\r41"),
                             QString::fromLatin1("3.0\0"
                                                 "41",
                                                 5)}) {
    // A valid file from an earlier run stands there first. The refusal has to remove it as well,
    // or the next start would act on the old arguments.
    ASSERT_TRUE(writeFile(ProcessTools::argsFilePath(), "--clientupdate\nclient_macosx\n1\n#\n"));
    EXPECT_FALSE(ProcessTools::writeArgsFile({"--clientupdate", "client_macosx", "641", arg}))
        << arg.toStdString();
    EXPECT_FALSE(QFileInfo::exists(ProcessTools::argsFilePath())) << arg.toStdString();
  }
}

TEST_F(ProcessToolsTest, ArgumentsFileIsMadeAnewNotWrittenThroughALink) {
  // The next start acts on the file: a link planted at its name must neither be written
  // through nor keep the file where someone else can rewrite it.
  const QString victim = temp(QStringLiteral("victim"));
  ASSERT_TRUE(writeFile(victim, "keep me"));
  // This gives the victim mode 0606, so the 0600 expected below cannot come from the victim's own
  // permissions.
  ASSERT_TRUE(QFile::setPermissions(victim, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                QFileDevice::ReadOther | QFileDevice::WriteOther));
  // QFile::link does not overwrite an existing name, so this relies on SetUp having removed the
  // arguments file.
  ASSERT_TRUE(QFile::link(victim, ProcessTools::argsFilePath()));
  ASSERT_TRUE(ProcessTools::writeArgsFile({"--clientupdate", "client_macosx", "512", "#"}));
  EXPECT_FALSE(QFileInfo(ProcessTools::argsFilePath()).isSymLink());
  EXPECT_EQ(readFile(victim), QByteArray("keep me"));
  EXPECT_EQ(readFile(ProcessTools::argsFilePath()),
            QByteArray("--clientupdate\nclient_macosx\n512\n#\n"));
  EXPECT_EQ(modeOf(ProcessTools::argsFilePath()), mode_t(0600));
}

TEST_F(ProcessToolsTest, ArgumentsFileThatCannotBeWrittenIsReported) {
  // This makes a folder with the arguments file's name. Because it is not empty, it can be neither
  // unlinked nor replaced by a rename, so the write must fail.
  ASSERT_TRUE(writeFile(ProcessTools::argsFilePath() + QStringLiteral("/inside"), "x"));
  EXPECT_FALSE(ProcessTools::writeArgsFile({"--clientupdate"}));
  EXPECT_EQ(readFile(ProcessTools::argsFilePath() + QStringLiteral("/inside")), QByteArray("x"));
  // SetUp cannot remove a folder, so leaving this one would block the arguments file for the tests
  // that follow.
  QDir(ProcessTools::argsFilePath()).removeRecursively();
}

TEST_F(ProcessToolsTest, StarterScriptNamesTheLauncherAndTheQuotedBundle) {
  const QString bundle =
      QStringLiteral("/private/tmp/my files/korvane_temp_0/SharedSupport/update.app");
  // Without a third argument the script uses the launcher the build names in KV_LAUNCHER, so the
  // expected text is put together from that macro.
  const QString path = writeStarterScript(bundle, QStringLiteral("update.sh"));
  ASSERT_EQ(path, temp(QStringLiteral("update.sh")));
  const QString launcher = QStringLiteral(KV_LAUNCHER);
  // The system's open command is written by its bare name; any other launcher is written as a path
  // in single quotes.
  const QString command = launcher == QLatin1String("/usr/bin/open")
                              ? QStringLiteral("open")
                              : QLatin1Char('\'') + launcher + QLatin1Char('\'');
  EXPECT_EQ(
      readFile(path),
      (command + QStringLiteral(" '/private/tmp/my files/korvane_temp_0/SharedSupport/update.app'"))
          .toUtf8());
  EXPECT_EQ(modeOf(path), mode_t(0700));
}

TEST_F(ProcessToolsTest, StarterScriptReachesTheMacOSLauncherByItsName) {
  const QString path =
      writeStarterScript(QStringLiteral("/tmp/it's/update.app"), QStringLiteral("update.sh"),
                         QStringLiteral("/usr/bin/open"));
  ASSERT_FALSE(path.isEmpty());
  // Inside single quotes the shell cannot escape a single quote. The script therefore closes the
  // quotes, writes an escaped quote and opens them again: it's becomes 'it'\''s'. The text ends
  // right after the last quote, with no line feed.
  EXPECT_EQ(readFile(path), QByteArray("open '/tmp/it'\\''s/update.app'"));
}

// Folder names in the paths of the launcher and of the bundle, which the shell must hand
// over as they stand.
struct QuotingCase {
  // It becomes part of the test's name, so it has to be unique in the table and made of letters,
  // digits or underscores.
  const char* name;
  const char* bundleFolder;  // UTF-8
  const char* launcherFolder;
  // A folder made beside the bundle's, with the same folders below: what a pattern in the
  // bundle's path would also match.
  const char* sibling = nullptr;
};

// Each name would go wrong in its own way if it were not quoted. With "a*" the shell would find
// both "a*" and "ab" and pass two arguments. "?[b]" matches "ab" but not itself, so one argument
// with the wrong path would arrive. The two quotes in "''" would simply vanish from the path.
const QuotingCase kQuotingCases[] = {
    {"Blank", "my files", "launcher"},
    {"Parenthesis", "a (b)", "launcher"},
    {"Ampersand", "a&b", "launcher"},
    {"SingleQuote", "it's", "launcher"},
    {"TwoSingleQuotes", "''", "launcher"},
    {"Dollar", "$HOME ${x} $(id)", "launcher"},
    {"Backslash", "back\\slash \\n \\", "launcher"},
    {"DoubleQuoteAndBacktick", "\"q\" `id`", "launcher"},
    {"Glob", "a*", "launcher", "ab"},
    {"GlobClasses", "?[b]", "launcher", "ab"},
    {"Separators", "a;b|c>d<e#f", "launcher"},
    {"LatinOne", "gr\xc3\xbc\xc3\x9f", "launcher"},
    {"Euro", "\xe2\x82\xac 5", "launcher"},
    {"Cjk", "\xe6\x9b\xb4\xe6\x96\xb0", "launcher"},
    {"LineFeed", "line\nfeed", "launcher"},
    {"LauncherBlank", "bundles", "the launcher"},
    {"LauncherShellCharacters", "bundles", "stand-in (launcher) it's $x \xe2\x82\xac"},
    {"Everything", "t (a&b) it's $HOME \xc3\xbc\xe2\x82\xac", "l (a&b) it's $HOME \xc3\xbc"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of its
// type. Without it, a failure would print the struct's raw bytes.
void PrintTo(const QuotingCase& c, std::ostream* os) { *os << c.name; }

class StarterScriptQuotingTest : public ProcessToolsTest,
                                 public ::testing::WithParamInterface<QuotingCase> {};

TEST_P(StarterScriptQuotingTest, ShellHandsTheBundlePathOverByteForByte) {
  const QuotingCase& c = GetParam();
  const QString base = temp(QStringLiteral("quoting"));
  // The cases share this folder. A launcher left without write permission, a sibling folder or an
  // old output file would otherwise reach into the next case.
  QDir(base).removeRecursively();
  // A stand-in for the launcher, which writes how many arguments it got and the first one's
  // bytes.
  const QString launcher =
      base + QLatin1Char('/') + QString::fromUtf8(c.launcherFolder) + QStringLiteral("/open");
  const QString out = base + QStringLiteral("/arguments");
  // The path passes through %s, so printf leaves its backslashes alone. No line feed is added
  // after it, which keeps the comparison exact. The output path comes through the environment and
  // so needs no quoting in this script.
  ASSERT_TRUE(
      writeFile(launcher, "#!/bin/sh\nprintf '%s\\n%s' \"$#\" \"$1\" > \"$KV_ARGS_OUT\"\n"));
  // The shell has to read a script in order to run it, so the execute permission alone would not
  // do.
  ASSERT_TRUE(QFile::setPermissions(launcher, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
  const QString below = QStringLiteral("/korvane_temp_0/SharedSupport/update.app");
  const QString bundle = base + QLatin1Char('/') + QString::fromUtf8(c.bundleFolder) + below;
  // A pattern expands only to paths that exist, so the glob cases need real folders. The other
  // cases pass the path of a bundle that is not there, which is enough because the launcher only
  // writes it down.
  if (c.sibling) {
    ASSERT_TRUE(QDir().mkpath(bundle));
    ASSERT_TRUE(QDir().mkpath(base + QLatin1Char('/') + QLatin1String(c.sibling) + below));
  }

  const QString script = writeStarterScript(bundle, QStringLiteral("update.sh"), launcher);
  ASSERT_FALSE(script.isEmpty());
  EXPECT_EQ(modeOf(script), mode_t(0700));
  // Run as the updater runs it: the shell reads the file, which has no interpreter line.
  QProcess shell;
  // setProcessEnvironment replaces the child's whole environment, so the variable is added to a
  // copy of the current one. The test's own environment does not change.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("KV_ARGS_OUT"), out);
  shell.setProcessEnvironment(env);
  shell.start(QStringLiteral("/bin/sh"), {script});
  // This is also false when the shell could not be started, not just when the time runs out.
  ASSERT_TRUE(shell.waitForFinished(kvtest::waitMs()));
  EXPECT_EQ(shell.exitCode(), 0) << shell.readAllStandardError().constData();
  // The count is on the first line and everything after it is the path. The path can therefore
  // contain line feeds itself, as in the LineFeed case.
  EXPECT_EQ(readFile(out), "1\n" + QFile::encodeName(bundle))
      << "script: " << readFile(script).constData();
}

INSTANTIATE_TEST_SUITE_P(Paths, StarterScriptQuotingTest, ::testing::ValuesIn(kQuotingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A disk that takes only the first limit bytes of any file (RLIMIT_FSIZE): the write that
// crosses the bound is cut short, the next fails. Restored when it goes out of scope.
class FileSizeLimit {
 public:
  // The limit applies to the whole process, so an object's scope should enclose little more than
  // the call under test. Only the soft limit is lowered: the hard limit stays, which lets the
  // destructor raise the soft one again without privileges.
  explicit FileSizeLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &m_old);
    // By default SIGXFSZ ends the process. With the signal ignored, the write returns an error
    // that the tested code can handle.
    m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit now = m_old;
    now.rlim_cur = limit;
    m_set = ::setrlimit(RLIMIT_FSIZE, &now) == 0;
  }
  // The limit is lifted before the handler comes back, so there is no moment in which a write
  // could meet the limit with the default handler in place.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &m_old);
    std::signal(SIGXFSZ, m_oldHandler);
  }
  // A test has to check this first: without the limit, the write that should be cut short would
  // succeed.
  bool isSet() const { return m_set; }

 private:
  rlimit m_old{};
  void (*m_oldHandler)(int) = nullptr;
  bool m_set = false;
};

TEST_F(ProcessToolsTest, FileTheDiskCutsShortIsRefusedAndRemoved) {
  // These are 15 + 14 + 4 + 7 = 40 bytes, so the two rounds below allow 39 and then 40.
  const QByteArray args = "--clientupdate\nclient_macosx\n641\n3.0.41\n";
  const QString bundle = QStringLiteral("/tmp/korvane_temp_0/SharedSupport/update.app");
  const QString script = temp(QStringLiteral("update.sh"));
  // The script's length depends on the launcher's path in this build, so it is measured on a
  // complete script. A failed write gives 0, which the check below catches.
  const int scriptSize = [&] {
    const QString path = writeStarterScript(bundle, QStringLiteral("update.sh"));
    return path.isEmpty() ? 0 : int(readFile(path).size());
  }();
  ASSERT_GT(scriptSize, 0);
  // With the measured script gone, one found after the short round can only come from the write
  // that was cut.
  QFile::remove(script);
  // The second round shows that the limit itself does not cause the refusal: a file that fits
  // exactly is accepted, and the failure before it left nothing in the way.
  for (const int cut : {1, 0}) {
    SCOPED_TRACE(cut ? "one byte short" : "just fits");
    bool written = false;
    QString scriptPath;
    {
      // The two files differ in size, so each call gets a limit of its own. The limit ends with
      // the block, before the checks run.
      FileSizeLimit limit(rlim_t(args.size() - cut));
      ASSERT_TRUE(limit.isSet());
      written = ProcessTools::writeArgsFile({"--clientupdate", "client_macosx", "641", "3.0.41"});
    }
    {
      FileSizeLimit limit(rlim_t(scriptSize - cut));
      ASSERT_TRUE(limit.isSet());
      scriptPath = writeStarterScript(bundle, QStringLiteral("update.sh"));
    }
    if (cut) {
      EXPECT_FALSE(written);
      // Nothing half written stays where the next start would act on it.
      EXPECT_FALSE(QFileInfo::exists(ProcessTools::argsFilePath()));
      EXPECT_TRUE(scriptPath.isEmpty());
      EXPECT_FALSE(QFileInfo::exists(script));
    } else {
      EXPECT_TRUE(written);
      EXPECT_EQ(readFile(ProcessTools::argsFilePath()), args);
      EXPECT_EQ(scriptPath, script);
      EXPECT_EQ(int(readFile(script).size()), scriptSize);
    }
  }
}

TEST_F(ProcessToolsTest, StarterScriptReplacesWhateverStoodThere) {
  const QString victim = temp(QStringLiteral("victim"));
  ASSERT_TRUE(writeFile(victim, "keep me"));
  ASSERT_TRUE(QFile::link(victim, temp(QStringLiteral("update.sh"))));
  const QString path = writeStarterScript(QStringLiteral("/b.app"), QStringLiteral("update.sh"));
  ASSERT_FALSE(path.isEmpty());
  EXPECT_FALSE(QFileInfo(path).isSymLink());
  EXPECT_EQ(readFile(victim), QByteArray("keep me"));
  EXPECT_EQ(modeOf(path), mode_t(0700));

  // Now an ordinary file with mode 0606 stands there. A script written into it would keep that
  // mode, so the 0700 below shows that the permissions are set anew.
  ASSERT_TRUE(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                              QFileDevice::ReadOther | QFileDevice::WriteOther));
  ASSERT_FALSE(writeStarterScript(QStringLiteral("/c.app"), QStringLiteral("update.sh")).isEmpty());
  EXPECT_EQ(modeOf(path), mode_t(0700));
  // Only the end is compared, because the command in front depends on the build's launcher.
  EXPECT_TRUE(readFile(path).endsWith(" '/c.app'"));
}

TEST_F(ProcessToolsTest, StarterScriptThatCannotBeWrittenGivesNoPath) {
  // A folder of that name cannot be replaced by the script.
  ASSERT_TRUE(writeFile(temp(QStringLiteral("update.sh/inside")), "x"));
  // An empty path is how writeStarterScript reports failure.
  EXPECT_TRUE(writeStarterScript(QStringLiteral("/b.app"), QStringLiteral("update.sh")).isEmpty());
  EXPECT_EQ(readFile(temp(QStringLiteral("update.sh/inside"))), QByteArray("x"));
  QDir(temp(QStringLiteral("update.sh"))).removeRecursively();
}

#ifndef Q_OS_MACOS
// The launcher stand-in starts the bundle's program with no arguments and records it.
class LauncherTest : public ProcessToolsTest {
 protected:
  // The override has to call the base SetUp itself. The launcher inherits KV_OPEN_RECORD from this
  // process, so the variable must be set before a test starts anything. An old record is removed
  // because its "exited" line would end the wait in finishedRecord at once.
  void SetUp() override {
    ProcessToolsTest::SetUp();
    record = temp(QStringLiteral("launched"));
    QFile::remove(record);
    qputenv("KV_OPEN_RECORD", QFile::encodeName(record));
  }
  void TearDown() override { qunsetenv("KV_OPEN_RECORD"); }
  // Waits for the watcher's line on the program's end; the record's lines, or empty.
  QStringList finishedRecord() {
    // The leading line feed means that a line must stand before the "exited" one. The result of
    // the wait is dropped: after a timeout the caller sees too few lines, and its size check
    // fails.
    waitUntil([&] { return readFile(record).contains("\nexited "); });
    // The text ends with a line feed, so the split leaves an empty last piece. Skipping it gives
    // exactly two entries for one start and one end.
    return QString::fromUtf8(readFile(record)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  }
  QString record;
};

TEST_F(LauncherTest, StartsTheClientBundlesProgram) {
  const QString root = temp(QStringLiteral("apps one"));
  const QString client = root + QStringLiteral("/Korvane 3 Client.app");
  const QString mark = temp(QStringLiteral("client started"));
  ASSERT_TRUE(makeBundleProgram(client, mark));
  // The client folder as step two has it: the Contents folder with a trailing "/".
  ProcessTools::startKv3Client(client + QStringLiteral("/Contents/"));
  // The launcher does not wait for the program, so the mark may appear some time after the call
  // returns.
  ASSERT_TRUE(waitUntil([&] { return readFile(mark).startsWith("started"); }));
  EXPECT_EQ(readFile(mark), QByteArray("started 0\n"));
  const QStringList lines = finishedRecord();
  ASSERT_EQ(lines.size(), 2) << readFile(record).constData();
  EXPECT_TRUE(lines[0].endsWith(QStringLiteral("/Contents/MacOS/Korvane 3 Client")));
}

// Which program a bundle's Info.plist makes kv_open start.
struct PlistCase {
  // This also names the case's folder on disk, so that an Info.plist from one case cannot turn up
  // in another.
  const char* name;
  const char* plist;  // nullptr: no Info.plist
  // The file name expected to run from Contents/MacOS.
  const char* program;
};

// This leaves dict and plist open, so each case's text has to close both.
const char kPlistHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";

// The executable's name is used with its entities decoded, so "a&amp;b" starts "a&b". A name that
// is missing, empty or leads out of the bundle falls back to the bundle's own base name.
// CFBundleName plays no part in the choice.
const PlistCase kPlists[] = {
    {"NoInfoPlist", nullptr, "Korvane 3 Client"},
    {"NamesTheClientProgram",
     "\t<key>CFBundleName</key>\n\t<string>Korvane 3 Client</string>\n"
     "\t<key>CFBundleExecutable</key>\n\t<string>kv3client_mac</string>\n</dict>\n</plist>\n",
     "kv3client_mac"},
    {"EntityInTheName", "<key>CFBundleExecutable</key><string>a&amp;b</string></dict></plist>",
     "a&b"},
    {"NamesNone", "<key>CFBundleName</key><string>x</string></dict></plist>", "Korvane 3 Client"},
    {"NameLeadsOutOfTheBundle",
     "<key>CFBundleExecutable</key><string>../../../evil</string></dict></plist>",
     "Korvane 3 Client"},
    {"EmptyName", "<key>CFBundleExecutable</key><string></string></dict></plist>",
     "Korvane 3 Client"},
};

void PrintTo(const PlistCase& c, std::ostream* os) { *os << c.name; }

class PlistTest : public LauncherTest, public ::testing::WithParamInterface<PlistCase> {};

TEST_P(PlistTest, StartsTheProgramTheBundleNames) {
  const PlistCase& c = GetParam();
  const QString bundle = temp(QStringLiteral("plist/%1/Korvane 3 Client.app").arg(c.name));
  const QString mark = temp(QStringLiteral("plist started"));
  // The cases share the mark file, and an old text in it would satisfy the wait below before the
  // program has run.
  QFile::remove(mark);
  // Every candidate is there, the one outside the bundle too; only the right one may run.
  for (const char* name : {"Korvane 3 Client", "kv3client_mac", "a&b", "../../../evil"}) {
    // From Contents/MacOS, three steps up lead to the folder that holds the bundle, so the last
    // candidate lies beside the bundle.
    const QString program = bundle + QStringLiteral("/Contents/MacOS/") + QLatin1String(name);
    ASSERT_TRUE(writeFile(program, "#!/bin/sh\necho \"" + QByteArray(name) + "\" > '" +
                                       QFile::encodeName(mark) + "'\n"));
    ASSERT_TRUE(QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
  }
  if (c.plist) {
    ASSERT_TRUE(writeFile(bundle + QStringLiteral("/Contents/Info.plist"),
                          QByteArray(kPlistHead) + c.plist));
  }
  // The bundle's path is passed directly, with no shell between. execute returns when the launcher
  // ends, and gives a negative value if it cannot start or crashes.
  ASSERT_EQ(QProcess::execute(QStringLiteral(KV_LAUNCHER), {bundle}), 0);
  ASSERT_TRUE(waitUntil([&] { return !readFile(mark).isEmpty(); }));
  EXPECT_EQ(readFile(mark), QByteArray(c.program) + "\n");
  const QStringList lines = finishedRecord();
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[0].endsWith(QStringLiteral("/Contents/MacOS/") + QString::fromUtf8(c.program)))
      << lines[0].toStdString();
}

INSTANTIATE_TEST_SUITE_P(Bundles, PlistTest, ::testing::ValuesIn(kPlists),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LauncherTest, RecordsThePidAndTheExitStatusAfterItsOwnReturn) {
  const QString bundle = temp(QStringLiteral("waiting/Waiter.app"));
  const QString program = bundle + QStringLiteral("/Contents/MacOS/Waiter");
  const QString pidFile = temp(QStringLiteral("waiter pid"));
  const QString go = temp(QStringLiteral("waiter go"));
  // A pid file left over would give the wrong pid, and a go file left over would let the program
  // end before the first check of the record.
  QFile::remove(pidFile);
  QFile::remove(go);
  // Writes its pid, waits until it is told to go, and ends with 3.
  ASSERT_TRUE(writeFile(program, "#!/bin/sh\necho $$ > '" + QFile::encodeName(pidFile) +
                                     "'\nwhile [ ! -e '" + QFile::encodeName(go) +
                                     "' ]; do sleep 0.05; done\nexit 3\n"));
  ASSERT_TRUE(QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::ExeOwner));

  ASSERT_EQ(QProcess::execute(QStringLiteral(KV_LAUNCHER), {bundle}), 0);
  // kv_open has returned and the program still runs: only its start is recorded.
  ASSERT_TRUE(waitUntil([&] { return readFile(pidFile).endsWith("\n"); }));
  // The wait ended on a line feed, so the pid is complete here.
  const QByteArray pid = readFile(pidFile).trimmed();
  // Comparing the whole record also shows that no "exited" line is there yet. This does not race,
  // because the program loops until the go file exists.
  EXPECT_EQ(readFile(record), "started " + pid + " " + QFile::encodeName(program) + "\n");

  // The loop only tests whether the file exists, so it can be empty.
  ASSERT_TRUE(writeFile(go, ""));
  const QStringList lines = finishedRecord();
  ASSERT_EQ(lines.size(), 2);
  // The status 3 shows that the program's own exit code is recorded and not a default 0. The pid
  // ties this line to the start recorded above.
  EXPECT_EQ(lines[1], QStringLiteral("exited %1 3").arg(QString::fromLatin1(pid)));
}

TEST_F(LauncherTest, HandsOverToTheStagedUpdater) {
  const QString session = temp(QStringLiteral("my session/korvane_temp_0"));
  const QString mark = temp(QStringLiteral("staged started"));
  ASSERT_TRUE(makeBundleProgram(session + QStringLiteral("/SharedSupport/update.app"), mark));
  EXPECT_TRUE(
      ProcessTools::startClientUpdater(session, {"--clientupdate", "client_macosx", "512", "#"}));
  ASSERT_TRUE(waitUntil([&] { return readFile(mark).startsWith("started"); }));
  // The program gets nothing on its command line: the arguments travel in the arguments file
  // alone.
  EXPECT_EQ(readFile(mark), QByteArray("started 0\n"));
  EXPECT_EQ(readFile(ProcessTools::argsFilePath()),
            QByteArray("--clientupdate\nclient_macosx\n512\n#\n"));
  EXPECT_TRUE(readFile(temp(QStringLiteral("update.sh")))
                  .endsWith("/my session/korvane_temp_0/SharedSupport/update.app'"));
  const QStringList lines = finishedRecord();
  ASSERT_EQ(lines.size(), 2);
  // The pid has no blanks, so the first group ends at the first blank after it and the second
  // takes the rest, which keeps the blank in "my session".
  const QRegularExpression started(QStringLiteral("^started (\\d+) (.*)$"));
  const QRegularExpressionMatch match = started.match(lines[0]);
  ASSERT_TRUE(match.hasMatch()) << lines[0].toStdString();
  EXPECT_EQ(match.captured(2),
            session + QStringLiteral("/SharedSupport/update.app/Contents/MacOS/update"));
  EXPECT_EQ(lines[1], QStringLiteral("exited %1 0").arg(match.captured(1)));
}

TEST_F(LauncherTest, StagedUpdaterWhoseFilesCannotBeWrittenIsNotStarted) {
  const QString session = temp(QStringLiteral("unwritten/korvane_temp_0"));
  const QString mark = temp(QStringLiteral("staged started"));
  QFile::remove(mark);
  ASSERT_TRUE(makeBundleProgram(session + QStringLiteral("/SharedSupport/update.app"), mark));
  const QStringList args{"--clientupdate", "client_macosx", "512", "#"};
  // The script's name is taken by a folder; then the arguments file's.
  for (const QString& blocked : {temp(QStringLiteral("update.sh")), ProcessTools::argsFilePath()}) {
    SCOPED_TRACE(blocked.toStdString());
    // The folder makes this one write fail while the other name stays free, so each round tests a
    // single failure.
    ASSERT_TRUE(writeFile(blocked + QStringLiteral("/inside"), "x"));
    EXPECT_FALSE(ProcessTools::startClientUpdater(session, args));
    // No arguments file stays for a step two that never ran.
    EXPECT_FALSE(QFileInfo(ProcessTools::argsFilePath()).isFile());
    // Without this, the script's name would still be blocked in the second round, and that failure
    // would hide the one under test.
    QDir(blocked).removeRecursively();
  }
  // Give a wrongly started program time to record itself.
  waitUntil([] { return false; }, 300);
  // The mark would show that the updater ran, the record that the launcher started it.
  EXPECT_FALSE(QFileInfo::exists(mark));
  EXPECT_FALSE(QFileInfo::exists(record));
}

TEST_F(LauncherTest, MissingProgramStartsNothing) {
  // Nothing creates this bundle. The call's result is not looked at, so the missing record is the
  // only evidence that nothing was started.
  ProcessTools::startKv3Client(temp(QStringLiteral("nowhere/Contents/")));
  // Give a wrongly started program time to record itself.
  waitUntil([] { return false; }, 300);
  EXPECT_FALSE(QFileInfo::exists(record));
}
#endif

}  // namespace
