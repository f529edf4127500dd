// What the ELF readers emit for small built files: the code scanners, the relocation
// sections, the sections the walk skips, and the bounds that hostile headers hit.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>

#include "elf_builder.h"
#include "elf_test_util.h"
#include "program_api.h"

namespace {

using elftest::ElfBuilder;
using kvpatch::DisassembledProgram;
using kvpatch::ExecutableKind;

constexpr uint32_t kBase = 0x1000;     // rva of file offset 0 in every built file
constexpr uint64_t kCodeAt = 0x100;    // file offset of the code section
constexpr uint64_t kLoadSize = 0x400;  // the PT_LOAD segment; targets past it are outside

// A file with one PT_LOAD [0x1000, 0x1400) mapping offset 0 on, a null section and a code
// section at offset 0x100 (rva 0x1100).
ElfBuilder CodeImage(bool is64, uint16_t machine, const std::vector<uint8_t>& code) {
  ElfBuilder b(is64, machine);
  b.AddSegment({kvpatch::PT_LOAD, 0, kBase, kLoadSize, kLoadSize});
  b.AddSection({0, 0, 0, 0, 0});
  b.AddSection({kvpatch::SHT_PROGBITS, kBase + kCodeAt, kCodeAt, code.size(), 0});
  b.Put(kCodeAt, code);
  return b;
}

struct Outcome {
  bool ok = false;
  std::string dump;
  std::unique_ptr<DisassembledProgram> program;
};

Outcome Disassemble(ExecutableKind kind, const std::vector<uint8_t>& file) {
  Outcome outcome;
  auto reader = elftest::MakeReader(kind, file);
  if (!reader->ReadHeader()) return outcome;
  outcome.program = std::make_unique<DisassembledProgram>(kind);
  outcome.ok = reader->DisassembleInto(outcome.program.get());
  outcome.dump = elftest::Dump(*outcome.program);
  return outcome;
}

std::vector<std::string> Split(const std::string& dump) {
  std::vector<std::string> parts;
  size_t from = 0;
  while (from <= dump.size()) {
    size_t at = dump.find("; ", from);
    if (at == std::string::npos) at = dump.size();
    parts.push_back(dump.substr(from, at - from));
    from = at + 2;
  }
  return parts;
}

// The instructions of the code section at rva 0x1100: after its origin, before the tail
// run that holds the section header table.
std::string CodePart(const std::string& dump) {
  const std::vector<std::string> parts = Split(dump);
  std::string out;
  bool inside = false;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (inside) out += (out.empty() ? "" : "; ") + parts[i];
    if (parts[i] == "origin 1100") inside = true;
  }
  return out;
}

// --- the x86 and x86-64 scanners ----------------------------------------------------

struct ScanCase {
  const char* name;
  std::vector<uint8_t> code;
  const char* x86;  // the code section's instructions under each reader
  const char* x64;
};

const ScanCase kScanCases[] = {
    // call +0x0B and jmp -10, operands at 0x1101 and 0x1106
    {"CallAndJump",
     {0xE8, 0x0B, 0, 0, 0, 0xE9, 0xF6, 0xFF, 0xFF, 0xFF, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90},
     "bytes 1; rel32 1110; bytes 1; rel32 1100; bytes 6",
     "bytes 1; rel32 1110; bytes 1; rel32 1100; bytes 6"},
    // An E8 needs its 4 operand bytes inside the section.
    {"CallInTheLastFourBytes", {0x90, 0x90, 0x90, 0xE8, 0, 0, 0}, "bytes 7", "bytes 7"},
    {"CallEndingAtTheSectionEnd",
     {0x90, 0xE8, 0, 0, 0, 0},
     "bytes 2; rel32 1106",
     "bytes 2; rel32 1106"},
    // 0F 8A and 0F 8B never start a candidate; 0F 84 does.
    {"ParityJumpsAreNoCandidates",
     {0x0F, 0x8A, 0, 0, 0, 0, 0x0F, 0x8B, 0, 0, 0, 0, 0x0F, 0x84, 0, 0, 0, 0},
     "bytes 14; rel32 1112",
     "bytes 14; rel32 1112"},
    // FF 15 / FF 25 and the RIP-relative mov and lea count only in x86-64 files.
    {"RipRelativeFormsOnlyInX64",
     {0xFF, 0x15, 0, 0, 0, 0, 0x48, 0x8D, 0x05, 0, 0, 0, 0, 0x49,
      0x8B, 0x0D, 0, 0, 0, 0, 0x48, 0x8B, 0x04, 0, 0, 0, 0},
     "bytes 27",
     "bytes 2; rel32 1106; bytes 3; rel32 110d; bytes 3; rel32 1114; bytes 7"},
    {"JumpThroughSlotOnlyInX64",
     {0xFF, 0x25, 0xFA, 0xFF, 0xFF, 0xFF},
     "bytes 6",
     "bytes 2; rel32 1100"},
    // The first E8's target (0x16ed) lies outside the segment: the scan goes on one byte
    // later and finds the second E8, whose operand overlaps the first one's.
    {"TargetOutsideTheSegmentResumesOneByteLater",
     {0xE8, 0xE8, 0x05, 0, 0, 0, 0},
     "bytes 2; rel32 110b; bytes 1",
     "bytes 2; rel32 110b; bytes 1"},
    // Targets wrap modulo 2^32: 0x1105 - 0x1104 is rva 1, outside the segment.
    {"TargetBelowTheSegment", {0xE8, 0xFC, 0xEE, 0xFF, 0xFF}, "bytes 5", "bytes 5"},
};

