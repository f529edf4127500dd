// The tasks that turn a download into the installed file: the engine's packed files, gzip
// files and ensemble patches, run on the thread pool, with their texts and rollback records.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <zlib.h>

#include "bytediff.h"
#include "crc.h"
#include "ensemble.h"
#include "filetaskspecification_patch.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"
#include "lzmaioout_create.h"
#include "packedfile.h"
#include "streams.h"
#include "tasktestutil.h"
#include "wait_bound.h"

namespace {

// Text-like content that compresses, so that a gzip stream of it spans many blocks.
QByteArray textBytes(int size) {
  QByteArray out;
  for (int line = 0; out.size() < size; ++line)
    out += QByteArray("line ") + QByteArray::number(line) + " of the release notes\n";
  return out.left(size);
}

class UnpackTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp.isValid()); }
  QString path(const QString& rel) const { return tmp.filePath(rel); }
  void write(const QString& rel, const QByteArray& data) {
    QFile f(path(rel));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << f.errorString().toStdString();
    ASSERT_EQ(f.write(data), data.size());
  }
  QByteArray read(const QString& rel) const {
    QFile f(path(rel));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  bool exists(const QString& rel) const { return QFileInfo::exists(path(rel)); }

  // A gzip file of content written through zlib.
  void writeGzip(const QString& rel, const QByteArray& content) {
    gzFile out = gzopen(path(rel).toUtf8().constData(), "wb");
    ASSERT_NE(out, nullptr);
    if (!content.isEmpty()) {
      ASSERT_EQ(gzwrite(out, content.constData(), static_cast<unsigned>(content.size())),
                content.size());
    }
    ASSERT_EQ(gzclose(out), Z_OK);
  }

  // Runs the task to its end and returns what it reported.
  QStringList run(TaskSpecification& task) {
    TaskRecorder recorder(&task);
    task.execute();
    EXPECT_TRUE(waitUntil([&] { return recorder.ends > 0; }));
    drainEvents();
    return recorder.events;
  }

  QTemporaryDir tmp;
  RollbackDataList rollback;
};

TEST_F(UnpackTest, PackedFileUnpacksAndIsRecordedAsCreated) {
  const QByteArray content = randomBytes(200000, 1) + textBytes(300000);
  write("f._lzma2_", packedFile(content));
  FileUnpackTaskSpecification_lzma2 task(&rollback, path("f._lzma2_"), path("f"), nullptr, 1.0);
  EXPECT_EQ(run(task), QStringList{"finished"});
  EXPECT_EQ(read("f"), content);
  ASSERT_EQ(rollback.size(), 1);
  EXPECT_EQ(rollback[0].op, FILE_CREATE);
  EXPECT_EQ(rollback[0].path, path("f"));
  EXPECT_TRUE(read("f._lzma2_").size() > 0) << "the packed download stays";
}

TEST_F(UnpackTest, PackedFileWithoutRollbackListRecordsNothing) {
  write("f._lzma2_", packedFile("ini content\n"));
  FileUnpackTaskSpecification_lzma2 task(nullptr, path("f._lzma2_"), path("f"), nullptr, 1.0);
  EXPECT_EQ(run(task), QStringList{"finished"});
  EXPECT_EQ(read("f"), QByteArray("ini content\n"));
}

// A damaged or missing packed file: the task's text with source and target, and the
// engine leaves an older file of the target's name as it was.
TEST_F(UnpackTest, DamagedPackedFileFailsWithItsText) {
  QByteArray packed = packedFile(textBytes(50000));
  packed[packed.size() / 2] = static_cast<char>(packed[packed.size() / 2] ^ 0x40);
  write("bad._lzma2_", packed);
  write("bad", "older");
  write("short._lzma2_", packedFile(textBytes(50000)).left(40));
  for (const QString& name : {QString("bad"), QString("short"), QString("missing")}) {
    const QString source = path(name + "._lzma2_");
    FileUnpackTaskSpecification_lzma2 task(&rollback, source, path(name), nullptr, 1.0);
    EXPECT_EQ(run(task),
              (QStringList{QString("message:Could not unpack '%1' to '%2'").arg(source, path(name)),
                           "canceled:3"}))
        << name.toStdString();
  }
  EXPECT_TRUE(rollback.isEmpty());
  EXPECT_EQ(read("bad"), QByteArray("older"));
  EXPECT_FALSE(exists("short"));
}

