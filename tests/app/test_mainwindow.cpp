// The window's form, its version label, its progress bar and its fatal receivers.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <QTranslator>
#include <QXmlStreamReader>

#include <cmath>
#include <limits>

#include <unistd.h>

#include <QMetaMethod>

#include "banner.h"
#include "boxanswerer.h"
#include "configuration.h"
#include "localservers.h"
#include "mainwindow.h"
#include "testutil.h"
#include "updateengine.h"
#include "updateinidata.h"
#include "wait_bound.h"

namespace {

// Tests build their windows on the stack from the address of config. The fixture owns config and
// is destroyed after the test body ends, so config outlives those windows.
class MainWindowTest : public ::testing::Test {
 protected:
  // GoogleTest constructs the fixture, config included, before it calls SetUp. The removal
  // therefore affects what reads the ini file from here on, and a file left by an earlier test
  // does not reach this test's body.
  void SetUp() override { QFile::remove(UpdateIniData::getIniPath()); }
  Configuration config;
};

TEST_F(MainWindowTest, FormHasItsWidgetsAndTexts) {
  MainWindow window(&config);
  EXPECT_EQ(window.objectName(), QStringLiteral("MainWindow"));
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Korvane 3 Client Update"));
  EXPECT_EQ(window.detailsButton->text(), QStringLiteral("Details"));
  EXPECT_TRUE(window.detailsButton->isCheckable());
  EXPECT_EQ(window.totalProgressBar->minimum(), 0);
  EXPECT_EQ(window.totalProgressBar->maximum(), 1000);
  EXPECT_EQ(window.banner->minimumSize(), QSize(468, 60));
  EXPECT_EQ(window.korvaneLabel->maximumSize(), QSize(48, 48));
  EXPECT_FALSE(window.korvaneLabel->pixmap(Qt::ReturnByValue).isNull());
  EXPECT_FALSE(window.korvaneLabel->url().isEmpty());
  EXPECT_TRUE(window.outputTextEdit->isReadOnly());
  EXPECT_EQ(window.outputTextEdit->maximumHeight(), 100);
  EXPECT_EQ(MainWindow::s_instance, &window);

  // A child widget reports itself invisible until its window is shown, so without show() the first
  // check would pass for the wrong reason and the second would fail even after the toggle.
  window.show();
  EXPECT_FALSE(window.outputTextEdit->isVisible());
  window.detailsButton->toggle();
  EXPECT_TRUE(window.outputTextEdit->isVisible());
}

// The meta-objects' own signals and slots, in order, with their parameter names: callers
// connect by these signatures (moc writes qreal as double).
QStringList ownMethods(const QMetaObject& meta, QMetaMethod::MethodType type) {
  // Starting at methodOffset() skips what QObject and the other base classes declare, so the list
  // holds the class's own methods, in meta-object order.
  QStringList out;
  for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
    const QMetaMethod method = meta.method(i);
    if (method.methodType() != type) continue;
    QStringList params;
    for (int p = 0; p < method.parameterCount(); ++p) {
      // The type and the name are joined by one space, as in "double doneFrac". A parameter
      // declared without a name would leave a trailing space and fail the comparison, so dropping
      // a name in a header shows up here too.
      params << QString::fromLatin1(method.parameterTypes().at(p) + ' ' +
                                    method.parameterNames().at(p));
    }
    out << QString::fromLatin1(method.name()) + QLatin1Char('(') + params.join(QLatin1Char(',')) +
               QLatin1Char(')');
  }
  return out;
}

