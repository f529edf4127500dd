// The bounded unpack of a product file against a container of 610 KiB that declares
// 4 GiB, as a hostile server may send it: LZMA2 chunks of 2 MiB of zeros each, which would
// decode to gigabytes. It is refused with one line before anything is reserved, decoded or
// written. Counted through operator new, so this is a program of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "kvpatch/kvpatch.h"
#include "log_capture.h"
#include "packed_file_maker.h"

namespace {

using namespace kvpatch;
using namespace kvpatch::testing_support;
namespace fs = std::filesystem;

constexpr uint64_t kProductFileBound = uint64_t{64} << 20;

// The LZMA2 data of one item of 2 MiB of zeros, without its end marker: a single chunk
// that resets the dictionary, so that it can be repeated as it stands.
Bytes ChunkOfZeros() {
  const Bytes item = Lzma2Item(Bytes(size_t{2} << 20, 0));
  // The property byte and the varint of 2 MiB (4 bytes) in front, the end marker behind.
  EXPECT_GT(item.size(), 6u);
  EXPECT_EQ(item.back(), 0);
  return Bytes(item.begin() + 5, item.end() - 1);
}

Bytes ContainerDeclaring4GiB() {
  Bytes container = ContainerHeader(0, DIRECTIVE_PLAIN);
  // The largest size a container restores, 4 GiB less two bytes: without a bound the
  // whole of it would be reserved and filled.
  const Bytes item_head = {0x00, 0xFE, 0xFF, 0xFF, 0xFF, 0x0F};
  container.insert(container.end(), item_head.begin(), item_head.end());
  const Bytes chunk = ChunkOfZeros();
  while (container.size() < (610u << 10))
    container.insert(container.end(), chunk.begin(), chunk.end());
  container.push_back(0);
  return container;
}

TEST(BoundedUnpack, RefusesAContainerDeclaring4GiBWithoutAllocatingIt) {
  const Bytes container = ContainerDeclaring4GiB();
  const fs::path dir = fs::temp_directory_path() / ("kv_bounded_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string packed = (dir / "kv3_client_macosx.ini._lzma2_").string();
  const std::string output = (dir / "kv3_client_macosx.ini").string();
  {
    std::ofstream out(packed, std::ios::binary);
    out.write(reinterpret_cast<const char*>(container.data()),
              static_cast<std::streamsize>(container.size()));
  }

  LogCapture log;
  allocation_counter::ResetPeak();
  const uint64_t before = allocation_counter::HeldBytes();
  EXPECT_FALSE(UnpackLzmaFileWithin(packed.c_str(), output.c_str(), kProductFileBound));
  // The log line itself is all the call may hold.
  EXPECT_LT(allocation_counter::PeakBytes() - before, uint64_t{1} << 20);
  EXPECT_EQ(log.Errors(), std::vector<std::string>{"declared size 4294967294 exceeds the "
                                                   "limit of 67108864 bytes"});
  EXPECT_FALSE(fs::exists(output));
  fs::remove_all(dir);
}

}  // namespace
