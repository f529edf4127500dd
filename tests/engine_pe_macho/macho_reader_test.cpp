// The Mach-O reader: header checks and their reasons, the scan and walk over small i386
// and x86-64 images, the disassembly failures, and the references of the linked images.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "disassembled_program.h"
#include "disassembler_macho.h"
#include "exe_builder.h"
#include "program_view.h"

namespace {

using namespace kvtest;
using kvpatch::DisassembledProgram;
using kvpatch::DisassemblerMacho;

// ---------------------------------------------------------------------------------------
// Header checks: one row per reason.

struct HeaderCase {
  const char* name;
  std::function<Bytes()> build;
  const char* reason;  // nullptr: accepted
};

Bytes With(bool is64, const std::function<void(MachoLayout*)>& change) {
  MachoLayout s = SmallMacho(is64);
  change(&s);
  return BuildMacho(s);
}
MachoCommand& CodeSegment(MachoLayout* s) { return s->commands[1]; }

const HeaderCase kHeaderCases[] = {
    {"X64Accepted", [] { return With(true, [](MachoLayout*) {}); }, nullptr},
    {"I386Accepted", [] { return With(false, [](MachoLayout*) {}); }, nullptr},
    {"ExecutableAccepted", [] { return With(true, [](MachoLayout* s) { s->filetype = 2; }); },
     nullptr},
    {"PreloadAccepted", [] { return With(false, [](MachoLayout* s) { s->filetype = 5; }); },
     nullptr},
    {"BundleAccepted", [] { return With(true, [](MachoLayout* s) { s->filetype = 8; }); }, nullptr},
    {"TooSmall",
     [] {
       Bytes b = With(true, [](MachoLayout*) {});
       b.resize(31);
       return b;
     },
     "Too small"},
    {"Universal", [] { return With(true, [](MachoLayout* s) { s->magic = 0xBEBAFECA; }); },
     "Unknown magic type"},
    {"BigEndian", [] { return With(true, [](MachoLayout* s) { s->magic = 0xCFFAEDFE; }); },
     "Unknown magic type"},
    {"X64MagicI386Cpu", [] { return With(true, [](MachoLayout* s) { s->cputype = 7; }); },
     "unsupported cpu type"},
    {"I386MagicX64Cpu", [] { return With(false, [](MachoLayout* s) { s->cputype = 0x01000007; }); },
     "unsupported cpu type"},
    {"Arm64", [] { return With(true, [](MachoLayout* s) { s->cputype = 0x0100000C; }); },
     "unsupported cpu type"},
    {"ObjectFile", [] { return With(true, [](MachoLayout* s) { s->filetype = 1; }); },
     "Unsupported filetype in header"},
    {"MoreCommandsThanBytes",
     [] {
       return With(true, [](MachoLayout* s) {
         s->ncmds = 3;
         s->min_size = 0;
         CodeSegment(s).filesize = 0x100;
       });
     },
     "file to small in load commands"},
    {"CommandPastEnd",
     [] {
       return With(true, [](MachoLayout* s) { s->commands.push_back(PlainCommand(0x1B, 0x2000)); });
     },
     "file to small in load commands"},
    {"SegmentInX64", [] { return With(true, [](MachoLayout* s) { CodeSegment(s).cmd = 1; }); },
     "LC_SEGMENT not supported"},
    {"Segment64InI386",
     [] { return With(false, [](MachoLayout* s) { CodeSegment(s).cmd = 0x19; }); },
     "LC_SEGMENT_64 not supported"},
    {"ShortSegment",
     [] { return With(false, [](MachoLayout* s) { s->commands[0].cmdsize = 48; }); },
     "bad LC_SEGMENT"},
    {"ShortSegment64",
     [] { return With(true, [](MachoLayout* s) { s->commands[0].cmdsize = 64; }); },
     "bad LC_SEGMENT_64"},
    {"CodeSegmentOf4GiB",
     [] { return With(true, [](MachoLayout* s) { CodeSegment(s).vmsize = 1ull << 32; }); },
     "overflow"},
    {"FileOffsetOf4GiB",
     [] { return With(true, [](MachoLayout* s) { CodeSegment(s).fileoff = 1ull << 32; }); },
     "overflow"},
    {"CodeSectionOf4GiB",
     [] {
       return With(true, [](MachoLayout* s) { CodeSegment(s).sections[0].size = 1ull << 32; });
     },
     "overflow"},
    // A second segment 4 GiB above the first does not fit the 32-bit rvas.
    {"RebasedPastFourGiB",
     [] {
       return With(true, [](MachoLayout* s) {
         s->commands.push_back(Segment(true, 0x100000000ull + 0xFFFFF000ull, 0x2000, 0, 0,
                                       {{0x100000000ull + 0xFFFFF000ull, 0x10, 0, kDataFlags}}));
       });
     },
     "overflow"},
    {"SegmentPastEnd",
     [] { return With(false, [](MachoLayout* s) { CodeSegment(s).filesize = 0x1001; }); },
     "segment too large"},
    {"SectionsPastCommand",
     [] { return With(false, [](MachoLayout* s) { CodeSegment(s).nsects = 2; }); },
     "sections too small"},
    {"Sections64PastCommand",
     [] { return With(true, [](MachoLayout* s) { CodeSegment(s).nsects = 2; }); },
     "sections too small"},
    // Counts whose record sizes wrap past 2^32 in 32-bit arithmetic, leaving what looks
    // like room for the records.
    {"SectionCountWrapping",
     [] { return With(false, [](MachoLayout* s) { CodeSegment(s).nsects = 63161284; }); },
     "sections too small"},
    {"Section64CountWrapping",
     [] { return With(true, [](MachoLayout* s) { CodeSegment(s).nsects = 53687092; }); },
     "sections too small"},
    {"SectionBelowSegment",
     [] { return With(false, [](MachoLayout* s) { CodeSegment(s).sections[0].addr = 0xFFF; }); },
     "section larger than segment"},
    {"SectionPastSegment",
     [] { return With(true, [](MachoLayout* s) { CodeSegment(s).sections[0].size = 0xE01; }); },
     "section larger than segment"},
    {"OnlyStubs",
     [] {
       return With(true, [](MachoLayout* s) { CodeSegment(s).sections[0].flags = kStubFlags; });
     },
     "Resource-only executables are not yet supported"},
    {"OnlyData",
     [] {
       return With(false, [](MachoLayout* s) { CodeSegment(s).sections[0].flags = kDataFlags; });
     },
     "Resource-only executables are not yet supported"},
    // __PAGEZERO has a 4 GiB vmsize, but no sections: it is passed over before the test.
    {"PageZeroIsSkipped",
     [] { return With(true, [](MachoLayout* s) { s->commands[0].vmsize = ~0ull; }); }, nullptr},
    // A plain command of size 0 makes every later round visit it again: the reader
    // stops there instead of going round four billion times.
    {"CommandOfSizeZero",
     [] {
       return With(true, [](MachoLayout* s) {
         s->commands.push_back(PlainCommand(0x1B, 0));
         s->ncmds = 0xFFFFFFFF;
       });
     },
     nullptr},
};

class MachoHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(MachoHeaderTest, GivesItsReason) {
  const HeaderCase& c = GetParam();
  const Bytes bytes = c.build();
  DisassemblerMacho reader(bytes.data(), bytes.size());
  const bool accepted = reader.ReadHeader();
  if (c.reason == nullptr) {
    EXPECT_TRUE(accepted) << reader.failure_reason();
    EXPECT_EQ(reader.length(), 0x1000u);
  } else {
    EXPECT_FALSE(accepted);
    ASSERT_NE(reader.failure_reason(), nullptr);
    EXPECT_STREQ(reader.failure_reason(), c.reason);
  }
}

INSTANTIATE_TEST_SUITE_P(Reasons, MachoHeaderTest, ::testing::ValuesIn(kHeaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MachoHeader, KindFollowsTheMagic) {
  const Bytes i386 = BuildMacho(SmallMacho(false));
  const Bytes x64 = BuildMacho(SmallMacho(true));
  DisassemblerMacho a(i386.data(), i386.size()), b(x64.data(), x64.size());
  EXPECT_EQ(a.Kind(), kvpatch::UNKNOWN);
  ASSERT_TRUE(a.ReadHeader());
  ASSERT_TRUE(b.ReadHeader());
  EXPECT_EQ(a.Kind(), kvpatch::MACHO_X86);
  EXPECT_EQ(b.Kind(), kvpatch::MACHO_X64);
}

// A last segment without sections (__LINKEDIT) does not count for the covered length.
TEST(MachoHeader, SegmentWithoutSectionsLiesOutsideTheLength) {
  MachoLayout s = SmallMacho(true);
  s.commands.push_back(Segment(true, 0x100001000ull, 0x1000, 0x1000, 0x800));
  s.min_size = 0x1800;
  const Bytes bytes = BuildMacho(s);
  DisassemblerMacho reader(bytes.data(), bytes.size());
  ASSERT_TRUE(reader.ReadHeader());
  EXPECT_EQ(reader.length(), 0x1000u);
}

// ---------------------------------------------------------------------------------------
// The scan and the walk.
//
// Code at file offset 0x200 (rva 0x200 in x86-64, 0x1200 in i386, whose __PAGEZERO makes
// rvas equal addresses); each case sits at a multiple of 0x10 from the section start:
//   +0x00 E8 to +0x80                  rel32 in both
//   +0x10 FF 15 to +0xC0               rel32 in x86-64 only
//   +0x20 48 8D 05 to +0xC0            rel32 in x86-64 only
//   +0x30 E8 far past every segment    plain
//   +0x40 0F 8B to +0x80 (jnp)         plain
//   +0x50 0F 8F to +0x80 (jg)          rel32 in both

uint32_t CodeRva(bool is64) { return is64 ? 0x200 : 0x1200; }

void PutRelAt(Bytes* b, bool is64, uint32_t at, std::initializer_list<uint8_t> opcode,
              uint32_t target_at) {
  uint32_t p = 0x200 + at;
  for (uint8_t byte : opcode) Put8(b, p++, byte);
  const uint32_t operand_rva = CodeRva(is64) + (p - 0x200);
  Put32(b, p, CodeRva(is64) + target_at - (operand_rva + 4));
}

Bytes SampleMacho(bool is64) {
  Bytes b = BuildMacho(SmallMacho(is64));
  for (uint32_t i = 0; i < 0x100; ++i) Put8(&b, 0x200 + i, 0x90);
  PutRelAt(&b, is64, 0x00, {0xE8}, 0x80);
  PutRelAt(&b, is64, 0x10, {0xFF, 0x15}, 0xC0);
  PutRelAt(&b, is64, 0x20, {0x48, 0x8D, 0x05}, 0xC0);
  Put8(&b, 0x230, 0xE8);
  Put32(&b, 0x231, 0x40000000);
  PutRelAt(&b, is64, 0x40, {0x0F, 0x8B}, 0x80);
  PutRelAt(&b, is64, 0x50, {0x0F, 0x8F}, 0x80);
  return b;
}

class MachoSampleTest : public ::testing::TestWithParam<bool> {};

TEST_P(MachoSampleTest, TakesTheOperandsOfItsCpu) {
  const bool is64 = GetParam();
  const Bytes bytes = SampleMacho(is64);
  DisassemblerMacho reader(bytes.data(), bytes.size());
  ASSERT_TRUE(reader.ReadHeader()) << reader.failure_reason();
  DisassembledProgram program(reader.Kind());
  ASSERT_TRUE(reader.DisassembleInto(&program));
  EXPECT_EQ(program.image_base(), 0u);

  const uint32_t code = CodeRva(is64);
  std::map<uint32_t, uint32_t> rel32 = {{code + 0x01, code + 0x80}, {code + 0x52, code + 0x80}};
  if (is64) {
    rel32[code + 0x12] = code + 0xC0;
    rel32[code + 0x23] = code + 0xC0;
  }
  const ProgramView view = ViewOf(program);
  EXPECT_EQ(view.rel32, rel32);
  EXPECT_TRUE(view.abs32.empty());
  EXPECT_TRUE(view.pe_relocs_marks.empty());
  EXPECT_EQ(view.origins, std::vector<uint32_t>{code});
  // Everything else, the headers included, goes out one byte at a time.
  EXPECT_EQ(view.single_bytes, 0x1000 - 4 * rel32.size());
}

INSTANTIATE_TEST_SUITE_P(Cpus, MachoSampleTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "X64" : "I386"); });