struct GzipCase {
  const char* name;
  int size;  // of the content
  bool compressible;
};

class GzipUnpackTest : public UnpackTest, public ::testing::WithParamInterface<GzipCase> {};

// Whole files of every size unpack to exactly their content, in many 16 KiB blocks too.
TEST_P(GzipUnpackTest, UnpacksToExactlyTheContent) {
  const GzipCase& c = GetParam();
  const QByteArray content = c.compressible ? textBytes(c.size) : randomBytes(c.size, 7);
  writeGzip("f.gz", content);
  FileUnpackTaskSpecification_zip task(&rollback, path("f.gz"), path("f"), nullptr, 1.0);
  EXPECT_EQ(run(task), QStringList{"finished"});
  EXPECT_TRUE(exists("f"));
  EXPECT_EQ(read("f"), content);
  ASSERT_EQ(rollback.size(), 1);
  EXPECT_EQ(rollback[0].op, FILE_CREATE);
  EXPECT_EQ(rollback[0].path, path("f"));
}

INSTANTIATE_TEST_SUITE_P(Sizes, GzipUnpackTest,
                         ::testing::Values(GzipCase{"empty", 0, true}, GzipCase{"small", 100, true},
                                           GzipCase{"oneBlock", 16384, false},
                                           GzipCase{"manyBlocks", 3 * 1024 * 1024 + 17, true},
                                           GzipCase{"incompressible", 1024 * 1024, false}),
                         [](const ::testing::TestParamInfo<GzipCase>& info) {
                           return info.param.name;
                         });

// zlib reads a file that is not gzip data as it is, so the unpack copies it.
TEST_F(UnpackTest, InputThatIsNotGzipIsCopied) {
  const QByteArray content = randomBytes(70000, 3);
  ASSERT_FALSE(content.startsWith("\x1f\x8b"));
  write("plain", content);
  FileUnpackTaskSpecification_zip task(nullptr, path("plain"), path("f"), nullptr, 1.0);
  EXPECT_EQ(run(task), QStringList{"finished"});
  EXPECT_EQ(read("f"), content);
}

// Damaged and cut-off streams fail with the task's text and leave no target, also where
// an older file of that name lay. A stream cut off in its data or in its trailer reads to
// its end like a complete one; only the close of the stream reports it.
TEST_F(UnpackTest, DamagedOrCutOffGzipRemovesTheTarget) {
  const QByteArray content = textBytes(200000);
  writeGzip("good.gz", content);
  const QByteArray gz = read("good.gz");
  ASSERT_GT(gz.size(), 100);
  QByteArray flipped = gz;
  flipped[gz.size() / 2] = static_cast<char>(flipped[gz.size() / 2] ^ 0x10);
  QByteArray badCrc = gz;
  badCrc[gz.size() - 6] = static_cast<char>(badCrc[gz.size() - 6] ^ 0x01);
  const QList<QPair<QString, QByteArray>> cases = {
      {"flipped", flipped},
      {"crc", badCrc},
      {"cutInData", gz.left(gz.size() / 2)},
      {"cutInTrailer", gz.left(gz.size() - 3)},
      {"headerOnly", gz.left(10)},
  };
  for (const auto& c : cases) {
    const QString source = path(c.first + ".gz");
    write(c.first + ".gz", c.second);
    write(c.first, "older");
    FileUnpackTaskSpecification_zip task(&rollback, source, path(c.first), nullptr, 1.0);
    EXPECT_EQ(
        run(task),
        (QStringList{QString("message:Could not unzip '%1' to '%2'").arg(source, path(c.first)),
                     "canceled:3"}))
        << c.first.toStdString();
    EXPECT_FALSE(exists(c.first)) << c.first.toStdString();
  }
  EXPECT_TRUE(rollback.isEmpty());
}