TEST_F(MainWindowTest, SignalsAndSlotsComeInTheirOrder) {
  // The extra parentheses around the list keep the preprocessor from taking the commas between its
  // braces as separators of macro arguments. A list of one string, as for Banner's signal below,
  // does without them.
  EXPECT_EQ(
      ownMethods(MainWindow::staticMetaObject, QMetaMethod::Slot),
      (QStringList{
          "onRebootWithConfirmation()", "onFatalConfigError(QString errorMessage)",
          "onFatalError(QString errorMessage)", "onError(QString errorMessage)", "onStartUpdate()",
          "onStartNewUpdater()", "onStartKV3Client()", "onAppendText(QString text)",
          "onProgressUpdate(double doneFrac)", "onUpdateFinished()", "onUpdateCanceled()",
          "onOtherInstanceActivate(QString message)",
          "onBannerFound(QByteArray bannerImage,QString clickUrl)", "onDetailsPressed()"}));
  EXPECT_EQ(ownMethods(UpdateEngine::staticMetaObject, QMetaMethod::Signal),
            (QStringList{"fatalError(QString errorMessage)", "error(QString errorMessage)",
                         "updateProgress(double doneFrac)",
                         "downloadProgress(qulonglong downloadDone,qulonglong downloadTotal,"
                         "qulonglong speed,bool downloading)",
                         "message(QString message)", "updateFinished()", "updateCanceled()",
                         "bannerFound(QByteArray bannerImage,QString clickUrl)"}));
  EXPECT_EQ(ownMethods(UpdateEngine::staticMetaObject, QMetaMethod::Slot),
            (QStringList{"cancelUpdate()", "onTimer()", "onTaskFinished()", "onTaskCanceled()",
                         "onBannerFound(QString bannerUrl,QString clickUrl)",
                         "onBannerDownloadFinished()", "onBannermetaDataChanged()"}));
  EXPECT_EQ(ownMethods(Banner::staticMetaObject, QMetaMethod::Signal),
            QStringList{"bannerFound(QString bannerUrl,QString clickUrl)"});
  EXPECT_EQ(ownMethods(Banner::staticMetaObject, QMetaMethod::Slot),
            (QStringList{"onResolved(QHostInfo hostInfo)", "onReadyRead()",
                         "onError(QAbstractSocket::SocketError socketError)"}));
}

TEST_F(MainWindowTest, InstancePointerGoesWithTheWindow) {
  { MainWindow window(&config); }
  // The inner scope has already destroyed the window here, so this reads the static pointer after
  // the destructor ran. A pointer left set would lead to a dead stack object.
  EXPECT_EQ(MainWindow::s_instance, nullptr);
}

// One row of the label test. The name becomes part of the test's name, so it must be unique in the
// table and made of letters and digits. The html is the whole expected label text, compared
// character for character.
struct LabelCase {
  const char* name;
  const char* versionString;
  int channel;
  int updateType;
  const char* html;
};

// The rows fix these rules: an empty version string drops the "Update to" block altogether,
// channels 0, 1 and 2 are Stable, Beta and Alpha, and update type 0 is step one while 1 is step
// two. Channel 5 has no name, which leaves the strong element with just the space and the word
// "channel".
const LabelCase kLabels[] = {
    {"StableStepOneWithVersion", "3.0.19", 0, 0,
     "<div style=\"font-weight:bold;font-size:14px\">Update to Korvane 3.0.19</div>"
     "<div style=\"margin-top:4px\">You are currently on <strong>Stable channel</strong>.</div>"
     "<div style=\"margin-top:4px;font-style:italic\">Step one: Updating updater</div>"},
    {"BetaStepTwoWithoutVersion", "", 1, 1,
     "<div style=\"margin-top:4px\">You are currently on <strong>Beta channel</strong>.</div>"
     "<div style=\"margin-top:4px;font-style:italic\">Step two: Updating Korvane client</div>"},
    {"AlphaChannel", "", 2, 0,
     "<div style=\"margin-top:4px\">You are currently on <strong>Alpha channel</strong>.</div>"
     "<div style=\"margin-top:4px;font-style:italic\">Step one: Updating updater</div>"},
    {"UnknownChannelHasNoName", "", 5, 0,
     "<div style=\"margin-top:4px\">You are currently on <strong> channel</strong>.</div>"
     "<div style=\"margin-top:4px;font-style:italic\">Step one: Updating updater</div>"},
    // The version string comes from the server (or the command line): its markup is text,
    // escaped into the label's own rich text, which keeps its look.
    {"VersionWithMarkupIsEscaped", "<b>3.0.41</b> & \"more\"", 0, 0,
     "<div style=\"font-weight:bold;font-size:14px\">Update to Korvane "
     "&lt;b&gt;3.0.41&lt;/b&gt; &amp; &quot;more&quot;</div>"
     "<div style=\"margin-top:4px\">You are currently on <strong>Stable channel</strong>.</div>"
     "<div style=\"margin-top:4px;font-style:italic\">Step one: Updating updater</div>"},
};