// Two code sections with a gap between them; the second lies in a segment of its own.
TEST(MachoWalk, OriginAtEveryCodeSectionAndSingleBytesBetween) {
  MachoLayout s = SmallMacho(true, 0x40);
  CodeSegment(&s).filesize = 0x800;
  s.commands.push_back(Segment(true, 0x100002000ull, 0x1000, 0x800, 0x800,
                               {{0x100002100ull, 0x20, 0x900, kCodeFlags}}));
  s.min_size = 0x1000;
  const Bytes bytes = BuildMacho(s);
  DisassemblerMacho reader(bytes.data(), bytes.size());
  ASSERT_TRUE(reader.ReadHeader());
  DisassembledProgram program(reader.Kind());
  ASSERT_TRUE(reader.DisassembleInto(&program));
  const ProgramView view = ViewOf(program);
  EXPECT_EQ(view.origins, (std::vector<uint32_t>{0x200, 0x2100}));
  EXPECT_EQ(view.single_bytes, 0x1000u);
}

struct ZeroSizeCase {
  const char* name;
  bool empty_first;  // the empty section is listed before the non-empty one at its offset
  bool succeeds;
};

class MachoZeroSizeTest : public ::testing::TestWithParam<ZeroSizeCase> {};

// A zero-size code section that the walk reaches fails the disassembly; one listed after
// a non-empty section at the same offset is passed over.
TEST_P(MachoZeroSizeTest, FailsOnlyWhenReached) {
  MachoLayout s = SmallMacho(false);
  auto& sections = CodeSegment(&s).sections;
  const MachoSection empty{0x1200, 0, 0x200, kCodeFlags};
  if (GetParam().empty_first)
    sections.insert(sections.begin(), empty);
  else
    sections.push_back(empty);
  const Bytes bytes = BuildMacho(s);
  DisassemblerMacho reader(bytes.data(), bytes.size());
  ASSERT_TRUE(reader.ReadHeader());
  DisassembledProgram program(reader.Kind());
  EXPECT_EQ(reader.DisassembleInto(&program), GetParam().succeeds);
}

