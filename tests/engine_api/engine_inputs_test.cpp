// What the engine's file entries take as input: regular files only, given as themselves or
// through a symbolic link. A FIFO or a device given as the old file, the patch, a file to
// pack or a packed file, or a link to one, fails at once with the entry's open failure (a
// FIFO must never block the call), and so does an empty file that cannot be read; nothing is
// written at the output path.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ensemble.h"
#include "ensemble_builder.h"
#include "kvpatch/kvpatch.h"
#include "log_capture.h"
#include "lzma_file.h"
#include "lzma_file_create.h"
#include "temp_folder.h"
#include "wait_bound.h"

namespace {

using namespace kvpatch;
using ensemble_test::Bytes;
using ensemble_test::EnsembleParts;
using ensemble_test::TempFolder;

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A patch from old_file to "the new file", without elements.
Bytes PatchOf(const Bytes& old_file) {
  EnsembleParts parts;
  EXPECT_TRUE(ensemble_test::Make(old_file, Text("the new file"), {}, &parts));
  return parts.Serialize();
}

// What a call was given and how it ended: the status of an apply, or 1 for a pack or an
// unpack that succeeded and 0 for one that failed.
enum class Entry { APPLY_OLD, APPLY_PATCH, PACK, UNPACK };

// Runs the entry with `input` in the place the entry names; the other inputs are good
// files in dir. The output path is dir/"out".
uint32_t RunEntry(Entry entry, const std::string& input, const TempFolder& dir) {
  const std::string out = dir.Path("out");
  switch (entry) {
    case Entry::APPLY_OLD:
      return ApplyEnsembleFiles(input.c_str(), dir.Path("patch").c_str(), out.c_str());
    case Entry::APPLY_PATCH:
      return ApplyEnsembleFiles(dir.Path("old").c_str(), input.c_str(), out.c_str());
    case Entry::PACK: return PackLzmaFile(input.c_str(), out.c_str(), 1) ? 1 : 0;
    case Entry::UNPACK: return UnpackLzmaFile(input.c_str(), out.c_str()) ? 1 : 0;
  }
  return 0;
}

const Bytes& OldFile() {
  static const Bytes old_file = Text("the old file");
  return old_file;
}

// The folder every case starts from: a good old file and a good patch of it.
void WriteGoodInputs(const TempFolder& dir) {
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(dir.Write("old", OldFile()));
  ASSERT_TRUE(dir.Write("patch", PatchOf(OldFile())));
}

struct NotRegularCase {
  const char* name;
  Entry entry;
  bool fifo;  // else the device /dev/zero
  uint32_t expected;
  std::vector<std::string> errors;
  bool linked = false;  // given through a symbolic link to it
};

void PrintTo(const NotRegularCase& c, std::ostream* os) { *os << c.name; }

const NotRegularCase kNotRegular[] = {
    {"OldFileIsAFifo", Entry::APPLY_OLD, true, STATUS_FILE_IO_FAILED, {}},
    {"PatchIsAFifo", Entry::APPLY_PATCH, true, STATUS_PATCH_OPEN_FAILED, {}},
    {"FileToPackIsAFifo", Entry::PACK, true, 0, {"could not open file"}},
    {"PackedFileIsAFifo", Entry::UNPACK, true, 0, {"could not open lzma file"}},
    {"OldFileIsADevice", Entry::APPLY_OLD, false, STATUS_FILE_IO_FAILED, {}},
    {"PatchIsADevice", Entry::APPLY_PATCH, false, STATUS_PATCH_OPEN_FAILED, {}},
    {"FileToPackIsADevice", Entry::PACK, false, 0, {"could not open file"}},
    {"PackedFileIsADevice", Entry::UNPACK, false, 0, {"could not open lzma file"}},
    {"OldFileIsALinkToAFifo", Entry::APPLY_OLD, true, STATUS_FILE_IO_FAILED, {}, true},
    {"PatchIsALinkToADevice", Entry::APPLY_PATCH, false, STATUS_PATCH_OPEN_FAILED, {}, true},
    {"FileToPackIsALinkToADevice", Entry::PACK, false, 0, {"could not open file"}, true},
    {"PackedFileIsALinkToAFifo", Entry::UNPACK, true, 0, {"could not open lzma file"}, true},
};

class NotRegularInput : public ::testing::TestWithParam<NotRegularCase> {};

// A call that blocks on the FIFO is reported, then let go: a writer that opens and closes
// the FIFO ends the reader's wait, so the test never hangs.
TEST_P(NotRegularInput, FailsAtOnceAndWritesNothing) {
  const NotRegularCase& c = GetParam();
  TempFolder dir;
  WriteGoodInputs(dir);
  std::string input = c.fifo ? dir.Path("fifo") : std::string("/dev/zero");
  if (c.fifo) {
    ASSERT_EQ(::mkfifo(input.c_str(), 0644), 0);
  }
  if (c.linked) {
    ASSERT_EQ(::symlink(input.c_str(), dir.Path("link").c_str()), 0);
    input = dir.Path("link");
  }

  LogCapture log;
  std::packaged_task<uint32_t()> call([&] { return RunEntry(c.entry, input, dir); });
  std::future<uint32_t> result = call.get_future();
  std::thread caller(std::move(call));
  const auto kHang = std::chrono::milliseconds(kvtest::waitMs());
  if (result.wait_for(kHang) != std::future_status::ready) {
    ADD_FAILURE() << "the call blocked on " << input;
    while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      const int writer = ::open(input.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer != -1) ::close(writer);
    }
  }
  caller.join();
  EXPECT_EQ(result.get(), c.expected);
  EXPECT_EQ(log.Errors(), c.errors);
  EXPECT_FALSE(ensemble_test::Exists(dir.Path("out")));
}

