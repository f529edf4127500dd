// RSA-PSS signatures (SHA-1, salt length 8) and SHA-512 hash checks. Signatures are
// made with the openssl command line and the key pairs of <build>/keys/: "test" is the
// pair whose public half is built in (unless the build names another key), "other" is
// the wrong key.
#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "checksignaturetaskspecification.h"
#include "rsahelper.h"
#include "special_entries.h"
#include "tasktestutil.h"
#include "wait_bound.h"

namespace {

// The build passes this folder in as a macro. For each pair the tests read name_public.der, and
// openssl signs with name_private.pem; test_private.der is also imported directly.
const QString kKeyDir = KV_TEST_KEY_DIR;

// A file that cannot be opened and an empty one both give an empty array, so callers that need
// real data check the size, as SetUp does for the keys.
QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Opening with WriteOnly truncates, so a second call replaces the whole file. The data is flushed
// when f goes out of scope, before a check or openssl reads it. A failed ASSERT here marks the
// test as failed but returns only from this helper; the calling test body goes on.
void writeAll(const QString& path, const QByteArray& data) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << f.errorString().toStdString();
  ASSERT_EQ(f.write(data), data.size());
}

// Collects the Qt debug lines written while it lives.
class LogCapture {
 public:
  // The handler is process-wide, and the one it replaces is kept for the destructor to put back.
  // The shared list is cleared here, so lines from an earlier capture cannot satisfy a later test.
  LogCapture() : m_previous(qInstallMessageHandler(&LogCapture::handler)) { lines().clear(); }
  ~LogCapture() { qInstallMessageHandler(m_previous); }
  // Static because a Qt message handler is a plain function pointer and has no object to write to.
  // All captures therefore share this one list.
  static QStringList& lines() {
    static QStringList captured;
    return captured;
  }
  // Compares the beginning of a line only, so a test can leave out the variable text that follows,
  // such as a path or an error.
  bool contains(const QString& start) const {
    for (const QString& line : lines())
      if (line.startsWith(start)) return true;
    return false;
  }

 private:
  // The previous handler is not called, so captured lines do not reach the usual log output.
  static void handler(QtMsgType, const QMessageLogContext&, const QString& text) {
    lines() << text;
  }
  QtMessageHandler m_previous;
};

class SignatureTest : public ::testing::Test {
 protected:
  // A fatal failure in here keeps the test body from running, so tests can rely on the file and
  // both public keys being present.
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    file = tmp.filePath("kv3_client_macosx.ini");
    content = "[client]\nkv3client_mac=abc::12\n";
    writeAll(file, content);
    testKey = readAll(kKeyDir + "/test_public.der");
    otherKey = readAll(kKeyDir + "/other_public.der");
    // A missing key file was read as an empty array and is caught here. 140 bytes is the DER size
    // of a 1024-bit public key: 3 bytes of outer header, 132 for the modulus with its header and
    // leading zero, and 5 for the exponent 65537.
    ASSERT_EQ(testKey.size(), 140);
    ASSERT_EQ(otherKey.size(), 140);
  }

  // A PSS signature of path with SHA-1, MGF1-SHA-1 and the given salt length.
  QByteArray sign(const QString& path, int saltLength = 8, const QString& key = "test") {
    // Kept apart from file + ".sig", the name the check itself reads, so making a signature does
    // not also install one. Tests that need it in place write the returned bytes there.
    const QString out = path + ".opensslsig";
    QProcess openssl;
    openssl.start(KV_OPENSSL_PROGRAM,
                  {"dgst", "-sha1", "-sigopt", "rsa_padding_mode:pss", "-sigopt",
                   QString("rsa_pss_saltlen:%1").arg(saltLength), "-sigopt", "rsa_mgf1_md:sha1",
                   "-sign", kKeyDir + "/" + key + "_private.pem", "-out", out, path});
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. If openssl fails,
    // the test is marked as failed and the caller gets whatever the output file held, which is an
    // empty array if there is none.
    EXPECT_TRUE(openssl.waitForFinished(kvtest::waitMs()));
    EXPECT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();
    const QByteArray signature = readAll(out);
    QFile::remove(out);
    return signature;
  }

  QTemporaryDir tmp;
  QString file;
  // The same bytes SetUp writes to the file. Some tests sign the file and verify this array, so
  // the two must stay equal there; a test that rewrites the file has to write this back before it
  // signs again.
  QByteArray content;
  QByteArray testKey;
  QByteArray otherKey;
};

