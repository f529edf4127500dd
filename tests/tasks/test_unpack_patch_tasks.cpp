// The tasks that turn a download into the installed file: the engine's packed files, gzip
// files and ensemble patches, run on the thread pool, with their texts and rollback records.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <zlib.h>

#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"
#include "packedfile.h"
#include "tasktestutil.h"

namespace {

QByteArray randomBytes(int size, quint32 seed)
{
    QByteArray out(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (int i = 0; i < size; ++i)
        out[i] = static_cast<char>(generator.bounded(256));
    return out;
}

// Text-like content that compresses, so that a gzip stream of it spans many blocks.
QByteArray textBytes(int size)
{
    QByteArray out;
    for (int line = 0; out.size() < size; ++line)
        out += QByteArray("line ") + QByteArray::number(line) + " of the release notes\n";
    return out.left(size);
}

class UnpackTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(tmp.isValid()); }
    QString path(const QString& rel) const { return tmp.filePath(rel); }
    void write(const QString& rel, const QByteArray& data)
    {
        QFile f(path(rel));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << f.errorString().toStdString();
        ASSERT_EQ(f.write(data), data.size());
    }
    QByteArray read(const QString& rel) const
    {
        QFile f(path(rel));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    bool exists(const QString& rel) const { return QFileInfo::exists(path(rel)); }

    // A gzip file of content written through zlib.
    void writeGzip(const QString& rel, const QByteArray& content)
    {
        gzFile out = gzopen(path(rel).toUtf8().constData(), "wb");
        ASSERT_NE(out, nullptr);
        if (!content.isEmpty()) {
            ASSERT_EQ(gzwrite(out, content.constData(), static_cast<unsigned>(content.size())), content.size());
        }
        ASSERT_EQ(gzclose(out), Z_OK);
    }

    // Runs the task to its end and returns what it reported.
    QStringList run(TaskSpecification& task)
    {
        TaskRecorder recorder(&task);
        task.execute();
        EXPECT_TRUE(waitUntil([&] { return recorder.ends > 0; }));
        drainEvents();
        return recorder.events;
    }

    QTemporaryDir tmp;
    RollbackDataList rollback;
};

TEST_F(UnpackTest, PackedFileUnpacksAndIsRecordedAsCreated)
{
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

TEST_F(UnpackTest, PackedFileWithoutRollbackListRecordsNothing)
{
    write("f._lzma2_", packedFile("ini content\n"));
    FileUnpackTaskSpecification_lzma2 task(nullptr, path("f._lzma2_"), path("f"), nullptr, 1.0);
    EXPECT_EQ(run(task), QStringList{"finished"});
    EXPECT_EQ(read("f"), QByteArray("ini content\n"));
}

// A damaged or missing packed file: the task's text with source and target, and the
// engine leaves an older file of the target's name as it was.
TEST_F(UnpackTest, DamagedPackedFileFailsWithItsText)
{
    QByteArray packed = packedFile(textBytes(50000));
    packed[packed.size() / 2] = static_cast<char>(packed[packed.size() / 2] ^ 0x40);
    write("bad._lzma2_", packed);
    write("bad", "older");
    write("short._lzma2_", packedFile(textBytes(50000)).left(40));
    for (const QString& name : {QString("bad"), QString("short"), QString("missing")}) {
        const QString source = path(name + "._lzma2_");
        FileUnpackTaskSpecification_lzma2 task(&rollback, source, path(name), nullptr, 1.0);
        EXPECT_EQ(run(task), (QStringList{QString("message:Could not unpack '%1' to '%2'").arg(source, path(name)),
                                          "canceled:3"}))
            << name.toStdString();
    }
    EXPECT_TRUE(rollback.isEmpty());
    EXPECT_EQ(read("bad"), QByteArray("older"));
    EXPECT_FALSE(exists("short"));
}

struct GzipCase
{
    const char* name;
    int size;  // of the content
    bool compressible;
};

class GzipUnpackTest : public UnpackTest, public ::testing::WithParamInterface<GzipCase>
{
};

// Whole files of every size unpack to exactly their content, in many 16 KiB blocks too.
TEST_P(GzipUnpackTest, UnpacksToExactlyTheContent)
{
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
                         [](const ::testing::TestParamInfo<GzipCase>& info) { return info.param.name; });

// zlib reads a file that is not gzip data as it is, so the unpack copies it.
TEST_F(UnpackTest, InputThatIsNotGzipIsCopied)
{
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
TEST_F(UnpackTest, DamagedOrCutOffGzipRemovesTheTarget)
{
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
        EXPECT_EQ(run(task), (QStringList{QString("message:Could not unzip '%1' to '%2'").arg(source, path(c.first)),
                                          "canceled:3"}))
            << c.first.toStdString();
        EXPECT_FALSE(exists(c.first)) << c.first.toStdString();
    }
    EXPECT_TRUE(rollback.isEmpty());
}

TEST_F(UnpackTest, MissingSourceOrUnwritableTargetFails)
{
    FileUnpackFunc_Zip missing(path("missing.gz"), path("f"));
    EXPECT_FALSE(missing.run());
    EXPECT_FALSE(exists("f")) << "the target opened before the source is removed again";

    writeGzip("f.gz", "content");
    FileUnpackFunc_Zip noFolder(path("f.gz"), path("no/such/folder/f"));
    EXPECT_FALSE(noFolder.run());
}

// Data that reaches the disk only when the target is flushed and closed: an error there
// fails the unpack. The target is a link to /dev/full, where every write fails.
TEST_F(UnpackTest, WriteErrorAtCloseFails)
{
    if (!QFileInfo::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    writeGzip("f.gz", "small enough to stay in the file's buffer until it is closed");
    ASSERT_TRUE(QFile::link("/dev/full", path("full")));
    FileUnpackFunc_Zip func(path("f.gz"), path("full"));
    EXPECT_FALSE(func.unzipFile(path("full"), path("f.gz")));
    EXPECT_TRUE(QFileInfo::exists("/dev/full"));
}

}  // namespace
