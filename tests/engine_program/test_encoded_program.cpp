/*
 * Checks how an encoded program is built, stored as a set of streams, loaded back and assembled
 * into plain bytes. The assembly tests fill plain lists, load them as a stored program and compare
 * the result with bytes worked out by hand, so they pass through loading as well. The append and
 * label tests call the program directly and look at its lists. The stream tests compare stored
 * bytes and feed the loader short, overlong or corrupt sets. A shared helper program, filled
 * labels first and ops second, serves the round trip, layout and log tests.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "encoded_program.h"
#include "log_capture.h"
#include "program_lists.h"

namespace kvpatch {
namespace {

using namespace testing_support;

Bytes Le32(uint32_t v) {
  Bytes b;
  PutLe32(&b, v);
  return b;
}

// One PE base-relocation block: page, size, entries, padded to a multiple of 4 bytes.
Bytes PeBlock(uint32_t page, std::vector<uint16_t> entries) {
  // The padding entry is added before the size is written, so the size field counts it: one entry
  // gives 8 + 2 * 2 = 12 bytes.
  if (entries.size() % 2 != 0) entries.push_back(0);
  Bytes b;
  PutLe32(&b, page);
  PutLe32(&b, static_cast<uint32_t>(8 + 2 * entries.size()));
  for (uint16_t e : entries) PutLe16(&b, e);
  return b;
}

Bytes ElfEntry(uint32_t rva, uint32_t type) { return Concat({Le32(rva), Le32(type)}); }

// Uses EXPECT because a gtest ASSERT cannot stand in a function that returns a value. After a
// failed load or assembly the caller still gets bytes to compare, and the test is already marked
// as failed.
Bytes MustAssemble(const ProgramLists& lists) {
  ProgramPtr program = Load(lists);
  EXPECT_NE(program, nullptr);
  Bytes out;
  if (program) {
    EXPECT_EQ(Assemble(program.get(), &out), STATUS_OK);
  }
  return out;
}

// A failed load gives a status of its own, so a test that expects STATUS_ASSEMBLE_FAILED also
// shows that the lists loaded and that the assembly refused them.
EngineStatus AssembleStatus(const ProgramLists& lists) {
  ProgramPtr program = Load(lists);
  if (!program) return STATUS_READ_PROGRAM_FAILED;
  Bytes out;
  return Assemble(program.get(), &out);
}

TEST(EncodedProgramAssembleTest, EmptyProgramGivesNoBytes) {
  EXPECT_TRUE(MustAssemble(ProgramLists{}).empty());
}

TEST(EncodedProgramAssembleTest, LiteralsAndReferencesFollowTheCurrentRva) {
  ProgramLists p;
  p.image_base = 0x400000;
  p.origins = {0x1000};
  p.ops = {ENC_ORIGIN, ENC_COPY, ENC_REL32, ENC_COPY1, ENC_ABS32};
  p.copy_counts = {3};
  // Both copy ops draw from this one list: ENC_COPY takes the first three bytes by its count,
  // ENC_COPY1 takes 0xCC and uses no count.
  p.copy_bytes = {0xE8, 0x90, 0x90, 0xCC};
  // Index 1 picks 0x1100. The unused 0x5000 in slot 0 would show in the output if the index were
  // ignored.
  p.rel32_indexes = {1};
  p.rel32_rvas = {0x5000, 0x1100};
  p.abs32_indexes = {0};
  // An absolute reference holds image base plus rva: 0x400000 + 0x2000 = 0x402000.
  p.abs32_rvas = {0x2000};
  // The rel32 operand sits at 0x1003, so it holds 0x1100 - 0x1007.
  EXPECT_EQ(MustAssemble(p),
            Concat({{0xE8, 0x90, 0x90}, Le32(0x1100 - 0x1007), {0xCC}, Le32(0x402000)}));
}

TEST(EncodedProgramAssembleTest, ImageBaseAboveFourGigabytesCountsByItsLowBits) {
  EncodedProgram program;
  // The base needs 33 bits. Its low 32 bits are 0x40000000, which is what the stored form keeps,
  // and adding the label 0x1234 gives the 0x40001234 expected below.
  program.set_image_base(0x140000000ull);
  ASSERT_TRUE(program.SetAbs32LabelRva(0, 0x1234));
  program.FinishLabels();
  ASSERT_TRUE(program.AppendAbs32(0));
  const Bytes stored = StoreToBytes(&program);
  ProgramPtr loaded = LoadFromBytes(stored);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->image_base(), 0x40000000u);
  Bytes out;
  ASSERT_EQ(Assemble(loaded.get(), &out), STATUS_OK);
  EXPECT_EQ(out, Le32(0x40001234));
}

// The relocation rvas are sorted over all entries but the last, which stays last; so the
// page of the last one gets a second block at the end. Odd blocks get one zero entry.
TEST(EncodedProgramAssembleTest, PeTableKeepsTheLastRvaLastAndPadsOddBlocks) {
  ProgramLists p;
  p.ops = {ENC_PE_RELOCS};
  for (uint32_t rva : {0x2000u, 0x1000u, 0x3000u, 0x1500u}) {
    // A new origin before each reference puts its operand exactly at this rva, and that address is
    // what the relocation table lists.
    p.origins.push_back(rva);
    p.ops.push_back(ENC_ORIGIN);
    p.ops.push_back(ENC_ABS32);
    p.abs32_indexes.push_back(0);
  }
  p.abs32_rvas = {0x10};
  // The first three rvas sort to 0x1000, 0x2000, 0x3000 and 0x1500 follows. An entry is the type 3
  // in the top four bits and the offset in the page below them, so 0x1500 becomes 0x3500 under
  // page 0x1000.
  const Bytes table = Concat({PeBlock(0x1000, {0x3000}), PeBlock(0x2000, {0x3000}),
                              PeBlock(0x3000, {0x3000}), PeBlock(0x1000, {0x3500})});
  // Sorting touches the table alone. The operands stay in op order, and all are equal here because
  // they share label 0.
  const Bytes body = Concat({Le32(0x10), Le32(0x10), Le32(0x10), Le32(0x10)});
  EXPECT_EQ(MustAssemble(p), Concat({table, body}));
}

TEST(EncodedProgramAssembleTest, PeBlocksGroupByPageAndUseTheMarkerType) {
  struct Case {
    uint32_t op;
    uint16_t type;
  };
  for (const Case& c : {Case{ENC_PE_RELOCS, 3}, Case{ENC_PE64_RELOCS, 10}}) {
    ProgramLists p;
    // Three operands of four bytes from here lie at 0x1FF8, 0x1FFC and 0x2000, so the run crosses
    // into the next page without a second origin.
    p.origins = {0x1FF8};
    p.ops = {ENC_COPY1, c.op, ENC_ORIGIN, ENC_ABS32, ENC_ABS32, ENC_ABS32, ENC_COPY1};
    p.copy_bytes = {0xAA, 0xBB};
    p.abs32_indexes = {0, 0, 0};
    p.abs32_rvas = {0};
    // The type fills the top four bits of an entry: 3 gives 0x3000 and 10 gives 0xA000. The
    // offset, at most 0xFFF, fits below it.
    const uint16_t t = static_cast<uint16_t>(c.type << 12);
    // Two entries in page 0x1000 need no padding; the one in 0x2000 does. The byte before
    // the marker comes first, the table stands in the marker's place.
    const Bytes expected = Concat({{0xAA},
                                   PeBlock(0x1000, {uint16_t(t | 0xFF8), uint16_t(t | 0xFFC)}),
                                   PeBlock(0x2000, {t}),
                                   Le32(0),
                                   Le32(0),
                                   Le32(0),
                                   {0xBB}});
    EXPECT_EQ(MustAssemble(p), expected) << "type " << c.type;
  }
}

// 4096 entries fill one block; a 4097th in the same page (here the last rva, 0x7000 again)
// cannot be written.
TEST(EncodedProgramAssembleTest, PeBlockTakesAtMost4096Entries) {
  for (uint32_t count : {4096u, 4097u}) {
    ProgramLists p;
    p.ops = {ENC_PE_RELOCS};
    p.abs32_rvas = {0};
    for (uint32_t i = 0; i < count; ++i) {
      // The rvas are one apart, so the operands overlap as addresses. That does no harm, since the
      // output is written in op order and the origin merely sets the address. Index 4096 wraps
      // round to 0x7000.
      p.origins.push_back(0x7000 + (i % 4096));
      p.ops.push_back(ENC_ORIGIN);
      p.ops.push_back(ENC_ABS32);
      p.abs32_indexes.push_back(0);
    }
    if (count == 4096) {
      const Bytes out = MustAssemble(p);
      // Header 8, entries 8192 and operands 16384 make 24584 bytes. The entry count is even, so no
      // padding is added.
      ASSERT_EQ(out.size(), 8 + 2 * 4096 + 4 * 4096u);
      EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), Concat({Le32(0x7000), Le32(8 + 8192)}));
    } else {
      EXPECT_EQ(AssembleStatus(p), STATUS_ASSEMBLE_FAILED);
    }
  }
}

TEST(EncodedProgramAssembleTest, ElfTablesStandAtTheirMarker) {
  struct Case {
    uint32_t op;
    uint32_t type;
  };
  for (const Case& c : {Case{ENC_ELF_RELOCS, 8}, Case{ENC_ELF_ARM_RELOCS, 23}}) {
    ProgramLists p;
    // The first two rvas sort to 0x100, 0x300 and the last, 0x200, keeps its place at the end, as
    // in the PE table. Plain ascending order would fail here.
    p.origins = {0x300, 0x100, 0x200};
    p.ops = {ENC_COPY,   c.op,      ENC_COPY,   ENC_ORIGIN, ENC_ABS32,
             ENC_ORIGIN, ENC_ABS32, ENC_ORIGIN, ENC_ABS32};
    // The marker stands between the two copies, so two bytes come before the table and one after
    // it.
    p.copy_counts = {2, 1};
    p.copy_bytes = {1, 2, 3};
    p.abs32_indexes = {0, 1, 0};
    p.abs32_rvas = {0x40, 0x50};
    // The held-back bytes (everything after the marker) follow the table.
    const Bytes expected = Concat({{1, 2},
                                   ElfEntry(0x100, c.type),
                                   ElfEntry(0x300, c.type),
                                   ElfEntry(0x200, c.type),
                                   {3},
                                   Le32(0x40),
                                   Le32(0x50),
                                   Le32(0x40)});
    EXPECT_EQ(MustAssemble(p), expected) << "type " << c.type;
  }
}

TEST(EncodedProgramAssembleTest, ArmBranchesExpandInTheirByteOrder) {
  ProgramLists p;
  // Each branch gets its own origin, because its encoding depends on its address. The last one, at
  // 0xA002, follows directly on the two-byte branch at 0xA000.
  p.origins = {0x8000, 0x9000, 0xA000, 0xA002};
  // ARM B to self, Thumb-2 BL to the next instruction, Thumb B8 to self; the op's bits
  // above 15 are not looked at.
  p.ops = {ENC_ORIGIN, 0x30EA, ENC_ORIGIN, 0x44F7, ENC_ORIGIN, 0x110D0, ENC_ORIGIN, 0x201C};
  // The ARM branch ops take their targets from the same index list as ENC_REL32. The last two
  // share label 2, so one target must give two different encodings.
  p.rel32_indexes = {0, 1, 2, 2};
  p.rel32_rvas = {0x8000, 0x9004, 0xA000};
  // ARM counts from the instruction's address plus 8 in words: (0x8000 - 0x8008) / 4 = -2, the
  // 0xFFFFFE in the first word. Thumb counts from the address plus 4 in halfwords: 0 for the BL,
  // (0xA000 - 0xA004) / 2 = -2 for the third branch and (0xA000 - 0xA006) / 2 = -3 for the fourth,
  // which gives 0xE7FD. Each halfword is stored low byte first.
  const Bytes expected =
      Concat({Le32(0xEAFFFFFE), {0x00, 0xF0, 0x00, 0xF8}, {0xFE, 0xD0}, {0xFD, 0xE7}});
  EXPECT_EQ(MustAssemble(p), expected);
}

// The name becomes part of the gtest name, so it must be unique and made of letters, digits or
// underscores.
struct FailureCase {
  const char* name;
  ProgramLists lists;
};

// Arguments go by position, so a row names lists up to the last one it needs and the rest stay
// empty. Each index list comes before the rva table it points into.
ProgramLists With(std::vector<uint32_t> ops, std::vector<uint32_t> counts = {}, Bytes bytes = {},
                  std::vector<uint32_t> rel_ix = {}, std::vector<uint32_t> rel_rvas = {},
                  std::vector<uint32_t> abs_ix = {}, std::vector<uint32_t> abs_rvas = {}) {
  ProgramLists p;
  p.ops = std::move(ops);
  p.copy_counts = std::move(counts);
  p.copy_bytes = std::move(bytes);
  p.rel32_indexes = std::move(rel_ix);
  p.rel32_rvas = std::move(rel_rvas);
  p.abs32_indexes = std::move(abs_ix);
  p.abs32_rvas = std::move(abs_rvas);
  return p;
}

// Stored programs that do not match their own lists fail the assembly.
const FailureCase kFailures[] = {
    {"CopyByteLeftOver", With({}, {}, {0x11})},
    {"CopyCountLeftOver", With({}, {1})},
    {"Rel32IndexLeftOver", With({}, {}, {}, {0}, {0})},
    {"Abs32IndexLeftOver", With({}, {}, {}, {}, {}, {0}, {0})},
    {"OriginMissing", With({ENC_ORIGIN})},
    {"CopyCountMissing", With({ENC_COPY})},
    {"CopyBytesShort", With({ENC_COPY}, {3}, {1, 2})},
    {"CopyByteMissing", With({ENC_COPY1})},
    {"Rel32IndexMissing", With({ENC_REL32})},
    {"Rel32IndexPastTable", With({ENC_REL32}, {}, {}, {1}, {0})},
    {"Abs32IndexPastTable", With({ENC_ABS32}, {}, {}, {}, {}, {1}, {0})},
    {"BranchIndexPastTable", With({0x30EA}, {}, {}, {0}, {})},
    {"SecondPeMarker", With({ENC_PE_RELOCS, ENC_PE_RELOCS})},
    {"PeAndPe64Markers", With({ENC_PE64_RELOCS, ENC_PE_RELOCS})},
    {"SecondElfMarker", With({ENC_ELF_RELOCS, ENC_ELF_ARM_RELOCS})},
    {"OpBelowBranches", With({9}, {}, {}, {0}, {0})},
    {"BranchKindSix", With({0x6000}, {}, {}, {0}, {0})},
    {"HighBitsOnly", With({0x10000}, {}, {}, {0}, {0})},
};

// gtest finds this by argument lookup and prints the case name on failure. Without it the struct
// would be shown as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class EncodedProgramFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(EncodedProgramFailureTest, AssemblyFails) {
  // The exact status matters: a row that already failed to load would give
  // STATUS_READ_PROGRAM_FAILED and not pass.
  EXPECT_EQ(AssembleStatus(GetParam().lists), STATUS_ASSEMBLE_FAILED);
}

// The lambda names each test after its row, so a failure points to the row and a filter can pick
// it.
INSTANTIATE_TEST_SUITE_P(Mismatched, EncodedProgramFailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// Contrast with the failure rows: unread copy bytes, counts or indexes fail the assembly, unread
// origins do not.
TEST(EncodedProgramAssembleTest, OriginsLeftOverDoNotMatter) {
  ProgramLists p;
  p.origins = {1, 2, 3};
  EXPECT_TRUE(MustAssemble(p).empty());
}

TEST(EncodedProgramAppendTest, LiteralBytesMergeIntoOneCopy) {
  EncodedProgram program;
  const uint8_t bytes[] = {1, 2, 3, 4, 5};
  ASSERT_TRUE(program.AppendCopy(1, bytes));
  // A lone byte is held as ENC_COPY1 without a count, so merging a second one has to change the op
  // to ENC_COPY and give it a count. The third call then extends that same copy, for 1 + 1 + 3 =
  // 5.
  ASSERT_TRUE(program.AppendCopy(1, bytes + 1));
  ASSERT_TRUE(program.AppendCopy(3, bytes + 2));
  ASSERT_EQ(program.ops().size(), 1u);
  EXPECT_EQ(program.ops()[0], ENC_COPY);
  ASSERT_EQ(program.copy_counts().size(), 1u);
  EXPECT_EQ(program.copy_counts()[0], 5u);
  EXPECT_EQ(Bytes(program.copy_bytes().data(), program.copy_bytes().data() + 5),
            Bytes(bytes, bytes + 5));
}

TEST(EncodedProgramAppendTest, SingleByteBetweenOtherOpsStaysCopy1) {
  EncodedProgram program;
  const uint8_t b = 7;
  ASSERT_TRUE(program.AppendOrigin(0x10));
  ASSERT_TRUE(program.AppendCopy(1, &b));
  ASSERT_TRUE(program.AppendRel32(0));
  // An empty copy still adds an ENC_COPY with a count of 0, and the null pointer is accepted
  // because there are no bytes to read.
  ASSERT_TRUE(program.AppendCopy(0, nullptr));
  ASSERT_TRUE(program.AppendRel32Arm(0x44F7, 2));
  // The machine argument chooses between the two PE markers. Appending several markers is accepted
  // here, although a program with two PE or two ELF markers fails to assemble.
  ASSERT_TRUE(program.AppendPeRelocs(WIN_32_X86));
  ASSERT_TRUE(program.AppendPeRelocs(WIN_32_X64));
  ASSERT_TRUE(program.AppendElfRelocs());
  ASSERT_TRUE(program.AppendElfArmRelocs());
  // No label was set in this program, so appending does not check the index against the table.
  // That mismatch shows at assembly.
  ASSERT_TRUE(program.AppendAbs32(4));
  const std::vector<uint32_t> ops(program.ops().data(),
                                  program.ops().data() + program.ops().size());
  EXPECT_EQ(
      ops, (std::vector<uint32_t>{ENC_ORIGIN, ENC_COPY1, ENC_REL32, ENC_COPY, 0x44F7, ENC_PE_RELOCS,
                                  ENC_PE64_RELOCS, ENC_ELF_RELOCS, ENC_ELF_ARM_RELOCS, ENC_ABS32}));
  // The one entry belongs to the empty copy. The single byte added none.
  ASSERT_EQ(program.copy_counts().size(), 1u);
  EXPECT_EQ(program.copy_counts()[0], 0u);
  // Plain and ARM references share this list in op order: 0 from AppendRel32, then 2 from
  // AppendRel32Arm.
  ASSERT_EQ(program.rel32_indexes().size(), 2u);
  EXPECT_EQ(program.rel32_indexes()[1], 2u);
}

// Labels arrive in rising index order, one slot further each time. The tables must grow
// by doubling: reserving exactly one more slot per label copies the whole table each time,
// which made encoding a 100 MB library take minutes.
TEST(EncodedProgramLabelTest, TablesGrowGeometricallyOneLabelAtATime) {
  EncodedProgram program;
  constexpr int32_t kLabels = 100000;
  int rel32_moves = 0;
  int abs32_moves = 0;
  uint64_t rel32_capacity = 0;
  uint64_t abs32_capacity = 0;
  for (int32_t i = 0; i < kLabels; ++i) {
    ASSERT_TRUE(program.SetRel32LabelRva(i, 0x1000 + 4 * uint32_t(i)));
    ASSERT_TRUE(program.SetAbs32LabelRva(i, 0x2000 + 4 * uint32_t(i)));
    // A changed capacity stands for one reallocation. The count starts from capacity 0, so the
    // first allocation is included: the eleventh reaches 65536 slots and the twelfth 131072.
    rel32_moves += program.rel32_rvas().capacity() != rel32_capacity;
    abs32_moves += program.abs32_rvas().capacity() != abs32_capacity;
    rel32_capacity = program.rel32_rvas().capacity();
    abs32_capacity = program.abs32_rvas().capacity();
  }
  ASSERT_EQ(program.rel32_rvas().size(), uint64_t(kLabels));
  EXPECT_EQ(program.rel32_rvas()[kLabels - 1], 0x1000u + 4 * (kLabels - 1));
  // 64 slots at first, then doubling: 12 allocations reach 100000.
  EXPECT_LE(rel32_moves, 12);
  EXPECT_LE(abs32_moves, 12);
}

TEST(EncodedProgramLabelTest, UndefinedSlotsTakeThePreviousValue) {
  EncodedProgram program;
  ASSERT_TRUE(program.SetRel32LabelRva(1, 0x500));
  // Setting slot 4 grows the table to five slots and leaves 0, 2 and 3 unassigned until
  // FinishLabels.
  ASSERT_TRUE(program.SetRel32LabelRva(4, 0x900));
  ASSERT_TRUE(program.SetAbs32LabelRva(2, 0x70));
  // A negative index is refused by the return value.
  EXPECT_FALSE(program.SetAbs32LabelRva(-1, 0x70));
  ASSERT_EQ(program.rel32_rvas().size(), 5u);
  EXPECT_EQ(program.rel32_rvas()[2], UNASSIGNED_RVA);
  program.FinishLabels();
  const std::vector<uint32_t> rel(program.rel32_rvas().data(), program.rel32_rvas().data() + 5);
  // Slot 0 has no slot before it and becomes 0. Slots 2 and 3 take 0x500 from slot 1.
  EXPECT_EQ(rel, (std::vector<uint32_t>{0, 0x500, 0x500, 0x500, 0x900}));
  EXPECT_EQ(program.abs32_rvas()[0], 0u);
  EXPECT_EQ(program.abs32_rvas()[2], 0x70u);

  // The gaps store as deltas of 0 and read back with the value before them.
  StreamWriterSet set;
  ASSERT_EQ(StoreEncodedProgram(&program, &set), STATUS_OK);
  const StreamWriter* rvas = set.stream(STREAM_REL32_RVAS);
  // The count 5 comes first, then one varint per difference to the slot before: 0, 0x500 as 0x80
  // 0x0A, 0, 0, and 0x900 - 0x500 = 0x400 as 0x80 0x08.
  EXPECT_EQ(Bytes(rvas->data(), rvas->data() + rvas->size()),
            (Bytes{5, 0, 0x80, 0x0A, 0, 0, 0x80, 0x08}));
}

// Builds a program that uses every list, the way an encoder would.
void FillRichProgram(EncodedProgram* program) {
  // A failed ASSERT leaves this helper but not the test that called it, which then goes on with a
  // partly filled program.
  program->set_image_base(0x10000000);
  ASSERT_TRUE(program->SetAbs32LabelRva(0, 0x3000));
  ASSERT_TRUE(program->SetAbs32LabelRva(1, 0x3010));
  ASSERT_TRUE(program->SetRel32LabelRva(0, 0x1000));
  // Skips slots 1 and 2 on purpose, so FinishLabels has a gap to fill with 0x1000.
  ASSERT_TRUE(program->SetRel32LabelRva(3, 0x1800));
  program->FinishLabels();
  const uint8_t code[] = {0x55, 0x89, 0xE5, 0xE8, 0xC3, 0x90};
  ASSERT_TRUE(program->AppendOrigin(0x1000));
  ASSERT_TRUE(program->AppendCopy(4, code));
  ASSERT_TRUE(program->AppendRel32(3));
  ASSERT_TRUE(program->AppendCopy(1, code + 4));
  ASSERT_TRUE(program->AppendAbs32(1));
  ASSERT_TRUE(program->AppendCopy(1, code + 5));
  // One absolute reference comes before the marker and one after it, and the table at the marker
  // must list both.
  ASSERT_TRUE(program->AppendPeRelocs(WIN_32_X86));
  ASSERT_TRUE(program->AppendOrigin(0x3000));
  ASSERT_TRUE(program->AppendAbs32(0));
  ASSERT_TRUE(program->AppendCopy(2, code));
}

TEST(EncodedProgramStreamsTest, StoreLoadStoreGivesTheSameBytes) {
  EncodedProgram program;
  FillRichProgram(&program);
  const Bytes first = StoreToBytes(&program);
  ProgramPtr loaded = LoadFromBytes(first);
  ASSERT_NE(loaded, nullptr);
  // Storing again catches anything the loader drops or changes, even where it would not alter the
  // assembled bytes.
  EXPECT_EQ(StoreToBytes(loaded.get()), first);

  // And the loaded program assembles to what the original does.
  Bytes a, b;
  ASSERT_EQ(Assemble(&program, &a), STATUS_OK);
  ASSERT_EQ(Assemble(loaded.get(), &b), STATUS_OK);
  EXPECT_EQ(a, b);
  // The absolute references lie at 0x1009 and 0x3000, on two pages, so the table is two blocks of
  // 12 bytes, each with one entry and one padding entry. The whole sum is 44.
  EXPECT_EQ(a.size(), 4 + 4 + 1 + 4 + 1 + 2 * 12 + 4 + 2u);
}

TEST(EncodedProgramStreamsTest, StoredStreamsFollowTheLayout) {
  EncodedProgram program;
  FillRichProgram(&program);
  ProgramLists expected;
  expected.image_base = 0x10000000;
  expected.origins = {0x1000, 0x3000};
  expected.ops = {ENC_ORIGIN, ENC_COPY,      ENC_REL32,  ENC_COPY1, ENC_ABS32,
                  ENC_COPY1,  ENC_PE_RELOCS, ENC_ORIGIN, ENC_ABS32, ENC_COPY};
  // Counts exist for the two ENC_COPY ops alone. The bytes 0xC3 and 0x90 of the single copies
  // stand between theirs in the byte list.
  expected.copy_counts = {4, 2};
  expected.copy_bytes = {0x55, 0x89, 0xE5, 0xE8, 0xC3, 0x90, 0x55, 0x89};
  expected.abs32_indexes = {1, 0};
  expected.rel32_indexes = {3};
  expected.abs32_rvas = {0x3000, 0x3010};
  // Slots 1 and 2 are the gap filled by FinishLabels, stored like set labels.
  expected.rel32_rvas = {0x1000, 0x1000, 0x1000, 0x1800};
  // A new writer set holds 10 streams; 8 and 9 stay empty.
  std::vector<Bytes> streams = StoredStreams(expected);
  streams.resize(10);
  EXPECT_EQ(StoreToBytes(&program), FlattenedSet(streams));
}

TEST(EncodedProgramStreamsTest, SetsWithTooFewStreamsOrLeftoversDoNotLoad) {
  const std::vector<Bytes> streams = StoredStreams(ProgramLists{});
  EngineStatus status = STATUS_OK;

  std::vector<Bytes> seven(streams.begin(), streams.begin() + 7);
  EXPECT_EQ(LoadFromBytes(FlattenedSet(seven), &status), nullptr);
  EXPECT_EQ(status, STATUS_READ_PROGRAM_FAILED);

  for (size_t i = 0; i < 9; ++i) {
    std::vector<Bytes> nine = streams;
    nine.resize(9);
    // One byte too many is enough to refuse the set, whichever of the nine streams holds it.
    // Stream 8 may thus be present but must be empty.
    nine[i].push_back(0);
    EXPECT_EQ(LoadFromBytes(FlattenedSet(nine), &status), nullptr) << "stream " << i;
    EXPECT_EQ(status, STATUS_READ_PROGRAM_FAILED);
  }

  // Stream 9 is not looked at.
  std::vector<Bytes> ten = streams;
  ten.resize(10);
  ten[9] = {1, 2, 3};
  EXPECT_NE(LoadFromBytes(FlattenedSet(ten)), nullptr);
}

TEST(EncodedProgramStreamsTest, FailedLoadLeavesTheOutputAlone) {
  StreamReaderSet set;
  // Seven streams parse as a valid set, so the failure checked below comes from the program loader
  // and not from the set.
  const Bytes seven = FlattenedSet(std::vector<Bytes>(7, Bytes{0}));
  ASSERT_TRUE(set.Parse(seven.data(), seven.size()));
  // This address is compared but not dereferenced. A value other than null also catches a loader
  // that clears the output before failing.
  EncodedProgram* sentinel = reinterpret_cast<EncodedProgram*>(0x1);
  EncodedProgram* out = sentinel;
  EXPECT_EQ(LoadEncodedProgram(&set, &out), STATUS_READ_PROGRAM_FAILED);
  EXPECT_EQ(out, sentinel);
}

// A corrupt count of a few bytes must fail at once: every list entry takes at least one
// stored byte, so no count larger than the bytes left is reserved or zero-filled.
TEST(EncodedProgramStreamsTest, HugeCountsFailWithoutTouchingMemory) {
  for (size_t stream : {size_t{STREAM_OPS}, size_t{STREAM_COPY_BYTES}, size_t{STREAM_REL32_RVAS},
                        size_t{STREAM_BASE_AND_ORIGINS}}) {
    std::vector<Bytes> streams = StoredStreams(ProgramLists{});
    Bytes& s = streams[stream];
    // In this stream the image base comes before the count and takes one byte here, so that byte
    // is kept. The other streams begin with their count.
    const size_t count_at = stream == STREAM_BASE_AND_ORIGINS ? 1 : 0;
    s.resize(count_at);
    PutVarint(&s, 0xFFFFFFF0u);
    // Three bytes remain against a claimed count of 4294967280, so the loader can refuse it by
    // comparing the two.
    s.insert(s.end(), {1, 2, 3});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(LoadFromBytes(FlattenedSet(streams)), nullptr) << "stream " << stream;
    // The time limit catches a loader that fails in the end but first reserves or fills memory for
    // the claimed count.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  }
  // Exactly as many entries as bytes left still loads.
  std::vector<Bytes> streams = StoredStreams(ProgramLists{});
  // The count 3 equals the three bytes left, the largest count the check may let through. A
  // comparison off by one would refuse this set.
  streams[STREAM_COPY_BYTES] = {3, 7, 8, 9};
  streams[STREAM_OPS] = {1, ENC_COPY};
  streams[STREAM_COPY_COUNTS] = {1, 3};
  ProgramPtr program = LoadFromBytes(FlattenedSet(streams));
  ASSERT_NE(program, nullptr);
  Bytes out;
  ASSERT_EQ(Assemble(program.get(), &out), STATUS_OK);
  EXPECT_EQ(out, (Bytes{7, 8, 9}));
}

TEST(EncodedProgramStreamsTest, StoreFailsIntoASetWithTooFewStreams) {
  EncodedProgram program;
  StreamWriterSet set;
  // A new set holds ten streams, so it has to be set up with seven for the store to run short.
  ASSERT_TRUE(set.Init(7));
  EXPECT_EQ(StoreEncodedProgram(&program, &set), STATUS_STREAM_ERROR);
}

TEST(EncodedProgramTest, LogSummaryNamesEverySize) {
  LogCapture log;
  EncodedProgram program;
  FillRichProgram(&program);
  program.LogSummary();
  // The summary is a single DEBUG message with line breaks inside, so one captured entry holds all
  // of it. The image base is printed in decimal: 0x10000000 is 268435456. The rel32 rvas count 4
  // because filled gaps count as slots.
  const auto lines = log.Messages(korlog::DEBUG);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "EncodedProgram Summary\n  image base  268435456\n  abs32 rvas  2\n  rel32 rvas  4"
            "\n  ops         10\n  origins     2\n  copy_counts 2\n  copy_bytes  8"
            "\n  abs32_ix    2\n  rel32_ix    1");
}

// There is nothing to compare: the test passes if the call returns.
TEST(EncodedProgramTest, FreeOfNullDoesNothing) { FreeEncodedProgram(nullptr); }

}  // namespace
}  // namespace kvpatch
