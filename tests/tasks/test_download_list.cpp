// The downloads step against the download test server: folders, many files at once and
// never more than the network manager's six connections, hash checks, the first failure stopping
// the rest, and a task tree released from the slots its signals reach.
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <map>
#include <utility>

#include "checksignaturetaskspecification.h"
#include "downloadfilelisttaskspecification.h"
#include "downloadtestutil.h"

namespace {

// Content of a test file: distinct per index, some kilobytes long.
QByteArray fileContent(int index, int size = 6000) {
  QByteArray out;
  while (out.size() < size)
    out += QByteArray::number(index) + ":" + QByteArray::number(out.size()) + ";";
  return out.left(size);
}

class DownloadListTest : public DownloadFixture {
 protected:
  QString keyOf(int i) const { return QString("files/f%1.bin").arg(i, 2, 10, QChar('0')); }
  QString remoteOf(int i) const { return remote("client/" + keyOf(i)); }

  // n files in section "client", served and listed in the plan.
  void makeFiles(int n, int size = 6000) {
    for (int i = 1; i <= n; ++i) {
      const QByteArray content = fileContent(i, size);
      serve("client/" + keyOf(i), content);
      DownloadEntry entry;
      entry.section = "client";
      entry.key = keyOf(i);
      entry.hash = sha512(content);
      entry.size = static_cast<quint64>(content.size());
      entries << entry;
    }
  }

  // The download leaves of the tree.
  static QList<DownloadTaskSpecification*> leaves(QObject* root) {
    return root->findChildren<DownloadTaskSpecification*>();
  }
  static int activeLeaves(QObject* root) {
    int n = 0;
    for (DownloadTaskSpecification* leaf : leaves(root))
      if (leaf->m_reply) ++n;
    return n;
  }