// GoogleTest finds this overload by the argument's type and prints the row's name where it would
// otherwise dump the struct's bytes.
void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.name; }

// The first base brings config and the ini cleanup, the second brings GetParam(), so the
// parameterized tests start from the same state as the plain ones.
class VersionLabelTest : public MainWindowTest, public ::testing::WithParamInterface<LabelCase> {};

TEST_P(VersionLabelTest, ShowsVersionChannelAndStep) {
  const LabelCase& c = GetParam();
  // The three fields are set directly, without the configuration's own parsing, so a row can hold
  // values such as channel 5 whether or not that parsing would accept them.
  config.m_versionString = QString::fromUtf8(c.versionString);
  config.m_channel = c.channel;
  config.m_updateType = c.updateType;
  MainWindow window(&config);
  window.updateVersionLabel();
  EXPECT_EQ(window.versionLabel->text(), QString::fromUtf8(c.html));
}

INSTANTIATE_TEST_SUITE_P(Labels, VersionLabelTest, ::testing::ValuesIn(kLabels),
                         [](const auto& info) { return std::string(info.param.name); });

// What the label shows of a version string that holds markup is the string as it came: no
// bold, link, image or entity of the server's reaches the window, up to the 64 characters a
// version string may have.
TEST_F(MainWindowTest, VersionLabelShowsTheVersionStringAsTyped) {
  // Each string is markup that a rich text label would render or swallow if it went in raw: tags,
  // a link, an image, ready-made entities and a tag that is never closed. The last one is 39
  // characters of table plus 24 of filler, 63 in all, so it stays within the limit asserted in the
  // loop.
  const QString versions[] = {
      QStringLiteral("<b>3.0.41</b>"),
      QStringLiteral("<a href=\"https://example.test/\">3.0.41</a>"),
      QStringLiteral("<img src=\"file:///etc/passwd\">3.0.41"),
      QStringLiteral("3.0.41 &amp; &lt;b&gt; &#65;"),
      QStringLiteral("3.0.41 <b"),
      QStringLiteral("<table><tr><td>3.0.41</td></tr></table>") + QString(24, QLatin1Char('x')),
  };
  for (const QString& version : versions) {
    SCOPED_TRACE(version.toStdString());
    ASSERT_LE(version.size(), 64);
    config.m_versionString = version;
    MainWindow window(&config);
    window.updateVersionLabel();
    QTextDocument shown;
    shown.setHtml(window.versionLabel->text());
    EXPECT_EQ(shown.toPlainText().split(QLatin1Char('\n')).value(0),
              QStringLiteral("Update to Korvane ") + version);
  }
}

// The fraction is multiplied by 1000 and cut, not rounded: 0.9999 gives 999.9 and shows 999, so
// the bar is not full before the end. 1.15 would be 1150, past the maximum, and leaves the bar at
// 500.
TEST_F(MainWindowTest, ProgressBarTakesThousandthsAndIgnoresValuesPastTheEnd) {
  MainWindow window(&config);
  window.onProgressUpdate(0.5);
  EXPECT_EQ(window.totalProgressBar->value(), 500);
  window.onProgressUpdate(1.15);
  EXPECT_EQ(window.totalProgressBar->value(), 500);
  window.onProgressUpdate(0.9999);
  EXPECT_EQ(window.totalProgressBar->value(), 999);
  window.onProgressUpdate(1.0);
  EXPECT_EQ(window.totalProgressBar->value(), 1000);
}

// The slot tolerates a small overshoot: 1.001 still fills the bar, while 1.0011 is dropped like
// the 1.15 of the test above. NaN compares false with everything, so a range check written the
// wrong way round would let it through to the conversion to int.
TEST_F(MainWindowTest, ProgressAHairPastTheEndFillsTheBarAndNaNIsIgnored) {
  MainWindow window(&config);
  window.onProgressUpdate(0.25);
  window.onProgressUpdate(std::numeric_limits<qreal>::quiet_NaN());
  EXPECT_EQ(window.totalProgressBar->value(), 250);
  // A sum of shares that should be 1.0 and is a rounding step past it.
  window.onProgressUpdate(1.0000000000000002);
  EXPECT_EQ(window.totalProgressBar->value(), 1000);
  // The bar goes back to 250 before each further value. Left at 1000, it could not show whether
  // the next call filled it or was ignored.
  window.onProgressUpdate(0.25);
  window.onProgressUpdate(1.001);
  EXPECT_EQ(window.totalProgressBar->value(), 1000);
  window.onProgressUpdate(0.25);
  window.onProgressUpdate(1.0011);
  EXPECT_EQ(window.totalProgressBar->value(), 250);
}