class X86ScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(X86ScanTest, FindsTheOperandsOfItsOwnForms) {
  const ScanCase& c = GetParam();
  const std::vector<uint8_t> file32 = CodeImage(false, elftest::kX86, c.code).Build();
  const Outcome x86 = Disassemble(kvpatch::EXE_ELF_32_X86, file32);
  ASSERT_TRUE(x86.ok);
  EXPECT_EQ(CodePart(x86.dump), c.x86);

  const std::vector<uint8_t> file64 = CodeImage(true, elftest::kX64, c.code).Build();
  const Outcome x64 = Disassemble(kvpatch::ELF_64_X64, file64);
  ASSERT_TRUE(x64.ok);
  EXPECT_EQ(CodePart(x64.dump), c.x64);

  // Every rel32 operand is rebuilt from its label: the files come back byte for byte.
  bool ok = false;
  EXPECT_EQ(elftest::Rebuild(*x86.program, &ok), file32);
  EXPECT_TRUE(ok);
  EXPECT_EQ(elftest::Rebuild(*x64.program, &ok), file64);
  EXPECT_TRUE(ok);
}

INSTANTIATE_TEST_SUITE_P(Cases, X86ScanTest, ::testing::ValuesIn(kScanCases),
                         [](const ::testing::TestParamInfo<ScanCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(ElfWalk, EmptyCodeSectionStillEmitsItsOrigin) {
  const std::vector<uint8_t> file = CodeImage(false, elftest::kX86, {}).Build();
  const Outcome out = Disassemble(kvpatch::EXE_ELF_32_X86, file);
  ASSERT_TRUE(out.ok);
  const std::vector<std::string> parts = Split(out.dump);
  ASSERT_EQ(parts.size(), 3u) << out.dump;
  EXPECT_EQ(parts[0], "bytes 256");
  EXPECT_EQ(parts[1], "origin 1100");
}

TEST(ElfWalk, CandidatesAreSortedByRvaAcrossSections) {
  // The second code section lies lower in memory than the first; the walk still pairs
  // each operand with its own section.
  ElfBuilder b(false, elftest::kX86);
  b.AddSegment({kvpatch::PT_LOAD, 0, kBase, kLoadSize, kLoadSize});
  b.AddSection({0, 0, 0, 0, 0});
  b.AddSection({kvpatch::SHT_PROGBITS, kBase + 0x180, 0x180, 5, 0});
  b.AddSection({kvpatch::SHT_PROGBITS, kBase + 0x100, 0x100, 5, 0});
  b.Put(0x100, {0xE8, 0, 0, 0, 0});
  b.Put(0x180, {0xE8, 0, 0, 0, 0});
  const std::vector<uint8_t> file = b.Build();
  const Outcome out = Disassemble(kvpatch::EXE_ELF_32_X86, file);
  ASSERT_TRUE(out.ok);
  // Section table order: 0x180 first (the candidate at 0x1101 lies behind the position
  // and is dropped), then 0x100 again from its start, whose candidate is gone by then.
  // The bytes from 0x100 to 0x185 go out twice, so this file does not come back whole.
  EXPECT_EQ(out.dump, "bytes 384; origin 1180; bytes 1; rel32 1185; origin 1100; bytes 5; bytes " +
                          std::to_string(file.size() - 0x105));
}

// An unstripped file's debug sections start at address 0, so their rvas are the code's
// too and the scan finds candidates of equal rva in both. They keep section-table order:
// the code section, listed first, gives the reference at each such rva, and the debug
// section's candidate at the same rva is dropped. With an unstable sort which one the walk
// took could change from one build of the engine to the next.
TEST(ElfWalk, CandidatesOfEqualRvaKeepSectionTableOrder) {
  constexpr uint64_t kCalls = 200;
  constexpr uint64_t kDebugAt = 0x2000;
  ElfBuilder b(false, elftest::kX86);
  b.AddSegment({kvpatch::PT_LOAD, 0, 0, 0x2000, 0x2000});
  b.AddSection({0, 0, 0, 0, 0});
  b.AddSection({kvpatch::SHT_PROGBITS, kCodeAt, kCodeAt, 5 * kCalls, 0});
  b.AddSection({kvpatch::SHT_PROGBITS, kCodeAt, kDebugAt, 5 * kCalls, 0});  // "debug"
  for (uint64_t i = 0; i < kCalls; ++i) {
    b.Put(kCodeAt + 5 * i, {0xE8, 0x10, 0, 0, 0});   // call +0x10
    b.Put(kDebugAt + 5 * i, {0xE8, 0x20, 0, 0, 0});  // call +0x20, at the same rvas
  }
  const Outcome out = Disassemble(kvpatch::EXE_ELF_32_X86, b.Build());
  ASSERT_TRUE(out.ok);
  ASSERT_EQ(out.program->rel32_labels().size(), kCalls);
  for (const auto& entry : out.program->rel32_labels()) {
    const uint64_t call = (entry.first - kCodeAt - 0x15) / 5;
    ASSERT_LT(call, kCalls);
    EXPECT_EQ(entry.first, kCodeAt + 5 * call + 0x15);  // operand rva + 4 + 0x10
  }
}

// --- relocation sections -------------------------------------------------------------

// A 32-bit file with a relocation section at 0xC0, a code section at 0x100 and a data
// section of pointers at 0x180.
struct RelocImage {
  ElfBuilder builder;
  std::vector<uint8_t> file;
};

RelocImage PointerImage(uint16_t machine, const std::vector<std::pair<uint32_t, uint32_t>>& relocs,
                        uint32_t data_words) {
  ElfBuilder b(false, machine);
  b.AddSegment({kvpatch::PT_LOAD, 0, kBase, kLoadSize, kLoadSize});
  b.AddSection({0, 0, 0, 0, 0});
  b.AddSection({kvpatch::SHT_REL, kBase + 0xC0, 0xC0, relocs.size() * 8, 8});
  b.AddSection({kvpatch::SHT_PROGBITS, kBase + kCodeAt, kCodeAt, 16, 0});
  b.AddSection({kvpatch::SHT_PROGBITS, kBase + 0x180, 0x180, data_words * 4, 0});
  b.Put(kCodeAt, std::vector<uint8_t>(16, 0x90));
  for (uint32_t i = 0; i < data_words; ++i) b.Put32(0x180 + 4 * i, kBase + kCodeAt + 4 * i);
  for (size_t i = 0; i < relocs.size(); ++i)
    b.PutRelocation(0xC0 + 8 * i, relocs[i].first, relocs[i].second);
  return RelocImage{b, b.Build()};
}

// The instructions of the relocation section: after the leading 0xC0 bytes, before the gap
// to the code section.
std::string RelocPart(const std::string& dump) {
  const std::vector<std::string> parts = Split(dump);
  std::string out;
  for (size_t i = 1; i < parts.size() && parts[i] != "origin 1100"; ++i)
    out += (out.empty() ? "" : "; ") + parts[i];
  return out;
}

TEST(ElfX86Relocations, LeadingRelativeEntriesBecomeOneMarker) {
  const RelocImage image =
      PointerImage(elftest::kX86, {{0x1180, 8}, {0x1184, 8}, {0x1188, 8}, {0x1190, 7}}, 3);
  const Outcome out = Disassemble(kvpatch::EXE_ELF_32_X86, image.file);
  ASSERT_TRUE(out.ok);
  // The marker, the one other entry, then the gap up to the code section.
  EXPECT_EQ(RelocPart(out.dump), "elf-relocs; bytes 8; bytes 32");
  EXPECT_NE(out.dump.find("origin 1180; abs32 1100; abs32 1104; abs32 1108"), std::string::npos)
      << out.dump;
  // The assembler writes the table back at the marker.
  bool ok = false;
  EXPECT_EQ(elftest::Rebuild(*out.program, &ok), image.file);
  EXPECT_TRUE(ok);
}

TEST(ElfX86Relocations, OneWrongEntryTurnsTheSectionIntoBytes) {
  // The second entry is no relative relocation; the abs32 locations are then 0x1180 and
  // 0x1188, and the second one does not match the second entry.
  const RelocImage image = PointerImage(elftest::kX86, {{0x1180, 8}, {0x1184, 7}, {0x1188, 8}}, 3);
  const Outcome out = Disassemble(kvpatch::EXE_ELF_32_X86, image.file);
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(RelocPart(out.dump), "bytes 24; bytes 40");
  EXPECT_NE(out.dump.find("origin 1180; abs32 1100; bytes 4; abs32 1108"), std::string::npos)
      << out.dump;
  bool ok = false;
  EXPECT_EQ(elftest::Rebuild(*out.program, &ok), image.file);
  EXPECT_TRUE(ok);
}

// A call at 0x1180 whose operand starts at 0x1181, and one abs32 location near it.
TEST(ElfX86Relocations, Abs32LocationWinsOverAnOperandItStartsInside) {
  const struct {
    uint32_t location;
    const char* data;  // the data section's instructions
  } cases[] = {
      {0x1181, "origin 1180; bytes 1; abs32 0; bytes 7"},              // at the operand's start
      {0x1183, "origin 1180; bytes 3; abs32 0; bytes 5"},              // 2 bytes into it
      {0x1184, "origin 1180; bytes 4; abs32 0; bytes 4"},              // 3 bytes into it
      {0x1185, "origin 1180; bytes 1; rel32 1185; abs32 0; bytes 3"},  // right after it
  };
  for (const auto& c : cases) {
    RelocImage image = PointerImage(elftest::kX86, {{c.location, 8}}, 3);
    std::vector<uint8_t> data(12, 0);
    data[0] = 0xE8;
    image.builder.Put(0x180, data);
    const std::vector<uint8_t> file = image.builder.Build();
    const Outcome out = Disassemble(kvpatch::EXE_ELF_32_X86, file);
    ASSERT_TRUE(out.ok) << std::hex << c.location;
    EXPECT_NE(out.dump.find(std::string(c.data) + "; bytes"), std::string::npos)
        << std::hex << c.location << ": " << out.dump;
  }
}

TEST(ElfX86Relocations, RelocationsOutsideCodeAndDataAreNoLocations) {
  // 0x10F0 lies in the gap before the code section, 0x2000 in no segment at all.
  const RelocImage image = PointerImage(elftest::kX86, {{0x10F0, 8}, {0x2000, 8}}, 1);
  const Outcome out = Disassemble(kvpatch::EXE_ELF_32_X86, image.file);
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.dump.find("abs32"), std::string::npos) << out.dump;
  EXPECT_EQ(RelocPart(out.dump), "bytes 16; bytes 48");
}

TEST(ElfX64Relocations, AnX64FileNeverHasAbs32References) {
  ElfBuilder b(true, elftest::kX64);
  b.AddSegment({kvpatch::PT_LOAD, 0, kBase, kLoadSize, kLoadSize});
  b.AddSection({0, 0, 0, 0, 0});
  b.AddSection({kvpatch::SHT_REL, kBase + 0xC0, 0xC0, 32, 16});
  b.AddSection({kvpatch::SHT_PROGBITS, kBase + 0x180, 0x180, 8, 0});
  b.PutRelocation(0xC0, 0x1180, 8).PutRelocation(0xD0, 0x1180, 23);
  b.Put32(0x180, 0x1100);
  const std::vector<uint8_t> file = b.Build();
  const Outcome out = Disassemble(kvpatch::ELF_64_X64, file);
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.dump.find("abs32"), std::string::npos) << out.dump;
  EXPECT_EQ(out.dump.find("relocs"), std::string::npos) << out.dump;
  EXPECT_EQ(Split(out.dump)[1], "bytes 32");
}