  QList<DownloadEntry> entries;
};

TEST_F(DownloadListTest, EmptyPlanNeedsNoDownloads) {
  DownloadFileListTaskSpecification list(&entries, &manager, &config, nullptr, 0.4);
  TaskRecorder recorder(&list);
  list.execute();
  EXPECT_EQ(recorder.events, (QStringList{"message:No downloads needed", "finished"}));
  EXPECT_DOUBLE_EQ(list.m_progress, 0.4);
  drainEvents();
  EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(DownloadListTest, FoldersAreMadeBeforeAnyDownload) {
  for (const char* key : {"a/x", "a/y", "b/c/z", "top"}) {
    DownloadEntry entry;
    entry.section = "client";
    entry.key = key;
    entries << entry;
  }
  DownloadFileListTaskSpecification list(&entries, &manager, &config, nullptr, 0.4);
  EXPECT_TRUE(list.createDownloadDirs());
  EXPECT_EQ(sessionEntries(), (QStringList{"a", "b", "b/c"}));

  // A file where a folder must go: the step fails before any request.
  QFile blocker(session("blocked"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  entries.clear();
  DownloadEntry entry;
  entry.section = "client";
  entry.key = "blocked/inner/x";
  entries << entry;
  DownloadFileListTaskSpecification blocked(&entries, &manager, &config, nullptr, 0.4);
  TaskRecorder recorder(&blocked);
  blocked.execute();
  EXPECT_EQ(recorder.events, (QStringList{QString("message:Could not create dir %1/blocked/inner")
                                              .arg(QDir(sessionDir.path()).canonicalPath()),
                                          "canceled:3"}));
  drainEvents();
  EXPECT_TRUE(server.requests().isEmpty());
}

// Fifty files, six at once: the first six answers wait until all six requests are in, so
// the overlap is certain. Every file is checked against its hash; the total is the plan's
// byte count from the start.
TEST_F(DownloadListTest, FiftyFilesSixAtATime) {
  makeFiles(50);
  QStringList ruleList;
  for (int i = 1; i <= 6; ++i)
    ruleList << QString(R"({"path": "%1", "wait_in_flight": 6})").arg(remoteOf(i));
  rules(("[" + ruleList.join(",") + "]").toUtf8());
  DownloadFileListTaskSpecification list(&entries, &manager, &config, nullptr, 0.4);
  EXPECT_EQ(list.m_maxParallel, 6);
  TaskRecorder recorder(&list);
  list.execute();
  const Poll first = poll(&list);
  EXPECT_EQ(first.total, 50u * 6000u);
  EXPECT_EQ(first.done, 0u);
  int mostActive = 0;
  ASSERT_TRUE(waitUntil([&] {
    mostActive = std::max(mostActive, activeLeaves(&list));
    return recorder.ends > 0;
  })) <<
      [&] {
        QString o;
        for (const auto& r : server.requests())
          o += QString("%1 %2 %3\n").arg(r.path).arg(r.attempt).arg(r.inFlight);
        return o.toStdString();
      }();
  drainEvents();
  EXPECT_EQ(recorder.events.first(), "message:Downloading files");
  EXPECT_EQ(recorder.events.last(), "finished");
  EXPECT_EQ(recorder.messages().count(), 1 + 2 * 50);
  EXPECT_DOUBLE_EQ(list.m_progress, 0.4);
  EXPECT_LE(mostActive, 6);
  EXPECT_EQ(server.maxInFlight(), 6);
  const Poll last = poll(&list);
  EXPECT_EQ(last.done, 50u * 6000u) << "finished downloads still count";
  EXPECT_EQ(last.total, 50u * 6000u);
  for (int i = 1; i <= 50; ++i) {
    EXPECT_EQ(read(keyOf(i)), fileContent(i)) << i;
    EXPECT_EQ(server.requestCount(remoteOf(i)), 1) << i;
  }
  const auto checks = list.findChildren<CheckSignatureTaskSpecification*>();
  ASSERT_EQ(checks.size(), 50);
  for (CheckSignatureTaskSpecification* check : checks) {
    EXPECT_EQ(check->m_state, TASK_FINISHED);
    EXPECT_FALSE(check->m_expectedHash.isEmpty());
  }
}

// streams 8 gains nothing over the network manager's six connections per server: requests beyond
// six would wait in its queue while their stall clock runs. Here each file trickles over about 60
// polls of the clock: the server sends a piece of every answer per tick of a clock file,
// and per tick the test waits until each download the server serves has its piece, then
// polls three times.
TEST_F(DownloadListTest, EightStreamsRunSixAtOnceWithoutTimingOut) {
  makeFiles(50, 20 * 100);
  const QString clock = configDir.filePath("clock");
  rules(QString(R"([{"path": "*", "trickle_ticks": [100, "%1"]}])").arg(clock).toUtf8());
  config.m_streams = 8;
  DownloadFileListTaskSpecification list(&entries, &manager, &config, nullptr, 0.4);
  EXPECT_EQ(list.m_maxParallel, 6);
  TaskRecorder recorder(&list);
  std::map<DownloadTaskSpecification*, int> pollsWhileActive;
  std::map<DownloadTaskSpecification*, qint64> receivedAtPoll;
  int mostActive = 0;
  auto activeServed = [&] {
    QList<DownloadTaskSpecification*> out;
    const QStringList requested = server.requestedPaths();
    for (DownloadTaskSpecification* leaf : leaves(&list))
      if (leaf->m_reply && requested.contains(remote(leaf->m_url))) out << leaf;
    return out;
  };
  list.execute();
  for (int tick = 1; recorder.ends == 0; ++tick) {
    ASSERT_LT(tick, 2000);
    // Every download that runs reaches the server at once, unless the manager holds its
    // request back for want of a connection.
    if (!waitUntil(
            [&] { return activeServed().size() == activeLeaves(&list) || recorder.ends > 0; })) {
      ADD_FAILURE() << "a running download's request waits in the manager's queue";
      break;
    }
    const QList<DownloadTaskSpecification*> served = activeServed();
    ASSERT_TRUE(waitUntil([&] {
      for (DownloadTaskSpecification* leaf : served) {
        auto seen = receivedAtPoll.find(leaf);
        if (leaf->m_reply && leaf->m_received <= (seen == receivedAtPoll.end() ? 0 : seen->second))
          return false;
      }
      return true;
    }));
    mostActive = std::max(mostActive, activeLeaves(&list));
    for (DownloadTaskSpecification* leaf : leaves(&list)) {
      if (leaf->m_reply) {
        pollsWhileActive[leaf] += 3;
        receivedAtPoll[leaf] = leaf->m_received;
      }
    }
    for (int i = 0; i < 3; ++i) poll(&list);
    ASSERT_NO_FATAL_FAILURE(setClock(clock, tick));
    drainEvents();
  }
  drainEvents();
  EXPECT_EQ(recorder.events.last(), "finished");
  for (const QString& text : recorder.messages())
    EXPECT_FALSE(text.endsWith("timed out")) << text.toStdString();
  EXPECT_LE(mostActive, 6);
  EXPECT_LE(server.maxInFlight(), 6);
  ASSERT_EQ(pollsWhileActive.size(), 50u);
  int fewest = std::numeric_limits<int>::max();
  for (const auto& entry : pollsWhileActive) fewest = std::min(fewest, entry.second);
  EXPECT_GT(fewest, 16) << "each file spans more than 16 polls";
  for (int i = 1; i <= 50; ++i) {
    EXPECT_EQ(read(keyOf(i)), fileContent(i, 2000)) << i;
    EXPECT_EQ(server.requestCount(remoteOf(i)), 1) << i;
  }
}

// The server's count of requests at once, which the tests above check, is what the client had
// going: a request has ended once the last byte of its answer is out, though the handler that
// sent it runs again only later. Two managers, so that the second request comes over a
// connection of its own while the first one's handler still holds its connection.
TEST_F(DownloadListTest, TheServerCountsOnlyWhatTheClientHasGoing) {
  struct Case {
    const char* name;
    const char* rule;  // more of the first request's rule
    int status;
  };
  const Case cases[] = {{"by its length", "", 200},
                        {"chunked", R"(, "chunked": true)", 200},
                        {"an error", R"(, "status": 404)", 404}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadServer fresh;
    ASSERT_TRUE(fresh.isReady());
    ASSERT_TRUE(fresh.addFile(QString::number(kTestVersion) + "/client/a", fileContent(1)));
    ASSERT_TRUE(fresh.addFile(QString::number(kTestVersion) + "/client/b", fileContent(2)));
    const QString letGo = configDir.filePath(QString("let_go_%1").arg(&c - cases));
    ASSERT_TRUE(fresh.setRules(QString(R"([{"path": "%1", "hold_after": "%2"%3}])")
                                   .arg(remote("client/a"), letGo, c.rule)
                                   .toUtf8()));
    CurlNetworkAccessManager second;
    second.setProxy(QNetworkProxy::NoProxy);
    const std::pair<CurlNetworkAccessManager*, const char*> gets[] = {{&manager, "client/a"},
                                                                      {&second, "client/b"}};
    for (const auto& get : gets) {
      QNetworkReply* reply =
          get.first->get(QNetworkRequest(QUrl(fresh.baseUrl() + remote(get.second).mid(1))));
      ASSERT_TRUE(waitUntil([&] { return reply->isFinished(); })) << get.second;
      EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                get.first == &manager ? c.status : 200);
      reply->deleteLater();
      drainEvents();
    }
    QFile(letGo).open(QIODevice::WriteOnly);
    ASSERT_TRUE(waitUntil([&] { return fresh.inFlight() == 0; }));
    EXPECT_EQ(fresh.maxInFlight(), 1);
    EXPECT_EQ(fresh.requests().size(), 2);
  }
}

// One flipped byte: the file fails its hash check, no later file is requested, the five
// downloads still running abort, and nothing partial stays. The checked file stays; the
// next start finds it with the wrong hash and queues it again.
TEST_F(DownloadListTest, FlippedByteStopsTheList) {
  makeFiles(50);
  QStringList ruleList{
      QString(R"({"path": "%1", "wait_in_flight": 6, "flip": 100})").arg(remoteOf(1))};
  for (int i = 2; i <= 6; ++i)
    ruleList << QString(R"({"path": "%1", "stall_after": 4096})").arg(remoteOf(i));
  rules(("[" + ruleList.join(",") + "]").toUtf8());
  DownloadFileListTaskSpecification list(&entries, &manager, &config, nullptr, 0.4);
  TaskRecorder recorder(&list);
  list.execute();
  ASSERT_TRUE(waitUntil([&] { return recorder.ends > 0; }));
  drainEvents();
  const QStringList messages = recorder.messages();
  EXPECT_TRUE(messages.contains(QString("Signature check failed for %1").arg(session(keyOf(1)))))
      << messages.join("\n").toStdString();
  for (int i = 2; i <= 6; ++i)
    EXPECT_TRUE(messages.contains("Abort downloading client/" + keyOf(i))) << i;
  EXPECT_EQ(recorder.events.last(), "canceled:3");
  EXPECT_EQ(recorder.ends, 1);
  QStringList requested = server.requestedPaths();
  requested.sort();
  QStringList firstSix;
  for (int i = 1; i <= 6; ++i) firstSix << remoteOf(i);
  EXPECT_EQ(requested, firstSix);
  EXPECT_EQ(sessionEntries(), (QStringList{"files", keyOf(1)}));
}

// A size of 0 is an unknown size, as a size that is no number reads as 0: the file comes
// whole and its hash decides. Only an entry whose hash is the empty file's (in any case) is
// cut at 0 bytes, however much the server sends.
TEST_F(DownloadListTest, ASizeOfZeroIsUnknownUnlessTheHashIsTheEmptyFiles) {
  makeFiles(2);
  entries[0].size = 0;
  serve("client/" + keyOf(2), QByteArray());
  entries[1].hash = sha512(QByteArray()).toUpper();
  entries[1].size = 0;
  rules(QString(R"([{"path": "%1", "endless": true}])").arg(remoteOf(2)).toUtf8());
  DownloadFileListTaskSpecification list(&entries, &manager, &config, nullptr, 0.4);
  TaskRecorder recorder(&list);
  list.execute();
  ASSERT_TRUE(waitUntil([&] { return recorder.ends > 0; }));
  drainEvents();
  EXPECT_EQ(recorder.events.last(), "finished") << recorder.messages().join("\n").toStdString();
  EXPECT_EQ(read(keyOf(1)), fileContent(1));
  EXPECT_EQ(read(keyOf(2)), QByteArray());
  EXPECT_EQ(server.requestCount(remoteOf(1)), 1);
  EXPECT_EQ(server.requestCount(remoteOf(2)), 1);
}

// An entry without a hash is checked against a signature beside the download instead;
// without one it fails like a mismatch.
TEST_F(DownloadListTest, EntryWithoutHashNeedsASignature) {
  makeFiles(1);
  entries[0].hash.clear();
  DownloadFileListTaskSpecification list(&entries, &manager, &config, nullptr, 0.4);
  TaskRecorder recorder(&list);
  list.execute();
  ASSERT_TRUE(waitUntil([&] { return recorder.ends > 0; }));
  drainEvents();
  const QString file = session(keyOf(1));
  EXPECT_TRUE(recorder.messages().contains(
      QString("Could not open file %1 for reading").arg(file + ".sig")));
  EXPECT_TRUE(recorder.messages().contains(QString("Signature check failed for %1").arg(file)));
  EXPECT_EQ(recorder.events.last(), "canceled:3");
}

TEST_F(DownloadListTest, ResetDropsTheChildrenAndTheTotal) {
  makeFiles(3);
  DownloadFileListTaskSpecification list(&entries, &manager, &config, nullptr, 0.4);
  TaskRecorder recorder(&list);
  list.execute();
  ASSERT_TRUE(waitUntil([&] { return recorder.ends > 0; }));
  EXPECT_EQ(list.m_total, 18000);
  list.reset();
  EXPECT_EQ(list.m_total, 0);
  EXPECT_TRUE(list.m_allTasks.isEmpty());
  EXPECT_EQ(list.m_state, TASK_IDLE);
  list.execute();
  ASSERT_TRUE(waitUntil([&] { return recorder.ends > 1; }));
  EXPECT_EQ(recorder.events.last(), "finished");
}

// A slot reached by `error` or `canceled` may run a message box whose event loop releases
// the whole tree. Here the slot deletes it outright; nothing may touch it afterwards
// (AddressSanitizer reports any use).
TEST_F(DownloadListTest, TreeDeletedFromAnErrorSlot) {
  makeFiles(2);
  ASSERT_TRUE(QDir(sessionDir.path()).mkpath(keyOf(1)));  // a folder where the file goes
  QPointer<DownloadFileListTaskSpecification> list =
      new DownloadFileListTaskSpecification(&entries, &manager, &config, nullptr, 0.4);
  QStringList errors;
  QObject::connect(list, &TaskSpecification::error, [&](const QString& text) {
    errors << text;
    delete list.data();
  });
  list->execute();
  ASSERT_TRUE(waitUntil([&] { return list.isNull(); }));
  drainEvents();
  EXPECT_EQ(errors,
            QStringList{QString("Unable to create file %1 for saving").arg(session(keyOf(1)))});
}

TEST_F(DownloadListTest, TreeDeletedFromTheLastTimeOutsCanceled) {
  makeFiles(1);
  rules(R"([{"path": "*", "stall_after": 0}])");
  QPointer<DownloadFileListTaskSpecification> list =
      new DownloadFileListTaskSpecification(&entries, &manager, &config, nullptr, 0.4);
  QStringList messages;
  QObject::connect(list, &TaskSpecification::message,
                   [&](const QString& text) { messages << text; });
  QObject::connect(list, &TaskSpecification::canceled, [&](TaskSpecification* task) {
    EXPECT_EQ(task->m_state, TASK_FAILED);
    delete list.data();
  });
  list->execute();
  for (int attempt = 1; attempt <= 5; ++attempt) {
    ASSERT_TRUE(waitForRequests(remoteOf(1), attempt));
    ASSERT_TRUE(waitUntil([&] {
      const auto all = leaves(list);
      return !all.isEmpty() && all[0]->m_reply &&
             all[0]->m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    }));
    const int timeOuts = messages.count("file client/" + keyOf(1) + " timed out");
    for (int i = 0; i < 16; ++i) poll(list);
    ASSERT_TRUE(waitUntil([&] {
      return list.isNull() || messages.count("file client/" + keyOf(1) + " timed out") > timeOuts;
    }));
  }
  ASSERT_TRUE(waitUntil([&] { return list.isNull(); }));
  drainEvents();
  EXPECT_EQ(messages.last(), "Unable to download client/" + keyOf(1));
  EXPECT_TRUE(sessionEntries() == QStringList{"files"}) << sessionEntries().join(",").toStdString();
}

}  // namespace