TEST_F(UnpackTest, MissingSourceOrUnwritableTargetFails) {
  FileUnpackFunc_Zip missing(path("missing.gz"), path("f"));
  EXPECT_FALSE(missing.run());
  EXPECT_FALSE(exists("f")) << "the target opened before the source is removed again";

  writeGzip("f.gz", "content");
  FileUnpackFunc_Zip noFolder(path("f.gz"), path("no/such/folder/f"));
  EXPECT_FALSE(noFolder.run());
}

// Data that reaches the disk only when the target is flushed and closed: an error there
// fails the unpack. The target is a link to /dev/full, where every write fails.
TEST_F(UnpackTest, WriteErrorAtCloseFails) {
  if (!QFileInfo::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  writeGzip("f.gz", "small enough to stay in the file's buffer until it is closed");
  ASSERT_TRUE(QFile::link("/dev/full", path("full")));
  FileUnpackFunc_Zip func(path("f.gz"), path("full"));
  EXPECT_FALSE(func.unzipFile(path("full"), path("f.gz")));
  EXPECT_TRUE(QFileInfo::exists("/dev/full"));
}

// Keeps the Qt debug lines written while it lives, from every thread.
class DebugLog {
 public:
  DebugLog() : m_previous(qInstallMessageHandler(&DebugLog::handler)) { clear(); }
  ~DebugLog() { qInstallMessageHandler(m_previous); }
  static void clear() {
    QMutexLocker lock(&mutex());
    lines().clear();
  }
  static QStringList all() {
    QMutexLocker lock(&mutex());
    return lines();
  }

 private:
  static QStringList& lines() {
    static QStringList captured;
    return captured;
  }
  static QMutex& mutex() {
    static QMutex m;
    return m;
  }
  static void handler(QtMsgType, const QMessageLogContext&, const QString& text) {
    QMutexLocker lock(&mutex());
    lines() << text;
  }
  QtMessageHandler m_previous;
};

QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void putVarint(QByteArray* out, uint32_t value) {
  uint8_t bytes[kvpatch::kMaxVarint32Bytes];
  const size_t n = kvpatch::EncodeVarint32(value, bytes);
  out->append(reinterpret_cast<const char*>(bytes), static_cast<int>(n));
}

QByteArray lzma2Item(const QByteArray& content) {
  kvpatch::StreamWriter writer;
  if (!kvpatch::EncodeLzma2ItemFromMemory(reinterpret_cast<const uint8_t*>(content.constData()),
                                          static_cast<uint64_t>(content.size()), &writer))
    return QByteArray();
  return QByteArray(reinterpret_cast<const char*>(writer.data()), static_cast<int>(writer.size()));
}

uint32_t crcOf(const QByteArray& data) {
  return kvpatch::ComputeCrc32(reinterpret_cast<const uint8_t*>(data.constData()),
                               static_cast<size_t>(data.size()));
}

// The five header fields of a patch for old, then body.
QByteArray patchWithHeader(const QByteArray& old, const QByteArray& body,
                           uint32_t magic = kvpatch::ENSEMBLE_MAGIC,
                           uint32_t version = kvpatch::ENSEMBLE_VERSION) {
  QByteArray out;
  putVarint(&out, magic);
  putVarint(&out, version);
  putVarint(&out, crcOf(old));
  putVarint(&out, 0);
  putVarint(&out, 0);
  return out + body;
}

// A body whose transform list names one element, kind and range, in the old file, with
// the parameter diff that the element's (empty) parameters need; the other diffs are empty,
// so the patch goes no further than reading the element.
QByteArray bodyWithElement(uint32_t kind, uint32_t offset, uint32_t length) {
  QByteArray transforms;
  putVarint(&transforms, 1);
  putVarint(&transforms, kind);
  putVarint(&transforms, offset);
  putVarint(&transforms, length);
  // The parameters the applier predicts for one element, flattened as it flattens them.
  kvpatch::StreamWriterSet predicted, own;
  kvpatch::StreamWriter flat, parameterDiff;
  if (!predicted.WriteSet(&own) || !predicted.CopyTo(&flat)) return QByteArray();
  kvpatch::StreamReader from(flat.data(), flat.size()), to(flat.data(), flat.size());
  if (!kvpatch::CreateByteDiff(&from, &to, &parameterDiff, false, kvpatch::BYTEDIFF_RAW))
    return QByteArray();
  const QByteArray parameters(reinterpret_cast<const char*>(parameterDiff.data()),
                              static_cast<int>(parameterDiff.size()));
  QByteArray set;
  putVarint(&set, 20090218);
  putVarint(&set, 4);
  putVarint(&set, static_cast<uint32_t>(transforms.size()));
  putVarint(&set, static_cast<uint32_t>(parameters.size()));
  putVarint(&set, 0);
  putVarint(&set, 0);
  return lzma2Item(set + transforms + parameters);
}

class PatchTest : public UnpackTest {
 protected:
  // kvpatch_tool make-patch old new patch.
  void makePatch(const QString& oldFile, const QString& newFile, const QString& patch) {
    QProcess tool;
    tool.start(KV_TOOL_PATH, {"make-patch", oldFile, newFile, patch});
    ASSERT_TRUE(tool.waitForFinished(kvtest::waitMs()));
    ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
  }
};

// Patches made by the release's tool apply and are recorded as created: a data file, and
// a Mach-O executable turned into another, which travels through its encoded program.
TEST_F(PatchTest, PatchesMadeByTheToolApply) {
  const QString fixtures = QString(KV_TEST_DATA_DIR) + "/fixtures/executables/macho/";
  write("old.txt", textBytes(300000));
  write("new.txt", textBytes(280000) + randomBytes(5000, 9) + textBytes(40000).mid(777));
  const QList<QPair<QString, QString>> pairs{
      {path("old.txt"), path("new.txt")}, {fixtures + "macho64_dylib", fixtures + "macho64_exe"}};
  for (const auto& pair : pairs) {
    SCOPED_TRACE(pair.first.toStdString());
    const QString patch = path(QFileInfo(pair.first).fileName() + "._patch_");
    const QString target = path(QFileInfo(pair.first).fileName() + ".patched");
    makePatch(pair.first, pair.second, patch);
    rollback.clear();
    DebugLog log;
    FileTaskSpecification_patch task(&rollback, pair.first, patch, target, nullptr, 1.0);
    EXPECT_EQ(run(task), QStringList{"finished"});
    EXPECT_EQ(readFile(target), readFile(pair.second));
    ASSERT_EQ(rollback.size(), 1);
    EXPECT_EQ(rollback[0].op, FILE_CREATE);
    EXPECT_EQ(rollback[0].path, target);
    const QStringList lines = log.all();
    EXPECT_TRUE(lines.contains(
        QString("FileTaskSpecification_patch srcFile: \"%1\" patchFile: \"%2\" dstFile: \"%3\"")
            .arg(pair.first, patch, target)))
        << lines.join("\n").toStdString();
    EXPECT_TRUE(lines.contains("ApplyEnsemblePatch status = 1"));
    EXPECT_TRUE(lines.contains("Patch result true"));
  }
}

// The old file is made on the pool from the installed one, in a folder made for it; its debug
// lines print each result as a bool does (true or false, no quotes).
TEST_F(PatchTest, TheOldCopyIsMadeFromTheInstalledFileAndLogged) {
  write("installed.txt", textBytes(20000));
  write("new.txt", textBytes(19000) + "a new tail");
  makePatch(path("installed.txt"), path("new.txt"), path("patch"));
  const QString oldCopy = path("copies/installed.txt_old");
  DebugLog log;
  FileTaskSpecification_patch task(&rollback, oldCopy, path("patch"), path("out.txt"), nullptr,
                                   1.0);
  task.m_oldCopyFrom = path("installed.txt");
  EXPECT_EQ(run(task), QStringList{"finished"});
  EXPECT_EQ(readFile(oldCopy), readFile(path("installed.txt")));
  EXPECT_EQ(readFile(path("out.txt")), readFile(path("new.txt")));
  const QStringList lines = log.all();
  for (const QString& line :
       {QString("Remove \"%1\" false").arg(oldCopy),
        QString("tempOldAbsPath \"%1\" false").arg(path("copies")),
        QString("Created \"%1\" true").arg(path("copies")),
        QString("Copy \"%1\" -> \"%2\" true").arg(path("installed.txt"), oldCopy)})
    EXPECT_TRUE(lines.contains(line)) << line.toStdString() << "\n"
                                      << lines.join("\n").toStdString();
}

struct PatchFailure {
  const char* name;
  unsigned status;
  const char* text;  // the status's debug line; null when it has none
};

class PatchFailureTest : public PatchTest, public ::testing::WithParamInterface<PatchFailure> {};

// Each failure logs its status and its text when it has one, fails with the task's text
// (old file and new file) and leaves no new file.
TEST_P(PatchFailureTest, LogsTheStatusAndFails) {
  const PatchFailure& c = GetParam();
  const QByteArray old =
      readFile(QString(KV_TEST_DATA_DIR) + "/fixtures/executables/elf/elf32_x86_libatomic.so");
  ASSERT_FALSE(old.isEmpty());
  write("old", old);
  QByteArray patch;
  const QByteArray valid = patchWithHeader(old, lzma2Item(QByteArray()));
  switch (c.status) {
    case 5: patch = "not a patch at all"; break;
    case 6:
      patch = patchWithHeader(old, QByteArray(), kvpatch::ENSEMBLE_MAGIC,
                              kvpatch::ENSEMBLE_VERSION + 1);
      break;
    case 7: patch = valid.left(9); break;
    case 8: patch = patchWithHeader(old + "x", lzma2Item(QByteArray())); break;
    case 20: patch = patchWithHeader(old, "no LZMA2 item"); break;
    case 2: {
      // No transform, and a parameter diff that does not exist.
      QByteArray set;
      for (uint32_t v : {20090218u, 4u, 1u, 0u, 0u, 0u, 0u}) putVarint(&set, v);
      patch = patchWithHeader(old, lzma2Item(set));
      break;
    }
    case 24:
      patch = patchWithHeader(old, bodyWithElement(kvpatch::EXE_ELF_32_X86, 100, 1000));
      break;
  }
  write("patch", patch);
  DebugLog log;
  FileTaskSpecification_patch task(&rollback, path("old"), path("patch"), path("new"), nullptr,
                                   1.0);
  EXPECT_EQ(
      run(task),
      (QStringList{QString("message:Could not patch '%1' to '%2'").arg(path("old"), path("new")),
                   "canceled:3"}));
  const QStringList lines = log.all();
  const int at = lines.indexOf(QString("ApplyEnsemblePatch status = %1").arg(c.status));
  ASSERT_GE(at, 0) << lines.join("\n").toStdString();
  if (c.text) {
    EXPECT_EQ(lines.value(at + 1), c.text);
    EXPECT_EQ(lines.value(at + 2), "Patch result false");
  } else {
    EXPECT_EQ(lines.value(at + 1), "Patch result false") << "no text for this status";
  }
  EXPECT_FALSE(exists("new"));
  EXPECT_TRUE(rollback.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, PatchFailureTest,
    ::testing::Values(PatchFailure{"NotAPatch", 5, "Not a kvpatch patch"},
                      PatchFailure{"WrongVersion", 6, "Wrong version patch"},
                      PatchFailure{"CutHeader", 7, "Corrupt patch"},
                      PatchFailure{"OtherOldFile", 8, nullptr},
                      PatchFailure{"BrokenBody", 20,
                                   "Stream error (likely out of memory or disk space)"},
                      PatchFailure{"NoParameterDiff", 2, nullptr},
                      PatchFailure{"ElementOfNoKnownKind", 24, nullptr}),
    [](const ::testing::TestParamInfo<PatchFailure>& info) { return info.param.name; });

}  // namespace