TEST_F(SignatureTest, ValidSignatureVerifiesAndOneChangedByteDoesNot) {
  const QByteArray signature = sign(file);
  // An RSA signature is as long as the modulus: 1024 bits, so 128 bytes.
  ASSERT_EQ(signature.size(), 128);
  EXPECT_TRUE(CheckSigFunc::verifySignature(testKey, content, signature));
  QByteArray changed = content;
  // Flips the lowest bit of the 'i' in "[client]" (0x69 becomes 0x68, 'h'). The length stays the
  // same, so the refusal can only come from the content.
  changed[3] = changed[3] ^ 0x01;
  EXPECT_FALSE(CheckSigFunc::verifySignature(testKey, changed, signature));
}

// A signature that does not match the key: usually its decoded form is malformed, which
// the library reports as an error; otherwise it verifies as false. Either fails.
bool verifiesOrThrows(const QByteArray& key, const QByteArray& data, const QByteArray& signature) {
  // Only the library wrapper's own exception counts as a refusal; another type passes through and
  // fails the test.
  try {
    return CheckSigFunc::verifySignature(key, data, signature);
  } catch (const crypt_exception&) {
    return false;
  }
}

TEST_F(SignatureTest, WrongKeyDoesNotVerify) {
  EXPECT_FALSE(verifiesOrThrows(otherKey, content, sign(file)));
  // The counterpart to the line above: the other pair's signature does verify with its own key, so
  // the refusal there comes from the mismatch and not from an unusable key file.
  EXPECT_TRUE(verifiesOrThrows(otherKey, content, sign(file, 8, "other")));
}

TEST_F(SignatureTest, AnotherSaltLengthDoesNotVerify) {
  // The salt length fixes where the padding ends. With SHA-1's 20 bytes and a 128-byte block, salt
  // 8 leaves 128 - 20 - 8 - 2 = 98 zero bytes, salt 20 leaves 86 and salt 0 leaves 106, so the
  // verifier finds the separator in the wrong place.
  EXPECT_FALSE(verifiesOrThrows(testKey, content, sign(file, 20)));
  EXPECT_FALSE(verifiesOrThrows(testKey, content, sign(file, 0)));
}

// The key imported fine and the verification throws: the key must still be released
// (AddressSanitizer's leak check fails the run otherwise).
TEST_F(SignatureTest, SignatureOfWrongLengthThrows) {
  const QByteArray signature = sign(file);
  // One byte short of and one byte over the 128 the key calls for. A wrong length has to throw,
  // unlike changed content, which gives false.
  for (const QByteArray& bad : {signature.left(127), signature + QByteArray(1, '\0')}) {
    try {
      CheckSigFunc::verifySignature(testKey, content, bad);
      ADD_FAILURE() << "no exception for " << bad.size() << " bytes";
    } catch (const crypt_exception& e) {
      // rfind with position 0 tests for a prefix: the text starts with the name of the failing
      // library call, and the rest is the library's own wording.
      EXPECT_EQ(std::string(e.what()).rfind("rsa_verify_hash: ", 0), 0u) << e.what();
    }
  }
}

