// The HTTP download task against the download test server: retries, statuses, bodies cut
// short or too long, the stall clock driven by hand, cancelling, and what stays on disk.
#include <QNetworkReply>
#include <QTimer>

#include <cstdio>

#include "downloadtestutil.h"

namespace {

class DownloadTaskTest : public DownloadFixture {
 protected:
  // A task for <version>/<url> into the session folder's file of the url's name.
  std::unique_ptr<DownloadTaskSpecification> makeTask(const QString& url, qint64 size,
                                                      const QString& target = {}) {
    return std::make_unique<DownloadTaskSpecification>(
        &manager, url, kTestVersion, target.isEmpty() ? session(QFileInfo(url).fileName()) : target,
        size, 0.8, nullptr);
  }
  // Runs the task to its end.
  QStringList run(DownloadTaskSpecification& task, TaskRecorder& recorder) {
    task.execute();
    EXPECT_TRUE(waitUntil([&] { return recorder.ends > 0; }));
    drainEvents();
    return recorder.events;
  }
  // Waits until the attempt's reply has its headers (and so the status) in hand.
  bool waitForHeaders(DownloadTaskSpecification& task) {
    return waitUntil([&] {
      return task.m_reply &&
             task.m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    });
  }
};

TEST_F(DownloadTaskTest, FetchesTheFileWithItsTextsAndProgress) {
  const QByteArray content = randomBytes(100000, 1);
  serve("client/a.bin", content);
  auto task = makeTask("client/a.bin", content.size());
  TaskRecorder recorder(task.get());
  EXPECT_EQ(run(*task, recorder),
            (QStringList{"message:Downloading client/a.bin",
                         "message:Downloading client/a.bin finished", "finished"}));
  EXPECT_EQ(read("a.bin"), content);
  ASSERT_FALSE(recorder.progress.isEmpty());
  EXPECT_DOUBLE_EQ(recorder.progress.last(), 0.8);
  EXPECT_LE(*std::max_element(recorder.progress.begin(), recorder.progress.end()), 0.8);
  EXPECT_GT(recorder.progress.size(), 3) << "progress for every piece written";
  const Poll p = poll(task.get());
  EXPECT_EQ(p.done, 100000u);
  EXPECT_EQ(p.total, 100000u);
  EXPECT_FALSE(p.downloading) << "a finished task is not downloading";
  EXPECT_EQ(server.requestedPaths(), QStringList{remote("client/a.bin")});
  EXPECT_EQ(sessionEntries(), QStringList{"a.bin"});
}

// A key is a path of the download area as it is: the characters a URL gives a meaning of its
// own ('#' a fragment, '?' a query, '%' an escape) and those it cannot hold (blanks,
// non-ASCII) reach the server percent-encoded, as a part of the name. Where the name's
// first part is a file too, it must not be what comes.
TEST_F(DownloadTaskTest, AKeyReachesTheServerAsThePathItIs) {
  const struct {
    const char* name;     // below client/, in UTF-8
    const char* request;  // the path the server must be asked for, below the version folder
  } cases[] = {
      {"C#notes.txt", "client/C%23notes.txt"},
      {"what?.txt", "client/what%3F.txt"},
      {"50% off.txt", "client/50%25%20off.txt"},
      {"a%2Fb.txt", "client/a%252Fb.txt"},
      {"na\xc3\xafve \xe2\x82\xac.txt", "client/na%C3%AFve%20%E2%82%AC.txt"},
  };
  serve("client/C", "not C#notes.txt");
  serve("client/what", "not what?.txt");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString name = QString::fromUtf8(c.name);
    const QByteArray content = "the content of " + QByteArray(c.name);
    serve("client/" + name, content);
    const int before = server.requestedPaths().size();
    auto task = makeTask("client/" + name, content.size(), session(QString::number(before)));
    TaskRecorder recorder(task.get());
    EXPECT_EQ(run(*task, recorder).last(), "finished");
    EXPECT_EQ(read(QString::number(before)).toStdString(), content.toStdString());
    EXPECT_EQ(server.requestedPaths().mid(before).join(' ').toStdString(),
              remote(c.request).toStdString());
  }
}