TEST_F(MainWindowTest, LogoOpensTheMakersPage) {
  UrlRecorder opened;
  // Qt calls the handler's slot by the name given here, so a renamed slot would fail at run time
  // and not at compile time. While the handler is set, a click on an https link is recorded and
  // opens no browser.
  QDesktopServices::setUrlHandler(QStringLiteral("https"), &opened, "open");
  MainWindow window(&config);
  window.show();
  QTest::mouseClick(window.korvaneLabel, Qt::LeftButton);
  // The handler goes before the first ASSERT, which may return early; Qt's handler table is global
  // and should not keep pointing at a local object for the tests that follow.
  QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
  ASSERT_EQ(opened.urls.size(), 1);
  EXPECT_EQ(opened.urls.first().scheme(), QStringLiteral("https"));
  EXPECT_EQ(opened.urls.first().toString(), window.korvaneLabel->url());
}

TEST_F(MainWindowTest, EngineMessagesAndErrorsReachTheDetailsView) {
  MainWindow window(&config);
  BoxAnswerer answerer;
  // A message just adds a line to the details view, so it is emitted directly. The error also
  // raises a box, so it is emitted from a timer, inside the event loop that waitUntil runs. The
  // final check shows that both texts arrive, in the order they were emitted.
  emit window.engine()->message(QStringLiteral("first line"));
  QTimer::singleShot(0, window.engine(),
                     [&] { emit window.engine()->error(QStringLiteral("bad thing")); });
  ASSERT_TRUE(waitUntil([&] { return !answerer.records().isEmpty(); }));
  // The description joins the box's title, text, buttons and icon with bars.
  EXPECT_EQ(BoxAnswerer::describe(answerer.records().first()),
            QStringLiteral("Error|bad thing|Ok|Critical"));
  EXPECT_EQ(window.outputTextEdit->toPlainText(), QStringLiteral("first line\nbad thing"));
}

// The flag picks the sender of the fatal signal, the engine or the configuration. The exit codes
// differ, so a signal wired to the other one's receiver would be caught.
struct FatalCase {
  const char* name;
  bool engine;
  int exitCode;
};

const FatalCase kFatals[] = {{"Configuration", false, 1}, {"Engine", true, 2}};

void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

class FatalTest : public MainWindowTest, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(FatalTest, ShowsTheErrorBoxAndEndsTheLoopWithItsCode) {
  MainWindow window(&config);
  BoxAnswerer answerer;
  // The signal must come while exec() is running, because QCoreApplication::exit() has no effect
  // before the loop has started. A zero timer fires on the loop's first turns. Its context object
  // is the window, so it cannot fire once the window is gone.
  QTimer::singleShot(0, &window, [&] {
    if (GetParam().engine) {
      emit window.engine()->fatalError(QStringLiteral("it broke"));
    } else {
      emit config.fatalError(QStringLiteral("it broke"));
    }
  });
  // A guard, should the loop never end.
  QTimer::singleShot(20000, [] { QCoreApplication::exit(99); });
  // The guard's 99 matches neither expected code, so a loop ended by the guard fails here and does
  // not pass for a proper exit.
  EXPECT_EQ(QApplication::exec(), GetParam().exitCode);
  ASSERT_EQ(answerer.records().size(), 1);
  EXPECT_EQ(BoxAnswerer::describe(answerer.records().first()),
            QStringLiteral("Error|it broke|Ok|Critical"));
}