TEST(ElfX86Relocations, LocationInsideInitArrayIsSkippedWithADebugLine) {
  // .init_array overlaps the data section and comes first in the table, so the walk meets
  // the location there first and leaves it to the gap.
  RelocImage image = PointerImage(elftest::kX86, {{0x1180, 8}}, 2);
  image.builder.AddSection({kvpatch::SHT_INIT_ARRAY, 0x1180, 0x180, 4, 4});
  std::vector<uint8_t> file = image.builder.Build();
  // Move the new section to the front of the data section: swap table entries 3 and 4.
  const uint64_t table = image.builder.section_table_offset();
  std::swap_ranges(file.begin() + table + 3 * 40, file.begin() + table + 4 * 40,
                   file.begin() + table + 4 * 40);
  elftest::LogCapture log;
  const Outcome out = Disassemble(kvpatch::EXE_ELF_32_X86, file);
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.dump.find("abs32"), std::string::npos) << out.dump;
  const auto messages = log.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "Skipping relocation entry for unsupported section: 14"),
            messages.end());
}

TEST(ElfX86Relocations, LocationInsideADynamicSectionFailsTheWalk) {
  // The location lies inside the relocation section itself, which a dynamic section
  // overlaps: nothing consumes it.
  RelocImage image = PointerImage(elftest::kX86, {{0x10C0, 8}, {0x10C8, 7}}, 1);
  image.builder.AddSection({6 /* SHT_DYNAMIC */, 0x10C0, 0xC0, 16, 8});
  std::vector<uint8_t> file = image.builder.Build();
  // The dynamic section goes first in the table, so the walk meets it before any code.
  const uint64_t table = image.builder.section_table_offset();
  std::swap_ranges(file.begin() + table + 1 * 40, file.begin() + table + 2 * 40,
                   file.begin() + table + 4 * 40);
  elftest::LogCapture log;
  const Outcome out = Disassemble(kvpatch::EXE_ELF_32_X86, file);
  EXPECT_FALSE(out.ok);
  const auto messages = log.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "Relocation address in unrecognized ELF section: 6"),
            1);
}