TEST_F(DownloadTaskTest, NotFoundFiveTimesFailsAndLeavesNoFile) {
  auto task = makeTask("client/missing.bin", 10);
  TaskRecorder recorder(task.get());
  QStringList expected{"message:Downloading client/missing.bin"};
  for (int i = 0; i < 5; ++i) expected << "message:client/missing.bin returned 404";
  expected << "message:Unable to download client/missing.bin"
           << "canceled:3";
  EXPECT_EQ(run(*task, recorder), expected);
  EXPECT_EQ(server.requestCount(remote("client/missing.bin")), 5);
  EXPECT_TRUE(sessionEntries().isEmpty()) << sessionEntries().join(",").toStdString();
}

// Only 200 counts: redirections are not followed, and partial content is no file.
TEST_F(DownloadTaskTest, EveryOtherStatusFailsTheAttempt) {
  const QList<int> statuses{301, 302, 206, 500, 503};
  QStringList ruleList;
  for (int status : statuses) {
    serve(QString("client/s%1.bin").arg(status), "the content");
    ruleList << QString(R"({"path": "%1", "attempt": 1, "status": %2, "location": "%3"})")
                    .arg(remote(QString("client/s%1.bin").arg(status)))
                    .arg(status)
                    .arg(remote("client/elsewhere"));
  }
  rules(("[" + ruleList.join(",") + "]").toUtf8());
  for (int status : statuses) {
    SCOPED_TRACE(status);
    const QString url = QString("client/s%1.bin").arg(status);
    auto task = makeTask(url, 11);
    TaskRecorder recorder(task.get());
    EXPECT_EQ(run(*task, recorder),
              (QStringList{"message:Downloading " + url,
                           QString("message:%1 returned %2").arg(url).arg(status),
                           "message:Downloading " + url + " finished", "finished"}));
    EXPECT_EQ(read(QFileInfo(url).fileName()), QByteArray("the content"));
    EXPECT_EQ(server.requestCount(remote(url)), 2);
  }
  EXPECT_EQ(server.requestCount(remote("client/elsewhere")), 0);
}

// A body cut off before its announced length is a failed attempt and the next one starts
// from byte 0, and so is an answer cut after a header line of spaces, whose header block never
// ended. Without a length the cut cannot be seen here; the caller's hash check catches it.
TEST_F(DownloadTaskTest, CutShortThenGoodSucceeds) {
  const QByteArray content = randomBytes(60000, 2);
  serve("client/a.bin", content);
  serve("client/b.bin", content);
  serve("client/c.bin", content);
  rules(QString(R"([{"path": "%1", "attempt": 1, "cut_after": 20000},
                      {"path": "%2", "cut_after": 20000, "length": "none"},
                      {"path": "%3", "attempt": 1, "answer": "HTTP/1.1 200 OK\r\nX-A: 1\r\n \r\n"}])")
            .arg(remote("client/a.bin"), remote("client/b.bin"), remote("client/c.bin"))
            .toUtf8());
  auto task = makeTask("client/a.bin", content.size());
  TaskRecorder recorder(task.get());
  const QStringList events = run(*task, recorder);
  ASSERT_EQ(events.size(), 4) << events.join("\n").toStdString();
  EXPECT_EQ(events[0], "message:Downloading client/a.bin");
  EXPECT_TRUE(events[1].startsWith("message:") && events[1].size() > 8) << "the reply's error text";
  EXPECT_EQ(events.mid(2), (QStringList{"message:Downloading client/a.bin finished", "finished"}));
  EXPECT_EQ(read("a.bin"), content);
  EXPECT_EQ(server.requestCount(remote("client/a.bin")), 2);

  auto unannounced = makeTask("client/b.bin", content.size());
  TaskRecorder recorder2(unannounced.get());
  EXPECT_EQ(run(*unannounced, recorder2).last(), "finished");
  EXPECT_EQ(read("b.bin"), content.left(20000));

  auto headerCut = makeTask("client/c.bin", content.size());
  TaskRecorder recorder3(headerCut.get());
  EXPECT_EQ(run(*headerCut, recorder3).join("\n").toStdString(),
            "message:Downloading client/c.bin\nmessage:Connection closed\n"
            "message:Downloading client/c.bin finished\nfinished");
  EXPECT_EQ(read("c.bin"), content);
  EXPECT_EQ(server.requestCount(remote("client/c.bin")), 2);
}