INSTANTIATE_TEST_SUITE_P(Order, MachoZeroSizeTest,
                         ::testing::Values(ZeroSizeCase{"ListedFirst", true, false},
                                           ZeroSizeCase{"ListedAfter", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Faults the walk must turn into a failed disassembly instead of reading outside the
// buffer or running without bound.
struct WalkFailure {
  const char* name;
  std::function<Bytes()> build;
};

const WalkFailure kWalkFailures[] = {
    // The section lies within its segment's addresses but past the file's bytes.
    {"SectionPastLength",
     [] {
       return With(false, [](MachoLayout* s) {
         CodeSegment(s).vmsize = 0x2000;
         CodeSegment(s).sections[0] = {0x1F00, 0x200, 0xF00, kCodeFlags};
       });
     }},
    // A call found in the first section has the rva of the buffer's last two bytes, which
    // a second section maps to the same addresses.
    {"OperandAliasedPastTheBuffer",
     [] {
       MachoLayout s;
       s.is64 = false;
       s.commands = {Segment(false, 0, 0x1000, 0, 0),
                     Segment(false, 0x1000, 0x1000, 0, 0xF00, {{0x1200, 0x100, 0x200, kCodeFlags}}),
                     Segment(false, 0x1112, 0x100, 0xF00, 0x100, {{0x120A, 8, 0xFF8, kCodeFlags}})};
       s.min_size = 0x1000;
       Bytes b = BuildMacho(s);
       Put8(&b, 0x20F, 0xE8);
       Put32(&b, 0x210, 0x40);  // operand rva 0x1210, target 0x1254
       return b;
     }},
    // Hundreds of code sections over the same bytes: the scan stops at the work budget
    // instead of rescanning them once per section (400 times 512 KiB is 200 MiB).
    {"OverlappingCodeSections",
     [] {
       MachoLayout s;
       s.commands = {Segment(true, 0x100000000ull, 0x100000, 0, 0x100000)};
       for (int i = 0; i < 400; ++i)
         s.commands[0].sections.push_back({0x100000000ull + 0x80000, 0x80000, 0x80000, kCodeFlags});
       s.min_size = 0x100000;
       Bytes b = BuildMacho(s);
       for (uint32_t i = 0x80000; i < 0x100000; ++i) Put8(&b, i, 0xE8);
       return b;
     }},
};

class MachoWalkFailureTest : public ::testing::TestWithParam<WalkFailure> {};

TEST_P(MachoWalkFailureTest, FailsTheDisassembly) {
  const Bytes bytes = GetParam().build();
  DisassemblerMacho reader(bytes.data(), bytes.size());
  ASSERT_TRUE(reader.ReadHeader()) << reader.failure_reason();
  DisassembledProgram program(reader.Kind());
  EXPECT_FALSE(reader.DisassembleInto(&program));
}

INSTANTIATE_TEST_SUITE_P(Cases, MachoWalkFailureTest, ::testing::ValuesIn(kWalkFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// The bound leaves real layouts alone: two overlapping sections still disassemble.
TEST(MachoWalk, FewOverlappingSectionsStillDisassemble) {
  MachoLayout s;
  s.commands = {Segment(true, 0x100000000ull, 0x10000, 0, 0x10000)};
  for (int i = 0; i < 2; ++i)
    s.commands[0].sections.push_back({0x100000000ull + 0x8000, 0x8000, 0x8000, kCodeFlags});
  s.min_size = 0x10000;
  const Bytes bytes = BuildMacho(s);
  DisassemblerMacho reader(bytes.data(), bytes.size());
  ASSERT_TRUE(reader.ReadHeader());
  DisassembledProgram program(reader.Kind());
  EXPECT_TRUE(reader.DisassembleInto(&program));
}

// The work budget from both sides. Code sections over the same bytes each cost their size
// plus one lookup per segment in the scan; the walk takes the first of them, and costs the
// file's bytes and one more lookup. The last section's size moves the total by one byte.
TEST(MachoWalk, WorkBudgetHoldsToTheByte) {
  constexpr uint64_t kBaseAddress = 0x100000000ull;
  constexpr uint64_t kLength = 0x100000;
  constexpr uint64_t kSize = 0x80000;
  auto build = [&](uint64_t count, uint64_t last) {
    MachoLayout s;
    s.commands = {Segment(true, kBaseAddress, kLength, 0, kLength)};
    for (uint64_t i = 0; i < count; ++i)
      s.commands[0].sections.push_back({kBaseAddress + kSize, kSize, kSize, kCodeFlags});
    s.commands[0].sections.push_back({kBaseAddress + kSize, last, kSize, kCodeFlags});
    s.min_size = kLength;
    return BuildMacho(s);
  };
  const Bytes probe = build(1, 0);
  DisassemblerMacho probe_reader(probe.data(), probe.size());
  ASSERT_TRUE(probe_reader.ReadHeader());
  ASSERT_EQ(probe_reader.length(), kLength);
  const uint64_t budget = probe_reader.WorkBudget();
  // scan: count * (kSize + 1) + (last + 1); walk: the gap before the sections, the first
  // section and its lookup. The most sections of kSize that leave room for the last one.
  auto fixed = [&](uint64_t count) { return count * (kSize + 1) + 1 + kSize + (kSize + 1); };
  const uint64_t count = (budget - fixed(0)) / (kSize + 1);
  ASSERT_LE(fixed(count), budget);
  const uint64_t last = budget - fixed(count);
  ASSERT_LE(last, kLength - kSize);

  for (const uint64_t extra : {0, 1}) {
    const Bytes bytes = build(count, last + extra);
    DisassemblerMacho reader(bytes.data(), bytes.size());
    ASSERT_TRUE(reader.ReadHeader());
    DisassembledProgram program(reader.Kind());
    EXPECT_EQ(reader.DisassembleInto(&program), extra == 0) << extra;
    if (extra == 0) {
      EXPECT_EQ(reader.work_spent(), budget);
    }
  }
}

// ---------------------------------------------------------------------------------------
// The linked x86-64 images: the hand-placed operands of their sources.

class MachoFixtureTest : public ::testing::TestWithParam<const char*> {};

TEST_P(MachoFixtureTest, ShowsTheReferencesOfItsSource) {
  const std::string path =
      std::string(KV_TEST_DATA_DIR) + "/fixtures/executables/macho/" + GetParam();
  const Bytes bytes = ReadFile(path);
  const Expectation expect = ReadExpectation(path + ".expect");
  ASSERT_FALSE(bytes.empty());
  ASSERT_TRUE(expect.loaded);

  DisassemblerMacho reader(bytes.data(), bytes.size());
  ASSERT_TRUE(reader.ReadHeader()) << reader.failure_reason();
  EXPECT_EQ(static_cast<uint32_t>(reader.Kind()), expect.kind);
  EXPECT_EQ(reader.length(), expect.covered);
  EXPECT_LT(reader.length(), bytes.size());  // __LINKEDIT lies outside

  DisassembledProgram program(reader.Kind());
  ASSERT_TRUE(reader.DisassembleInto(&program));
  const ProgramView view = ViewOf(program);
  EXPECT_EQ(view.duplicate_references, 0u);
  EXPECT_TRUE(view.abs32.empty());
  // __text, __stub_helper and __text_cold; __stubs is not a code section.
  EXPECT_EQ(view.origins.size(), 3u);
  for (const auto& [rva, target] : expect.rel32) {
    auto found = view.rel32.find(rva);
    ASSERT_NE(found, view.rel32.end()) << std::hex << rva;
    EXPECT_EQ(found->second, target) << std::hex << rva;
  }
  for (uint32_t rva : expect.plain) EXPECT_EQ(view.rel32.count(rva), 0u) << std::hex << rva;
}

INSTANTIATE_TEST_SUITE_P(Images, MachoFixtureTest,
                         ::testing::Values("macho64_dylib", "macho64_exe"),
                         [](const auto& info) { return std::string(info.param + 8); });

}  // namespace