// --- the ARM scanner and relocation sections ----------------------------------------------

struct ArmScanCase {
  const char* name;
  std::vector<uint8_t> code;
  const char* expected;
};

const ArmScanCase kArmScanCases[] = {
    // b.eq . (0xD0FE), then at the next halfword an ARM b . (0xEAFFFFFE): after any
    // accepted branch an ARM word is tried again.
    {"ArmWordRightAfterAThumbBranch",
     {0xFE, 0xD0, 0xFE, 0xFF, 0xFF, 0xEA, 0, 0, 0, 0},
     "arm 0 1100; arm 2 1102; bytes 4"},
    // The same ARM word at an odd halfword from the section start is not looked for.
    {"ArmWordOnlyAtAlignedPositions", {0, 0, 0xFE, 0xFF, 0xFF, 0xEA, 0, 0, 0, 0}, "bytes 10"},
    {"ThumbUnconditionalBranch", {0xFE, 0xE7, 0, 0}, "arm 1 1100; bytes 2"},
    // A 16-bit branch is not looked for in the last 2 bytes.
    {"ThumbBranchInTheLastTwoBytes", {0, 0, 0xFE, 0xD0}, "bytes 4"},
    // bl with a target 4 MB away (outside the segment) is dropped: the scan moves on 2
    // bytes and the flag flips, so the ARM word at 0x1102 (b .+4) is not tried.
    {"DroppedThumb2BranchMovesOnByTwoAndFlips",
     {0xFF, 0xF3, 0xFF, 0xFF, 0xFF, 0xEA, 0, 0},
     "bytes 8"},
    // bl to itself: hw1 F7FF, hw2 FFFE.
    {"Thumb2BranchWithLink", {0xFF, 0xF7, 0xFE, 0xFF, 0, 0}, "arm 3 1100; bytes 2"},
    // beq.w to itself: hw1 F43F, hw2 AFFE.
    {"Thumb2ConditionalBranch", {0x3F, 0xF4, 0xFE, 0xAF, 0, 0}, "arm 4 1100; bytes 2"},
};

class ArmScanTest : public ::testing::TestWithParam<ArmScanCase> {};