// The stall clock: the session engine's poll counts, data resets the count. Polls 1 to 15
// without data keep the attempt, the 16th abandons it (from the event loop, not inside
// the poll), and the fifth time-out fails the task.
TEST_F(DownloadTaskTest, SilentAttemptTimesOutAtTheSixteenthPoll) {
  serve("client/a.bin", randomBytes(5000, 3));
  rules(QString(R"([{"path": "%1", "stall_after": 0}])").arg(remote("client/a.bin")).toUtf8());
  auto task = makeTask("client/a.bin", 5000);
  TaskRecorder recorder(task.get());
  task->execute();
  for (int attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(waitForRequests(remote("client/a.bin"), attempt));
    ASSERT_TRUE(waitForHeaders(*task));
    const int messagesBefore = recorder.messages().size();
    for (int i = 1; i <= 15; ++i) {
      const Poll p = poll(task.get());
      EXPECT_TRUE(p.downloading) << "poll " << i;
      EXPECT_EQ(p.total, 5000u);
      drainEvents();
    }
    EXPECT_EQ(recorder.messages().size(), messagesBefore) << "no time-out within 15 polls";
    const Poll sixteenth = poll(task.get());
    EXPECT_FALSE(sixteenth.downloading);
    EXPECT_EQ(recorder.messages().size(), messagesBefore) << "the poll itself changes nothing";
    ASSERT_TRUE(waitUntil([&] { return recorder.messages().size() > messagesBefore; }));
    EXPECT_EQ(recorder.messages()[messagesBefore], "file client/a.bin timed out");
  }
  ASSERT_TRUE(waitUntil([&] { return recorder.ends > 0; }));
  EXPECT_EQ(recorder.messages().last(), "Unable to download client/a.bin");
  EXPECT_EQ(recorder.events.last(), "canceled:3");
  EXPECT_EQ(recorder.messages().count("file client/a.bin timed out"), 5);
  EXPECT_EQ(server.requestCount(remote("client/a.bin")), 5);
  EXPECT_TRUE(sessionEntries().isEmpty());
}

// A time-out found by a poll is dropped when data arrives before it acts: every entry
// into the read resets the count, even one that finds no bytes.
TEST_F(DownloadTaskTest, ReadBeforeTheQueuedTimeOutKeepsTheAttempt) {
  const QByteArray content = randomBytes(5000, 4);
  serve("client/a.bin", content);
  const QString gate = configDir.filePath("gate");
  rules(QString(R"([{"path": "%1", "stall_after": 0, "until": "%2"}])")
            .arg(remote("client/a.bin"), gate)
            .toUtf8());
  auto task = makeTask("client/a.bin", 5000);
  TaskRecorder recorder(task.get());
  task->execute();
  ASSERT_TRUE(waitForHeaders(*task));
  for (int i = 1; i <= 15; ++i) EXPECT_TRUE(poll(task.get()).downloading);
  EXPECT_FALSE(poll(task.get()).downloading);
  EXPECT_TRUE(task->readData());
  drainEvents();
  EXPECT_EQ(recorder.messages(), QStringList{"Downloading client/a.bin"});
  QFile(gate).open(QIODevice::WriteOnly);
  ASSERT_TRUE(waitUntil([&] { return recorder.ends > 0; }));
  EXPECT_EQ(recorder.events.last(), "finished");
  EXPECT_EQ(read("a.bin"), content);
  EXPECT_EQ(server.requestCount(remote("client/a.bin")), 1);
}

// A slow but steady transfer spans many more than 16 polls and never times out: every
// piece resets the count. The server sends a piece per tick of a clock file the test
// advances, and the test polls three times per piece.
TEST_F(DownloadTaskTest, TrickleNeverTimesOut) {
  const QByteArray content = randomBytes(30 * 200, 5);
  serve("client/a.bin", content);
  const QString clock = configDir.filePath("clock");
  rules(QString(R"([{"path": "%1", "trickle_ticks": [200, "%2"]}])")
            .arg(remote("client/a.bin"), clock)
            .toUtf8());
  auto task = makeTask("client/a.bin", content.size());
  TaskRecorder recorder(task.get());
  task->execute();
  int polls = 0;
  for (int tick = 1; recorder.ends == 0; ++tick) {
    ASSERT_LT(tick, 100);
    ASSERT_TRUE(waitUntil([&] { return task->m_received >= 200 * tick || recorder.ends > 0; }));
    for (int i = 0; i < 3; ++i, ++polls) poll(task.get());
    ASSERT_NO_FATAL_FAILURE(setClock(clock, tick));
    drainEvents();
  }
  EXPECT_EQ(recorder.events.last(), "finished");
  EXPECT_FALSE(recorder.messages().contains("file client/a.bin timed out"));
  EXPECT_GT(polls, 16);
  EXPECT_EQ(read("a.bin"), content);
  EXPECT_EQ(server.requestCount(remote("client/a.bin")), 1);
}

