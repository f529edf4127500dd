// The PE readers: header checks and their reasons, the relocation and disassembly
// failures, the walk over a small image, and the references of the real DLLs.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "disassembled_program.h"
#include "disassembler_win32.h"
#include "exe_builder.h"
#include "program_view.h"

namespace {

using namespace kvtest;
using kvpatch::DisassembledProgram;
using kvpatch::Disassembler;

enum class Pe { X86, X64 };

std::unique_ptr<Disassembler> MakePeReader(Pe reader, const Bytes& bytes) {
  if (reader == Pe::X86)
    return std::make_unique<kvpatch::DisassemblerWin32X86>(bytes.data(), bytes.size());
  return std::make_unique<kvpatch::DisassemblerWin32X64>(bytes.data(), bytes.size());
}

// Offsets of the small image's headers.
uint64_t PeOffset(const PeLayout& s) { return s.e_lfanew; }
uint64_t OptOffset(const PeLayout& s) { return PeOptionalHeaderOffset(s); }

// ---------------------------------------------------------------------------------------
// Header checks: one row per reason. A row for both readers runs once with each, on an
// image of that reader's own format (PE32 for the x86 reader, PE32+ for the x86-64 one).

enum class Readers { BOTH, X86_ONLY, X64_ONLY };

// The readers a case runs on.
std::vector<Pe> ReadersOf(Readers readers) {
  switch (readers) {
    case Readers::X86_ONLY: return {Pe::X86};
    case Readers::X64_ONLY: return {Pe::X64};
    default: return {Pe::X86, Pe::X64};
  }
}

struct HeaderCase {
  const char* name;
  Readers readers;
  std::function<Bytes(bool plus)> build;
  const char* reason;  // nullptr: accepted
};

uint16_t DirectoriesOffset(bool plus) { return plus ? 112 : 96; }

Bytes Image(bool plus) { return BuildPe(SmallPe(plus)); }
std::function<Bytes(bool)> With(std::function<void(PeLayout*)> change) {
  return [change](bool plus) {
    PeLayout s = SmallPe(plus);
    change(&s);
    return BuildPe(s);
  };
}
std::function<Bytes(bool)> Patched(std::function<void(Bytes*, const PeLayout&)> change) {
  return [change](bool plus) {
    const PeLayout s = SmallPe(plus);
    Bytes b = BuildPe(s);
    change(&b, s);
    return b;
  };
}

const HeaderCase kHeaderCases[] = {
    {"Accepted", Readers::BOTH, Image, nullptr},
    {"TooSmall", Readers::BOTH,
     [](bool plus) {
       Bytes b = Image(plus);
       b.resize(63);
       return b;
     },
     "Too small"},
    {"NotMz", Readers::BOTH,
     [](bool plus) {
       Bytes b = Image(plus);
       b[1] = 'Y';
       return b;
     },
     "Not MZ"},
    {"LfanewZero", Readers::BOTH, Patched([](Bytes* b, const PeLayout&) { Put32(b, 0x3C, 0); }),
     "Bad offset to PE header"},
    {"LfanewPastEnd", Readers::BOTH,
     Patched([](Bytes* b, const PeLayout&) { Put32(b, 0x3C, static_cast<uint32_t>(b->size())); }),
     "Bad offset to PE header"},
    {"CoffHeaderPastEnd", Readers::BOTH, Patched([](Bytes* b, const PeLayout&) {
       Put32(b, 0x3C, static_cast<uint32_t>(b->size() - 24));
     }),
     "Bad offset to PE header"},
    {"Misaligned", Readers::BOTH, With([](PeLayout* s) { s->e_lfanew = 0x84; }),
     "Misaligned PE header"},
    {"NoSignature", Readers::BOTH,
     Patched([](Bytes* b, const PeLayout& s) { (*b)[PeOffset(s) + 2] = 1; }), "no PE signature"},
    {"OptionalHeaderPastEnd", Readers::BOTH,
     Patched([](Bytes* b, const PeLayout& s) { Put16(b, PeOffset(s) + 20, 0xFFFF); }),
     "optional header past end of file"},
    {"NoMagic", Readers::BOTH, With([](PeLayout* s) { s->size_of_optional_header = 1; }),
     "optional header no magic"},
    {"UnknownMagic", Readers::BOTH,
     Patched([](Bytes* b, const PeLayout& s) { Put16(b, OptOffset(s), 0x107); }),
     "unrecognized magic"},
    {"HeaderTooShort", Readers::BOTH,
     With([](PeLayout* s) { s->size_of_optional_header = DirectoriesOffset(s->pe32_plus) - 1; }),
     "optional header too short"},
    // Directory 5 lies past a header that has room for five directories only.
    {"DirectoryCountInconsistent", Readers::BOTH, With([](PeLayout* s) {
       s->size_of_optional_header = DirectoriesOffset(s->pe32_plus) + 8 * 5;
     }),
     "malformed data directory"},
    {"DirectorySizeTooBig", Readers::BOTH, With([](PeLayout* s) {
       s->directories[12][0] = 0x2000;
       s->directories[12][1] = 0x4001;
     }),
     "malformed data directory"},
    // The optional header is the last thing in the file, and its one directory entry runs
    // past the end.
    {"DirectoryOutsideImage", Readers::BOTH,
     [](bool plus) {
       PeLayout s = SmallPe(plus);
       s.size_of_optional_header = DirectoriesOffset(plus) + 4;
       s.sections.clear();
       s.min_size = 0;
       Bytes b = BuildPe(s);
       b.resize(OptOffset(s) + DirectoriesOffset(plus) + 5);
       return b;
     },
     "malformed data directory"},
    {"SectionTablePastEnd", Readers::BOTH,
     Patched([](Bytes* b, const PeLayout& s) { Put16(b, PeOffset(s) + 6, 60); }),
     "section table past end of file"},
    {"Pe32OnX64Reader", Readers::X64_ONLY, [](bool) { return Image(false); },
     "32 bit executables are not supported by this disassembler"},
    {"Pe32PlusOnX86Reader", Readers::X86_ONLY, [](bool) { return Image(true); },
     "64 bit executables are not supported by this disassembler"},
    {"CodeNamedCode", Readers::BOTH, With([](PeLayout* s) { s->sections[0].name = "CODE"; }),
     "Resource-only executables are not yet supported"},
    {"OnlyTextbss", Readers::BOTH, With([](PeLayout* s) { s->sections[0].name = ".textbss"; }),
     "Resource-only executables are not yet supported"},
    // A count of 0x80000000 or more is negative as a signed number: every directory is
    // then empty, even where the optional header has no room for it.
    {"HugeDirectoryCountMeansNone", Readers::BOTH, With([](PeLayout* s) {
       s->number_of_rva_and_sizes = 0x80000000;
       s->size_of_optional_header = DirectoriesOffset(s->pe32_plus);
     }),
     nullptr},
    {"FiveDirectories", Readers::BOTH, With([](PeLayout* s) {
       s->number_of_rva_and_sizes = 5;
       s->size_of_optional_header = DirectoriesOffset(s->pe32_plus) + 40;
     }),
     nullptr},
};

class PeHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(PeHeaderTest, GivesItsReason) {
  const HeaderCase& c = GetParam();
  for (Pe which : ReadersOf(c.readers)) {
    SCOPED_TRACE(which == Pe::X86 ? "x86 reader" : "x86-64 reader");
    const Bytes bytes = c.build(which == Pe::X64);
    auto reader = MakePeReader(which, bytes);
    const bool accepted = reader->ReadHeader();
    if (c.reason == nullptr) {
      EXPECT_TRUE(accepted) << reader->failure_reason();
      EXPECT_EQ(reader->failure_reason(), nullptr);
    } else {
      EXPECT_FALSE(accepted);
      ASSERT_NE(reader->failure_reason(), nullptr);
      EXPECT_STREQ(reader->failure_reason(), c.reason);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Reasons, PeHeaderTest, ::testing::ValuesIn(kHeaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PeHeader, LengthEndsWithTheLastRawData) {
  PeLayout s = SmallPe(false);
  s.min_size = 0x900;  // 0x100 bytes after the last section's raw data
  const Bytes bytes = BuildPe(s);
  kvpatch::DisassemblerWin32X86 reader(bytes.data(), bytes.size());
  ASSERT_TRUE(reader.ReadHeader());
  EXPECT_EQ(reader.length(), 0x800u);
  EXPECT_EQ(reader.Kind(), kvpatch::WIN_32_X86);
}

TEST(PeHeader, ImageWithoutSectionsCoversNothing) {
  PeLayout s = SmallPe(false);
  s.sections = {{".text", 0x200, 0x1000, 0, 0}};
  const Bytes bytes = BuildPe(s);
  kvpatch::DisassemblerWin32X86 reader(bytes.data(), bytes.size());
  ASSERT_TRUE(reader.ReadHeader());
  EXPECT_EQ(reader.length(), 0u);
}

// ---------------------------------------------------------------------------------------
// A small image whose .text holds one case of each rule, in both formats.
//
//   rva 0x1000  E8 to 0x1100 (inside .text)             rel32
//       0x1010  E8 to 0x2000 (.data, outside .text)     plain
//       0x1020  FF 15 to 0x2010                         rel32 in PE32+ only
//       0x1030  absolute pointer to 0x2020              abs32
//       0x104E  E8 whose operand overlaps the pointer at 0x1050: plain
//       0x1060  0F 85 to 0x1000                         rel32
//       0x1070  0F 8A to 0x1000 (jp is never taken)     plain
//       0x1080  48 8D 05 to 0x2030                      rel32 in PE32+ only
// and the relocation table at rva 0x3000 names the pointers at 0x1030 and 0x1050.

constexpr uint32_t kTextOffset = 0x200;
constexpr uint32_t kTextRva = 0x1000;

void PutRel(Bytes* b, uint32_t rva, std::initializer_list<uint8_t> opcode, uint32_t target) {
  uint32_t at = kTextOffset + rva - kTextRva;
  for (uint8_t byte : opcode) Put8(b, at++, byte);
  const uint32_t operand_rva = kTextRva + at - kTextOffset;
  Put32(b, at, target - (operand_rva + 4));
}

Bytes SampleImage(bool plus, PeLayout* layout_out = nullptr) {
  PeLayout s = SmallPe(plus);
  s.image_base = plus ? 0x140000000ull : 0x400000;
  const uint16_t type = plus ? 10 : 3;
  const Bytes relocs = RelocBlock(0x1000, {static_cast<uint16_t>(type << 12 | 0x030),
                                           static_cast<uint16_t>(type << 12 | 0x050)});
  s.directories[5][0] = 0x3000;
  s.directories[5][1] = static_cast<uint32_t>(relocs.size());
  Bytes b = BuildPe(s);
  PutBytes(&b, 0x600, relocs);
  for (uint32_t i = 0; i < 0x200; ++i) Put8(&b, kTextOffset + i, 0x90);  // nop
  PutRel(&b, 0x1000, {0xE8}, 0x1100);
  PutRel(&b, 0x1010, {0xE8}, 0x2000);
  PutRel(&b, 0x1020, {0xFF, 0x15}, 0x2010);
  auto put_pointer = [&](uint32_t at, uint32_t target) {
    const uint64_t pointer = s.image_base + target;
    if (plus)
      Put64(&b, kTextOffset + at, pointer);
    else
      Put32(&b, kTextOffset + at, static_cast<uint32_t>(pointer));
  };
  put_pointer(0x30, 0x2020);
  PutRel(&b, 0x104E, {0xE8}, 0x1100);
  put_pointer(0x50, 0x1000);
  PutRel(&b, 0x1060, {0x0F, 0x85}, 0x1000);
  PutRel(&b, 0x1070, {0x0F, 0x8A}, 0x1000);
  PutRel(&b, 0x1080, {0x48, 0x8D, 0x05}, 0x2030);
  if (layout_out) *layout_out = s;
  return b;
}

class PeSampleTest : public ::testing::TestWithParam<bool> {};

TEST_P(PeSampleTest, ShowsTheReferencesOfEachRule) {
  const bool plus = GetParam();
  PeLayout layout;
  const Bytes bytes = SampleImage(plus, &layout);
  auto reader = MakePeReader(plus ? Pe::X64 : Pe::X86, bytes);
  ASSERT_TRUE(reader->ReadHeader()) << reader->failure_reason();
  DisassembledProgram program(reader->Kind());
  ASSERT_TRUE(reader->DisassembleInto(&program));
  EXPECT_EQ(program.image_base(), layout.image_base);

  const ProgramView view = ViewOf(program);
  EXPECT_EQ(view.origins, (std::vector<uint32_t>{0x1000, 0x2000, 0x3000}));
  EXPECT_EQ(view.pe_relocs_marks, (std::vector<uint32_t>{0x3000}));
  EXPECT_EQ(view.abs32, (std::map<uint32_t, uint32_t>{{0x1030, 0x2020}, {0x1050, 0x1000}}));

  std::map<uint32_t, uint32_t> rel32 = {{0x1001, 0x1100}, {0x1062, 0x1000}};
  if (plus) {
    rel32[0x1022] = 0x2010;
    rel32[0x1083] = 0x2030;
  }
  EXPECT_EQ(view.rel32, rel32);
  // The headers before the first section and the relocation padding go out one byte at
  // a time: 0x200 header bytes, the other bytes of the three sections, less the table.
  const uint64_t covered_by_refs = 4 * (view.rel32.size() + view.abs32.size());
  EXPECT_EQ(view.single_bytes, 0x800 - covered_by_refs - layout.directories[5][1]);
}

INSTANTIATE_TEST_SUITE_P(Formats, PeSampleTest, ::testing::Values(false, true),
                         [](const auto& info) {
                           return std::string(info.param ? "Pe32Plus" : "Pe32");
                         });

TEST(PeWalk, RelocationDirectoryWithoutSizeStillMarksItsPlace) {
  PeLayout s = SmallPe(false);
  s.directories[5][0] = 0x2010;  // size 0: no table, but the marker stands there
  const Bytes bytes = BuildPe(s);
  kvpatch::DisassemblerWin32X86 reader(bytes.data(), bytes.size());
  ASSERT_TRUE(reader.ReadHeader());
  DisassembledProgram program(reader.Kind());
  ASSERT_TRUE(reader.DisassembleInto(&program));
  const ProgramView view = ViewOf(program);
  EXPECT_EQ(view.pe_relocs_marks, (std::vector<uint32_t>{0x2010}));
  EXPECT_TRUE(view.abs32.empty());
  EXPECT_EQ(view.single_bytes, 0x800u);
}

// Raw data that overlaps: each region takes the rva that the first section in table order
// holding its start gives it, and sections that start inside a region already walked are
// passed over (with the bytes after the last region visited).
TEST(PeWalk, RegionTakesTheRvaOfTheFirstSectionHoldingItsStart) {
  PeLayout s = SmallPe(false);
  s.sections = {{".a", 0x580, 0x2000, 0x580, 0x280},
                {".text", 0x100, 0x1000, 0x100, 0x200},
                {".b", 0x100, 0x3000, 0x100, 0x300}};
  const Bytes bytes = BuildPe(s);
  kvpatch::DisassemblerWin32X86 reader(bytes.data(), bytes.size());
  ASSERT_TRUE(reader.ReadHeader());
  EXPECT_EQ(reader.length(), 0x800u);
  DisassembledProgram program(reader.Kind());
  ASSERT_TRUE(reader.DisassembleInto(&program));
  const ProgramView view = ViewOf(program);
  EXPECT_EQ(view.origins, (std::vector<uint32_t>{0x1000, 0x2080}));
  EXPECT_EQ(view.single_bytes, 0x400u);
}

// ---------------------------------------------------------------------------------------
// Disassembly failures: the relocation table's reasons, the raw-data bounds, and operands
// that would be read past the end of the buffer.

struct WalkFailure {
  const char* name;
  Readers readers;
  std::function<Bytes(bool plus)> build;
  const char* reason;  // nullptr: the header check's acceptance stands, the walk fails
};

Bytes SampleWithRelocs(bool plus, const Bytes& table, uint32_t rva = 0x3000) {
  PeLayout s;
  Bytes b = SampleImage(plus, &s);
  s.directories[5][0] = rva;
  s.directories[5][1] = static_cast<uint32_t>(table.size());
  Bytes header = BuildPe(s);
  header.resize(kTextOffset);
  PutBytes(&b, 0, header);
  PutBytes(&b, 0x600, table);
  return b;
}

// A table of two entries of the reader's own type whose block size is then replaced.
Bytes SampleWithBlockSize(bool plus, uint32_t block_size) {
  const uint16_t type = plus ? 0xA000 : 0x3000;
  Bytes t =
      RelocBlock(0x1000, {static_cast<uint16_t>(type | 0x30), static_cast<uint16_t>(type | 0x50)});
  Put32(&t, 4, block_size);
  return SampleWithRelocs(plus, t);
}

const WalkFailure kWalkFailures[] = {
    {"HighLowInPe32Plus", Readers::X64_ONLY,
     [](bool) { return SampleWithRelocs(true, RelocBlock(0x1000, {0x3030})); },
     "unknown type of reloc"},
    {"Dir64InPe32", Readers::X86_ONLY,
     [](bool) { return SampleWithRelocs(false, RelocBlock(0x1000, {0xA030})); },
     "unknown type of reloc"},
    {"OtherTypeOfReloc", Readers::BOTH,
     [](bool plus) { return SampleWithRelocs(plus, RelocBlock(0x1000, {0x1030})); },
     "unknown type of reloc"},
    {"RelocsInNoSection", Readers::BOTH,
     [](bool plus) { return SampleWithRelocs(plus, RelocBlock(0x1000, {0}), 0x9000); },
     ".relocs outside image"},
    {"BlockTooSmall", Readers::BOTH, [](bool plus) { return SampleWithBlockSize(plus, 4); },
     "unreasonable relocs block"},
    {"BlockNotMultipleOfFour", Readers::BOTH,
     [](bool plus) { return SampleWithBlockSize(plus, 10); }, "unreasonable relocs block"},
    {"BlockPastBuffer", Readers::BOTH, [](bool plus) { return SampleWithBlockSize(plus, 0x10000); },
     ".relocs block outside image"},
    // Sizes whose ends wrap past 2^32 in 32-bit arithmetic.
    {"BlockSizeWrapping", Readers::BOTH,
     [](bool plus) { return SampleWithBlockSize(plus, 0xFFFFFF00); },
     ".relocs block outside image"},
    {"RelocsSizeWrapping", Readers::BOTH,
     [](bool plus) {
       PeLayout s;
       Bytes b = SampleImage(plus, &s);
       s.size_of_image = 0xFFFFFFFF;
       s.directories[5][1] = 0xFFFFFF00;
       Bytes header = BuildPe(s);
       header.resize(kTextOffset);
       PutBytes(&b, 0, header);
       return b;
     },
     ".relocs outside image"},
    // A section whose raw end wraps past 2^32 does not raise the covered length, so its
    // raw data lies beyond it.
    {"RawDataPastLength", Readers::BOTH, With([](PeLayout* s) {
       s->sections.push_back({".pad", 0x100, 0x3200, 0x200, 0xFFFFFF00});
     }),
     nullptr},
    // A pointer named by the relocation table in the last two bytes of the buffer.
    {"PointerPastBuffer", Readers::BOTH,
     [](bool plus) {
       return SampleWithRelocs(
           plus, RelocBlock(0x3000, {static_cast<uint16_t>((plus ? 0xA000 : 0x3000) | 0x1FE)}));
     },
     nullptr},
};

class PeWalkFailureTest : public ::testing::TestWithParam<WalkFailure> {};

TEST_P(PeWalkFailureTest, FailsTheDisassembly) {
  const WalkFailure& c = GetParam();
  for (Pe which : ReadersOf(c.readers)) {
    SCOPED_TRACE(which == Pe::X86 ? "x86 reader" : "x86-64 reader");
    const Bytes bytes = c.build(which == Pe::X64);
    auto reader = MakePeReader(which, bytes);
    ASSERT_TRUE(reader->ReadHeader()) << reader->failure_reason();
    DisassembledProgram program(reader->Kind());
    EXPECT_FALSE(reader->DisassembleInto(&program));
    if (c.reason == nullptr) {
      EXPECT_EQ(reader->failure_reason(), nullptr);
    } else {
      ASSERT_NE(reader->failure_reason(), nullptr);
      EXPECT_STREQ(reader->failure_reason(), c.reason);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PeWalkFailureTest, ::testing::ValuesIn(kWalkFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// Two sections share rvas: a call operand found at the end of .text has the same rva as
// the last two bytes of the buffer, where the walk of the second section meets it.
TEST(PeWalk, OperandAliasedPastTheBufferFails) {
  PeLayout s = SmallPe(false);
  s.sections = {{".text", 0x200, 0x1000, 0x200, 0x200}, {".alias", 0x10, 0x11E8, 0x10, 0x7F0}};
  Bytes b = BuildPe(s);
  for (uint32_t i = 0; i < 0x200; ++i) Put8(&b, kTextOffset + i, 0x90);
  PutRel(&b, 0x11F5, {0xE8}, 0x1100);  // operand at rva 0x11F6, file offset 0x3F6
  kvpatch::DisassemblerWin32X86 reader(b.data(), b.size());
  ASSERT_TRUE(reader.ReadHeader());
  DisassembledProgram program(reader.Kind());
  EXPECT_FALSE(reader.DisassembleInto(&program));
}

// ---------------------------------------------------------------------------------------
// The real DLLs: the references their own relocation tables name, and the rel32 rules.

struct PeFixture {
  const char* file;
  Pe reader;
};

class PeFixtureTest : public ::testing::TestWithParam<PeFixture> {};

TEST_P(PeFixtureTest, ShowsTheReferencesItsHeadersName) {
  const std::string path =
      std::string(KV_TEST_DATA_DIR) + "/fixtures/executables/pe/" + GetParam().file;
  const Bytes bytes = ReadFile(path);
  const Expectation expect = ReadExpectation(path + ".expect");
  ASSERT_FALSE(bytes.empty());
  ASSERT_TRUE(expect.loaded);

  auto reader = MakePeReader(GetParam().reader, bytes);
  ASSERT_TRUE(reader->ReadHeader()) << reader->failure_reason();
  EXPECT_EQ(static_cast<uint32_t>(reader->Kind()), expect.kind);
  EXPECT_EQ(reader->length(), expect.covered);
  EXPECT_LT(reader->length(), bytes.size());  // the symbol table after the sections

  DisassembledProgram program(reader->Kind());
  ASSERT_TRUE(reader->DisassembleInto(&program));
  EXPECT_EQ(program.image_base(), expect.image_base);
  const ProgramView view = ViewOf(program);
  EXPECT_EQ(view.duplicate_references, 0u);
  EXPECT_EQ(view.abs32, expect.abs32);
  EXPECT_EQ(view.pe_relocs_marks, (std::vector<uint32_t>{expect.relocs_rva}));

  // Every relative reference lies in .text, overlaps no absolute one and, unless it is
  // RIP-relative (PE32+ only), points into its own section.
  ASSERT_EQ(expect.texts.size(), 1u);
  const uint32_t text = expect.texts[0].first, text_end = text + expect.texts[0].second;
  EXPECT_GT(view.rel32.size(), 100u);
  for (const auto& [rva, target] : view.rel32) {
    EXPECT_GE(rva, text);
    EXPECT_LE(rva + 4, text_end);
    EXPECT_LT(target, expect.size_of_image);
    if (GetParam().reader == Pe::X86) {
      EXPECT_GE(target, text) << std::hex << rva;
      EXPECT_LT(target, text_end) << std::hex << rva;
    }
    auto next = expect.abs32.lower_bound(rva > 3 ? rva - 3 : 0);
    EXPECT_TRUE(next == expect.abs32.end() || next->first >= rva + 4) << std::hex << rva;
  }
  if (GetParam().reader == Pe::X64) {
    // Calls through the import table reach outside .text.
    bool outside = false;
    for (const auto& ref : view.rel32) outside |= ref.second < text || ref.second >= text_end;
    EXPECT_TRUE(outside);
  }
}

INSTANTIATE_TEST_SUITE_P(Dlls, PeFixtureTest,
                         ::testing::Values(PeFixture{"pe32_libssp.dll", Pe::X86},
                                           PeFixture{"pe32plus_libssp.dll", Pe::X64}),
                         [](const auto& info) {
                           return std::string(info.param.reader == Pe::X86 ? "Pe32" : "Pe32Plus");
                         });

}  // namespace