// The import fails: the library has released the key itself, and nothing may free it
// again (AddressSanitizer reports a double free otherwise).
TEST_F(SignatureTest, TruncatedKeyThrowsWithTheLibraryText) {
  // The DER header still announces 137 bytes after itself, but only 97 of them are left.
  const QByteArray truncated = testKey.left(100);
  rsa_key probe;
  // Calls the library directly to learn its error code, so the expected text follows the linked
  // library instead of being spelled out here.
  const int err = rsa_import(reinterpret_cast<const unsigned char*>(truncated.constData()),
                             truncated.size(), &probe);
  ASSERT_NE(err, CRYPT_OK);
  const std::string expected = std::string("rsa_import: ") + error_to_string(err);

  rsa_key key;
  try {
    rsaImportKey(&key, reinterpret_cast<const unsigned char*>(truncated.constData()),
                 truncated.size());
    ADD_FAILURE() << "no exception";
    // Reached only if the import wrongly succeeded; the key is then ours to release.
    rsa_free(&key);
  } catch (const crypt_exception& e) {
    EXPECT_EQ(e.what(), expected);
  }
  EXPECT_THROW(CheckSigFunc::verifySignature(truncated, content, sign(file)), crypt_exception);
  // An empty key is refused before the library sees it, which would end the process.
  EXPECT_THROW(CheckSigFunc::verifySignature(QByteArray(), content, sign(file)), crypt_exception);
}

TEST_F(SignatureTest, SecondInitKeepsTheIndices) {
  // Both indices must be valid before this test calls rsaInit itself, so the call below is a
  // repeat. Signing and verifying look up the hash and generator by these numbers, and a repeat
  // must not move them.
  const int hash = rsaHashIndex();
  const int prng = rsaPrngIndex();
  ASSERT_GE(hash, 0);
  ASSERT_GE(prng, 0);
  EXPECT_NO_THROW(rsaInit());
  EXPECT_EQ(rsaHashIndex(), hash);
  EXPECT_EQ(rsaPrngIndex(), prng);
}

TEST_F(SignatureTest, OwnSignaturesVerifyHereAndWithOpenssl) {
  const QByteArray privateDer = readAll(kKeyDir + "/test_private.der");
  rsa_key key;
  rsaImportKey(&key, reinterpret_cast<const unsigned char*>(privateDer.constData()),
               privateDer.size());
  unsigned char signature[256];
  // Goes in as the buffer's capacity and comes back as the number of bytes written, 256 and then
  // 128 here.
  unsigned long length = sizeof(signature);
  try {
    rsaSignData(&key, reinterpret_cast<const unsigned char*>(content.constData()), content.size(),
                signature, &length);
  } catch (...) {
    // rsa_key is a plain C struct without a destructor, so it has to be released on the throwing
    // path as well as on the normal one.
    rsa_free(&key);
    throw;
  }
  rsa_free(&key);
  ASSERT_EQ(length, 128u);
  const QByteArray sig(reinterpret_cast<const char*>(signature), int(length));
  EXPECT_TRUE(CheckSigFunc::verifySignature(testKey, content, sig));

  writeAll(file + ".sig", sig);
  QProcess openssl;
  // Checks the signature with an independent implementation: -prverify takes the public half from
  // the private key file. The options must match those in sign(), or openssl would refuse a good
  // signature.
  openssl.start(KV_OPENSSL_PROGRAM,
                {"dgst", "-sha1", "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:8",
                 "-sigopt", "rsa_mgf1_md:sha1", "-prverify", kKeyDir + "/test_private.pem",
                 "-signature", file + ".sig", file});
  ASSERT_TRUE(openssl.waitForFinished(kvtest::waitMs()));
  EXPECT_EQ(openssl.exitCode(), 0) << openssl.readAll().toStdString();
}