// While bytes come in, the target's name stays free: a file under it is always complete.
// Cancelling removes what was written.
TEST_F(DownloadTaskTest, CancelLeavesNoFile) {
  serve("client/a.bin", randomBytes(20000, 6));
  rules(QString(R"([{"path": "%1", "stall_after": 8192}])").arg(remote("client/a.bin")).toUtf8());
  auto task = makeTask("client/a.bin", 20000);
  TaskRecorder recorder(task.get());
  task->execute();
  ASSERT_TRUE(waitUntil([&] { return task->m_received == 8192; }));
  EXPECT_FALSE(exists("a.bin")) << "no partial file under the target's name";
  task->cancel();
  EXPECT_EQ(recorder.events.last(), "canceled:4");
  EXPECT_EQ(task->m_state, TASK_CANCELED);
  drainEvents();
  EXPECT_TRUE(sessionEntries().isEmpty()) << sessionEntries().join(",").toStdString();
  EXPECT_TRUE(waitUntil([&] { return server.inFlight() == 0; })) << "the request was dropped";

  // Idle and finished tasks only take note.
  auto idle = makeTask("client/a.bin", 20000);
  TaskRecorder idleRecorder(idle.get());
  idle->cancel();
  EXPECT_TRUE(idle->m_cancelRequested);
  EXPECT_EQ(idle->m_state, TASK_IDLE);
  EXPECT_TRUE(idleRecorder.events.isEmpty());
}

// What an interrupted run left at the part file's name is written over, and a link at the
// target is replaced by the file, never written through.
TEST_F(DownloadTaskTest, LeftoverPartFileAndALinkAtTheTargetAreReplaced) {
  const QByteArray content = randomBytes(30000, 11);
  serve("client/a.bin", content);
  const QString outside = configDir.filePath("outside.bin");
  {
    QFile f(outside);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not to be touched");
    QFile part(DownloadFile::partName(session("a.bin")));
    ASSERT_TRUE(part.open(QIODevice::WriteOnly));
    part.write(randomBytes(50000, 12));
  }
  ASSERT_TRUE(QFile::link(outside, session("a.bin")));
  auto task = makeTask("client/a.bin", content.size());
  TaskRecorder recorder(task.get());
  EXPECT_EQ(run(*task, recorder).last(), "finished");
  EXPECT_FALSE(QFileInfo(session("a.bin")).isSymLink());
  EXPECT_EQ(read("a.bin"), content);
  EXPECT_EQ(sessionEntries(), QStringList{"a.bin"});
  QFile f(outside);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), QByteArray("not to be touched"));
}

TEST_F(DownloadTaskTest, UncreatableTargetFailsWithoutRetry) {
  serve("client/a.bin", "x");
  ASSERT_TRUE(QDir(sessionDir.path()).mkdir("folder"));
  for (const QString& target : {session("no/such/folder/a.bin"), session("folder")}) {
    auto task = makeTask("client/a.bin", 1, target);
    TaskRecorder recorder(task.get());
    task->execute();
    EXPECT_EQ(recorder.events,
              (QStringList{"message:Downloading client/a.bin",
                           QString("error:Unable to create file %1 for saving").arg(target),
                           "canceled:3"}));
  }
  drainEvents();
  EXPECT_EQ(server.requestCount(remote("client/a.bin")), 0);
}

