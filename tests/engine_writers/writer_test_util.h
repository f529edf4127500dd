// Helpers of the writer tests: fixture files, a temporary folder per test, byte-built
// Mach-O universal files, and a look into packed files.
#ifndef KV_TESTS_WRITER_TEST_UTIL_H_
#define KV_TESTS_WRITER_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "exe_builder.h"
#include "lzmaioout.h"
#include "safe_name.h"
#include "streams.h"

namespace kvtest {

namespace fs = std::filesystem;

inline std::string FixturePath(const std::string& path) {
  return std::string(KV_TEST_DATA_DIR) + "/fixtures/" + path;
}

inline Bytes Fixture(const std::string& path) {
  const Bytes bytes = ReadFile(FixturePath(path));
  EXPECT_FALSE(bytes.empty()) << "missing fixture " << path;
  return bytes;
}

inline void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes b(n);
  for (auto& byte : b) byte = static_cast<uint8_t>(random());
  return b;
}

inline Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes ToBytes(const kvpatch::StreamWriter& writer) {
  return Bytes(writer.data(), writer.data() + writer.size());
}

// A folder of its own for each test, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = SafeName(std::string(info->test_suite_name()) + "_" + info->name());
    dir_ = fs::temp_directory_path() / ("kv_writers_" + std::to_string(::getpid()) + "_" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

// ---------------------------------------------------------------------------------------
// Mach-O universal files (all header fields big-endian).

inline void PutBe32(Bytes* b, uint64_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) Put8(b, at + i, static_cast<uint8_t>(v >> (24 - 8 * i)));
}

constexpr uint32_t kCpuX86 = 7;
constexpr uint32_t kCpuX64 = 0x01000007;
constexpr uint32_t kCpuArm64 = 0x0100000C;

struct Slice {
  uint32_t cputype;
  Bytes image;
};

// The universal header of n architectures (without entries filled in).
inline Bytes UniversalHeader(uint32_t n) {
  Bytes b;
  PutBe32(&b, 0, 0xCAFEBABE);
  PutBe32(&b, 4, n);
  return b;
}

// Sets entry i: CPU type, offset and size (alignment 2^12).
inline void SetArchitecture(Bytes* b, uint32_t i, uint32_t cputype, uint32_t offset,
                            uint32_t size) {
  const uint64_t at = 8 + 20ull * i;
  PutBe32(b, at, cputype);
  PutBe32(b, at + 4, 3);
  PutBe32(b, at + 8, offset);
  PutBe32(b, at + 12, size);
  PutBe32(b, at + 16, 12);
}

// The slices one after another from `first` on, each at a multiple of `align`.
inline Bytes BuildUniversal(const std::vector<Slice>& slices, uint32_t first = 0x1000,
                            uint32_t align = 0x1000) {
  Bytes b = UniversalHeader(static_cast<uint32_t>(slices.size()));
  uint32_t at = first;
  for (uint32_t i = 0; i < slices.size(); ++i) {
    const uint32_t size = static_cast<uint32_t>(slices[i].image.size());
    SetArchitecture(&b, i, slices[i].cputype, at, size);
    PutBytes(&b, at, slices[i].image);
    at = (at + size + align - 1) / align * align;
  }
  return b;
}

// A small i386 image whose code calls and jumps within itself.
inline Bytes MachoI386() {
  MachoLayout s = SmallMacho(false, 0x100);
  Bytes b = BuildMacho(s);
  const uint8_t code[] = {0x55, 0x89, 0xE5, 0xE8, 0x10, 0, 0, 0, 0xE9, 0x20, 0, 0, 0, 0x5D, 0xC3};
  for (size_t i = 0; i < sizeof code; ++i) b[0x200 + i] = code[i];
  return b;
}

// A Mach-O x86-64 image of 0x400 bytes, small enough for universal files near 4096 bytes.
inline Bytes MachoX64Small() {
  MachoLayout s;
  s.is64 = true;
  s.commands.push_back(Segment(true, 0, 0x100000000ull, 0, 0));
  s.commands.push_back(
      Segment(true, 0x100000000ull, 0x400, 0, 0x400, {{0x100000200ull, 0x100, 0x200, kCodeFlags}}));
  s.min_size = 0x400;
  return BuildMacho(s);
}

// An arm64 image, which no reader accepts.
inline Bytes MachoArm64() {
  MachoLayout s = SmallMacho(true);
  s.cputype = kCpuArm64;
  Bytes b = BuildMacho(s);
  for (size_t i = 0x200; i < 0x300; ++i) b[i] = static_cast<uint8_t>(i * 7);
  return b;
}

// ---------------------------------------------------------------------------------------
// Packed files.

struct PackedView {
  uint32_t magic = 0, crc = 0, directive = 0;
  uint64_t streams = 0;  // the payload set's streams (directive 2 only)
  bool ok = false;
};

inline PackedView LookInto(const Bytes& packed) {
  PackedView v;
  kvpatch::StreamReader reader(packed.data(), packed.size());
  if (!reader.ReadVarint32(&v.magic) || !reader.ReadVarint32(&v.crc) ||
      !reader.ReadVarint32(&v.directive))
    return v;
  kvpatch::StreamWriter payload;
  if (!kvpatch::DecodeLzma2Item(&reader, &payload)) return v;
  if (v.directive == 2) {
    kvpatch::StreamReaderSet set;
    if (!set.Parse(payload.data(), payload.size())) return v;
    v.streams = set.count();
  }
  v.ok = true;
  return v;
}

}  // namespace kvtest

#endif  // KV_TESTS_WRITER_TEST_UTIL_H_