TEST_F(SignatureTest, KeyFilesAndBuffersRoundTrip) {
  rsa_key key;
  rsaMakeKey(&key);
  const std::string pubPath = tmp.filePath("made_public.der").toStdString();
  try {
    rsaExportKeyToFile(&key, PK_PUBLIC, pubPath);
  } catch (...) {
    rsa_free(&key);
    throw;
  }
  // The pair is no longer needed once its public half is in the file; what follows works from the
  // file alone.
  rsa_free(&key);

  unsigned char* buffer = nullptr;
  unsigned long length = 0;
  readFileToBuffer(pubPath, &buffer, &length);
  EXPECT_EQ(length, 140u) << "a 1024-bit key with exponent 65537";
  const std::string copyPath = tmp.filePath("copy.der").toStdString();
  writeBufferToFile(copyPath, buffer, length);
  // The buffer that readFileToBuffer hands out belongs to the caller and is released with free,
  // not delete.
  std::free(buffer);

  rsa_key imported;
  rsaImportKeyFromFile(&imported, copyPath);
  EXPECT_EQ(imported.type, PK_PUBLIC);
  rsa_free(&imported);

  const std::string missing = tmp.filePath("missing").toStdString();
  // Starts as null so that the free below is harmless when the read throws without having
  // allocated anything.
  unsigned char* none = nullptr;
  try {
    readFileToBuffer(missing, &none, &length);
    ADD_FAILURE() << "no exception";
  } catch (const crypt_exception& e) {
    EXPECT_EQ(e.what(), "Cannot open file for reading: " + missing);
  }
  std::free(none);
  // Never filled, because the file cannot be read, so there is no key to release.
  rsa_key unused;
  EXPECT_THROW(rsaImportKeyFromFile(&unused, missing), crypt_exception);
}

#if KV_BUILTIN_KEY_IS_TEST_KEY
// Use it as the first statement of a test body: GTEST_SKIP returns from the function it stands in.
// Tests that sign with the local pair and check with the built-in key need it, since they can pass
// only if the two belong together.
#define KV_NEEDS_TEST_KEY()
#else
#define KV_NEEDS_TEST_KEY() GTEST_SKIP() << "the built-in key is not the local test key"
#endif

TEST_F(SignatureTest, SignatureFileBesideTheFileIsCheckedWithTheBuiltInKey) {
  KV_NEEDS_TEST_KEY();
  writeAll(file + ".sig", sign(file));
  // Without a hash the check takes the signature from file + ".sig".
  CheckSigFunc good(file, QString());
  EXPECT_TRUE(good.run());

  QByteArray changed = content;
  changed[0] = 'X';
  writeAll(file, changed);
  CheckSigFunc flipped(file, QString());
  EXPECT_FALSE(flipped.run());

  // The original content goes back first, so that the wrong key is the one remaining reason for
  // the next check to fail.
  writeAll(file, content);
  writeAll(file + ".sig", sign(file, 8, "other"));
  CheckSigFunc wrongKey(file, QString());
  EXPECT_FALSE(wrongKey.run());
}

TEST_F(SignatureTest, CheckReportsTheFailureKinds) {
  {
    CheckSigFunc noSig(file, QString());
    QStringList messages;
    // Connected before run(), which sends the message while it is working.
    QObject::connect(&noSig, &ASyncFunc::message, [&](const QString& m) { messages << m; });
    LogCapture log;
    EXPECT_FALSE(noSig.run());
    EXPECT_EQ(messages,
              QStringList{QString("Could not open file %1 for reading").arg(file + ".sig")});
    EXPECT_TRUE(log.contains("RSA check failed, could not read"));
  }
  // Empty, one byte short and one byte over 128. The verification throws for these, and run() must
  // turn that into false and a log line instead of letting the exception out.
  for (int size : {0, 127, 129}) {
    writeAll(file + ".sig", QByteArray(size, '\x42'));
    CheckSigFunc badSig(file, QString());
    LogCapture log;
    EXPECT_FALSE(badSig.run()) << size;
    EXPECT_TRUE(log.contains("RSA check failed, caught exception")) << size;
  }
}

// Hash checks: SHA-512 hex, compared ignoring case and nothing else.
struct HashCase {
  const char* name;
  const char* content;
  int transform;  // 0 as is, 1 upper case, 2 leading blank, 3 trailing blank, 4 other content
  bool pass;
};