// With the length open (-1) the poll reports no total until the reply announces one, which
// then holds for this attempt only; with 0 nothing is reported until the end.
TEST_F(DownloadTaskTest, OpenAndZeroExpectedSizes) {
  serve("client/a.bin", randomBytes(30000, 7));
  rules(QString(R"([{"path": "%1", "attempt": [1, 3], "stall_after": 10000},
                      {"path": "%1", "attempt": 2, "stall_after": 10000, "length": "none"}])")
            .arg(remote("client/a.bin"))
            .toUtf8());
  auto open = makeTask("client/a.bin", -1);
  TaskRecorder recorder(open.get());
  EXPECT_EQ(poll(open.get()).total, 0u);
  open->execute();
  ASSERT_TRUE(waitUntil([&] { return open->m_received == 10000; }));
  // Qt announces the length at most every 150 ms; here it is sent by hand as Qt would.
  open->onDownloadProgress(10000, 30000);
  open->onDownloadProgress(10000, 50000);
  Poll p = poll(open.get());
  EXPECT_EQ(p.total, 30000u) << "a known size is never replaced";
  EXPECT_EQ(p.done, 10000u);
  EXPECT_EQ(p.speed, 10000u);
  EXPECT_EQ(poll(open.get()).speed, 0u) << "bytes since the previous poll";
  // A retry starts over: the announced length is forgotten, and the next attempt
  // announces none.
  open->retryOrFail("again");
  EXPECT_EQ(open->m_expectedSize, -1);
  EXPECT_EQ(poll(open.get()).done, 0u) << "done falls back when an attempt is retried";
  ASSERT_TRUE(waitUntil([&] { return open->m_received == 10000; }));
  open->onDownloadProgress(10000, -1);
  p = poll(open.get());
  EXPECT_EQ(p.total, 0u);
  EXPECT_EQ(p.done, 10000u);
  open->cancel();

  // An expected size of 0 is an unknown size (a size that is no number reads as 0): the
  // bytes come as they are sent, with no progress and no total until the end.
  auto zero = makeTask("client/a.bin", 0);
  TaskRecorder zeroRecorder(zero.get());
  zero->execute();
  ASSERT_TRUE(waitUntil([&] { return zero->m_received == 10000; }));
  EXPECT_EQ(poll(zero.get()).total, 0u);
  for (qreal value : zeroRecorder.progress) EXPECT_EQ(value, 0.0);
  zero->cancel();
}

// A body longer than the plan's size must not fill the disk: the bytes up to the size are
// kept, the request is dropped, and the attempt ends complete (the hash check decides).
// A body longer than its own Content-Length is read only up to it. A size of 0 bounds the
// download only for a file the caller knows to be empty.
TEST_F(DownloadTaskTest, BodyLongerThanExpectedIsCutAtThePlanSize) {
  const QByteArray content = randomBytes(50000, 8);
  serve("client/endless.bin", content);
  serve("client/longer.bin", content);
  serve("client/wrongsize.bin", content);
  serve("client/empty.bin", QByteArray());
  serve("client/emptyendless.bin", QByteArray());
  rules(QString(R"([{"path": "%1", "endless": true}, {"path": "%2", "extra": 5000},
                      {"path": "%3", "endless": true}])")
            .arg(remote("client/endless.bin"), remote("client/longer.bin"),
                 remote("client/emptyendless.bin"))
            .toUtf8());
  struct Case {
    QString url;
    qint64 planSize;
    bool emptyFile;
    QByteArray expected;
  };
  const QList<Case> cases{{"client/endless.bin", 50000, false, content},
                          {"client/longer.bin", 50000, false, content},
                          {"client/wrongsize.bin", 30001, false, content.left(30001)},
                          {"client/empty.bin", 0, true, QByteArray()},
                          {"client/emptyendless.bin", 0, true, QByteArray()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.toStdString());
    auto task = makeTask(c.url, c.planSize);
    task->m_emptyFile = c.emptyFile;
    TaskRecorder recorder(task.get());
    EXPECT_EQ(run(*task, recorder).last(), "finished");
    EXPECT_EQ(read(QFileInfo(c.url).fileName()), c.expected);
    EXPECT_LE(*std::max_element(recorder.progress.begin(), recorder.progress.end()), 0.8);
    EXPECT_EQ(server.requestCount(remote(c.url)), 1);
  }
  EXPECT_TRUE(waitUntil([&] { return server.inFlight() == 0; }))
      << "the endless answer was dropped";
}

