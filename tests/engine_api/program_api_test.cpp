// The engine's program API over every fixture: which reader takes a buffer, how much of it
// the executable covers, and that parse, trim, encode, store, load and assemble give the
// covered bytes back, the same on every run and on two threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "disassembled_program.h"
#include "encoded_program.h"
#include "exe_builder.h"
#include "program_api.h"
#include "program_view.h"
#include "safe_name.h"
#include "streams.h"

namespace {

using namespace kvpatch;
using kvtest::Bytes;

// One input of FixtureApiTest. The generated test name is built from the path, and googletest
// refuses two equal names in a suite, so no path may appear twice.
struct Fixture {
  const char* path;  // below tests/fixtures/executables
  ExecutableKind kind;
  // The covered length as the file's own headers give it: for PE and Mach-O the .expect
  // file; for ELF the section header table, which these linkers put at the very end.
  bool covers_whole_file;
};

// A row with false needs a file of the same path plus .expect beside the image, because
// ExpectedCovered reads the length from it. A row with true needs none, but fits only an image
// that is covered to its last byte.
const Fixture kFixtures[] = {
    {"pe/pe32_libssp.dll", WIN_32_X86, false},
    {"pe/pe32plus_libssp.dll", WIN_32_X64, false},
    {"macho/macho64_dylib", MACHO_X64, false},
    {"macho/macho64_exe", MACHO_X64, false},
    {"elf/elf32_x86_libatomic.so", EXE_ELF_32_X86, true},
    {"elf/elf32_x86_libz.so", EXE_ELF_32_X86, true},
    {"elf/elf64_x64_true", ELF_64_X64, true},
    {"elf/elf64_x64_libz.so", ELF_64_X64, true},
    {"elf/elf32_arm_libatomic.so", ELF_32_ARM, true},
    {"elf/elf32_arm_libgcc_s.so", ELF_32_ARM, true},
};

std::string FixturePath(const char* path) {
  return std::string(KV_TEST_DATA_DIR) + "/fixtures/executables/" + path;
}

// Parse -> trim -> encode -> store, as the patch generator and applier both do. Returns
// the flattened stream set, or an empty vector with the failing status.
Bytes Store(const Bytes& file, EngineStatus* status) {
  Bytes out;
  DisassembledProgram* program = nullptr;
  *status = ParseExecutable(file.data(), file.size(), &program);
  // A failed parse hands back no program, as the tests further down check, so there is nothing to
  // free here.
  if (*status != STATUS_OK) return out;
  EncodedProgram* encoded = nullptr;
  *status = TrimProgramLabels(program);
  if (*status == STATUS_OK) *status = EncodeProgram(program, &encoded);
  // Freed before the status is looked at, so the failed path releases it too. The encoded program
  // is used after this point and must not depend on it.
  FreeDisassembledProgram(program);
  if (*status != STATUS_OK) return out;
  StreamWriterSet set;
  StreamWriter flat;
  *status = StoreEncodedProgram(encoded, &set);
  FreeEncodedProgram(encoded);
  // CopyTo only says true or false, so its failure gets a status here. An earlier failure keeps
  // its own status because the left side stops the evaluation.
  if (*status == STATUS_OK && !set.CopyTo(&flat)) *status = STATUS_STREAM_ERROR;
  if (*status == STATUS_OK) out.assign(flat.data(), flat.data() + flat.size());
  return out;
}

// Load -> assemble.
Bytes Assemble(const Bytes& stored, EngineStatus* status) {
  Bytes out;
  StreamReaderSet set;
  // Parse has no status of its own; a set it refuses counts as a failure to read the program.
  if (!set.Parse(stored.data(), stored.size())) {
    *status = STATUS_READ_PROGRAM_FAILED;
    return out;
  }
  EncodedProgram* encoded = nullptr;
  *status = LoadEncodedProgram(&set, &encoded);
  if (*status != STATUS_OK) return out;
  StreamWriter writer;
  *status = AssembleProgram(encoded, &writer);
  FreeEncodedProgram(encoded);
  // Whatever a failed assembly has already written is dropped, so a result with bytes in it goes
  // with STATUS_OK.
  if (*status == STATUS_OK) out.assign(writer.data(), writer.data() + writer.size());
  return out;
}

class FixtureApiTest : public ::testing::TestWithParam<Fixture> {
 protected:
  void SetUp() override {
    file_ = kvtest::ReadFile(FixturePath(GetParam().path));
    // A fatal failure in SetUp makes googletest skip the test body, so the bodies can rely on
    // file_ having content.
    ASSERT_FALSE(file_.empty()) << GetParam().path;
  }
  uint64_t ExpectedCovered() const {
    // Neither source asks the engine, so a wrong covered length cannot confirm itself.
    if (GetParam().covers_whole_file) return file_.size();
    return kvtest::ReadExpectation(FixturePath(GetParam().path) + ".expect").covered;
  }
  Bytes file_;
};

TEST_P(FixtureApiTest, DetectsItsKindAndCoveredLength) {
  // No fixture has the kind UNKNOWN, so an output that is never set fails the check.
  ExecutableKind kind = UNKNOWN;
  uint64_t covered = 0;
  ASSERT_EQ(DetectExecutableKind(file_.data(), file_.size(), &kind, &covered), STATUS_OK);
  EXPECT_EQ(kind, GetParam().kind);
  EXPECT_EQ(covered, ExpectedCovered());

  // Bytes appended after the executable lie outside what it covers.
  Bytes longer = file_;
  // The expected length still comes from file_, so a reader that counted the 100 added bytes would
  // fail.
  longer.resize(file_.size() + 100, 0xAB);
  ASSERT_EQ(DetectExecutableKind(longer.data(), longer.size(), &kind, &covered), STATUS_OK);
  EXPECT_EQ(covered, ExpectedCovered());
  EXPECT_LT(covered, longer.size());
}

TEST_P(FixtureApiTest, ComesBackByteForByte) {
  EngineStatus status = STATUS_FAILED;
  const Bytes stored = Store(file_, &status);
  ASSERT_EQ(status, STATUS_OK);
  const Bytes rebuilt = Assemble(stored, &status);
  ASSERT_EQ(status, STATUS_OK);
  // Anything behind the covered length is not rebuilt, so only this prefix is compared. The
  // expected length must not exceed the file size, as the end iterator is formed from it.
  const Bytes covered(file_.begin(), file_.begin() + ExpectedCovered());
  // Must stay fatal and come first: the mismatch call below walks all of rebuilt and does not
  // check where covered ends.
  ASSERT_EQ(rebuilt.size(), covered.size());
  EXPECT_TRUE(rebuilt == covered)
      << "first difference at "
      << (std::mismatch(rebuilt.begin(), rebuilt.end(), covered.begin()).first - rebuilt.begin());
}

// Compares the stored streams and not the rebuilt file. Two different encodings could assemble to
// the same bytes, so the round trip would not notice an order that changes from run to run.
TEST_P(FixtureApiTest, StoresTheSameStreamsEveryTimeAndOnTwoThreads) {
  EngineStatus status = STATUS_FAILED;
  const Bytes first = Store(file_, &status);
  ASSERT_EQ(status, STATUS_OK);
  EXPECT_EQ(Store(file_, &status), first);

  Bytes results[2];
  // Each thread writes its own slot only, and both merely read file_, so the test adds no data
  // race of its own.
  EngineStatus statuses[2] = {STATUS_FAILED, STATUS_FAILED};
  std::thread a([&] { results[0] = Store(file_, &statuses[0]); });
  std::thread b([&] { results[1] = Store(file_, &statuses[1]); });
  // Both joins come before the checks, since the slots may be read only once their threads have
  // ended.
  a.join();
  b.join();
  EXPECT_EQ(statuses[0], STATUS_OK);
  EXPECT_EQ(statuses[1], STATUS_OK);
  EXPECT_EQ(results[0], first);
  EXPECT_EQ(results[1], first);
}

// The paths hold slashes and dots, while a googletest name takes only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureApiTest, ::testing::ValuesIn(kFixtures),
                         [](const auto& info) { return SafeName(info.param.path); });

