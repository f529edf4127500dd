// The product-file step against the download test server: what a run fetches, the weights
// of its children, the signature check with the key built into the updater, and a product
// file that fails its check. Files are signed with the build's test key pair (see
// test_signature_checks.cpp).
#include <QProcess>

#include "checksignaturetaskspecification.h"
#include "downloadtestutil.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "inidownloadtaskspecification.h"
#include "packedfile.h"
#include "wait_bound.h"

#if KV_BUILTIN_KEY_IS_TEST_KEY
#define KV_NEEDS_TEST_KEY()
#else
#define KV_NEEDS_TEST_KEY() GTEST_SKIP() << "the built-in key is not the local test key"
#endif

namespace {

const QByteArray kIni = "[client]\nkv3client_mac=0123::12\n";

// A PSS signature (SHA-1, MGF1-SHA-1, salt 8) of data with the key pair's private half.
QByteArray sign(const QByteArray& data, const QString& key = "test") {
  QTemporaryDir dir;
  QFile in(dir.filePath("data"));
  if (!in.open(QIODevice::WriteOnly) || in.write(data) != data.size()) return QByteArray();
  in.close();
  QProcess openssl;
  openssl.start(KV_OPENSSL_PROGRAM, {"dgst", "-sha1", "-sigopt", "rsa_padding_mode:pss", "-sigopt",
                                     "rsa_pss_saltlen:8", "-sigopt", "rsa_mgf1_md:sha1", "-sign",
                                     QString(KV_TEST_KEY_DIR) + "/" + key + "_private.pem", "-out",
                                     dir.filePath("sig"), dir.filePath("data")});
  EXPECT_TRUE(openssl.waitForFinished(kvtest::waitMs()));
  EXPECT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();
  QFile out(dir.filePath("sig"));
  return out.open(QIODevice::ReadOnly) ? out.readAll() : QByteArray();
}

class ProductFileTest : public DownloadFixture {
 protected:
  // The release's product file on the server: packed, with its signature.
  void publish(const QString& name, const QByteArray& ini, const QByteArray& signature) {
    serve(name + "._lzma2_", packedFile(ini));
    serve(name + ".sig", signature);
  }
  void put(const QString& rel, const QByteArray& data) {
    QFile f(session(rel));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(data), data.size());
  }
  QStringList run(IniDownloadTaskSpecification& task, TaskRecorder& recorder) {
    task.execute();
    EXPECT_TRUE(waitUntil([&] { return recorder.ends > 0; }));
    drainEvents();
    return recorder.events;
  }
  static QList<qreal> weights(const ComposedTaskSpecification& task) {
    QList<qreal> out;
    for (TaskSpecification* child : task.m_allTasks) out << child->m_weight;
    return out;
  }
};

TEST_F(ProductFileTest, ProductFileNames) {
  EXPECT_EQ(IniDownloadTaskSpecification::productFileName(1), "kv3_client_macosx.ini");
  EXPECT_EQ(IniDownloadTaskSpecification::productFileName(0), "update_macosx.ini");
}