// A download of open length (-1) or of unknown size (0) may bring 64 MiB, not one byte more.
TEST_F(DownloadTaskTest, OpenLengthIsBoundedAtSixtyFourMebibytes) {
  const int limit = static_cast<int>(DownloadTaskSpecification::kOpenLengthLimit);
  ASSERT_EQ(limit, 64 * 1024 * 1024);
  QByteArray big(limit + 1, 'k');
  serve("client/over.bin", big);
  big.chop(1);
  serve("client/limit.bin", big);
  // Each task's first attempt is served; the others are refused.
  rules(QString(R"([{"path": "%1", "attempt": [2, 3, 4, 5], "status": 404},
                      {"path": "%1", "attempt_from": 7, "status": 404}])")
            .arg(remote("client/over.bin"))
            .toUtf8());

  for (qint64 size : {-1, 0}) {
    SCOPED_TRACE(size);
    auto atLimit = makeTask("client/limit.bin", size);
    TaskRecorder recorder(atLimit.get());
    EXPECT_EQ(run(*atLimit, recorder).last(), "finished");
    EXPECT_EQ(QFileInfo(session("limit.bin")).size(), limit);
    ASSERT_TRUE(QFile::remove(session("limit.bin")));

    auto over = makeTask("client/over.bin", size);
    TaskRecorder overRecorder(over.get());
    run(*over, overRecorder);
    EXPECT_EQ(overRecorder.messages().value(1),
              QString("Download of client/over.bin is longer than %1 bytes").arg(limit));
    EXPECT_EQ(overRecorder.events.last(), "canceled:3");
    EXPECT_FALSE(exists("over.bin"));
  }
}

// A write error that shows only when the file is closed (here: the finished file cannot
// take the target's place, where a folder has appeared) fails the attempt; the next one
// succeeds once the way is clear.
TEST_F(DownloadTaskTest, ErrorWhenTheFileIsClosedFailsTheAttempt) {
  const QByteArray content = randomBytes(20000, 9);
  serve("client/a.bin", content);
  const QString gate = configDir.filePath("gate");
  rules(QString(R"([{"path": "%1", "attempt": 1, "stall_after": 4096, "until": "%2"}])")
            .arg(remote("client/a.bin"), gate)
            .toUtf8());
  auto task = makeTask("client/a.bin", content.size());
  TaskRecorder recorder(task.get());
  QObject::connect(task.get(), &TaskSpecification::message, [&](const QString& text) {
    if (!text.startsWith("Downloading")) QDir(session("a.bin")).removeRecursively();
  });
  task->execute();
  ASSERT_TRUE(waitUntil([&] { return task->m_received == 4096; }));
  ASSERT_TRUE(QDir(sessionDir.path()).mkpath("a.bin/in the way"));
  QFile(gate).open(QIODevice::WriteOnly);
  ASSERT_TRUE(waitUntil([&] { return recorder.ends > 0; }));
  QFile::remove(gate);
  const QStringList messages = recorder.messages();
  ASSERT_EQ(messages.size(), 3) << messages.join("\n").toStdString();
  EXPECT_EQ(recorder.events.last(), "finished");
  EXPECT_EQ(read("a.bin"), content);
  EXPECT_EQ(server.requestCount(remote("client/a.bin")), 2);
}

// Told that a sibling failed, a running download drops its request and its partial file
// and fails; an idle one is not told at all.
TEST_F(DownloadTaskTest, SiblingFailureAbortsARunningDownload) {
  serve("client/a.bin", randomBytes(20000, 10));
  rules(QString(R"([{"path": "%1", "stall_after": 4096}])").arg(remote("client/a.bin")).toUtf8());
  auto sibling = makeTask("client/other.bin", 1);
  auto idle = makeTask("client/a.bin", 20000);
  TaskRecorder idleRecorder(idle.get());
  idle->onOtherTaskCancelled(sibling.get());
  EXPECT_TRUE(idleRecorder.events.isEmpty());

  auto task = makeTask("client/a.bin", 20000);
  TaskRecorder recorder(task.get());
  task->execute();
  ASSERT_TRUE(waitUntil([&] { return task->m_received == 4096; }));
  task->onOtherTaskCancelled(task.get());
  EXPECT_EQ(task->m_state, TASK_RUNNING) << "its own notice does not count";
  task->onOtherTaskCancelled(sibling.get());
  EXPECT_EQ(recorder.events.mid(1),
            (QStringList{"message:Abort downloading client/a.bin", "canceled:3"}));
  EXPECT_TRUE(sessionEntries().isEmpty());
}