INSTANTIATE_TEST_SUITE_P(Receivers, FatalTest, ::testing::ValuesIn(kFatals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MainWindowTest, StartIsRefusedWhileTheConfigurationIsNotReady) {
  MainWindow window(&config);
  // This is the precondition of the test: a default configuration is not ready. Should that
  // change, the test stops here and does not go on to start a real session.
  ASSERT_FALSE(config.m_ready);
  window.onStartUpdate();
  EXPECT_FALSE(window.engine()->isActive());
}

// A client bundle in the temporary directory whose program records that it ran, and the
// launcher's record of what it started.
class SessionEndTest : public MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    // The folder name has a space in it on purpose of the checks below: every path built from it,
    // to the bundle, the record and the mark, must survive launching and quoting.
    root = QDir::tempPath() + QStringLiteral("/session end");
    // Clearing the whole folder also removes the mark and the record of an earlier test. An old
    // mark would satisfy the waits below before anything was launched.
    QDir(root).removeRecursively();
    record = root + QStringLiteral("/launched");
    mark = root + QStringLiteral("/ran");
    ASSERT_TRUE(QDir().mkpath(root));
    qputenv("KV_OPEN_RECORD", QFile::encodeName(record));
    // Both files of the banner cache are planted, so that a test can tell whether the end of its
    // session removed them or left them alone.
    ASSERT_TRUE(writeFile(temp("korvane_banner.jpg"), bannerImage()));
    ASSERT_TRUE(writeFile(temp("korvane_banner.txt"), "http%3A%2F%2F127.0.0.1"));
  }
  void TearDown() override { qunsetenv("KV_OPEN_RECORD"); }
  static QString temp(const char* name) {
    return QDir::tempPath() + QLatin1Char('/') + QLatin1String(name);
  }
  // A bundle at path whose Contents/MacOS/<program> writes its name to the mark file.
  bool makeBundle(const QString& bundle, const QString& program, bool withPlist) {
    // The program is a shell script that writes its own name and its argument count to the mark
    // file, for example "kv3client_mac 0". The single quotes around the mark's path are needed for
    // the space in the folder name. The result is false as soon as one of the writes or the change
    // of permissions fails.
    const QString file = bundle + QStringLiteral("/Contents/MacOS/") + program;
    if (withPlist && !writeFile(bundle + QStringLiteral("/Contents/Info.plist"),
                                "<plist><dict><key>CFBundleExecutable</key><string>" +
                                    program.toUtf8() + "</string></dict></plist>")) {
      return false;
    }
    return writeFile(file, "#!/bin/sh\necho " + program.toUtf8() + " \"$#\" > '" +
                               QFile::encodeName(mark) + "'\n") &&
           QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
  }
  QString root, record, mark;
};

