/*
 * Drives DisassembledProgram through its life with hand-made input: labels are taken by rva,
 * instructions emitted against them, labels numbered and perhaps trimmed, and the result encoded
 * into an EncodedProgram whose lists are checked. Order matters: the encoded references are label
 * indexes, so the tests that encode references take their labels first, then call NumberLabels,
 * then Encode. Trimming comes after numbering and leaves the surviving indexes as they are. One
 * test goes on through the stored streams to the assembled bytes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "disassembled_program.h"
#include "encoded_program.h"
#include "log_capture.h"
#include "program_lists.h"

namespace kvpatch {
namespace {

using namespace testing_support;

// Copies the op list into a vector, so that a test can compare the whole sequence at once and a
// failure prints both.
std::vector<uint32_t> Ops(const EncodedProgram& p) {
  return std::vector<uint32_t>(p.ops().data(), p.ops().data() + p.ops().size());
}

// The map iterates in rising rva order, so entry i belongs to the label with the i-th lowest rva,
// whatever order the labels were taken in.
std::vector<int32_t> Indexes(const DisassembledProgram::LabelMap& map) {
  std::vector<int32_t> out;
  for (const auto& entry : map) out.push_back(entry.second.index);
  return out;
}

// Encode hands over a raw pointer; ProgramPtr takes ownership and releases it through
// FreeEncodedProgram. Tests check the result for null before they use it.
ProgramPtr EncodeOf(const DisassembledProgram& program) { return ProgramPtr(program.Encode()); }

TEST(DisassembledProgramLabelTest, ReferencesToOneRvaShareOneLabel) {
  DisassembledProgram program(EXE_ELF_32_X86);
  Label* a = program.UseRel32Label(0x1000);
  Label* b = program.UseRel32Label(0x1000);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  // Each UseRel32Label call adds one to the count, and TrimLabels later judges labels by it. The
  // index stays -1 until the labels are numbered.
  EXPECT_EQ(a->count, 2);
  EXPECT_EQ(a->index, -1);
  EXPECT_EQ(program.rel32_labels().size(), 1u);
  // The abs32 map is a separate one.
  EXPECT_NE(program.UseAbs32Label(0x1000), a);
}

TEST(DisassembledProgramLabelTest, MapsAreNumberedApartInRvaOrder) {
  DisassembledProgram program(EXE_ELF_32_X86);
  // Taken out of order on purpose: numbering goes by rva, so 0x10, 0x20 and 0x30 get 0, 1 and 2,
  // and the abs32 map starts again from 0.
  for (uint32_t rva : {0x30u, 0x10u, 0x20u}) program.UseRel32Label(rva);
  for (uint32_t rva : {0x900u, 0x100u}) program.UseAbs32Label(rva);
  program.NumberLabels();
  EXPECT_EQ(Indexes(program.rel32_labels()), (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(Indexes(program.abs32_labels()), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(program.rel32_labels().at(0x30).index, 2);
}

// Many labels, made in no particular order: each rva once, iterated in rising order, the
// first label's address unchanged however far the map has grown; trimmed labels leave the
// map but stay alive, and their rvas can be taken again.
TEST(DisassembledProgramLabelTest, LargeMapsKeepOrderAddressesAndTrimmedLabels) {
  DisassembledProgram program(ELF_32_ARM);
  constexpr uint32_t kLabels = 50000;
  Label* first = program.UseRel32Label(0);
  for (uint32_t i = 0; i < kLabels; ++i) {
    // 7919 shares no factor with 50000, so the products modulo 50000 hit each value from 0 to
    // 49999 once, in scattered order. The largest product is below 2^32, so nothing wraps.
    const uint32_t rva = (i * 7919u) % kLabels * 4;  // every multiple of 4 below 200000
    ASSERT_NE(program.UseRel32Label(rva), nullptr);
    // Multiples of 8 end up with at least 7 uses, the other rvas with a single one, so the trim
    // below removes exactly every second label.
    if (rva % 8 == 0)
      for (int k = 0; k < 6; ++k) program.UseRel32Label(rva);  // these keep 6 or more
  }
  EXPECT_EQ(program.UseRel32Label(0), first);
  ASSERT_EQ(program.rel32_labels().size(), kLabels);
  uint32_t expected = 0;
  for (const auto& entry : program.rel32_labels()) {
    ASSERT_EQ(entry.first, expected);
    ASSERT_EQ(entry.second.rva, expected);
    expected += 4;
  }
  program.NumberLabels();
  // The rvas are 0, 4, 8 and so on without gaps, so rva 40 is number 40 / 4 = 10.
  EXPECT_EQ(program.rel32_labels().at(40).index, 10);

  // Held across the trim to show that pointers to trimmed labels stay valid, as instructions may
  // still refer to them.
  const Label* trimmed = &program.rel32_labels().at(4);
  // No instruction was emitted, so this trim only has the map to change.
  ASSERT_TRUE(program.TrimLabels());
  EXPECT_EQ(program.rel32_labels().size(), kLabels / 2);
  for (const auto& entry : program.rel32_labels()) ASSERT_EQ(entry.first % 8, 0u);
  EXPECT_EQ(program.rel32_labels().at(40).index, 10);  // indexes keep their gaps
  EXPECT_EQ(trimmed->rva, 4u);                         // still alive
  // Taking the rva again makes a fresh label at another address with its count restarted at 1; the
  // trimmed one is not revived.
  Label* again = program.UseRel32Label(4);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, trimmed);
  EXPECT_EQ(again->count, 1);
  EXPECT_EQ(program.rel32_labels().size(), kLabels / 2 + 1);
}

TEST(DisassembledProgramLabelTest, NumberingTwiceIsReportedAndRenumbers) {
  LogCapture log;
  DisassembledProgram program(EXE_ELF_32_X86);
  program.UseRel32Label(0x10);
  program.NumberLabels();
  EXPECT_TRUE(log.Errors().empty());
  // The second call logs an error but still does its work, so the index ends at 0 as before.
  program.NumberLabels();
  EXPECT_EQ(log.Errors(), std::vector<std::string>{"REACHED UNREACHABLE"});
  EXPECT_EQ(program.rel32_labels().at(0x10).index, 0);
}

TEST(DisassembledProgramEmitTest, EmitWithoutALabelFails) {
  LogCapture log;
  DisassembledProgram program(ELF_32_ARM);
  const uint8_t code[4] = {};
  // A null label is refused by all three emitters: each returns false, logs one line and appends
  // nothing.
  EXPECT_FALSE(program.EmitRel32(nullptr));
  EXPECT_FALSE(program.EmitAbs32(nullptr));
  EXPECT_FALSE(program.EmitRel32Arm(0x30EA, nullptr, code, 4));
  EXPECT_EQ(program.instructions().size(), 0u);
  EXPECT_EQ(log.Errors(), std::vector<std::string>(3, "REACHED UNREACHABLE"));
}

TEST(DisassembledProgramEmitTest, InstructionsKeepTheirFields) {
  DisassembledProgram program(WIN_32_X86);
  // The first four bytes serve as the ARM branch's code and the fifth as a literal run. The array
  // must outlive the program, because the instructions keep pointers into it.
  const uint8_t input[] = {0xEA, 0xFF, 0xFF, 0xFE, 0x11};
  Label* rel = program.UseRel32Label(0x40);
  Label* abs = program.UseAbs32Label(0x80);
  ASSERT_TRUE(program.EmitOrigin(0x1000));
  ASSERT_TRUE(program.EmitByte(0xAB));
  ASSERT_TRUE(program.EmitByte(0xAB));
  ASSERT_TRUE(program.EmitBytes(input + 4, 1));
  ASSERT_TRUE(program.EmitRel32(rel));
  ASSERT_TRUE(program.EmitAbs32(abs));
  ASSERT_TRUE(program.EmitRel32Arm(0x30EA, rel, input, 4));
  ASSERT_TRUE(program.EmitPeRelocsMark());
  ASSERT_TRUE(program.EmitElfRelocsMark());
  ASSERT_TRUE(program.EmitElfArmRelocsMark());

  const auto& list = program.instructions();
  ASSERT_EQ(list.size(), 10u);
  const std::vector<InstructionOp> ops = {
      OP_ORIGIN, OP_BYTE,      OP_BYTE,      OP_BYTES,      OP_REL32,
      OP_ABS32,  OP_REL32_ARM, OP_PE_RELOCS, OP_ELF_RELOCS, OP_ELF_ARM_RELOCS};
  for (size_t i = 0; i < ops.size(); ++i) EXPECT_EQ(list[i]->op(), ops[i]) << i;
  // Literal bytes share one record per value, whose head word carries the value.
  EXPECT_EQ(list[1], list[2]);
  // The byte value sits above the low four bits and a byte record has 3 in them, so 0xAB gives
  // 0xAB3.
  EXPECT_EQ(list[1]->head(), 0xAB * 16 + 3u);
  EXPECT_EQ(static_cast<const OriginInstruction*>(list[0])->rva(), 0x1000u);
  const auto* arm = static_cast<const Rel32ArmInstruction*>(list[6]);
  EXPECT_EQ(arm->compressed_op(), 0x30EA);
  // Compares addresses, not contents: the instruction refers to the caller's buffer and holds no
  // copy.
  EXPECT_EQ(arm->bytes(), input);
  EXPECT_EQ(arm->operand_size(), 4);

  // Rel32LabelOf answers for plain and ARM relative references alike. For another op, or for a
  // null instruction, the result is null, so a caller can ask without checking the op first.
  EXPECT_EQ(Instruction::Rel32LabelOf(list[4]), rel);
  EXPECT_EQ(Instruction::Rel32LabelOf(list[6]), rel);
  EXPECT_EQ(Instruction::Rel32LabelOf(list[5]), nullptr);
  EXPECT_EQ(Instruction::Abs32LabelOf(list[5]), abs);
  EXPECT_EQ(Instruction::Abs32LabelOf(list[4]), nullptr);
  EXPECT_EQ(Instruction::Abs32LabelOf(list[0]), nullptr);
  EXPECT_EQ(Instruction::Rel32LabelOf(nullptr), nullptr);
}

TEST(DisassembledProgramEncodeTest, EmptyProgramEncodesToNoOps) {
  DisassembledProgram program(ELF_64_X64);
  ProgramPtr encoded = EncodeOf(program);
  // A program without instructions is valid input: Encode gives a real object with empty lists,
  // not null.
  ASSERT_NE(encoded, nullptr);
  EXPECT_TRUE(encoded->ops().empty());
  EXPECT_TRUE(encoded->rel32_rvas().empty());
  EXPECT_TRUE(encoded->copy_bytes().empty());
}

TEST(DisassembledProgramEncodeTest, ByteRunsMergeAndLoneBytesStayCopy1) {
  DisassembledProgram program(EXE_ELF_32_X86);
  const uint8_t run[] = {4, 5, 6};
  Label* label = program.UseRel32Label(0x10);
  // Two single bytes and a run of three stand next to each other, so they merge into one ENC_COPY
  // of 2 + 3 = 5 bytes.
  ASSERT_TRUE(program.EmitByte(1));
  ASSERT_TRUE(program.EmitByte(2));
  ASSERT_TRUE(program.EmitBytes(run, 3));
  ASSERT_TRUE(program.EmitRel32(label));
  // Alone between two references, this byte becomes ENC_COPY1, which needs no entry in
  // copy_counts; that is why the list has one entry.
  ASSERT_TRUE(program.EmitByte(9));
  ASSERT_TRUE(program.EmitRel32(label));
  program.NumberLabels();
  ProgramPtr encoded = EncodeOf(program);
  ASSERT_NE(encoded, nullptr);
  EXPECT_EQ(Ops(*encoded), (std::vector<uint32_t>{ENC_COPY, ENC_REL32, ENC_COPY1, ENC_REL32}));
  ASSERT_EQ(encoded->copy_counts().size(), 1u);
  EXPECT_EQ(encoded->copy_counts()[0], 5u);
}

// A whole program through Encode and AssembleProgram: literal bytes, relative and absolute
// references, and the relocation table rebuilt at its marker.
TEST(DisassembledProgramEncodeTest, EncodedProgramAssemblesToTheExecutableBytes) {
  // The layout: 0xE8 at 0x1000, the relative operand at 0x1001 to 0x1004, the absolute one at
  // 0x1005. The second origin moves to 0x3000, where the marker and another absolute reference
  // follow.
  DisassembledProgram program(WIN_32_X86);
  program.SetImageBase(0x400000);
  const uint8_t call = 0xE8;
  ASSERT_TRUE(program.EmitOrigin(0x1000));
  ASSERT_TRUE(program.EmitByte(call));
  ASSERT_TRUE(program.EmitRel32(program.UseRel32Label(0x1100)));
  ASSERT_TRUE(program.EmitAbs32(program.UseAbs32Label(0x2000)));
  ASSERT_TRUE(program.EmitOrigin(0x3000));
  // The marker does not advance the rva. The reference after it still counts as being at 0x3000,
  // although the rebuilt table comes before it in the output.
  ASSERT_TRUE(program.EmitPeRelocsMark());
  ASSERT_TRUE(program.EmitAbs32(program.UseAbs32Label(0x2004)));
  program.NumberLabels();
  ProgramPtr encoded = EncodeOf(program);
  ASSERT_NE(encoded, nullptr);
  EXPECT_EQ(Ops(*encoded), (std::vector<uint32_t>{ENC_ORIGIN, ENC_COPY1, ENC_REL32, ENC_ABS32,
                                                  ENC_ORIGIN, ENC_PE_RELOCS, ENC_ABS32}));

  // And it survives the trip through its streams.
  ProgramPtr loaded = LoadFromBytes(StoreToBytes(encoded.get()));
  ASSERT_NE(loaded, nullptr);
  Bytes out;
  ASSERT_EQ(Assemble(loaded.get(), &out), STATUS_OK);
  Bytes expected = {0xE8};
  // A relative operand counts from its own end: 0x1001 + 4 = 0x1005, so the stored value is 0xFB.
  PutLe32(&expected, 0x1100 - 0x1005);
  // An absolute operand holds image base plus rva: 0x400000 + 0x2000.
  PutLe32(&expected, 0x402000);
  // Relocations at 0x1005 and 0x3000, one block each, padded.
  for (uint32_t rva : {0x1005u, 0x3000u}) {
    PutLe32(&expected, rva & ~0xFFFu);
    // A block is 8 bytes of header and two 2-byte entries, 12 in all. The second entry is zero
    // padding that keeps the block a multiple of 4 bytes long.
    PutLe32(&expected, 12);
    // The entry has type 3 in its top four bits and the offset within the page below: 0x1005 gives
    // 0x3005 in the block for page 0x1000.
    PutLe16(&expected, 0x3000 | (rva & 0xFFF));
    PutLe16(&expected, 0);
  }
  PutLe32(&expected, 0x402004);
  EXPECT_EQ(out, expected);
}

TEST(DisassembledProgramEncodeTest, PeMarkerFollowsTheProgramKind) {
  // Both kinds emit the same marker instruction; the kind given to the constructor decides which
  // op Encode writes for it.
  for (ExecutableKind kind : {WIN_32_X86, WIN_32_X64}) {
    DisassembledProgram program(kind);
    ASSERT_TRUE(program.EmitPeRelocsMark());
    ProgramPtr encoded = EncodeOf(program);
    ASSERT_NE(encoded, nullptr);
    EXPECT_EQ(Ops(*encoded),
              std::vector<uint32_t>{kind == WIN_32_X86 ? ENC_PE_RELOCS : ENC_PE64_RELOCS});
  }
}

// An ELF ARM program with branches to three targets: 0x100 referenced 5 times, 0x200 six
// times, 0x300 once.
class TrimTest : public ::testing::Test {
 protected:
  // Gives branch i the four bytes at code_ + 4 * i, so a test can tell which branch a literal came
  // from. Numbering in rva order gives 0x100, 0x200 and 0x300 the indexes 0, 1 and 2.
  void Build(ExecutableKind kind) {
    program_ = std::make_unique<DisassembledProgram>(kind);
    for (int i = 0; i < 12; ++i) {
      const uint32_t target = i < 5 ? 0x100 : i < 11 ? 0x200 : 0x300;
      ASSERT_TRUE(
          program_->EmitRel32Arm(0x30EA, program_->UseRel32Label(target), code_ + 4 * i, 4));
    }
    program_->NumberLabels();
  }

  // Declared before program_ and so destroyed after it, since the instructions point into this
  // buffer.
  uint8_t code_[48] = {};
  std::unique_ptr<DisassembledProgram> program_;
};

TEST_F(TrimTest, RarelyUsedArmLabelsBecomeLiteralBytes) {
  for (int i = 0; i < 48; ++i) code_[i] = static_cast<uint8_t>(i);
  LogCapture log;
  Build(ELF_32_ARM);
  // The threshold is inclusive: the 5 uses of 0x100 are not enough and the 6 of 0x200 are, so the
  // test sits right on the boundary.
  ASSERT_TRUE(program_->TrimLabels());
  EXPECT_EQ(log.Messages(korlog::DEBUG), std::vector<std::string>{"TrimLabels: threshold 5"});

  ASSERT_EQ(program_->rel32_labels().size(), 1u);
  EXPECT_EQ(program_->rel32_labels().at(0x200).index, 1);  // keeps its index: a gap at 0
  const auto& list = program_->instructions();
  for (uint64_t i = 0; i < list.size(); ++i) {
    // Branches 5 to 10 go to 0x200. The others are replaced in place, so the list keeps its length
    // and its order.
    const bool kept = i >= 5 && i < 11;
    ASSERT_EQ(list[i]->op(), kept ? OP_REL32_ARM : OP_BYTES) << i;
    if (!kept) {
      const auto* bytes = static_cast<const BytesInstruction*>(list[i]);
      // The literal points at the branch's original code bytes, so trimming loses nothing from the
      // output.
      EXPECT_EQ(bytes->bytes(), code_ + 4 * i);
      EXPECT_EQ(bytes->length(), 4u);
    }
  }

  // The trimmed slots are left to FinishLabels: slot 0 stores as a delta of 0.
  ProgramPtr encoded = EncodeOf(*program_);
  ASSERT_NE(encoded, nullptr);
  // The table reaches only to the highest index still in use, 1, so it has two entries: the gap at
  // 0 is filled with 0 and the old slot 2 of 0x300 is gone.
  ASSERT_EQ(encoded->rel32_rvas().size(), 2u);
  EXPECT_EQ(encoded->rel32_rvas()[0], 0u);
  EXPECT_EQ(encoded->rel32_rvas()[1], 0x200u);
  ASSERT_EQ(encoded->rel32_indexes().size(), 6u);
  EXPECT_EQ(encoded->rel32_indexes()[0], 1u);
  // For an ARM branch the compressed op itself stands in the op list, and its label index goes to
  // rel32_indexes.
  EXPECT_EQ(Ops(*encoded), (std::vector<uint32_t>{ENC_COPY, 0x30EA, 0x30EA, 0x30EA, 0x30EA, 0x30EA,
                                                  0x30EA, ENC_COPY}));
  // The five trimmed branches in front merge into one copy of 5 * 4 = 20 bytes; the last one
  // stands alone with its 4.
  EXPECT_EQ(encoded->copy_counts()[0], 20u);
  EXPECT_EQ(encoded->copy_counts()[1], 4u);
}

TEST_F(TrimTest, OtherKindsAreLeftAlone) {
  LogCapture log;
  Build(EXE_ELF_32_X86);
  ASSERT_TRUE(program_->TrimLabels());
  EXPECT_TRUE(log.Entries().empty());
  // Even 0x300 with its single use stays: for this kind the trim succeeds without touching labels
  // or instructions.
  EXPECT_EQ(program_->rel32_labels().size(), 3u);
  for (uint64_t i = 0; i < program_->instructions().size(); ++i)
    EXPECT_EQ(program_->instructions()[i]->op(), OP_REL32_ARM);
}

TEST(DisassembledProgramTrimTest, BranchOfOperandSizeZeroFailsTheTrim) {
  DisassembledProgram program(ELF_32_ARM);
  const uint8_t code[4] = {};
  ASSERT_TRUE(program.EmitRel32Arm(0x30EA, program.UseRel32Label(0x10), code, 4));
  // All three labels have one use and are due for trimming, but an operand size of 0 gives no
  // length for the literal that should replace the branch.
  ASSERT_TRUE(program.EmitRel32Arm(0x30EA, program.UseRel32Label(0x20), code, 0));
  ASSERT_TRUE(program.EmitRel32Arm(0x30EA, program.UseRel32Label(0x30), code, 4));
  program.NumberLabels();
  // A false return does not mean that the program is unchanged, so a caller must not treat it as
  // untouched.
  EXPECT_FALSE(program.TrimLabels());
  // The map is trimmed and the branch before the bad one replaced; the rest stays.
  EXPECT_TRUE(program.rel32_labels().empty());
  EXPECT_EQ(program.instructions()[0]->op(), OP_BYTES);
  EXPECT_EQ(program.instructions()[1]->op(), OP_REL32_ARM);
  EXPECT_EQ(program.instructions()[2]->op(), OP_REL32_ARM);
}

TEST(DisassembledProgramIndexTest, AssignKeepsSetIndexesAndFillsAroundThem) {
  LogCapture log;
  DisassembledProgram program(EXE_ELF_32_X86);
  for (uint32_t rva : {10u, 20u, 30u, 40u, 50u}) program.UseRel32Label(rva);
  program.NumberLabels();
  // Sets each index back to -1, the mark by which AssignLabelIndexes knows a label that still
  // needs a slot.
  program.ClearLabelIndexes();
  EXPECT_EQ(Indexes(program.rel32_labels()), std::vector<int32_t>(5, -1));

  // Only 30 keeps index 3: forward fill gives 10, 20 and 40 their places next to a
  // neighbour, backward fill finds nothing free, and infill puts 50 in slot 2.
  const_cast<Label&>(program.rel32_labels().at(30)).index = 3;
  program.AssignLabelIndexes();
  // There are as many slots as labels, 0 to 4. Following 40 would put 50 in slot 5, which does not
  // exist, so it takes the slot left over.
  EXPECT_EQ(Indexes(program.rel32_labels()), (std::vector<int32_t>{0, 1, 3, 4, 2}));
  EXPECT_EQ(log.Messages(korlog::DEBUG),
            (std::vector<std::string>{
                "0 of 0 labels pre-assigned", "  fill forward 0  backward 0  infill 0",
                "1 of 5 labels pre-assigned", "  fill forward 3  backward 0  infill 1"}));
}

TEST(DisassembledProgramIndexTest, BackwardFillTakesTheSlotBelowTheNextLabel) {
  LogCapture log;
  DisassembledProgram program(EXE_ELF_32_X86);
  for (uint32_t rva : {10u, 20u, 30u}) program.UseAbs32Label(rva);
  // 20 holds 2 and 30 holds 0: forward fill finds slot 0 taken for 10, backward fill
  // gives it the slot below 20's.
  const_cast<Label&>(program.abs32_labels().at(20)).index = 2;
  const_cast<Label&>(program.abs32_labels().at(30)).index = 0;
  program.AssignLabelIndexes();
  EXPECT_EQ(Indexes(program.abs32_labels()), (std::vector<int32_t>{1, 2, 0}));
  EXPECT_EQ(log.Messages(korlog::DEBUG)[0], "2 of 3 labels pre-assigned");
  EXPECT_EQ(log.Messages(korlog::DEBUG)[1], "  fill forward 0  backward 1  infill 0");
}

TEST(DisassembledProgramIndexTest, InfillTakesTheLowestFreeSlots) {
  DisassembledProgram program(EXE_ELF_32_X86);
  for (uint32_t rva : {10u, 20u, 30u}) program.UseAbs32Label(rva);
  // 10 holds 1: forward gives 20 the 2, 30 finds 3 past the set and 2 taken behind it,
  // so infill gives it 0.
  const_cast<Label&>(program.abs32_labels().at(10)).index = 1;
  program.AssignLabelIndexes();
  EXPECT_EQ(Indexes(program.abs32_labels()), (std::vector<int32_t>{1, 2, 0}));
}

// A negative index other than -1 names no slot: it is replaced like a missing one, and
// nothing reads before the set of slots.
TEST(DisassembledProgramIndexTest, NegativeIndexesAreReplacedSafely) {
  DisassembledProgram program(EXE_ELF_32_X86);
  for (uint32_t rva : {10u, 15u, 20u, 30u}) program.UseRel32Label(rva);
  // 20 stays unplaced through both fills and so is the label above 15 in the backward
  // walk: its -5 must not be taken for a slot.
  const_cast<Label&>(program.rel32_labels().at(10)).index = 0;
  const_cast<Label&>(program.rel32_labels().at(20)).index = -5;
  const_cast<Label&>(program.rel32_labels().at(30)).index = 1;
  program.AssignLabelIndexes();
  // 10 and 30 hold slots 0 and 1. Neither fill can place 15 or 20, so infill hands them the free
  // slots 2 and 3 in rva order.
  EXPECT_EQ(Indexes(program.rel32_labels()), (std::vector<int32_t>{0, 2, 3, 1}));
}

TEST(DisassembledProgramIndexTest, PrintLabelCountsListsNumberedRel32Labels) {
  DisassembledProgram program(EXE_ELF_32_X86);
  program.UseRel32Label(0x20);
  program.UseRel32Label(0x10);
  program.UseRel32Label(0x10);
  program.NumberLabels();
  ::testing::internal::CaptureStdout();
  program.PrintLabelCounts();
  // One use count per line, in rva order and not in the order taken: 0x10 was used twice, 0x20
  // once.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "2\n1\n");
}

}  // namespace
}  // namespace kvpatch