// ---------------------------------------------------------------------------------------
// Detection order and refusals.

TEST(FindDisassembler, Pe32GoesToThePe32ReaderFirst) {
  // The argument of SmallPe picks the format: false gives a PE32 image, true a PE32+ one.
  const Bytes pe32 = kvtest::BuildPe(kvtest::SmallPe(false));
  auto reader = FindDisassembler(pe32.data(), pe32.size());
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->Kind(), WIN_32_X86);
  EXPECT_TRUE(reader->IsAccepted());

  const Bytes plus = kvtest::BuildPe(kvtest::SmallPe(true));
  reader = FindDisassembler(plus.data(), plus.size());
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->Kind(), WIN_32_X64);
}

TEST(FindDisassembler, I386MachoGoesToTheMachoReader) {
  // No fixture has the kind MACHO_X86, so this built image is what exercises its detection.
  const Bytes macho = kvtest::BuildMacho(kvtest::SmallMacho(false));
  ExecutableKind kind = UNKNOWN;
  uint64_t covered = 0;
  ASSERT_EQ(DetectExecutableKind(macho.data(), macho.size(), &kind, &covered), STATUS_OK);
  EXPECT_EQ(kind, MACHO_X86);
  EXPECT_EQ(covered, 0x1000u);
}

struct Refusal {
  const char* name;
  Bytes bytes;
};

Bytes RandomBytes(size_t n) {
  // The seed is fixed and the standard defines the output of mt19937, so the bytes are the same on
  // every run and a failure can be repeated.
  std::mt19937 random(20110216);
  Bytes b(n);
  for (auto& byte : b) byte = static_cast<uint8_t>(random());
  return b;
}