TEST_F(SessionEndTest, StepTwoLinksTheToolsStartsTheClientAndDropsTheBannerCache) {
  // The path ends in a slash and serves both as the base of the files made here and as
  // m_clientDir.
  const QString contents = root + QStringLiteral("/Korvane 3 Client.app/Contents/");
  ASSERT_TRUE(makeBundle(root + QStringLiteral("/Korvane 3 Client.app"),
                         QStringLiteral("kv3client_mac"), true));
  const QString support = contents + QStringLiteral("SharedSupport/");
  ASSERT_TRUE(writeFile(contents + QStringLiteral("Frameworks/libQt5Core.dylib"), "core"));
  // A library a tool already has stays as it is.
  ASSERT_TRUE(
      writeFile(support + QStringLiteral("update.app/Contents/Frameworks/libQt5Gui.dylib"), "own"));
  // The other tools have no Frameworks folder yet; it is made, one level.
  ASSERT_TRUE(QDir().mkpath(support + QStringLiteral("package_inst.app/Contents")));
  ASSERT_TRUE(QDir().mkpath(support + QStringLiteral("error_report.app/Contents")));
  config.m_updateType = 1;
  config.m_clientDir = contents;
  MainWindow window(&config);
  window.show();
  // The links are checked right after this call, without a wait, so they must be made before it
  // returns. The start of the client comes later and is waited for further down.
  window.onUpdateFinished();

  for (const char* tool : {"update", "package_inst", "error_report"}) {
    for (const char* module : {"Core", "Gui", "Widgets", "Network", "PrintSupport"}) {
      const QString name = QStringLiteral("libQt5%1.dylib").arg(QLatin1String(module));
      const QFileInfo link(support + QLatin1String(tool) +
                           QStringLiteral(".app/Contents/Frameworks/") + name);
      if (QLatin1String(tool) == QLatin1String("update") &&
          name == QLatin1String("libQt5Gui.dylib")) {
        EXPECT_FALSE(link.isSymLink());
        continue;
      }
      // Of the five Qt libraries just Core exists in the client's Frameworks folder, so the other
      // links dangle. isSymLink() is true for a dangling link as well, which lets the test check
      // the links without planting every library.
      ASSERT_TRUE(link.isSymLink()) << link.filePath().toStdString();
      EXPECT_EQ(link.symLinkTarget(),
                QFileInfo(contents + QStringLiteral("Frameworks/") + name).absoluteFilePath());
    }
  }
  const QFileInfo core(support +
                       QStringLiteral("package_inst.app/Contents/Frameworks/libQt5Core.dylib"));
  EXPECT_EQ(readFile(core.filePath()), QByteArray("core"));
  EXPECT_EQ(readFile(support + QStringLiteral("update.app/Contents/Frameworks/libQt5Gui.dylib")),
            QByteArray("own"));
  EXPECT_TRUE(
      QFileInfo(support + QStringLiteral("error_report.app/Contents/Frameworks/libquazip.dylib"))
          .isSymLink());
  // The links are relative, so that they survive a move of the bundle.
  char target[4096] = {};
  // readlink() adds no terminating zero. The buffer starts zeroed and its last byte is kept out of
  // the call, so the result is a proper string even if the target fills the rest.
  ASSERT_GT(::readlink(QFile::encodeName(core.filePath()).constData(), target, sizeof(target) - 1),
            0);
  // A relative target is resolved from the folder that holds the link. From
  // package_inst.app/Contents/Frameworks the four steps up lead to the tool's Contents,
  // package_inst.app, SharedSupport and the client's own Contents, where its Frameworks folder
  // lies.
  EXPECT_STREQ(target, "../../../../Frameworks/libQt5Core.dylib");

  // One second later the client starts and the window closes. The launcher records the start
  // after its fork, so the client may have written its mark before the record has its line.
  ASSERT_TRUE(waitUntil(
      [&] { return !readFile(mark).isEmpty() && readFile(record).contains("started "); }));
  EXPECT_EQ(readFile(mark), QByteArray("kv3client_mac 0\n"));
  EXPECT_TRUE(readFile(record).contains("/Korvane 3 Client.app/Contents/MacOS/kv3client_mac\n"));
  EXPECT_FALSE(window.isVisible());
  EXPECT_FALSE(QFileInfo::exists(temp("korvane_banner.jpg")));
  EXPECT_FALSE(QFileInfo::exists(temp("korvane_banner.txt")));
}

TEST_F(SessionEndTest, StepOneHandsOverToTheStagedUpdaterAndKeepsTheBannerCache) {
  // The staged updater lies in the session's temporary folder and gets no Info.plist, so the start
  // must work without a CFBundleExecutable entry to read.
  const QString session = root + QStringLiteral("/korvane_temp_5");
  // The staged updater gets no Info.plist, so the start must work without a CFBundleExecutable
  // entry to read.
  ASSERT_TRUE(makeBundle(session + QStringLiteral("/SharedSupport/update.app"),
                         QStringLiteral("update"), false));
  config.m_updateType = 0;
  config.m_tempDir = session;
  config.m_versionNumber = 641;
  // The hand-over goes through a file of four lines, not the command line, which is why the mark
  // shows 0 arguments. With "3.0.41" the fourth line is that string; with an empty version string
  // it is "#", so the line is not left blank.
  for (const char* versionString : {"3.0.41", ""}) {
    // Without this, the second round's wait would end at once on the first round's mark, and the
    // test would read the arguments file too early.
    QFile::remove(mark);
    config.m_versionString = QString::fromUtf8(versionString);
    MainWindow window(&config);
    window.show();
    window.onUpdateFinished();
    ASSERT_TRUE(waitUntil([&] { return !readFile(mark).isEmpty(); }));
    EXPECT_EQ(readFile(mark), QByteArray("update 0\n"));
    EXPECT_EQ(readFile(QDir::tempPath() + QStringLiteral("/kv3clientupdateargs")),
              "--clientupdate\nclient_macosx\n641\n" +
                  QByteArray(*versionString ? versionString : "#") + "\n");
    EXPECT_FALSE(window.isVisible());
    EXPECT_TRUE(QFileInfo::exists(temp("korvane_banner.jpg")));
  }
}