class HashCheckTest : public SignatureTest, public ::testing::WithParamInterface<HashCase> {};

TEST_P(HashCheckTest, ComparesSha512Hex) {
  const HashCase& c = GetParam();
  writeAll(file, c.content);
  // toHex gives lower-case digits, which the transforms below then alter. Case 4 hashes different
  // data, so the hash is well formed but belongs to another file.
  QString hash = QString::fromLatin1(
      QCryptographicHash::hash(c.transform == 4 ? QByteArray("other") : QByteArray(c.content),
                               QCryptographicHash::Sha512)
          .toHex());
  if (c.transform == 1)
    hash = hash.toUpper();
  else if (c.transform == 2)
    hash = " " + hash;
  else if (c.transform == 3)
    hash += " ";
  CheckSigFunc check(file, hash);
  EXPECT_EQ(check.run(), c.pass);
}

const HashCase kHashCases[] = {
    {"LowerCase", "payload", 0, true},
    {"UpperCase", "payload", 1, true},
    {"LeadingBlank", "payload", 2, false},
    {"TrailingBlank", "payload", 3, false},
    {"EmptyFile", "", 0, true},
    {"OtherContent", "payload", 4, false},
};

INSTANTIATE_TEST_SUITE_P(Hashes, HashCheckTest, ::testing::ValuesIn(kHashCases),
                         [](const ::testing::TestParamInfo<HashCase>& info) {
                           // The row's name becomes the end of the test's name, so it must be
                           // unique in the table and hold only letters, digits and underscores.
                           return std::string(info.param.name);
                         });

TEST_F(SignatureTest, HashCheckOfAMissingFileFailsWithItsMessage) {
  // The hash is never compared, because opening the file fails first; any non-empty text would do.
  CheckSigFunc check(tmp.filePath("missing"), "00");
  QStringList messages;
  QObject::connect(&check, &ASyncFunc::message, [&](const QString& m) { messages << m; });
  EXPECT_FALSE(check.run());
  EXPECT_EQ(
      messages,
      QStringList{QString("Could not open file %1 for reading").arg(tmp.filePath("missing"))});
}

TEST_F(SignatureTest, HashCheckReadsAFileOfSeveralPiecesWhole) {
  // Two and a half pieces, with one changed byte in the last, partial one.
  QByteArray data(CheckSigFunc::kHashChunkSize * 5 / 2, 'k');
  writeAll(file, data);
  const QString hash =
      QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex());
  EXPECT_TRUE(CheckSigFunc(file, hash).run());
  // hash still belongs to the old data, so a check that skipped the partial last piece would
  // wrongly pass here.
  data[data.size() - 1] = 'x';
  writeAll(file, data);
  EXPECT_FALSE(CheckSigFunc(file, hash).run());
}

// An entry that is not a regular file, as the checked file or as its signature, is one that
// cannot be opened: the check fails with that text at once, never waiting on the open (a
// FIFO's waits for a writer) nor reading without end (a device's).
class SpecialEntryCheckTest : public SignatureTest,
                              public ::testing::WithParamInterface<SpecialEntry> {};

TEST_P(SpecialEntryCheckTest, FailsAsOneThatCannotBeOpened) {
  const QString entry = tmp.filePath("entry");
  ASSERT_TRUE(makeSpecialEntry(GetParam(), entry));
  ASSERT_TRUE(makeSpecialEntry(GetParam(), file + ".sig"));
  // The hash of no data at all, so a check that took the entry for an empty file would pass and be
  // noticed.
  const QString hash = QString::fromLatin1(
      QCryptographicHash::hash(QByteArray(), QCryptographicHash::Sha512).toHex());
  struct Check {
    QString file;
    QString hash;
    QString named;  // the file the failure text names
  };
  for (const Check& c : {Check{entry, hash, entry}, Check{entry, QString(), entry},
                         Check{file, QString(), file + ".sig"}}) {
    SCOPED_TRACE((c.file + " " + (c.hash.isEmpty() ? "signature" : "hash")).toStdString());
    using Outcome = std::pair<bool, QStringList>;
    Outcome outcome;
    // The work uses its own copy of c and returns its result by value, so it refers to nothing in
    // this test's frame. The Outcome alias is needed because the comma in the pair type would
    // split the macro's argument.
    ASSERT_TRUE(endsWithin<Outcome>(
        [c] {
          CheckSigFunc check(c.file, c.hash);
          QStringList messages;
          QObject::connect(&check, &ASyncFunc::message, [&](const QString& m) { messages << m; });
          const bool pass = check.run();
          return Outcome(pass, messages);
        },
        &outcome))
        << "the check waits or reads without end";
    EXPECT_FALSE(outcome.first);
    EXPECT_EQ(outcome.second,
              QStringList{QString("Could not open file %1 for reading").arg(c.named)});
  }
}