Bytes Universal() {
  // A universal file: its header and one architecture entry, followed by a thin image.
  Bytes b = {0xCA, 0xFE, 0xBA, 0xBE, 0,    0, 0, 1, 0x01, 0, 0, 7, 0, 0,
             0,    3,    0,    0,    0x10, 0, 0, 0, 0x10, 0, 0, 0, 0, 12};
  // The big-endian entry above gives offset 0x1000, size 0x1000 and alignment 2^12. Padding the 28
  // header bytes to 0x1000 puts the thin image at that offset.
  b.resize(0x1000);
  // Taken alone this image parses, as SyntheticImagesComeBackByteForByte shows, so the refusal is
  // due to the universal header in front of it.
  const Bytes thin = kvtest::BuildMacho(kvtest::SmallMacho(true));
  b.insert(b.end(), thin.begin(), thin.end());
  return b;
}

class RefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusalTest, IsNoExecutable) {
  const Bytes& bytes = GetParam().bytes;
  // data() of an empty vector need not be null, so the empty case passes null on purpose.
  const uint8_t* data = bytes.empty() ? nullptr : bytes.data();
  // Both outputs start with values a refusal must not leave behind, so the checks show that the
  // call resets them and does not just leave them alone.
  ExecutableKind kind = MACHO_X64;
  uint64_t covered = 99;
  EXPECT_EQ(DetectExecutableKind(data, bytes.size(), &kind, &covered), STATUS_UNKNOWN_EXECUTABLE);
  EXPECT_EQ(kind, UNKNOWN);
  EXPECT_EQ(covered, 0u);
  EXPECT_EQ(FindDisassembler(data, bytes.size()), nullptr);

  // Any non-null address will do and it is never followed; it lets the last check show that a
  // refusal clears the pointer.
  DisassembledProgram* program = reinterpret_cast<DisassembledProgram*>(&kind);
  EXPECT_EQ(ParseExecutable(data, bytes.size(), &program), STATUS_UNKNOWN_EXECUTABLE);
  EXPECT_EQ(program, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Inputs, RefusalTest,
                         ::testing::Values(Refusal{"Empty", {}}, Refusal{"Universal", Universal()},
                                           Refusal{"RandomBytes", RandomBytes(4096)},
                                           Refusal{"OneByte", {0x4D}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParseExecutable, FailedDisassemblyLeavesNoProgram) {
  // Accepted by the PE32 reader, but its relocation table has a PE32+ entry type.
  kvtest::PeLayout s = kvtest::SmallPe(false);
  s.directories[5][0] = 0x3000;
  // Twelve bytes are an 8-byte block header and room for two 16-bit entries.
  s.directories[5][1] = 12;
  Bytes b = kvtest::BuildPe(s);
  // The top four bits of 0xA010 are the entry type, 10, and the low twelve the offset 0x010, so
  // the entry names address 0x1010. File offset 0x600 must be where the layout puts address
  // 0x3000.
  kvtest::PutBytes(&b, 0x600, kvtest::RelocBlock(0x1000, {0xA010}));
  DisassembledProgram* program = nullptr;
  EXPECT_EQ(ParseExecutable(b.data(), b.size(), &program), STATUS_DISASSEMBLY_FAILED);
  EXPECT_EQ(program, nullptr);
}

TEST(ParseExecutable, SyntheticImagesComeBackByteForByte) {
  for (const Bytes& image :
       {kvtest::BuildPe(kvtest::SmallPe(false)), kvtest::BuildPe(kvtest::SmallPe(true)),
        kvtest::BuildMacho(kvtest::SmallMacho(false)),
        kvtest::BuildMacho(kvtest::SmallMacho(true))}) {
    EngineStatus status = STATUS_FAILED;
    const Bytes stored = Store(image, &status);
    ASSERT_EQ(status, STATUS_OK);
    // The whole image is compared, not a covered prefix, so a built image must be covered to its
    // end. Assemble also sets the status that the next line checks.
    EXPECT_EQ(Assemble(stored, &status), image);
    EXPECT_EQ(status, STATUS_OK);
  }
}

TEST(FreeDisassembledProgram, NoneDoesNothing) { FreeDisassembledProgram(nullptr); }

TEST(EncodeProgram, EmptyProgramEncodes) {
  // Made on the stack without the parser, so it is not passed to FreeDisassembledProgram; only the
  // encoded result is freed.
  DisassembledProgram program(WIN_32_X86);
  EncodedProgram* encoded = nullptr;
  ASSERT_EQ(EncodeProgram(&program, &encoded), STATUS_OK);
  ASSERT_NE(encoded, nullptr);
  EXPECT_EQ(encoded->ops().size(), 0u);
  FreeEncodedProgram(encoded);
}

TEST(TrimProgramLabels, LeavesOtherKindsAlone) {
  const Bytes pe = kvtest::BuildPe(kvtest::SmallPe(false));
  DisassembledProgram* program = nullptr;
  ASSERT_EQ(ParseExecutable(pe.data(), pe.size(), &program), STATUS_OK);
  const uint64_t before = program->instructions().size();
  // Store trims whatever kind it has parsed, so for a PE32 program this must succeed and keep the
  // number of instructions.
  EXPECT_EQ(TrimProgramLabels(program), STATUS_OK);
  EXPECT_EQ(program->instructions().size(), before);
  FreeDisassembledProgram(program);
}

}  // namespace
