// Whole sessions in the window against the download test server: a failed download and
// the next start, closing during a session, the restart question and a fatal error that
// comes before the start.
#include "sessionfixture.h"

#include <atomic>
#include <thread>

#include "handover.h"
#include "sessionlayout.h"
#include "updaterlock.h"

namespace {

const char kUpdaterKey[] = "update.app/Contents/MacOS/update.gz";
const char kUpdaterPath[] =
    "/updater-images/client/%1/common_client/update.app/Contents/MacOS/update.gz";
// The staged updater of these releases: a program that ends at once.
const QByteArray kStagedUpdater = "#!/bin/sh\nexit 0\n";
const QByteArray kNewClient = "#!/bin/sh\necho 3.0.41 > \"$TMPDIR/client ran\"\nexit 0\n";

class SessionTest : public SessionFixture {
 protected:
  // Step one's release: a file of the updater's bundle and the updater itself, gzip-packed.
  void makeUpdaterRelease(int version) {
    auto area = release(version);
    area->addWhole(QStringLiteral("common_client"),
                   QStringLiteral("update.app/Contents/Resources/a.txt"),
                   "resource of " + QByteArray::number(version));
    area->addGzip(QStringLiteral("common_client"), QLatin1String(kUpdaterKey), kStagedUpdater,
                  QStringLiteral("update.app/Contents/MacOS/update"));
    ASSERT_TRUE(area->writeProduct(QStringLiteral("update_macosx.ini")))
        << area->error().toStdString();
  }
  // Step two's release: the client program and a text, plus extra lines.
  std::unique_ptr<ReleaseArea> clientRelease() {
    auto area = release(641);
    area->addWhole(QStringLiteral("mac"), QStringLiteral("MacOS/kv3client_mac"), kNewClient);
    area->addWhole(QStringLiteral("mac"), QStringLiteral("Resources/readme.txt"), "new readme\n");
    return area;
  }
  QString updaterPath(int version) const { return QString::fromLatin1(kUpdaterPath).arg(version); }
  // Closes the window a little after the cancel notice has been answered; notes whether it
  // was still open then.
  void closeAfterTheCancelNotice(MainWindow& window) {
    QObject::connect(&answerer, &BoxAnswerer::answered, &window, [&](const BoxRecord& box) {
      if (box.title != QLatin1String("Update")) return;
      QTimer::singleShot(300, &window, [&] {
        openAfterNotice = window.isVisible();
        window.close();
      });
    });
  }
  // The engine's last signals of a run, in order.
  void recordTheEnd(MainWindow& window) {
    UpdateEngine* engine = window.engine();
    QObject::connect(engine, &UpdateEngine::downloadProgress, &window,
                     [this](qulonglong done, qulonglong total, qulonglong speed, bool downloading) {
                       ends << QStringLiteral("downloadProgress %1 %2 %3 %4")
                                   .arg(done)
                                   .arg(total)
                                   .arg(speed)
                                   .arg(downloading ? "true" : "false");
                     });
    QObject::connect(engine, &UpdateEngine::updateFinished, &window,
                     [this] { ends << QStringLiteral("updateFinished"); });
    QObject::connect(engine, &UpdateEngine::updateCanceled, &window,
                     [this] { ends << QStringLiteral("updateCanceled"); });
  }
  // Step one reported that step two could not start: the cancel notice over a window still
  // open, the reason in the details view, and no success.
  void expectStepTwoNotStartedReport() {
    EXPECT_TRUE(openAfterNotice);
    EXPECT_EQ(
        boxes(),
        QStringList{"Update|Update cancelled. Push \"Details\" to check reasons.|Ok|Critical"});
    EXPECT_TRUE(details.contains(
        QStringLiteral("Step two of the update could not be started from the temporary folder %1")
            .arg(QDir::tempPath())))
        << details.toStdString();
    EXPECT_FALSE(details.contains(QStringLiteral("Update successfully finished")));
  }
  bool openAfterNotice = false;
  QStringList ends;
};

TEST_F(SessionTest, FailedDownloadCancelsAndTheNextStartFetchesOnlyWhatFailed) {
  makeUpdaterRelease(641);
  setChannel(641);
  setRules(QStringLiteral("[{\"path\": \"%1\", \"status\": 404}]").arg(updaterPath(641)).toUtf8());

  EXPECT_EQ(runWindow({},
                      [&](MainWindow& window) {
                        closeAfterTheCancelNotice(window);
                        recordTheEnd(window);
                      }),
            0);
  EXPECT_TRUE(openAfterNotice);
  ASSERT_GE(ends.size(), 2);
  EXPECT_EQ(ends.mid(ends.size() - 2),
            (QStringList{"downloadProgress 0 0 0 false", "updateCanceled"}));
  // A failure, not the user's abort.
  EXPECT_FALSE(details.contains(QStringLiteral("User aborted update")));
  // One notice, and the close after it asked nothing.
  EXPECT_EQ(boxes(),
            QStringList{"Update|Update cancelled. Push \"Details\" to check reasons.|Ok|Critical"});
  EXPECT_TRUE(details.contains(QStringLiteral("Unable to download")));
  EXPECT_TRUE(details.endsWith(QStringLiteral("Update cancelled")));
  EXPECT_EQ(server->requestedPaths().count(updaterPath(641)), 5);
  EXPECT_TRUE(nothingStarted());
  const QStringList first = server->requestedPaths();

  // The next start with the same version resumes the session and fetches the product file
  // again and what failed.
  setRules("[]");
  ends.clear();
  EXPECT_EQ(runWindow({}, [&](MainWindow& window) { recordTheEnd(window); }), 0);
  ASSERT_GE(ends.size(), 2);
  EXPECT_EQ(ends.mid(ends.size() - 2),
            (QStringList{"downloadProgress 0 0 0 false", "updateFinished"}));
  EXPECT_TRUE(details.contains(QStringLiteral("Previous update session for v. 641 found")));
  EXPECT_EQ(server->requestedPaths().mid(first.size()),
            (QStringList{QStringLiteral("/updater-images/client/641/update_macosx.ini._lzma2_"),
                         QStringLiteral("/updater-images/client/641/update_macosx.ini.sig"),
                         updaterPath(641)}));
  EXPECT_TRUE(details.contains(QStringLiteral("Update successfully finished")));
  ASSERT_EQ(launchedAfterwards(1).size(), 1);
  EXPECT_TRUE(launched().first().endsWith(
      QStringLiteral("/korvane_temp_0/SharedSupport/update.app/Contents/MacOS/update")));
}

TEST_F(SessionTest, NextStartForAnotherVersionCleansTheOldSessionUp) {
  makeUpdaterRelease(641);
  makeUpdaterRelease(642);
  setChannel(641);
  setRules(QStringLiteral("[{\"path\": \"%1\", \"status\": 404}]").arg(updaterPath(641)).toUtf8());
  EXPECT_EQ(runWindow({}, [&](MainWindow& window) { closeAfterTheCancelNotice(window); }), 0);
  const QString old = temp(QStringLiteral("korvane_temp_0"));
  ASSERT_TRUE(QFileInfo(old).isDir());

  setChannel(642);
  EXPECT_EQ(runWindow({}), 0);
  EXPECT_TRUE(details.contains(
      QStringLiteral("Cleanup previous session (v. 641, %1) files...\nOk").arg(old)));
  // The old folder was removed, and the first free number is 0 again.
  ASSERT_EQ(launchedAfterwards(1).size(), 1);
  EXPECT_TRUE(launched().first().contains(QStringLiteral("/korvane_temp_0/")));
  EXPECT_EQ(readFile(old + QStringLiteral("/update.app/Contents/Resources/a.txt")),
            QByteArray("resource of 642"));
  EXPECT_TRUE(server->requestedPaths().contains(
      QStringLiteral("/updater-images/client/642/update_macosx.ini._lzma2_")));
}

TEST_F(SessionTest, StepTwoThatCannotStartIsReportedAndTheNextStartResumes) {
  makeUpdaterRelease(641);
  setChannel(641);
  // A folder where the starter script goes: it cannot be written.
  const QString script = temp(QStringLiteral("update.sh"));
  QFile::remove(script);
  ASSERT_TRUE(writeFile(script + QStringLiteral("/inside"), "x"));

  EXPECT_EQ(runWindow({}, [&](MainWindow& window) { closeAfterTheCancelNotice(window); }), 0);
  expectStepTwoNotStartedReport();
  EXPECT_TRUE(details.endsWith(QStringLiteral("Update cancelled")));
  // Give a wrongly started program time to record itself.
  waitUntil([] { return false; }, 300);
  EXPECT_TRUE(launched().isEmpty());
  // Everything stays for the next start, but the arguments file: no start may take the
  // session for step two's.
  EXPECT_FALSE(QFileInfo::exists(ProcessTools::argsFilePath()));
  const QString session = temp(QStringLiteral("korvane_temp_0"));
  EXPECT_TRUE(QFileInfo(session + QStringLiteral("/SharedSupport/update.app/Contents/MacOS/update"))
                  .isFile());
  int version = 0;
  QString dir;
  ASSERT_TRUE(UpdateIniData::get(&version, nullptr, &dir, nullptr));
  EXPECT_EQ(version, 641);
  EXPECT_EQ(dir, session);

  QDir(script).removeRecursively();
  EXPECT_EQ(runWindow({}), 0);
  EXPECT_TRUE(details.contains(QStringLiteral("Previous update session for v. 641 found")));
  EXPECT_TRUE(details.contains(QStringLiteral("Update successfully finished")));
  ASSERT_EQ(launchedAfterwards(1).size(), 1);
  EXPECT_TRUE(launched().first().endsWith(
      QStringLiteral("/korvane_temp_0/SharedSupport/update.app/Contents/MacOS/update")));
  EXPECT_EQ(readFile(ProcessTools::argsFilePath()),
            QByteArray("--clientupdate\nclient_macosx\n641\n#\n"));
}

// Step one hands the updater lock over to the staged updater of its session: it keeps the lock
// while step two starts, lets go of it once step two waits for it, and says that it succeeded
// only once step two holds the lock. The test holds the lock as main does, and plays the
// staged updater once the launcher has started it (the release's own ends at once): it says
// that it waits, waits for the lock in a thread of its own and leaves its note.
TEST_F(SessionTest, StepOneSucceedsOnlyOnceStepTwoHoldsTheLock) {
  makeUpdaterRelease(641);
  setChannel(641);
  UpdaterLock stepOne(SessionLayout::lockFilePath());
  ASSERT_EQ(stepOne.acquire(0), UpdaterLock::Taken);
  UpdaterLock stepTwo(SessionLayout::lockFilePath());
  const QString session = temp(QStringLiteral("korvane_temp_0"));
  std::thread staged;
  std::atomic<bool> stepTwoHolds{false};
  bool heldAtSuccess = false;
  EXPECT_EQ(
      runWindow({},
                [&](MainWindow& window) {
                  auto* poll = new QTimer(&window);
                  QObject::connect(poll, &QTimer::timeout, &window, [&, poll] {
                    if (launched().isEmpty()) return;
                    poll->stop();
                    UpdaterLock other(SessionLayout::lockFilePath());
                    EXPECT_EQ(other.acquire(0), UpdaterLock::Held) << "free while step two starts";
                    EXPECT_TRUE(Handover::announceWaiting(SessionLayout::lockFilePath(), session));
                    staged = std::thread([&] {
                      stepTwoHolds = stepTwo.acquire(kvtest::waitMs()) == UpdaterLock::Taken &&
                                     Handover::announceStepTwo(stepTwo, session);
                    });
                  });
                  poll->start(20);
                  QObject::connect(window.engine(), &UpdateEngine::message, &window,
                                   [&](const QString& text) {
                                     if (text == QLatin1String("Update successfully finished"))
                                       heldAtSuccess = stepTwoHolds;
                                   });
                }),
      0);
  EXPECT_FALSE(stepOne.isHeld());
  stepOne.release();  // a staged updater that still waits gets it
  if (staged.joinable()) staged.join();
  EXPECT_TRUE(details.endsWith(QStringLiteral("Update successfully finished")))
      << details.toStdString();
  EXPECT_TRUE(heldAtSuccess) << "success was reported before step two held the lock";
  EXPECT_TRUE(stepTwo.isHeld());
  EXPECT_TRUE(boxes().isEmpty()) << boxes().join('\n').toStdString();
}

// A staged updater that never comes within the bound, or a start that is no step two taking
// the lock the moment step one lets go of it for the staged updater: step one says that step
// two could not be started and keeps everything for the next start, the arguments file
// included (a staged updater that comes late, or the next start of the installed updater,
// resumes step two from it). It keeps the lock, or takes it back when nobody holds it.
struct AbsentStepTwo {
  const char* name;
  bool otherStart;  // the staged updater says that it waits, and another start is first
};

const AbsentStepTwo kAbsentStepTwos[] = {{"NeverComes", false}, {"AnotherStartTakesTheLock", true}};

void PrintTo(const AbsentStepTwo& c, std::ostream* os) { *os << c.name; }

class AbsentStepTwoTest : public SessionTest,
                          public ::testing::WithParamInterface<AbsentStepTwo> {};

TEST_P(AbsentStepTwoTest, IsReportedAndTheSessionStaysForTheNextStart) {
  const AbsentStepTwo& c = GetParam();
  makeUpdaterRelease(641);
  setChannel(641);
  UpdaterLock stepOne(SessionLayout::lockFilePath());
  ASSERT_EQ(stepOne.acquire(0), UpdaterLock::Taken);
  UpdaterLock other(SessionLayout::lockFilePath());
  bool waits = false;
  EXPECT_EQ(runWindow({},
                      [&](MainWindow& window) {
                        window.setStepTwoWaitMs(1500);
                        closeAfterTheCancelNotice(window);
                        if (!c.otherStart) return;
                        auto* poll = new QTimer(&window);
                        QObject::connect(poll, &QTimer::timeout, &window, [&, poll] {
                          if (launched().isEmpty()) return;
                          if (!waits) {
                            waits =
                                Handover::announceWaiting(SessionLayout::lockFilePath(),
                                                          temp(QStringLiteral("korvane_temp_0")));
                          }
                          if (other.acquire(0) == UpdaterLock::Taken) poll->stop();
                        });
                        poll->start(20);
                      }),
            0);
  expectStepTwoNotStartedReport();
  EXPECT_EQ(launched().size(), 1);
  EXPECT_EQ(stepOne.isHeld(), !c.otherStart);
  EXPECT_EQ(other.isHeld(), c.otherStart);
  EXPECT_EQ(readFile(ProcessTools::argsFilePath()),
            QByteArray("--clientupdate\nclient_macosx\n641\n#\n"));
  const QString session = temp(QStringLiteral("korvane_temp_0"));
  EXPECT_TRUE(QFileInfo(session + QStringLiteral("/SharedSupport/update.app/Contents/MacOS/update"))
                  .isFile());
  QString dir;
  ASSERT_TRUE(UpdateIniData::get(nullptr, nullptr, &dir, nullptr));
  EXPECT_EQ(dir, session);
}

INSTANTIATE_TEST_SUITE_P(Handover, AbsentStepTwoTest, ::testing::ValuesIn(kAbsentStepTwos),
                         [](const auto& info) { return std::string(info.param.name); });

// Closing the window while a download hangs; the download goes on when the test says so.
class CloseSessionTest : public SessionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CloseSessionTest, AsksOnceHoweverOften) {
  const bool abort = GetParam();
  auto area = clientRelease();
  ASSERT_TRUE(area->writeProduct(QStringLiteral("kv3_client_macosx.ini")))
      << area->error().toStdString();
  setChannel(641);
  const QString go = temp(QStringLiteral("go"));
  setRules(QStringLiteral("[{\"path\": \"/updater-images/client/641/mac/MacOS/kv3client_mac\", "
                          "\"stall_after\": 0, \"until\": \"%1\"}]")
               .arg(go)
               .toUtf8());
  answerer.setAnswer(QStringLiteral("Question"), abort ? QMessageBox::Yes : QMessageBox::No);
  // Three closes: the first asks, the others come while the question is open, which stays
  // open until they have come.
  int laterCloses = 0;
  answerer.setHoldUntil([&] { return laterCloses == 2; });
  const int code =
      runWindow({"--clientupdate", "client_macosx", "641", "3.0.41"}, [&](MainWindow& window) {
        QTimer* poll = new QTimer(&window);
        QObject::connect(poll, &QTimer::timeout, &window, [&, poll] {
          if (!server->requestedPaths().contains(
                  QStringLiteral("/updater-images/client/641/mac/MacOS/kv3client_mac")))
            return;
          poll->stop();
          for (int ms : {50, 100}) {
            QTimer::singleShot(ms, &window, [&] {
              ++laterCloses;
              window.close();
            });
          }
          window.close();
        });
        poll->start(20);
        // Going on lets the download end, which must not race the abort: the stalled
        // download is let go only once the answer is No.
        QObject::connect(&answerer, &BoxAnswerer::answered, &window, [&](const BoxRecord& box) {
          if (box.title == QLatin1String("Question") && !abort) writeFile(go, "");
        });
      });
  writeFile(go, "");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(boxes(),
            QStringList{"Question|<p>Update in progress.</p><p>Are you sure you want to abort?</p>|"
                        "Yes,No|Question"});
  if (abort) {
    EXPECT_TRUE(details.contains(QStringLiteral("User aborted update")));
    EXPECT_EQ(readFile(contents(QStringLiteral("MacOS/kv3client_mac"))),
              QByteArray("#!/bin/sh\nexit 0\n"));
    EXPECT_EQ(readFile(contents(QStringLiteral("Resources/readme.txt"))),
              QByteArray("old readme\n"));
    EXPECT_TRUE(nothingStarted());
  } else {
    EXPECT_TRUE(details.contains(QStringLiteral("Update successfully finished")));
    EXPECT_EQ(readFile(contents(QStringLiteral("MacOS/kv3client_mac"))), kNewClient);
    ASSERT_EQ(launchedAfterwards(1).size(), 1);
    EXPECT_TRUE(launched().first().endsWith(QStringLiteral("/MacOS/kv3client_mac")));
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, CloseSessionTest, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Yes" : "No"); });

// An install command that asks for a restart of the computer.
class RebootSessionTest : public SessionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RebootSessionTest, AnswerLeavesItsMarkerAndNothingStarts) {
  const bool yes = GetParam();
  auto area = clientRelease();
  area->addWhole(QStringLiteral("mac"), QStringLiteral("setup"), "#!/bin/sh\nexit 242\n");
  area->addLine(QStringLiteral("preinstall"), QStringLiteral("setup"), QStringLiteral("mac"));
  ASSERT_TRUE(area->writeProduct(QStringLiteral("kv3_client_macosx.ini")))
      << area->error().toStdString();
  setChannel(641);
  answerer.setAnswer(QStringLiteral("Confirm reboot"), yes ? QMessageBox::Yes : QMessageBox::No);
  // The session goes on while the question is open, and may end meanwhile.
  answerer.setDelay(1500);
  EXPECT_EQ(runWindow({"--clientupdate", "client_macosx", "641", "#"}), 0);
  ASSERT_EQ(answerer.records().size(), 1) << boxes().join('\n').toStdString();
  EXPECT_EQ(answerer.records().first().title, QStringLiteral("Confirm reboot"));
  const QString yesMarker = temp(QStringLiteral("kv3_force_update"));
  const QString noMarker = temp(QStringLiteral("kv3_force_update_check"));
  EXPECT_EQ(QFileInfo::exists(yesMarker), yes);
  EXPECT_EQ(QFileInfo::exists(noMarker), !yes);
  EXPECT_TRUE(readFile(yes ? yesMarker : noMarker).isEmpty());
  EXPECT_TRUE(nothingStarted());
}

INSTANTIATE_TEST_SUITE_P(Answers, RebootSessionTest, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Yes" : "No"); });

TEST_F(SessionTest, InvalidProxyEndsWithCodeTwoAndNoSessionStartsUnderItsBox) {
  setChannel(641);
  ASSERT_TRUE(writeFile(UpdateIniData::getIniPath(), "[update]\nproxy=127.0.0.1:3128\n"));
  // The box stays open until the two-second start has come.
  answerer.setHoldUntil([&] { return log.contains(QStringLiteral("onStartUpdate")); });
  EXPECT_EQ(runWindow({}, {}, 2000), 2);
  EXPECT_EQ(boxes(),
            QStringList{"Error|'127.0.0.1:3128' is an invalid proxy specification|Ok|Critical"});
  EXPECT_TRUE(log.contains(QStringLiteral("Not starting update after a fatal error")));
  EXPECT_TRUE(server->requestedPaths().isEmpty());
  EXPECT_TRUE(QDir(QDir::tempPath())
                  .entryList({QStringLiteral("korvane_temp_*")}, QDir::AllEntries)
                  .isEmpty());
}

}  // namespace