TEST_F(MainWindowTest, CancelledSessionShowsOneBoxAndStaysOpen) {
  MainWindow window(&config);
  window.show();
  BoxAnswerer answerer;
  // The bar is moved off zero first, so that the value 0 checked at the end proves a reset.
  window.onProgressUpdate(0.5);
  // A second end of session while the box is open adds no second box; the box stays open
  // until it has come.
  bool second = false, secondReturned = false;
  // The hold is set before the box opens. Without it the box could be answered within the 100 ms
  // before the second call, and that call would then meet no open box.
  answerer.setHoldUntil([&] { return second; });
  QTimer::singleShot(100, &window, [&] {
    // The flag is set before the call. If the second call did open a box of its own and block, the
    // answerer would still be free to answer, and the test would fail on the record count and not
    // hang.
    second = true;
    window.onUpdateCanceled();
    secondReturned = true;
  });
  window.onUpdateCanceled();
  // The wait needs both conditions: the second call has come back, and no modal box is left open,
  // since an open one would get in the way of closing the window below.
  ASSERT_TRUE(waitUntil([&] { return secondReturned && !QApplication::activeModalWidget(); }));
  ASSERT_EQ(answerer.records().size(), 1);
  EXPECT_EQ(
      BoxAnswerer::describe(answerer.records().first()),
      QStringLiteral("Update|Update cancelled. Push \"Details\" to check reasons.|Ok|Critical"));
  EXPECT_TRUE(window.outputTextEdit->toPlainText().startsWith(QStringLiteral("Update cancelled")));
  EXPECT_EQ(window.totalProgressBar->value(), 0);
  EXPECT_TRUE(window.isVisible());
  // No session is prepared, so the close is accepted at once, without a question.
  EXPECT_TRUE(window.close());
  // The count is still 1, which shows that closing asked nothing.
  EXPECT_EQ(answerer.records().size(), 1);
}

TEST_F(MainWindowTest, NewWindowTextsAreTranslated) {
  QTranslator german;
  ASSERT_TRUE(german.load(QStringLiteral(KV_TRANSLATIONS_DIR "/update_de.qm")));
  // The translator is installed before the window exists, so texts set during construction and
  // texts made later in the slots both go through it. It is removed before the checks so that the
  // tests that follow see English again.
  QCoreApplication::installTranslator(&german);
  MainWindow window(&config);
  BoxAnswerer answerer;
  window.onBannerFound(bannerImage(), QStringLiteral("http://127.0.0.1"));
  window.onUpdateCanceled();
  // The translator is removed before the checks, one of which may return early, so that later
  // tests see English again.
  QCoreApplication::removeTranslator(&german);
  EXPECT_EQ(window.banner->toolTip(),
            QString::fromUtf8("Klicken, um \"http://127.0.0.1\" zu öffnen"));
  ASSERT_EQ(answerer.records().size(), 1);
  EXPECT_EQ(answerer.records().first().title, QStringLiteral("Aktualisierung"));
  EXPECT_EQ(
      answerer.records().first().text,
      QString::fromUtf8(
          "Aktualisierung abgebrochen. Klicken Sie auf \"Details\", um die Gründe zu sehen."));
  EXPECT_TRUE(
      window.outputTextEdit->toPlainText().contains(QStringLiteral("Aktualisierung abgebrochen")));
}

// One translatable text as the .ts file lists it. The context, source and comment together are the
// key of a lookup in QTranslator.
struct TranslatedText {
  QString context;
  QString source;
  QString comment;  // the disambiguation, when the code gives one
};