INSTANTIATE_TEST_SUITE_P(Entries, SpecialEntryCheckTest,
                         ::testing::Values(SpecialEntry::Fifo, SpecialEntry::Socket,
                                           SpecialEntry::LinkToFifo, SpecialEntry::LinkToDevice),
                         [](const ::testing::TestParamInfo<SpecialEntry>& info) {
                           return std::string(specialEntryName(info.param));
                         });

// The task: checkDone before the state changes; m_failIsFatal decides between failing
// and finishing after a failed check.
struct TaskCase {
  const char* name;
  bool match;
  bool fatal;
  const char* last;
};

class CheckTaskTest : public SignatureTest, public ::testing::WithParamInterface<TaskCase> {};

TEST_P(CheckTaskTest, ReportsInOrder) {
  const TaskCase& c = GetParam();
  const QString hash = QString::fromLatin1(
      QCryptographicHash::hash(c.match ? content : QByteArray("nope"), QCryptographicHash::Sha512)
          .toHex());
  CheckSignatureTaskSpecification task(file, hash, c.fatal, nullptr, 0.2);
  TaskRecorder recorder(&task);
  // Written into the recorder's own list, so that checkDone and the task's other signals end up in
  // one sequence and their order can be compared.
  QObject::connect(&task, &CheckSignatureTaskSpecification::checkDone,
                   [&](bool pass, CheckSignatureTaskSpecification* sender) {
                     EXPECT_EQ(sender, &task);
                     recorder.events << QString("checkDone:%1").arg(pass);
                   });
  task.execute();
  // execute() may return before the check is done, so the test waits for an ending signal before
  // it looks at the events.
  ASSERT_TRUE(waitUntil([&] { return recorder.ends > 0; }));
  QStringList expected;
  // The failure message comes before checkDone, and whether the failure is fatal changes only the
  // last event. A fatal mismatch gives the message, then checkDone:0, then canceled:3.
  if (!c.match) expected << QString("message:Signature check failed for %1").arg(file);
  expected << QString("checkDone:%1").arg(c.match) << c.last;
  EXPECT_EQ(recorder.events, expected);
}

const TaskCase kTaskCases[] = {
    {"Pass", true, true, "finished"},
    {"MismatchNotFatal", false, false, "finished"},
    {"MismatchFatal", false, true, "canceled:3"},
};

INSTANTIATE_TEST_SUITE_P(Checks, CheckTaskTest, ::testing::ValuesIn(kTaskCases),
                         [](const ::testing::TestParamInfo<TaskCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(SignatureTest, SignatureTaskPassesOnThePool) {
  KV_NEEDS_TEST_KEY();
  writeAll(file + ".sig", sign(file));
  CheckSignatureTaskSpecification task(file, QString(), true, nullptr, 0.1);
  TaskRecorder recorder(&task);
  task.execute();
  ASSERT_TRUE(waitUntil([&] { return recorder.ends > 0; }));
  // A passing check sends no message. checkDone is missing from the list because this test does
  // not connect to it.
  EXPECT_EQ(recorder.events, QStringList{"finished"});
}

}  // namespace
