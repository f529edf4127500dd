/*
 * Checks the checksum function, the file mapping and the whole-file writer, the last two on real
 * files. The file tests share a fixture that makes a new folder before each test and deletes it
 * afterwards, so counting the folder's entries shows whether the writer left a temporary file. Two
 * tests cut a write short with a file size limit. They do so in the child process of a death test,
 * because the lowered limit and the changed signal action would otherwise stay in force for the
 * tests that follow.
 */
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "crc.h"
#include "file_access.h"

using namespace kvpatch;
namespace fs = std::filesystem;

namespace {

// The two aliases below are this same class; they only give the tests separate suite names.
class TempDir : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X in place, so this must be a writable array and not a pointer to
    // a literal.
    char pattern[] = "/tmp/kv_engine_base_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  void Make(const std::string& name, const std::string& content) const {
    // The unnamed stream is closed at the end of the statement, so the content is in the file
    // before the caller opens it. An existing file is cut to the new content.
    std::ofstream(Path(name), std::ios::binary) << content;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing file reads as an empty string too, so a test for an empty file has to check
    // separately that it exists.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Every name in the folder; a leftover temporary file would show here.
  size_t Entries() const {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }
  static mode_t Mode(const std::string& path) {
    struct stat st;
    // The mask drops the file type and keeps the permission, set-id and sticky bits. A file that
    // cannot be examined gives 0.
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  fs::path dir_;
};

using MappedFileTest = TempDir;
using WriteWholeFileTest = TempDir;

const uint8_t* U(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

}  // namespace

TEST(ComputeCrc32, IsTheComplementOfTheUsualCrc32) {
  // The usual CRC-32 starts from all ones and inverts the result at the end. This function leaves
  // out the inversion, so no input gives the start value, and the usual 0xCBF43926 for "123456789"
  // becomes 0x340BC6D9.
  EXPECT_EQ(ComputeCrc32(nullptr, 0), 0xFFFFFFFFu);
  EXPECT_EQ(ComputeCrc32(U("abc"), 3), 0xCADBBE3Du);
  EXPECT_EQ(ComputeCrc32(U("123456789"), 9), ~0xCBF43926u);
}

TEST_F(MappedFileTest, MapsAOneByteFile) {
  Make("one", "x");
  // A length of 0 asks for everything up to the end of the file.
  MappedFile file(Path("one").c_str(), 0, ACCESS_NORMAL);
  ASSERT_TRUE(file.IsValid());
  EXPECT_EQ(file.length(), 1u);
  EXPECT_EQ(file.size(), 1u);
  EXPECT_EQ(file.data()[0], 'x');
  EXPECT_EQ(file.CheckedAt(0), 'x');
  EXPECT_THROW(file.CheckedAt(1), std::out_of_range);
  // A second open while the view exists changes nothing.
  Make("other", "yy");
  EXPECT_FALSE(file.Open(Path("other").c_str(), 0, ACCESS_NORMAL));
  EXPECT_EQ(file.length(), 1u);

  file.Close();
  EXPECT_FALSE(file.IsValid());
  EXPECT_EQ(file.size(), 0u);
  EXPECT_EQ(file.length(), 0u);
  file.Close();  // a second close does nothing
  // Without a view the exception is invalid_argument; out_of_range above means a bad index into a
  // view that exists.
  EXPECT_THROW(file.CheckedAt(0), std::invalid_argument);
}

TEST_F(MappedFileTest, MissingEmptyAndUnmappableFilesFail) {
  Make("empty", "");
  // A missing name cannot be opened at all, while an empty file and a folder can be opened for
  // reading but give nothing to map.
  for (const std::string& path : {Path("missing"), Path("empty"), dir_.string()}) {
    SCOPED_TRACE(path);
    MappedFile file;
    EXPECT_FALSE(file.Open(path.c_str(), 0, ACCESS_NORMAL));
    EXPECT_FALSE(file.IsValid());
    EXPECT_EQ(file.data(), nullptr);
    EXPECT_EQ(file.length(), 0u);
  }
  // Failing again and again leaves no descriptors behind.
  const int before = ::open("/dev/null", O_RDONLY);
  for (int i = 0; i < 50; ++i) {
    MappedFile file;
    EXPECT_FALSE(file.Open(Path("empty").c_str(), 0, ACCESS_RANDOM));
  }
  const int after = ::open("/dev/null", O_RDONLY);
  EXPECT_EQ(after, before + 1);
  ::close(before);
  ::close(after);
}

TEST_F(MappedFileTest, RemapsAPartOfTheFile) {
  const size_t page = PageSize();
  std::string content(page + 10, 'a');
  // The file is one page and ten bytes long and the second page starts with 'b', so a view from
  // offset page must have length 10 and begin with 'b'. The offset is a whole page because mmap
  // accepts no other.
  content[page] = 'b';
  Make("two", content);
  MappedFile file(Path("two").c_str(), 5, ACCESS_SEQUENTIAL);
  ASSERT_TRUE(file.IsValid());
  EXPECT_EQ(file.length(), 5u);
  // length() is that of the view, size() that of the whole file.
  EXPECT_EQ(file.size(), content.size());
  EXPECT_THROW(file.CheckedAt(5), std::out_of_range);  // inside the file, outside the view

  ASSERT_TRUE(file.Remap(page, 0));
  EXPECT_EQ(file.length(), 10u);
  EXPECT_EQ(file.at(0), 'b');
  ASSERT_TRUE(file.Remap(page, 1000));  // cut at the end of the file
  EXPECT_EQ(file.length(), 10u);
  // A failed Remap also drops the view that was there, so pointers from before the call must not
  // be used after it.
  EXPECT_FALSE(file.Remap(content.size() + 1, 0));
  EXPECT_FALSE(file.IsValid());
}

// Descriptor 0 is a real file once standard input is closed; it must not be taken for
// "no file".
TEST_F(MappedFileTest, WorksOnDescriptorZero) {
  Make("zero", "data");
  // Keeps standard input reachable under another number, so that it can be put back below.
  const int saved = ::dup(0);
  ASSERT_NE(saved, -1);
  ::close(0);
  // The results are stored and checked only once standard input is back in place.
  bool valid;
  uint64_t length;
  bool closedAfterwards;
  {
    // With 0 closed, the next open gets exactly that number. The block ends the object's life, so
    // the line after it can see whether the destructor closed the descriptor.
    MappedFile file(Path("zero").c_str(), 0, ACCESS_NORMAL);
    valid = file.IsValid();
    length = file.length();
  }
  closedAfterwards = ::fcntl(0, F_GETFD) == -1;
  ::dup2(saved, 0);
  ::close(saved);
  EXPECT_TRUE(valid);
  EXPECT_EQ(length, 4u);
  EXPECT_TRUE(closedAfterwards);
}

TEST_F(WriteWholeFileTest, WritesNewAndEmptyFiles) {
  // The mask is set so that the mode expected below, 0666 without 022 = 0644, does not depend on
  // who runs the test. It belongs to the whole process and is therefore restored.
  const mode_t oldMask = ::umask(022);
  EXPECT_TRUE(WriteWholeFile(Path("new").c_str(), U("hello"), 5));
  EXPECT_TRUE(WriteWholeFile(Path("empty").c_str(), nullptr, 0));
  ::umask(oldMask);
  EXPECT_EQ(Read(Path("new")), "hello");
  EXPECT_EQ(Mode(Path("new")), 0644u);
  EXPECT_TRUE(fs::exists(Path("empty")));
  EXPECT_EQ(fs::file_size(Path("empty")), 0u);
  EXPECT_EQ(Entries(), 2u);
}

// The temporary file must not need a longer name than the target itself.
TEST_F(WriteWholeFileTest, WritesATargetWhoseNameIsNearTheLimit) {
  // Common file systems allow 255 bytes in a name, so adding more than five to this one would
  // fail.
  const std::string name(250, 'n');
  EXPECT_TRUE(WriteWholeFile(Path(name).c_str(), U("x"), 1));
  EXPECT_EQ(Read(Path(name)), "x");
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(WriteWholeFileTest, FailsInAMissingFolderEvenForNoBytes) {
  EXPECT_FALSE(WriteWholeFile(Path("no/such/file").c_str(), U("x"), 1));
  EXPECT_FALSE(WriteWholeFile(Path("no/such/file").c_str(), nullptr, 0));
  EXPECT_FALSE(WriteWholeFile("", U("x"), 1));
  EXPECT_EQ(Entries(), 0u);
}

TEST_F(WriteWholeFileTest, ReplacingAFileKeepsItsMode) {
  Make("exe", "old content, longer than the new one");
  // New content arrives by renaming a temporary file, so the old mode has to be carried over to
  // it. 0751 differs from the 0644 of a new file, so a lost mode would show.
  ASSERT_EQ(::chmod(Path("exe").c_str(), 0751), 0);
  EXPECT_TRUE(WriteWholeFile(Path("exe").c_str(), U("new"), 3));
  EXPECT_EQ(Read(Path("exe")), "new");
  EXPECT_EQ(Mode(Path("exe")), 0751u);
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(WriteWholeFileTest, AFileThatCannotBeWrittenOverIsNotReplaced) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write over any file";
  Make("locked", "old");
  ASSERT_EQ(::chmod(Path("locked").c_str(), 0444), 0);
  // A rename needs write permission on the folder, not on the file, so it alone would replace a
  // read-only target. The writer has to refuse by itself.
  EXPECT_FALSE(WriteWholeFile(Path("locked").c_str(), U("new"), 3));
  EXPECT_EQ(Read(Path("locked")), "old");
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(WriteWholeFileTest, WritingThroughALinkReplacesTheFileItNames) {
  Make("real", "old");
  fs::create_symlink(Path("real"), Path("link"));
  // Renaming onto the link's own name would put a plain file in its place, so the writer must
  // first find the file the link points to.
  EXPECT_TRUE(WriteWholeFile(Path("link").c_str(), U("new"), 3));
  EXPECT_TRUE(fs::is_symlink(Path("link")));
  EXPECT_EQ(Read(Path("real")), "new");
}

TEST_F(WriteWholeFileTest, AFailedRenameLeavesNothingBehind) {
  fs::create_directory(Path("folder"));
  // A file cannot be renamed onto a folder, so the writer fails at its last step, when its
  // temporary file already exists and has to be removed.
  EXPECT_FALSE(WriteWholeFile(Path("folder").c_str(), U("x"), 1));
  EXPECT_TRUE(fs::is_directory(Path("folder")));
  EXPECT_EQ(Entries(), 1u);
}

// A write cut short (here by the file size limit) must not leave a partial file at the
// target, and the file already there stays as it was.
TEST_F(WriteWholeFileTest, AShortWriteLeavesTheOldFileUntouched) {
  Make("target", "old");
  const std::string target = Path("target");
  const std::string folder = dir_.string();
  // A googletest check in the child would not reach the parent, so each step has its own exit
  // code: 2 the limit was not set, 3 the write claimed success, 4 the old content changed, 5 an
  // extra entry was left.
  auto shortWrite = [&]() {
    // With the signal ignored, a write beyond the limit returns an error instead of ending the
    // process, so the writer can clean up.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {16, 16};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(2);
    const std::string big(4096, 'n');
    if (WriteWholeFile(target.c_str(), U(big.c_str()), big.size())) std::_Exit(3);
    if (Read(target) != "old") std::_Exit(4);
    size_t entries = 0;
    for (auto it = fs::directory_iterator(folder); it != fs::directory_iterator(); ++it) ++entries;
    std::_Exit(entries == 1 ? 0 : 5);
  };
  EXPECT_EXIT(shortWrite(), testing::ExitedWithCode(0), "");
}

TEST(IsWriteWholeFileTemporary, KnowsTheWritersNamesAndNoOthers) {
  for (const char* name :
       {".kv1.0.part", ".kv20662.8d0f27786e0.part", ".kv4194304.ffffffffffffffff.part"})
    EXPECT_TRUE(IsWriteWholeFileTemporary(name)) << name;
  for (const char* name :
       {"", ".kv.part", ".kv1.part", ".kv.1.part", ".kv1..part", "kv1.0.part", ".kv1.0.part~",
        ".kv1.0.partial", ".kv1.0.Part", ".kv1.G.part", ".kv1.A.part", ".kv-1.0.part",
        ".kv1.0.0.part", ".kvx.0.part", "dir/.kv1.0.part", ".KV1.0.part"})
    EXPECT_FALSE(IsWriteWholeFileTemporary(name)) << name;
  EXPECT_FALSE(IsWriteWholeFileTemporary(nullptr));
}

// A writer ended in the middle of its write (here by the file size limit, whose signal
// ends the process) leaves its temporary file, which the predicate recognises.
TEST_F(WriteWholeFileTest, AWriterEndedMidWayLeavesATemporaryFileOfItsForm) {
  Make("target", "old");
  const std::string target = Path("target");
  auto endedWrite = [&]() {
    // Set explicitly, since an ignored signal would be inherited from the parent and the write
    // would then merely fail.
    std::signal(SIGXFSZ, SIG_DFL);
    struct rlimit core = {0, 0};
    ::setrlimit(RLIMIT_CORE, &core);
    struct rlimit limit = {16, 16};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(2);
    const std::string big(4096, 'n');
    (void)WriteWholeFile(target.c_str(), U(big.c_str()), big.size());
    // Reached only if the write returned; exiting with a code does not count as death by the
    // signal, so the test fails.
    std::_Exit(3);
  };
  EXPECT_EXIT(endedWrite(), testing::KilledBySignal(SIGXFSZ), "");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename());
  // Directory order is not fixed. A dot sorts before letters, so after sorting the temporary file
  // comes first and "target" second.
  std::sort(left.begin(), left.end());
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(IsWriteWholeFileTemporary(left[0].c_str())) << left[0];
  EXPECT_EQ(left[1], "target");
  EXPECT_EQ(Read(target), "old");
}