// A reset drops the attempt and the count of retries; the task can run again.
TEST_F(DownloadTaskTest, ResetStartsOver) {
  const QByteArray content = randomBytes(20000, 11);
  serve("client/a.bin", content);
  rules(QString(R"([{"path": "%1", "attempt": [1, 2], "stall_after": 4096}])")
            .arg(remote("client/a.bin"))
            .toUtf8());
  auto task = makeTask("client/a.bin", content.size());
  task->execute();
  ASSERT_TRUE(waitUntil([&] { return task->m_received == 4096; }));
  task->retryOrFail("once");
  EXPECT_EQ(task->m_retries, 1);
  ASSERT_TRUE(waitUntil([&] { return task->m_received == 4096; }));
  task->reset();
  EXPECT_EQ(task->m_state, TASK_IDLE);
  EXPECT_EQ(task->m_retries, 0);
  EXPECT_EQ(task->m_reply, nullptr);
  EXPECT_TRUE(sessionEntries().isEmpty());
  TaskRecorder recorder(task.get());
  EXPECT_EQ(run(*task, recorder).last(), "finished");
  EXPECT_EQ(read("a.bin"), content);
}

// A .gz that the server labels gzip-encoded, as object stores and static-file servers do by
// the suffix, is written as it is stored, for its hash to match: the request asks for the body
// as stored, and nothing decodes it.
TEST_F(DownloadTaskTest, AGzipLabelledFileIsWrittenAsStored) {
  const QByteArray stored = gzipped(QByteArray("the release notes\n").repeated(2000));
  ASSERT_FALSE(stored.isEmpty());
  serve("client/notes.txt.gz", stored);
  rules(QString(R"([{"path": "%1", "content_encoding": "gzip"}])")
            .arg(remote("client/notes.txt.gz"))
            .toUtf8());
  auto task = makeTask("client/notes.txt.gz", stored.size());
  TaskRecorder recorder(task.get());
  EXPECT_EQ(run(*task, recorder).last(), "finished");
  EXPECT_TRUE(read("notes.txt.gz") == stored) << read("notes.txt.gz").size() << " bytes written";
  const QList<DownloadServer::Request> requests = server.requests();
  ASSERT_EQ(requests.size(), 1);
  EXPECT_EQ(requests[0].acceptEncoding.toStdString(), "identity");
}

// The test server as an HTTP proxy: a request sent to it in absolute form is forwarded
// to the download area named in it, or answered by the server itself when it names it; the
// log tells proxied requests apart.
TEST_F(DownloadTaskTest, DownloadThroughTheServerAsAProxy) {
  const QByteArray content = randomBytes(30000, 12);
  serve("client/a.bin", content);
  DownloadServer proxy;
  ASSERT_TRUE(proxy.isReady());
  for (DownloadServer* through : {&proxy, &server}) {
    SCOPED_TRACE(through == &proxy ? "another server" : "the area itself");
    manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1",
                                   static_cast<quint16>(through->port())));
    auto task = makeTask("client/a.bin", content.size());
    TaskRecorder recorder(task.get());
    EXPECT_EQ(run(*task, recorder).last(), "finished");
    EXPECT_EQ(read("a.bin"), content);
    ASSERT_TRUE(QFile::remove(session("a.bin")));
  }
  const QList<DownloadServer::Request> viaProxy = proxy.requests();
  ASSERT_EQ(viaProxy.size(), 1);
  EXPECT_TRUE(viaProxy[0].proxied);
  EXPECT_EQ(viaProxy[0].path, remote("client/a.bin"));
  const QList<DownloadServer::Request> atArea = server.requests();
  ASSERT_EQ(atArea.size(), 2);
  EXPECT_FALSE(atArea[0].proxied) << "forwarded by the proxy as a plain request";
  EXPECT_TRUE(atArea[1].proxied);
  EXPECT_EQ(atArea[1].attempt, 2);
}

}  // namespace