// An empty session folder, in either step: the packed product file and its signature are
// fetched, the product file unpacked and verified; four children weighing 2.0 in all.
TEST_F(ProductFileTest, EmptySessionFetchesUnpacksAndVerifies) {
  KV_NEEDS_TEST_KEY();
  for (int updateType : {1, 0}) {
    SCOPED_TRACE(updateType);
    QDir(sessionDir.path()).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(sessionDir.path()));
    const QString name = updateType == 1 ? "kv3_client_macosx.ini" : "update_macosx.ini";
    publish(name, kIni, sign(kIni));
    config.m_updateType = updateType;
    IniDownloadTaskSpecification task(&manager, &config, nullptr, 0.1);
    TaskRecorder recorder(&task);
    EXPECT_EQ(run(task, recorder),
              (QStringList{"message:Download / check product ini",
                           "message:Downloading " + name + "._lzma2_",
                           "message:Downloading " + name + "._lzma2_ finished",
                           "message:Downloading " + name + ".sig",
                           "message:Downloading " + name + ".sig finished", "finished"}));
    ASSERT_EQ(task.m_allTasks.size(), 4);
    EXPECT_NE(qobject_cast<DownloadTaskSpecification*>(task.m_allTasks[0]), nullptr);
    EXPECT_NE(qobject_cast<FileUnpackTaskSpecification_lzma2*>(task.m_allTasks[1]), nullptr);
    EXPECT_NE(qobject_cast<DownloadTaskSpecification*>(task.m_allTasks[2]), nullptr);
    EXPECT_NE(qobject_cast<CheckSignatureTaskSpecification*>(task.m_allTasks[3]), nullptr);
    EXPECT_EQ(weights(task), (QList<qreal>{0.3333, 1.0, 0.3333, 1.0 - 0.3333 - 0.3333}));
    EXPECT_EQ(static_cast<DownloadTaskSpecification*>(task.m_allTasks[0])->m_givenSize, -1);
    EXPECT_EQ(read(name), kIni);
    EXPECT_TRUE(exists(name + "._lzma2_")) << "the packed download stays";
    EXPECT_TRUE(exists(name + ".sig"));
    EXPECT_NEAR(*std::max_element(recorder.progress.begin(), recorder.progress.end()), 0.2, 1e-12);
    EXPECT_DOUBLE_EQ(recorder.progress.last(), 0.1);
    EXPECT_EQ(server.requestCount(remote(name + "._lzma2_")), 1);
    EXPECT_EQ(server.requestCount(remote(name + ".sig")), 1);
  }
  EXPECT_EQ(server.requests().size(), 4);
}

// Step one with both files present: the check alone, no request.
TEST_F(ProductFileTest, PresentFilesAreOnlyChecked) {
  KV_NEEDS_TEST_KEY();
  const QString name = "update_macosx.ini";
  put(name, kIni);
  put(name + ".sig", sign(kIni));
  config.m_updateType = 0;
  IniDownloadTaskSpecification task(&manager, &config, nullptr, 0.1);
  TaskRecorder recorder(&task);
  EXPECT_EQ(run(task, recorder), (QStringList{"message:Download / check product ini", "finished"}));
  EXPECT_EQ(weights(task), QList<qreal>{1.0});
  EXPECT_TRUE(server.requests().isEmpty());
}

// A product file without its signature: only the signature is fetched.
TEST_F(ProductFileTest, MissingSignatureAloneIsFetched) {
  KV_NEEDS_TEST_KEY();
  const QString name = "kv3_client_macosx.ini";
  publish(name, kIni, sign(kIni));
  put(name, kIni);
  config.m_updateType = 1;
  IniDownloadTaskSpecification task(&manager, &config, nullptr, 0.1);
  TaskRecorder recorder(&task);
  EXPECT_EQ(run(task, recorder).last(), "finished");
  EXPECT_EQ(weights(task), (QList<qreal>{0.3333, 1.0 - 0.3333}));
  EXPECT_EQ(server.requestedPaths(), QStringList{remote(name + ".sig")});
}

// A signature that does not verify fails the step with both texts. The product file, its
// packed form and the signature are deleted, so the next start fetches them again instead
// of failing on the same files for good.
TEST_F(ProductFileTest, BadSignatureFailsAndTheNextRunFetchesAgain) {
  KV_NEEDS_TEST_KEY();
  const QString name = "kv3_client_macosx.ini";
  publish(name, kIni, sign(kIni, "other"));
  config.m_updateType = 1;
  {
    IniDownloadTaskSpecification task(&manager, &config, nullptr, 0.1);
    TaskRecorder recorder(&task);
    run(task, recorder);
    const QStringList messages = recorder.messages();
    ASSERT_GE(messages.size(), 2);
    EXPECT_EQ(messages.mid(messages.size() - 2),
              (QStringList{QString("Signature check failed for %1").arg(session(name)),
                           "Could not verify the product ini file. Aborting"}));
    EXPECT_EQ(recorder.events.last(), "canceled:3");
    EXPECT_EQ(recorder.ends, 2) << "once from the check's verdict, once as the failed child ends";
    EXPECT_TRUE(sessionEntries().isEmpty()) << sessionEntries().join(",").toStdString();
  }
  publish(name, kIni, sign(kIni));
  IniDownloadTaskSpecification again(&manager, &config, nullptr, 0.1);
  TaskRecorder recorder(&again);
  EXPECT_EQ(run(again, recorder).last(), "finished");
  EXPECT_EQ(again.m_allTasks.size(), 4);
  EXPECT_EQ(server.requestCount(remote(name + "._lzma2_")), 2);
  EXPECT_EQ(server.requestCount(remote(name + ".sig")), 2);
}

