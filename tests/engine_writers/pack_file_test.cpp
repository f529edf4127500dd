// The packed-file writer: where it finds executables, that every packed file unpacks to
// its input, and each way it falls back to a plain packed file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "crc.h"
#include "element_finder.h"
#include "log_capture.h"
#include "lzma_file.h"
#include "lzma_file_create.h"
#include "program_api.h"
#include "safe_name.h"
#include "writer_test_util.h"

namespace {

using namespace kvpatch;
using namespace kvtest;

// ---------------------------------------------------------------------------------------
// Finding the elements.

struct FinderCase {
  const char* name;
  // Called inside the test body, so a fixture is read, and a missing one reported, while its own
  // test runs and not while the table is set up.
  std::function<Bytes()> build;
  EngineStatus status;
  // In file order; empty for each case that expects STATUS_UNKNOWN_EXECUTABLE.
  std::vector<ExecutableElement> elements;
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be printed
// as the raw bytes of the struct instead of its name.
void PrintTo(const FinderCase& c, std::ostream* os) { *os << c.name; }

// The i386 image is put at 0x2000 whatever the second entry says, so a case can give that entry
// false bounds while the file stays the same size. The first slice covers 0x1000 to 0x13FF: a
// second offset of 0x13FF overlaps its last byte, and 0x1400 only touches it.
Bytes TwoArchitectures(uint32_t second_offset, uint32_t second_size) {
  Bytes b = UniversalHeader(2);
  SetArchitecture(&b, 0, kCpuX64, 0x1000, 0x400);
  PutBytes(&b, 0x1000, MachoX64Small());
  SetArchitecture(&b, 1, kCpuX86, second_offset, second_size);
  PutBytes(&b, 0x2000, MachoI386());
  return b;  // 0x3000 bytes
}

// Slices with an even index are x86-64, so 8 slices give four elements, at 0x400, 0xC00, 0x1400
// and 0x1C00. Nine slices make a file of 0x2800 bytes, well above 4096, which leaves the number of
// architectures as the reason it is not split.
Bytes Architectures(uint32_t n) {
  // n slices of 0x400 bytes, every other one an arm64 image that no reader accepts.
  std::vector<Slice> slices;
  for (uint32_t i = 0; i < n; ++i)
    slices.push_back(i % 2 ? Slice{kCpuArm64, Bytes(0x400, 0x11)}
                           : Slice{kCpuX64, MachoX64Small()});
  return BuildUniversal(slices, 0x400, 0x400);
}

// The two architectures of TwoArchitectures with an empty slice between them, at offset.
Bytes EmptySliceBetween(uint32_t offset) {
  Bytes b = UniversalHeader(3);
  SetArchitecture(&b, 0, kCpuX64, 0x1000, 0x400);
  PutBytes(&b, 0x1000, MachoX64Small());
  // The CPU type is one that the finder accepts elsewhere, so the entry is passed over for its
  // size of 0 and not for its architecture.
  SetArchitecture(&b, 1, kCpuX64, offset, 0);
  SetArchitecture(&b, 2, kCpuX86, 0x2000, 0x1000);
  PutBytes(&b, 0x2000, MachoI386());
  return b;  // 0x3000 bytes
}

Bytes Near4096(size_t size) {
  // One x86-64 slice that ends exactly at the end of the file.
  Bytes b = UniversalHeader(1);
  // 4096 gives offset 0xC00 and 4095 gives 0xBFF. The image is whole and inside the file both
  // times, so the two cases differ only in the length of the file.
  const uint32_t offset = static_cast<uint32_t>(size - 0x400);
  SetArchitecture(&b, 0, kCpuX64, offset, 0x400);
  PutBytes(&b, offset, MachoX64Small());
  return b;
}

// A bad entry abandons the whole split: where the second architecture passes the end or overlaps
// the first, the valid first one is not reported either. An architecture that no reader accepts is
// merely left out, and the others are still found.
const FinderCase kFinderCases[] = {
    {"Empty", [] { return Bytes{}; }, STATUS_UNKNOWN_EXECUTABLE, {}},
    {"NoExecutable", [] { return RandomBytes(5000, 1); }, STATUS_UNKNOWN_EXECUTABLE, {}},
    {"WholeFile",
     [] { return Fixture("executables/elf/elf64_x64_true"); },
     STATUS_OK,
     {{0, 35664, ELF_64_X64}}},
    {"WholeFileCoveringLessThanTheFile",
     [] {
       Bytes b = Fixture("executables/pe/pe32_libssp.dll");
       // The added bytes lie behind what the image covers, so the expected length stays 88064
       // instead of growing by 3000.
       b.resize(b.size() + 3000, 0xEE);
       return b;
     },
     STATUS_OK,
     {{0, 88064, WIN_32_X86}}},  // the covered length of its .expect file
    {"UniversalX64AndI386",
     [] {
       // BuildUniversal rounds each start up to a multiple of 0x1000: the first image ends at
       // 0x1400, so the second starts at 0x2000.
       return BuildUniversal({{kCpuX64, MachoX64Small()}, {kCpuX86, MachoI386()}});
     },
     STATUS_OK,
     {{0x1000, 0x400, MACHO_X64}, {0x2000, 0x1000, MACHO_X86}}},
    {"UniversalX64AndArm64",
     [] {
       return BuildUniversal({{kCpuArm64, MachoArm64()}, {kCpuX64, MachoX64Small()}});
     },
     STATUS_OK,
     {{0x2000, 0x400, MACHO_X64}}},
    {"UniversalWithoutAcceptedArchitecture",
     [] {
       return BuildUniversal({{kCpuArm64, MachoArm64()}});
     },
     STATUS_UNKNOWN_EXECUTABLE,
     {}},
    {"Universal4096BytesIsSplit",
     [] { return Near4096(4096); },
     STATUS_OK,
     {{0xC00, 0x400, MACHO_X64}}},
    {"Universal4095BytesIsNot", [] { return Near4096(4095); }, STATUS_UNKNOWN_EXECUTABLE, {}},
    {"EightArchitecturesAreSplit",
     [] { return Architectures(8); },
     STATUS_OK,
     {{0x400, 0x400, MACHO_X64},
      {0xC00, 0x400, MACHO_X64},
      {0x1400, 0x400, MACHO_X64},
      {0x1C00, 0x400, MACHO_X64}}},
    {"NineArchitecturesAreNot", [] { return Architectures(9); }, STATUS_UNKNOWN_EXECUTABLE, {}},
    {"ArchitectureEndingAtTheEnd",
     [] { return TwoArchitectures(0x2000, 0x1000); },
     STATUS_OK,
     {{0x1000, 0x400, MACHO_X64}, {0x2000, 0x1000, MACHO_X86}}},
    {"ArchitecturePassingTheEndByOneByte",
     [] { return TwoArchitectures(0x2000, 0x1001); },
     STATUS_UNKNOWN_EXECUTABLE,
     {}},
    // 0xFFFFF000 + 0x1000 wraps to 0 in 32 bits.
    {"ArchitectureWhoseEndWrapsAround",
     [] { return TwoArchitectures(0xFFFFF000, 0x1000); },
     STATUS_UNKNOWN_EXECUTABLE,
     {}},
    {"ArchitectureOverlappingAnElement",
     [] { return TwoArchitectures(0x13FF, 0x1000); },
     STATUS_UNKNOWN_EXECUTABLE,
     {}},
    // An empty slice holds nothing: it overlaps no element and is skipped, wherever it
    // lies inside the file; past the end it abandons the split like any other.
    {"EmptySliceInsideAnElement",
     [] { return EmptySliceBetween(0x1100); },
     STATUS_OK,
     {{0x1000, 0x400, MACHO_X64}, {0x2000, 0x1000, MACHO_X86}}},
    {"EmptySliceAtTheEnd",
     [] { return EmptySliceBetween(0x3000); },
     STATUS_OK,
     {{0x1000, 0x400, MACHO_X64}, {0x2000, 0x1000, MACHO_X86}}},
    {"EmptySliceOnePastTheEnd",
     [] { return EmptySliceBetween(0x3001); },
     STATUS_UNKNOWN_EXECUTABLE,
     {}},
    {"ArchitectureTouchingAnElement",
     [] { return TwoArchitectures(0x1400, 0x1C00); },
     STATUS_OK,
     {{0x1000, 0x400, MACHO_X64}}},
    // Only elements found count: a skipped architecture may overlap anything.
    {"ElementOverlappingASkippedArchitecture",
     [] {
       Bytes b = UniversalHeader(2);
       SetArchitecture(&b, 0, kCpuArm64, 0x1200, 0xE00);  // code bytes, no header
       SetArchitecture(&b, 1, kCpuX64, 0x1000, 0x400);
       PutBytes(&b, 0x1000, MachoX64Small());
       // The skipped entry ends at 0x1200 + 0xE00 = 0x2000. Without the resize the file would end
       // at 0x1400, and that entry would abandon the split by passing the end.
       b.resize(0x2000);
       return b;
     },
     STATUS_OK,
     {{0x1000, 0x400, MACHO_X64}}},
};

class FinderTest : public ::testing::TestWithParam<FinderCase> {};

TEST_P(FinderTest, FindsTheElements) {
  const Bytes bytes = GetParam().build();
  ExecutableElements found;
  // A count left over from before the call must not survive: the cases without elements expect 0,
  // so a finder that returned early without resetting it would show up here.
  found.count = 99;
  // data() of an empty vector may or may not be null, so the empty case passes null explicitly to
  // test that pair of arguments.
  ASSERT_EQ(FindExecutableElements(bytes.empty() ? nullptr : bytes.data(), bytes.size(), &found),
            GetParam().status);
  const std::vector<ExecutableElement>& expected = GetParam().elements;
  // Fatal on a mismatch, because the loop below indexes found.items by the expected number.
  ASSERT_EQ(found.count, expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(found.items[i].offset, expected[i].offset) << i;
    EXPECT_EQ(found.items[i].length, expected[i].length) << i;
    EXPECT_EQ(found.items[i].kind, expected[i].kind) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, FinderTest, ::testing::ValuesIn(kFinderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Packing files.

class PackTest : public TempDirTest {
 protected:
  // Packs the bytes as a file and unpacks the result again: it must restore them, with
  // the CRC of the input in its header. Returns the packed file.
  Bytes PackAndRestore(const Bytes& input, int preprocess, LogCapture* log) {
    const std::string in = Path("input"), packed = Path("packed"), out = Path("restored");
    WriteFile(in, input);
    EXPECT_TRUE(PackLzmaFile(in.c_str(), packed.c_str(), preprocess));
    const Bytes result = ReadFile(packed);
    const PackedView view = LookInto(result);
    EXPECT_TRUE(view.ok);
    EXPECT_EQ(view.crc, ComputeCrc32(input.data(), input.size()));
    // Counted after packing, which may log detections and warnings of its own, so that only lines
    // added by unpacking fail the next check.
    const size_t lines = log->Entries().size();
    EXPECT_TRUE(UnpackLzmaFile(packed.c_str(), out.c_str()));
    EXPECT_EQ(log->Entries().size(), lines) << "unpacking logged something";
    // Compared inside EXPECT_TRUE so that a mismatch prints the message and not the contents of
    // both files.
    EXPECT_TRUE(ReadFile(out) == input) << "the packed file does not restore the input";
    return result;
  }
};

struct FixtureCase {
  const char* path;
  // The text that follows "detected " in the debug line, compared literally.
  const char* kind;
};

// PackTest already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class PackFixtureTest : public PackTest, public ::testing::WithParamInterface<FixtureCase> {};

TEST_P(PackFixtureTest, EncodesTheExecutableAndRestores) {
  const Bytes input = Fixture(std::string("executables/") + GetParam().path);
  LogCapture log;
  const Bytes packed = PackAndRestore(input, 1, &log);
  const PackedView view = LookInto(packed);
  EXPECT_EQ(view.directive, 2u);
  // In these tests the payload set has one stream more than there are executables found: one gives
  // 2, and the universal file with two gives 3.
  EXPECT_EQ(view.streams, 2u);
  EXPECT_EQ(log.Messages(korlog::DEBUG).front(), std::string("detected ") + GetParam().kind);
  EXPECT_TRUE(log.Messages(korlog::WARNING).empty());
  EXPECT_TRUE(log.Errors().empty());
}

// With the flag at 0 not even a "detected" line appears, although the same inputs are recognised
// when it is 1.
TEST_P(PackFixtureTest, WithoutPreprocessingPacksPlain) {
  const Bytes input = Fixture(std::string("executables/") + GetParam().path);
  LogCapture log;
  EXPECT_EQ(LookInto(PackAndRestore(input, 0, &log)).directive, 1u);
  EXPECT_TRUE(log.Entries().empty());
}

// The kinds must match the logged spelling, in which the 32-bit x86 ELF name starts with EXE_ and
// the other ELF names do not.
const FixtureCase kFixtureCases[] = {
    {"pe/pe32_libssp.dll", "WIN_32_X86"},
    {"pe/pe32plus_libssp.dll", "WIN_32_X64"},
    {"macho/macho64_dylib", "MACHO_X64"},
    {"macho/macho64_exe", "MACHO_X64"},
    {"elf/elf32_x86_libatomic.so", "EXE_ELF_32_X86"},
    {"elf/elf32_x86_libz.so", "EXE_ELF_32_X86"},
    {"elf/elf64_x64_true", "ELF_64_X64"},
    {"elf/elf64_x64_libz.so", "ELF_64_X64"},
    {"elf/elf32_arm_libatomic.so", "ELF_32_ARM"},
    {"elf/elf32_arm_libgcc_s.so", "ELF_32_ARM"},
};

// GoogleTest allows only letters, digits and underscores in these names and needs them unique, so
// the slashes and dots of the paths have to go.
INSTANTIATE_TEST_SUITE_P(Fixtures, PackFixtureTest, ::testing::ValuesIn(kFixtureCases),
                         [](const auto& info) { return SafeName(info.param.path); });

TEST_F(PackTest, UniversalFileOfTwoAcceptedArchitecturesStoresTwoPrograms) {
  const Bytes input = BuildUniversal(
      {{kCpuX64, Fixture("executables/macho/macho64_dylib")}, {kCpuX86, MachoI386()}});
  LogCapture log;
  const PackedView view = LookInto(PackAndRestore(input, 1, &log));
  EXPECT_EQ(view.directive, 2u);
  EXPECT_EQ(view.streams, 3u);
  // The detections are logged in the order of the slices, x86-64 before i386.
  EXPECT_EQ(log.Messages(korlog::DEBUG),
            (std::vector<std::string>{"detected MACHO_X64", "detected MACHO_X86"}));
  EXPECT_TRUE(log.Messages(korlog::WARNING).empty());
}

// The arm64 slice adds neither a stream nor a log line, so the round trip in PackAndRestore is
// what proves that its bytes come back.
TEST_F(PackTest, UnacceptedArchitectureTravelsInTheDiff) {
  const Bytes input = BuildUniversal(
      {{kCpuX64, Fixture("executables/macho/macho64_exe")}, {kCpuArm64, MachoArm64()}});
  LogCapture log;
  const PackedView view = LookInto(PackAndRestore(input, 1, &log));
  EXPECT_EQ(view.directive, 2u);
  EXPECT_EQ(view.streams, 2u);
  EXPECT_EQ(log.Messages(korlog::DEBUG), std::vector<std::string>{"detected MACHO_X64"});
}

TEST_F(PackTest, ExecutableWithTrailingBytesRestores) {
  Bytes input = Fixture("executables/macho/macho64_dylib");
  const Bytes tail = RandomBytes(5000, 2);
  input.insert(input.end(), tail.begin(), tail.end());
  LogCapture log;
  EXPECT_EQ(LookInto(PackAndRestore(input, 1, &log)).directive, 2u);
}

// Files that are not split and that no reader accepts as a whole end plain, quietly.
TEST_F(PackTest, FilesWithoutElementsPackPlainWithoutAWarning) {
  // In order: one byte too short to split, one architecture too many, an overlap of one byte, an
  // end that wraps in 32 bits, and data that are no executable.
  const Bytes inputs[] = {Near4096(4095), Architectures(9), TwoArchitectures(0x13FF, 0x1000),
                          TwoArchitectures(0xFFFFF000, 0x1000), RandomBytes(20000, 3)};
  for (const Bytes& input : inputs) {
    LogCapture log;
    EXPECT_EQ(LookInto(PackAndRestore(input, 1, &log)).directive, 1u);
    EXPECT_TRUE(log.Entries().empty());
  }
}

TEST_F(PackTest, OnlyTheLowByteOfTheFlagCounts) {
  const Bytes input = Fixture("executables/macho/macho64_exe");
  LogCapture log;
  // 0x100 is nonzero but its low byte is 0, so the file is packed plain; 0x101 has the low byte 1
  // and is preprocessed.
  EXPECT_EQ(LookInto(PackAndRestore(input, 0x100, &log)).directive, 1u);
  EXPECT_EQ(LookInto(PackAndRestore(input, 0x101, &log)).directive, 2u);
}

TEST_F(PackTest, UnparsableExecutableFallsBackToPlain) {
  // Accepted by the PE32 reader, but its relocation table has a PE32+ entry type.
  PeLayout s = SmallPe(false);
  // Directory 5 is the base relocation table of a PE file, here given as address and size. In the
  // entry 0xA010 the top four bits are the type, 10 (a 64-bit address), and the low twelve the
  // offset 0x010 within the page 0x1000.
  s.directories[5][0] = 0x3000;
  s.directories[5][1] = 12;
  Bytes input = BuildPe(s);
  PutBytes(&input, 0x600, RelocBlock(0x1000, {0xA010}));
  LogCapture log;
  EXPECT_EQ(LookInto(PackAndRestore(input, 1, &log)).directive, 1u);
  EXPECT_EQ(
      log.Messages(korlog::WARNING),
      (std::vector<std::string>{"could not parse file", "falling back to default compression"}));
  EXPECT_TRUE(log.Errors().empty());
}

TEST_F(PackTest, PreprocessedFileThatDoesNotRestoreIsNeverKept) {
  const Bytes input = Fixture("executables/elf/elf32_x86_libatomic.so");
  // A wrong CRC in the header: the preprocessed file unpacks to other bytes than it says.
  const auto break_crc = [](StreamWriter* packed) { packed->data()[4] ^= 0x01; };
  LogCapture log;
  StreamWriter output;
  ASSERT_TRUE(detail::PackLzmaBufferWithHook(input.data(), input.size(), &output, true, break_crc));
  // Both lines come from the check of the preprocessed file: first unpacking finds the mismatch,
  // then the packer rejects the result. That is no failure of the call, which goes on to pack
  // plain and returns true.
  EXPECT_EQ(log.Errors(),
            (std::vector<std::string>{"crc mismatch", "packed file does not restore the input"}));
  EXPECT_EQ(log.Messages(korlog::WARNING),
            std::vector<std::string>{"falling back to default compression"});
  const Bytes packed = ToBytes(output);
  EXPECT_EQ(LookInto(packed).directive, 1u);
  StreamWriter restored;
  ASSERT_TRUE(UnpackLzmaBuffer(packed.data(), packed.size(), &restored));
  EXPECT_TRUE(ToBytes(restored) == input);
}

TEST_F(PackTest, EmptyFileIsPackedPlain) {
  LogCapture log;
  const Bytes packed = PackAndRestore(Bytes{}, 1, &log);
  EXPECT_EQ(LookInto(packed).directive, 1u);
  // This is the CRC of no bytes as ComputeCrc32 defines it; zlib's crc32 would give 0 here.
  EXPECT_EQ(LookInto(packed).crc, 0xFFFFFFFFu);
  EXPECT_TRUE(log.Entries().empty());
}

TEST_F(PackTest, InputThatCannotBeReadFails) {
  const std::string out = Path("packed");
  // A directory and /dev/null can both be opened for reading, so a check of open() alone would not
  // refuse them. All three inputs must give the same single error and leave no output file behind.
  for (const std::string& in : {Path("absent"), dir_.string(), std::string("/dev/null")}) {
    LogCapture log;
    EXPECT_FALSE(PackLzmaFile(in.c_str(), out.c_str(), 1)) << in;
    EXPECT_EQ(log.Errors(), std::vector<std::string>{"could not open file"}) << in;
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(PackTest, UnwritableOutputFails) {
  const std::string in = Path("input");
  // The input is readable and small, so the missing parent folder of the output is all that can
  // fail.
  WriteFile(in, RandomBytes(100, 4));
  LogCapture log;
  EXPECT_FALSE(PackLzmaFile(in.c_str(), Path("no/such/folder").c_str(), 1));
  EXPECT_EQ(log.Errors(), std::vector<std::string>{"could not write output file"});
}

// A file larger than a container can restore (4 GiB less two bytes, see
// PackAndUnpackAgreeOnTheLargestFile for the file just inside) is refused before a byte of
// it is read, so a sparse file shows it.
TEST_F(PackTest, FileLargerThanAContainerRestoresIsRefusedAndNothingIsWritten) {
  // 0xFFFFFFFF is one above the largest size allowed, 0xFFFFFFFE. The low 32 bits of 1 << 32 are
  // 0, so a size cut to 32 bits would pass for an empty file.
  for (const uint64_t size : {uint64_t{0xFFFFFFFF}, uint64_t{1} << 32}) {
    const std::string in = Path("huge"), out = Path("packed");
    const int fd = ::open(in.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_NE(fd, -1);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    // An output file from before must survive the refusal, so it may not be opened for truncation
    // before the size is checked.
    WriteFile(out, Bytes{'k', 'e', 'e', 'p'});
    for (int preprocess : {0, 1}) {
      LogCapture log;
      EXPECT_FALSE(PackLzmaFile(in.c_str(), out.c_str(), preprocess)) << size;
      EXPECT_EQ(log.Errors(), std::vector<std::string>{"could not compress file"}) << size;
      EXPECT_EQ(ReadFile(out), (Bytes{'k', 'e', 'e', 'p'})) << size;
    }
  }
}

TEST(PackPlainLzmaFile, WritesHeaderDirectiveAndItem) {
  const Bytes input = RandomBytes(300, 5);
  StreamWriter output;
  // The CRC is written as given and not computed from the data. As a varint 0x12345678 becomes F8
  // AC D1 91 01, seven bits a byte from the low end; the last 01 of the expected head is the
  // directive.
  ASSERT_TRUE(PackPlainLzmaFile(input.data(), input.size(), &output, 0x12345678));
  const Bytes packed = ToBytes(output);
  const Bytes head = {0xE9, 0xAE, 0xA8, 0x3F, 0xF8, 0xAC, 0xD1, 0x91, 0x01, 0x01};
  // Keeps the range below inside the vector and shows that an item follows the directive.
  ASSERT_GT(packed.size(), head.size());
  EXPECT_EQ(Bytes(packed.begin(), packed.begin() + head.size()), head);

  StreamWriter header;
  // A CRC of 0 takes a single byte, and the header function stops before the directive, which its
  // caller adds.
  ASSERT_TRUE(WriteLzmaFileHeader(&header, 0));
  EXPECT_EQ(ToBytes(header), (Bytes{0xE9, 0xAE, 0xA8, 0x3F, 0x00}));
}

// Past the largest file a container restores nothing is written, and nothing is read
// either: the data lie in memory that cannot be read at all.
TEST(PackPlainLzmaFile, RefusesMoreThanAContainerRestoresWithoutReadingIt) {
  // Covers the larger of the two sizes, so a read at any offset below it hits the PROT_NONE
  // mapping and ends the test with a fault instead of reaching other memory.
  const size_t reserved = (size_t{1} << 32) + 1;
  void* unreadable =
      ::mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(unreadable, MAP_FAILED);
  const auto* data = static_cast<const uint8_t*>(unreadable);
  for (const uint64_t size : {uint64_t{0xFFFFFFFF}, uint64_t{1} << 32}) {
    for (bool plain : {true, false}) {
      LogCapture log;
      StreamWriter output;
      const bool packed = plain ? PackPlainLzmaFile(data, size, &output, 0)
                                : PackLzmaBuffer(data, size, &output, true);
      EXPECT_FALSE(packed) << size;
      EXPECT_EQ(log.Errors(), std::vector<std::string>{"could not compress file"}) << size;
    }
  }
  ::munmap(unreadable, reserved);
}

}  // namespace