INSTANTIATE_TEST_SUITE_P(EntryInputs, NotRegularInput, ::testing::ValuesIn(kNotRegular),
                         [](const ::testing::TestParamInfo<NotRegularCase>& info) {
                           return std::string(info.param.name);
                         });

// A symbolic link to a regular file is that file, whichever input it is given as: relative to
// its folder, or through a second link.
struct LinkedCase {
  const char* name;
  Entry entry;
  const char* target;  // in the folder
};

void PrintTo(const LinkedCase& c, std::ostream* os) { *os << c.name; }

const LinkedCase kLinked[] = {
    {"OldFile", Entry::APPLY_OLD, "old"},
    {"Patch", Entry::APPLY_PATCH, "patch"},
    {"FileToPack", Entry::PACK, "old"},
    {"PackedFile", Entry::UNPACK, "packed"},
};

class LinkedInput : public ::testing::TestWithParam<LinkedCase> {};

TEST_P(LinkedInput, ToARegularFileIsThatFile) {
  const LinkedCase& c = GetParam();
  TempFolder dir;
  WriteGoodInputs(dir);
  ASSERT_TRUE(PackLzmaFile(dir.Path("old").c_str(), dir.Path("packed").c_str(), 1));
  ASSERT_EQ(::symlink(c.target, dir.Path("link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Path("link").c_str(), dir.Path("second link").c_str()), 0);
  for (const char* input : {"link", "second link"}) {
    SCOPED_TRACE(input);
    ::unlink(dir.Path("out").c_str());
    LogCapture log;
    ASSERT_EQ(RunEntry(c.entry, dir.Path(input), dir), 1u);
    EXPECT_TRUE(log.Errors().empty());
    // What the output must hold: the patched file, or the file packed and restored.
    const std::string restored = dir.Path("restored");
    switch (c.entry) {
      case Entry::APPLY_OLD:
      case Entry::APPLY_PATCH:
        EXPECT_EQ(ensemble_test::ReadFileBytes(dir.Path("out")), Text("the new file"));
        break;
      case Entry::PACK:
        ASSERT_TRUE(UnpackLzmaFile(dir.Path("out").c_str(), restored.c_str()));
        EXPECT_EQ(ensemble_test::ReadFileBytes(restored), OldFile());
        break;
      case Entry::UNPACK:
        EXPECT_EQ(ensemble_test::ReadFileBytes(dir.Path("out")), OldFile());
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EntryInputs, LinkedInput, ::testing::ValuesIn(kLinked),
                         [](const ::testing::TestParamInfo<LinkedCase>& info) {
                           return std::string(info.param.name);
                         });

// Runs body where a file of mode 0 cannot be read: as root (who reads anything) in a child
// that has given up root for the user nobody. The result is the body's, below 256.
uint32_t RunUnprivileged(const std::function<uint32_t()>& body) {
  if (::geteuid() != 0) return body();
  const pid_t child = ::fork();
  if (child == 0) {
    const uid_t nobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)
      ::_exit(255);
    ::_exit(static_cast<int>(body()));
  }
  int status = 0;
  if (child == -1 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 255;
  return static_cast<uint32_t>(WEXITSTATUS(status));
}

struct UnreadableCase {
  const char* name;
  Entry entry;
  Bytes patch_for;  // the old file the patch was made for
  uint32_t expected;
};

void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

const UnreadableCase kUnreadable[] = {
    // A patch made for an empty old file, which an unreadable one must not pass for.
    {"OldFileOfAPatchForAnEmptyFile", Entry::APPLY_OLD, Bytes(), STATUS_FILE_IO_FAILED},
    {"OldFileOfAPatchForAnotherFile", Entry::APPLY_OLD, Text("the old file"),
     STATUS_FILE_IO_FAILED},
    {"FileToPack", Entry::PACK, Bytes(), 0},
};

class UnreadableEmptyInput : public ::testing::TestWithParam<UnreadableCase> {};

// An empty file that can be read is data of zero bytes; one that cannot be read is no
// input at all, like any other file that cannot be read.
TEST_P(UnreadableEmptyInput, CannotBeOpened) {
  const UnreadableCase& c = GetParam();
  TempFolder dir;
  ASSERT_TRUE(dir.ok());
  // The unprivileged child must reach the folder and write into it.
  ASSERT_EQ(::chmod(dir.Path("").c_str(), 0777), 0);
  ASSERT_TRUE(dir.Write("patch", PatchOf(c.patch_for)));
  ASSERT_TRUE(dir.Write("empty", Bytes(), 0));
  EXPECT_EQ(RunUnprivileged([&] { return RunEntry(c.entry, dir.Path("empty"), dir); }), c.expected);
  EXPECT_FALSE(ensemble_test::Exists(dir.Path("out")));

  // The same file readable is an empty input: the patch for an empty file applies, and the
  // file packs.
  ASSERT_EQ(::chmod(dir.Path("empty").c_str(), 0644), 0);
  if (c.entry == Entry::PACK || c.patch_for.empty()) {
    EXPECT_EQ(RunEntry(c.entry, dir.Path("empty"), dir), 1u);
    EXPECT_TRUE(ensemble_test::Exists(dir.Path("out")));
  }
}

INSTANTIATE_TEST_SUITE_P(EntryInputs, UnreadableEmptyInput, ::testing::ValuesIn(kUnreadable),
                         [](const ::testing::TestParamInfo<UnreadableCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
