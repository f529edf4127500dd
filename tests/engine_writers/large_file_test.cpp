// The largest file a packed-file container holds, from both sides: the writer packs a file
// of 4 GiB less two bytes and the reader restores it; one byte more the writer refuses
// (see pack_file_test.cpp) and the reader cannot restore. Sparse files keep the disk out of
// it, but each direction still moves 4 GiB through the codec and the reader holds the
// whole file in memory, so this is a program of its own that runs alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "crc.h"
#include "log_capture.h"
#include "lzma_file.h"
#include "lzma_file_create.h"
#include "writer_test_util.h"

namespace {

using namespace kvpatch;
using namespace kvtest;

class LargestFileTest : public TempDirTest {};

TEST_F(LargestFileTest, PackAndUnpackAgreeOnTheLargestFile) {
  ASSERT_EQ(kMaxLzmaFileSize, uint64_t{0xFFFFFFFE});
  const std::string in = Path("largest"), packed = Path("packed"), out = Path("restored");
  const int fd = ::open(in.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_NE(fd, -1);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxLzmaFileSize)), 0);
  ASSERT_EQ(::pwrite(fd, "end", 3, static_cast<off_t>(kMaxLzmaFileSize - 3)), 3);
  ::close(fd);

  LogCapture log;
  ASSERT_TRUE(PackLzmaFile(in.c_str(), packed.c_str(), 0));
  ::unlink(in.c_str());
  ASSERT_TRUE(UnpackLzmaFile(packed.c_str(), out.c_str()));
  EXPECT_TRUE(log.Errors().empty());
  struct stat info;
  ASSERT_EQ(::stat(out.c_str(), &info), 0);
  EXPECT_EQ(static_cast<uint64_t>(info.st_size), kMaxLzmaFileSize);
  char tail[3] = {};
  const int restored = ::open(out.c_str(), O_RDONLY);
  ASSERT_NE(restored, -1);
  EXPECT_EQ(::pread(restored, tail, 3, static_cast<off_t>(kMaxLzmaFileSize - 3)), 3);
  ::close(restored);
  EXPECT_EQ(std::string(tail, 3), "end");
}

// One byte more cannot be restored: the reader refuses the item before decoding it.
TEST_F(LargestFileTest, UnpackRefusesOneByteMore) {
  StreamWriter container;
  ASSERT_TRUE(WriteLzmaFileHeader(&container, 0));
  ASSERT_TRUE(container.WriteVarint32(DIRECTIVE_PLAIN));
  const uint8_t item[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00};  // declares 0xFFFFFFFF
  ASSERT_TRUE(container.Write(item, sizeof item));
  LogCapture log;
  StreamWriter output;
  EXPECT_FALSE(UnpackLzmaBuffer(container.data(), container.size(), &output));
  EXPECT_EQ(log.Errors(), (std::vector<std::string>{"unable to allocate sink space",
                                                    "could not decompress file"}));
}

}  // namespace