TEST_P(ArmScanTest, FindsBranchesAtTheRightSteps) {
  const std::vector<uint8_t> file = CodeImage(false, elftest::kArm, GetParam().code).Build();
  const Outcome out = Disassemble(kvpatch::ELF_32_ARM, file);
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(CodePart(out.dump), GetParam().expected);
  bool ok = false;
  EXPECT_EQ(elftest::Rebuild(*out.program, &ok), file);
  EXPECT_TRUE(ok);
}

INSTANTIATE_TEST_SUITE_P(Cases, ArmScanTest, ::testing::ValuesIn(kArmScanCases),
                         [](const ::testing::TestParamInfo<ArmScanCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(ElfArmRelocations, LeadingEntriesGoOutOneByOneBeforeTheMarker) {
  // Three entries before the first abs32 location (0x1180), then all four locations,
  // then a jump slot.
  const RelocImage image = PointerImage(elftest::kArm,
                                        {{0x1190, 21},
                                         {0x1300, 23},
                                         {0x1194, 22},
                                         {0x1180, 23},
                                         {0x1184, 23},
                                         {0x1188, 23},
                                         {0x118C, 23},
                                         {0x1198, 22}},
                                        4);
  const Outcome out = Disassemble(kvpatch::ELF_32_ARM, image.file);
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(RelocPart(out.dump), "bytes 8; bytes 8; bytes 8; arm-relocs; bytes 8");
  bool ok = false;
  EXPECT_EQ(elftest::Rebuild(*out.program, &ok), image.file);
  EXPECT_TRUE(ok);
}

TEST(ElfArmRelocations, MismatchAtTheFifthEntryDropsTheMatchedEntries) {
  // Locations in order 0x1180 .. 0x1190, but the entries give the last two swapped.
  const RelocImage image = PointerImage(elftest::kArm,
                                        {{0x1180, 23},
                                         {0x1184, 23},
                                         {0x1188, 23},
                                         {0x118C, 23},
                                         {0x1194, 23},
                                         {0x1190, 23},
                                         {0x1198, 22}},
                                        6);
  const Outcome out = Disassemble(kvpatch::ELF_32_ARM, image.file);
  ASSERT_TRUE(out.ok);
  // Entries 0 to 4 are left out; entries 5 and 6 follow as one run, then the gap.
  EXPECT_EQ(RelocPart(out.dump), "bytes 16; bytes 8");
  bool ok = false;
  const std::vector<uint8_t> rebuilt = elftest::Rebuild(*out.program, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(rebuilt.size(), image.file.size() - 40);
}

TEST(ElfArmRelocations, MatchingReadsOnIntoTheNextSection) {
  // Section A holds a jump slot and the relocation of 0x1180; the relocation of 0x1184
  // sits in section B right behind it. Matching A goes on into B's entry.
  ElfBuilder b(false, elftest::kArm);
  b.AddSegment({kvpatch::PT_LOAD, 0, kBase, kLoadSize, kLoadSize});
  b.AddSection({0, 0, 0, 0, 0});
  b.AddSection({kvpatch::SHT_REL, kBase + 0xC0, 0xC0, 16, 8});
  b.AddSection({kvpatch::SHT_REL, kBase + 0xD0, 0xD0, 8, 8});
  b.AddSection({kvpatch::SHT_PROGBITS, kBase + kCodeAt, kCodeAt, 16, 0});
  b.AddSection({kvpatch::SHT_PROGBITS, kBase + 0x180, 0x180, 8, 0});
  b.PutRelocation(0xC0, 0x1190, 22).PutRelocation(0xC8, 0x1180, 23).PutRelocation(0xD0, 0x1184, 23);
  b.Put(kCodeAt, std::vector<uint8_t>(16, 0x90)).Put32(0x180, 0x1100).Put32(0x184, 0x1104);
  const std::vector<uint8_t> file = b.Build();
  const Outcome out = Disassemble(kvpatch::ELF_32_ARM, file);
  ASSERT_TRUE(out.ok);
  // A: the jump slot, then the marker; B: its entry is no leading match, and 2 > 1 entry.
  EXPECT_EQ(RelocPart(out.dump), "bytes 8; arm-relocs; bytes 8; bytes 40");
  // The table rebuilt at the marker holds both locations, and B's entry stays as well.
  bool ok = false;
  EXPECT_EQ(elftest::Rebuild(*out.program, &ok).size(), file.size() + 8);
  EXPECT_TRUE(ok);
}

TEST(ElfArmRelocations, OtherRelocationTypesNeverBecomeLocations) {
  const RelocImage image =
      PointerImage(elftest::kArm, {{0x1180, 8}, {0x1184, 2}, {0x1188, 0x117}}, 3);
  const Outcome out = Disassemble(kvpatch::ELF_32_ARM, image.file);
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.dump.find("abs32"), std::string::npos) << out.dump;
  EXPECT_EQ(RelocPart(out.dump), "bytes 24; bytes 40");
}

// --- bounds and hostile headers ----------------------------------------------------------

TEST(ElfBounds, SectionsOutsideTheLengthFailBeforeAnythingIsEmitted) {
  const std::vector<std::pair<const char*, elftest::Section>> cases = {
      {"offset past the length", {kvpatch::SHT_NOBITS, 0x1100, 0x5000, 0, 0}},
      {"code past the length", {kvpatch::SHT_PROGBITS, 0x1100, 0x100, 0x5000, 0}},
      {"code size wrapping", {kvpatch::SHT_PROGBITS, 0x1100, 0x100, 0xFFFFFFF0, 0}},
      {"relocations past the length", {kvpatch::SHT_REL, 0x1100, 0x100, 0x5000, 8}},
      {"relocation entry size 0", {kvpatch::SHT_REL, 0x1100, 0x100, 8, 0}},
      // sh_entsize 1 makes the count sh_size, read at the fixed 8-byte stride.
      {"relocation count past the length", {kvpatch::SHT_REL, 0x1100, 0x100, 0x100, 1}},
  };
  for (const auto& c : cases) {
    ElfBuilder b(false, elftest::kX86);
    b.AddSegment({kvpatch::PT_LOAD, 0, kBase, kLoadSize, kLoadSize});
    b.AddSection(c.second);
    b.Put(0x100, std::vector<uint8_t>(0x100, 0));
    const Outcome out = Disassemble(kvpatch::EXE_ELF_32_X86, b.Build());
    EXPECT_FALSE(out.ok) << c.first;
    EXPECT_EQ(out.dump, "") << c.first;
  }
}

TEST(ElfBounds, CandidateInNoSegmentFailsTheWalk) {
  // A second code section whose addresses no program header maps, holding a call into the
  // segment.
  ElfBuilder b = CodeImage(false, elftest::kX86, {0x90});
  b.AddSection({kvpatch::SHT_PROGBITS, 0x9000, 0x180, 5, 0});
  b.Put(0x180, {0xE8, 0x7B, 0x80, 0xFF, 0xFF});  // 0x9001 + 4 - 0x7f85 = 0x1080
  const Outcome out = Disassemble(kvpatch::EXE_ELF_32_X86, b.Build());
  EXPECT_FALSE(out.ok);
}

// An abs32 location in the last 2 bytes of the file: its value would be read past the end
// of the buffer, so the disassembly fails instead.
TEST(ElfBounds, Abs32LocationEndingPastTheBufferFails) {
  for (const uint16_t machine : {elftest::kX86, elftest::kArm}) {
    ElfBuilder b(false, machine);
    b.AddSegment({kvpatch::PT_LOAD, 0, kBase, kLoadSize, kLoadSize});
    b.AddSection({0, 0, 0, 0, 0});
    b.AddSection({kvpatch::SHT_REL, kBase + 0xC0, 0xC0, 8, 8});
    b.PutRelocation(0xC0, 0, 0);  // the payload's final size, filled in below
    const uint64_t size = b.section_table_offset() + 3 * 40;
    // The last section covers the final 2 bytes of the file (the end of its own header).
    b.AddSection({kvpatch::SHT_PROGBITS, kBase + size - 2, size - 2, 2, 0});
    b.PutRelocation(0xC0, kBase + size - 2, machine == elftest::kX86 ? 8 : 23);
    const std::vector<uint8_t> file = b.Build();
    ASSERT_EQ(file.size(), size);
    const Outcome out =
        Disassemble(machine == elftest::kX86 ? kvpatch::EXE_ELF_32_X86 : kvpatch::ELF_32_ARM, file);
    EXPECT_FALSE(out.ok) << machine;
  }
}

// Thousands of section headers over the same bytes: refused at once, instead of scanning
// the same code again for each of them.
TEST(ElfBounds, OverlappingSectionsAreRefusedQuickly) {
  const struct {
    const char* name;
    uint32_t type;
    uint64_t entsize;
  } kinds[] = {{"code", kvpatch::SHT_PROGBITS, 0}, {"relocations", kvpatch::SHT_REL, 8}};
  for (const auto& kind : kinds) {
    for (const bool is64 : {false, true}) {
      ElfBuilder b(is64, is64 ? elftest::kX64 : elftest::kX86);
      b.AddSegment({kvpatch::PT_LOAD, 0, kBase, 0x100000, 0x100000});
      // A call every 5 bytes: 3277 candidates per copy of the section.
      std::vector<uint8_t> code;
      while (code.size() < 0x4000) code.insert(code.end(), {0xE8, 0, 0, 0, 0});
      code.resize(0x4000);
      b.Put(0x100, code);
      for (int i = 0; i < 30000; ++i)
        b.AddSection({kind.type, kBase + 0x100, 0x100, 0x4000, kind.entsize});
      const std::vector<uint8_t> file = b.Build();
      const Outcome out = Disassemble(is64 ? kvpatch::ELF_64_X64 : kvpatch::EXE_ELF_32_X86, file);
      EXPECT_FALSE(out.ok) << kind.name;
    }
  }
}

// Sections of other types that jump between the start and the end of the file would emit
// the whole file again for each pair of them.
TEST(ElfBounds, RepeatedGapsAreRefused) {
  ElfBuilder b(false, elftest::kX86);
  b.AddSegment({kvpatch::PT_LOAD, 0, kBase, kLoadSize, kLoadSize});
  b.Put(0x100, std::vector<uint8_t>(0x10000, 0));
  // 2000 times the 64 KiB between the two offsets: 128 MiB, past the budget of this
  // 225 KiB file.
  for (int i = 0; i < 4000; ++i)
    b.AddSection({3 /* SHT_STRTAB */, 0, (i % 2) ? 0x10000u : 0u, 0, 0});
  const Outcome out = Disassemble(kvpatch::EXE_ELF_32_X86, b.Build());
  EXPECT_FALSE(out.ok);
}

// A few code sections listed out of file order are emitted again from their start, so the
// program holds more bytes than the file: within the work budget the file disassembles.
TEST(ElfBounds, SectionsOutOfFileOrderDisassemble) {
  for (const bool is64 : {false, true}) {
    constexpr uint64_t kSize = 0x8000;
    ElfBuilder b(is64, is64 ? elftest::kX64 : elftest::kX86);
    b.AddSegment({kvpatch::PT_LOAD, 0, kBase, 0x100000, 0x100000});
    const uint64_t at = b.payload_start();
    std::vector<uint8_t> code(3 * kSize, 0x90);
    // A call to the next instruction at each section's start.
    for (int k = 0; k < 3; ++k) std::fill_n(code.begin() + k * kSize, 5, 0), code[k * kSize] = 0xE8;
    b.Put(at, code);
    b.AddSection({0, 0, 0, 0, 0});
    for (int k = 2; k >= 0; --k)
      b.AddSection({kvpatch::SHT_PROGBITS, kBase + at + k * kSize, at + k * kSize, kSize, 0});
    const std::vector<uint8_t> file = b.Build();
    kvpatch::DisassembledProgram* program = nullptr;
    ASSERT_EQ(kvpatch::ParseExecutable(file.data(), file.size(), &program), kvpatch::STATUS_OK)
        << is64;
    // The walk's cursors only move forward: the first section listed, the last in the
    // file, passes the candidates of the two before it, which then go out as bytes.
    ASSERT_EQ(program->rel32_labels().size(), 1u);
    EXPECT_EQ(program->rel32_labels().begin()->first, kBase + at + 2 * kSize + 5);
    kvpatch::FreeDisassembledProgram(program);
  }
}

// The work budget from both sides: code sections over the same bytes cost their size once
// in the scan and once in the walk, and a last section's size moves the total by one byte.
// The file whose work is exactly the budget disassembles; one byte more is refused.
TEST(ElfBounds, WorkBudgetHoldsToTheByte) {
  constexpr uint64_t kSize = 0x10000;
  constexpr uint64_t kAt = 0x100;
  // N sections [kAt, kAt + kSize) and a last one [kAt, kAt + last): the scan costs
  // N * kSize + last, the walk emits the whole file once and each section once more.
  auto build = [](uint64_t n, uint64_t last) {
    ElfBuilder b(false, elftest::kX86);
    b.Put(kAt, std::vector<uint8_t>(3 * kSize, 0));
    for (uint64_t i = 0; i < n; ++i) b.AddSection({kvpatch::SHT_PROGBITS, 0, kAt, kSize, 0});
    b.AddSection({kvpatch::SHT_PROGBITS, 0, kAt, last, 0});
    return b.Build();
  };
  auto budget_of = [](const std::vector<uint8_t>& file) {
    kvpatch::DisassemblerElf32X86 reader(file.data(), file.size());
    EXPECT_TRUE(reader.ReadHeader());
    EXPECT_EQ(reader.length(), file.size());
    return reader.WorkBudget();
  };
  // The most sections whose work stays within the budget with an empty last one.
  uint64_t n = 1;
  while (2 * (n + 1) * kSize + build(n + 1, 0).size() <= budget_of(build(n + 1, 0))) ++n;
  const uint64_t length = build(n, 0).size();
  const uint64_t budget = budget_of(build(n, 0));
  const uint64_t last = budget - 2 * n * kSize - length;
  ASSERT_LE(last, 3 * kSize);

  for (const uint64_t extra : {0, 1}) {
    const std::vector<uint8_t> file = build(n, last + extra);
    ASSERT_EQ(file.size(), length);
    kvpatch::DisassemblerElf32X86 reader(file.data(), file.size());
    ASSERT_TRUE(reader.ReadHeader());
    DisassembledProgram program(kvpatch::EXE_ELF_32_X86);
    EXPECT_EQ(reader.DisassembleInto(&program), extra == 0) << extra;
    if (extra == 0) {
      EXPECT_EQ(reader.work_spent(), budget);
    }
  }
}

// Many program headers give the same program as one: the first header in table order that
// maps an rva decides, however many follow.
TEST(ElfBounds, ManyProgramHeadersGiveTheSameProgram) {
  std::vector<uint8_t> code;
  for (int i = 0; i < 400; ++i) code.insert(code.end(), {0xE8, 0x10, 0, 0, 0});
  ElfBuilder one(false, elftest::kX86);
  ElfBuilder many(false, elftest::kX86);
  for (ElfBuilder* b : {&one, &many}) {
    const int count = b == &one ? 1 : 5000;
    for (int i = 0; i < count; ++i) b->AddSegment({kvpatch::PT_LOAD, 0, kBase, 0x100000, 0x100000});
  }
  for (ElfBuilder* b : {&one, &many}) {
    const uint64_t at = b->payload_start();
    b->AddSection({0, 0, 0, 0, 0});
    b->AddSection({kvpatch::SHT_PROGBITS, kBase + at, at, code.size(), 0});
    b->Put(at, code);
  }
  const Outcome a = Disassemble(kvpatch::EXE_ELF_32_X86, one.Build());
  const Outcome b = Disassemble(kvpatch::EXE_ELF_32_X86, many.Build());
  ASSERT_TRUE(a.ok);
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(a.program->rel32_labels().size(), b.program->rel32_labels().size());
  EXPECT_EQ(a.program->rel32_labels().size(), 400u);
}

// The first program header in table order wins where several map the same rva.
TEST(ElfAddresses, FirstProgramHeaderInTableOrderMapsTheRva) {
  ElfBuilder b(false, elftest::kX86);
  b.AddSegment({4 /* PT_NOTE */, 0x200, kBase + 0x100, 0x10, 0x10});
  b.AddSegment({kvpatch::PT_LOAD, 0, kBase, kLoadSize, kLoadSize});
  b.AddSection({0, 0, 0, 0, 0});
  b.Put(0x200, std::vector<uint8_t>(0x10, 0));
  const std::vector<uint8_t> file = b.Build();
  kvpatch::DisassemblerElf32X86 elf(file.data(), file.size());
  ASSERT_TRUE(elf.ReadHeader());
  DisassembledProgram program(kvpatch::EXE_ELF_32_X86);
  ASSERT_TRUE(elf.DisassembleInto(&program));
  uint64_t offset = 0;
  ASSERT_TRUE(elf.RVAToFileOffset(kBase + 0x104, &offset));
  EXPECT_EQ(offset, 0x204u);  // the PT_NOTE header comes first
  ASSERT_TRUE(elf.RVAToFileOffset(kBase + 0x110, &offset));
  EXPECT_EQ(offset, 0x110u);  // past the note: the PT_LOAD
  EXPECT_FALSE(elf.RVAToFileOffset(kBase + kLoadSize, &offset));
  EXPECT_TRUE(elf.TargetInLoadSegment(kBase));
  EXPECT_FALSE(elf.TargetInLoadSegment(kBase - 1));
  EXPECT_EQ(elf.OffsetToRva(0x10), 0u);
}

// The lookup tables behind the address helpers must answer exactly as a pass over the
// program headers in table order would, wrapped sums and overlaps included.
TEST(ElfAddresses, LookupsMatchAPassOverTheHeadersInTableOrder) {
  std::mt19937_64 random(20261218);
  for (const bool is64 : {false, true}) {
    for (int round = 0; round < 20; ++round) {
      ElfBuilder b(is64, is64 ? elftest::kX64 : elftest::kX86);
      std::vector<elftest::Segment> segments;
      for (int i = 0; i < 40; ++i) {
        auto pick = [&](uint64_t range) { return random() % range; };
        elftest::Segment s{pick(3) == 0 ? 4u : kvpatch::PT_LOAD, pick(0x10000), pick(0x40000),
                           pick(0x8000), pick(0x10000)};
        if (pick(8) == 0) s.vaddr = is64 ? ~uint64_t{0} - pick(0x1000) : 0xFFFFF000u + pick(0x1000);
        if (pick(8) == 0) s.memsz = is64 ? ~uint64_t{0} - pick(0x100) : 0xFFFFFF00u + pick(0x100);
        if (is64 && pick(8) == 0) s.vaddr += uint64_t{1} << 32;
        segments.push_back(s);
        b.AddSegment(s);
      }
      b.AddSection({0, 0, 0, 0, 0});
      const std::vector<uint8_t> file = b.Build();
      auto reader = elftest::MakeReader(is64 ? kvpatch::ELF_64_X64 : kvpatch::EXE_ELF_32_X86, file);
      ASSERT_TRUE(reader->ReadHeader());
      DisassembledProgram program(reader->Kind());
      ASSERT_TRUE(reader->DisassembleInto(&program));

      std::vector<uint32_t> probes;
      for (const auto& s : segments)
        for (uint64_t edge : {s.vaddr, s.vaddr + s.memsz, s.vaddr + s.filesz})
          for (int d = -1; d <= 1; ++d) probes.push_back(static_cast<uint32_t>(edge + d));
      for (int i = 0; i < 2000; ++i) probes.push_back(static_cast<uint32_t>(random() % 0x50000));
      for (const uint32_t rva : probes) {
        bool mapped = false, in_load = false;
        uint64_t expected = 0;
        for (const auto& s : segments) {
          const uint64_t mask = is64 ? ~uint64_t{0} : 0xFFFFFFFFu;
          const uint64_t end = (s.vaddr + s.memsz) & mask;
          const bool inside = s.vaddr <= rva && rva < end;
          if (inside && s.type == kvpatch::PT_LOAD) in_load = true;
          if (!mapped && inside && ((rva - s.vaddr) & mask) < s.filesz) {
            mapped = true;
            expected = (rva - s.vaddr + s.offset) & mask;
          }
        }
        uint64_t offset = 0;
        bool got = false, got_load = false;
        if (is64) {
          const auto* elf = static_cast<const kvpatch::DisassemblerElf64*>(reader.get());
          got = elf->RVAToFileOffset(rva, &offset);
          got_load = elf->TargetInLoadSegment(rva);
        } else {
          const auto* elf = static_cast<const kvpatch::DisassemblerElf32*>(reader.get());
          got = elf->RVAToFileOffset(rva, &offset);
          got_load = elf->TargetInLoadSegment(rva);
        }
        ASSERT_EQ(got, mapped) << std::hex << rva;
        if (mapped) {
          ASSERT_EQ(offset, expected) << std::hex << rva;
        }
        ASSERT_EQ(got_load, in_load) << std::hex << rva;
      }
    }
  }
}

}  // namespace