TEST_F(ProductFileTest, DownloadOrUnpackFailureFailsTheStep) {
  const QString name = "kv3_client_macosx.ini";
  config.m_updateType = 1;
  {
    IniDownloadTaskSpecification task(&manager, &config, nullptr, 0.1);
    TaskRecorder recorder(&task);
    run(task, recorder);
    EXPECT_EQ(recorder.messages().last(), "Unable to download " + name + "._lzma2_");
    EXPECT_EQ(recorder.events.last(), "canceled:3");
    EXPECT_EQ(server.requestCount(remote(name + ".sig")), 0);
  }
  serve(name + "._lzma2_", "not a packed file");
  IniDownloadTaskSpecification task(&manager, &config, nullptr, 0.1);
  TaskRecorder recorder(&task);
  run(task, recorder);
  EXPECT_EQ(
      recorder.messages().last(),
      QString("Could not unpack '%1' to '%2'").arg(session(name + "._lzma2_"), session(name)));
  EXPECT_EQ(recorder.events.last(), "canceled:3");
  EXPECT_FALSE(exists(name));
}

// The product file is unpacked before its signature is checked, so the size its packed form
// declares is checked first: 64 MiB are unpacked and verified, one byte more is refused as
// a file that cannot be unpacked, and nothing is written.
TEST_F(ProductFileTest, UnpackedSizeIsBoundedAtSixtyFourMebibytes) {
  KV_NEEDS_TEST_KEY();
  const QString name = "kv3_client_macosx.ini";
  config.m_updateType = 1;
  const qint64 limit = IniDownloadTaskSpecification::kProductFileLimit;
  ASSERT_EQ(limit, 64 * 1024 * 1024);
  for (const qint64 size : {limit, limit + 1}) {
    SCOPED_TRACE(size);
    QDir(sessionDir.path()).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(sessionDir.path()));
    // A product file padded with blank lines to the size.
    const QByteArray ini = kIni + QByteArray(static_cast<int>(size) - kIni.size(), '\n');
    publish(name, ini, sign(ini));
    IniDownloadTaskSpecification task(&manager, &config, nullptr, 0.1);
    TaskRecorder recorder(&task);
    const QStringList events = run(task, recorder);
    if (size == limit) {
      EXPECT_EQ(events.last(), "finished");
      EXPECT_EQ(QFileInfo(session(name)).size(), limit);
    } else {
      EXPECT_EQ(
          recorder.messages().last(),
          QString("Could not unpack '%1' to '%2'").arg(session(name + "._lzma2_"), session(name)));
      EXPECT_EQ(events.last(), "canceled:3");
      EXPECT_FALSE(exists(name));
    }
  }
}

TEST_F(ProductFileTest, ResetDropsTheChildren) {
  config.m_updateType = 1;
  IniDownloadTaskSpecification task(&manager, &config, nullptr, 0.1);
  task.execute();
  EXPECT_EQ(task.m_allTasks.size(), 4);
  task.reset();
  EXPECT_TRUE(task.m_allTasks.isEmpty());
  EXPECT_EQ(task.m_state, TASK_IDLE);
  drainEvents();
  EXPECT_TRUE(server.requests().isEmpty()) << "the queued start finds nothing to do";
}

}  // namespace