// Every text that the updater's code and form hand to Qt's translation, as lupdate finds them
// in src/ today: a fresh .ts made by the same tool as the update_lupdate target, so the list
// follows the code and no hand-kept list can go stale.
QList<TranslatedText> textsOfTheCode(QString* error) {
  // The folder and the .ts file in it go away when the function returns; the list holds copies of
  // the texts. On failure *error is filled and on success it is left untouched, so the caller
  // passes an empty string and must look at it before the list.
  QTemporaryDir dir;
  const QString ts = dir.filePath(QStringLiteral("code.ts"));
  QProcess lupdate;
  // With the channels merged, the readAll() in the error text also holds what lupdate wrote to its
  // standard error.
  lupdate.setProcessChannelMode(QProcess::MergedChannels);
  lupdate.start(QStringLiteral(KV_LUPDATE_PROGRAM),
                {QStringLiteral("-silent"), QStringLiteral("-locations"), QStringLiteral("none"),
                 QStringLiteral(KV_UPDATER_SOURCE_DIR), QStringLiteral("-ts"), ts});
  // waitForFinished() is also false when the program could not be started. The exit status is
  // tested before the exit code, because the code means nothing after a crash.
  if (!lupdate.waitForFinished(kvtest::waitMs()) || lupdate.exitStatus() != QProcess::NormalExit ||
      lupdate.exitCode() != 0) {
    *error = QStringLiteral("lupdate failed: ") + QString::fromLocal8Bit(lupdate.readAll());
    return {};
  }
  QFile file(ts);
  if (!file.open(QIODevice::ReadOnly)) {
    *error = QStringLiteral("lupdate wrote no ") + ts;
    return {};
  }
  QList<TranslatedText> texts;
  QString context;
  QXmlStreamReader xml(&file);
  while (!xml.atEnd()) {
    if (xml.readNext() != QXmlStreamReader::StartElement) continue;
    if (xml.name() == QLatin1String("name")) {
      // The name element stands before the messages of its context, so the value kept here applies
      // to each message until the next name replaces it.
      context = xml.readElementText();
    } else if (xml.name() == QLatin1String("message")) {
      TranslatedText text{context, QString(), QString()};
      // This loop walks the direct children of one message and ends at its closing tag.
      while (xml.readNextStartElement()) {
        if (xml.name() == QLatin1String("source")) {
          text.source = xml.readElementText();
        } else if (xml.name() == QLatin1String("comment")) {
          text.comment = xml.readElementText();
        } else {
          // A child that is not wanted, such as the translation, must be consumed whole. Otherwise
          // the next readNextStartElement() would meet that child's end tag, return false and end
          // the loop, and a comment after it would be lost.
          xml.skipCurrentElement();
        }
      }
      texts << text;
    }
  }
  // A file cut short also counts as an error here. The texts read so far are still returned,
  // another reason to check the error first.
  if (xml.hasError()) *error = QStringLiteral("unreadable .ts: ") + xml.errorString();
  return texts;
}

// Only the window (its code and form, context "MainWindow"), the configuration's texts about
// the version (context "QObject") and the engine's fatal texts (context "UpdateEngine") are
// translated; every one of them needs German.
TEST(Translations, EveryTextOfTheCodeHasAGermanEntry) {
  QString error;
  const QList<TranslatedText> texts = textsOfTheCode(&error);
  // This check must come before the loop: an empty list from a failed run would leave nothing
  // missing.
  ASSERT_TRUE(error.isEmpty()) << error.toStdString();
  QTranslator german;
  ASSERT_TRUE(german.load(QStringLiteral(KV_TRANSLATIONS_DIR "/update_de.qm")));

  // Missing texts are collected and reported together, so one run names all that need a
  // translation.
  QStringList missing;
  bool formSeen = false;
  for (const TranslatedText& text : texts) {
    const QByteArray context = text.context.toUtf8();
    const QByteArray source = text.source.toUtf8();
    const QByteArray comment = text.comment.toUtf8();
    // The translator is asked directly, without being installed. QCoreApplication::translate()
    // would fall back to the source text, while translate() here gives an empty string when there
    // is no entry. The three byte arrays are named locals because the call takes raw pointers into
    // them.
    if (german
            .translate(context.constData(), source.constData(),
                       comment.isEmpty() ? nullptr : comment.constData())
            .isEmpty()) {
      missing << text.context + QStringLiteral(": ") + text.source;
    }
    formSeen |= text.context == QLatin1String("MainWindow") &&
                text.source == QLatin1String("Korvane 3 Client Update");
  }
  // The form's window title shows that lupdate read the form as well as the code.
  EXPECT_TRUE(formSeen) << texts.size() << " texts found";
  EXPECT_TRUE(missing.isEmpty())
      << "no German in update_de.qm for (build the target update_lupdate, then translate "
         "them in src/translations/update_de.ts):\n"
      << missing.join(QLatin1Char('\n')).toStdString();
}

}  // namespace
