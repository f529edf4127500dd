/*
 * Checks that ARM and Thumb branch words survive a round trip through ArmBranchForms.
 * CompressBranch turns a word and its rva into a 16-bit op and a target offset; ExpandBranch gets
 * no rva and must rebuild the word from those two alone. Known pairs pin the exact encoding, then
 * random words of the five kinds test the inverse in bulk, and the last two tests cover the BLX
 * alignment correction and kinds out of range. The generators have fixed seeds, so a failure
 * repeats.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "arm_branch.h"

namespace kvpatch {
namespace {

struct BranchVector {
  const char* name;
  ArmBranchKind kind;
  // A Thumb-2 word holds its first halfword in the upper 16 bits: 0xF000F800 is F000 followed by
  // F800.
  uint32_t word;
  uint32_t rva;
  // The top digit is the kind plus one. For THUMB_B8 and ARM_B24 the low byte is the word's own
  // high byte, so 0xEB000010 gives 0x30EB.
  uint16_t compressed_op;
  // Counted from the branch itself, so a branch to self is 0. 0xD17F gives 0x7F * 2 + 4 = 0x102; a
  // backward target wraps, 0xDA80 giving -128 * 2 + 4 = 0xFFFFFF04.
  uint32_t target_offset;
};

// Known words with their pairs: the branch-to-self forms, the largest reaches, and the
// two Thumb-2 quirks (the BLX alignment correction and the crossed J1/J2 places).
const BranchVector kVectors[] = {
    {"ThumbB8ToSelf", THUMB_B8, 0xD0FE, 0x1000, 0x10D0, 0},
    {"ThumbB8Forward", THUMB_B8, 0xD17F, 0x1000, 0x10D1, 0x102},
    {"ThumbB8Backmost", THUMB_B8, 0xDA80, 0x1000, 0x10DA, 0xFFFFFF04},
    {"ThumbB11ToSelf", THUMB_B11, 0xE7FE, 0x2002, 0x201C, 0},
    {"ThumbB11Forward", THUMB_B11, 0xE3FF, 0x2002, 0x201C, 0x802},
    {"ArmB24ToSelf", ARM_B24, 0xEAFFFFFE, 0x8000, 0x30EA, 0},
    {"ArmBlForward", ARM_B24, 0xEB000010, 0x8000, 0x30EB, 0x48},
    {"ArmBlxHalfword", ARM_B24, 0xFB7FFFFF, 0x8000, 0x30FB, 0x02000004},
    {"Thumb2BlNext", THUMB2_BL25, 0xF000F800, 0x3000, 0x44F7, 4},
    {"Thumb2BlBackward", THUMB2_BL25, 0xF7FFFFFE, 0x3000, 0x44F7, 0},
    {"Thumb2BlxAligned", THUMB2_BL25, 0xF000E800, 0x3000, 0x44F6, 4},
    {"Thumb2BlxHalfAligned", THUMB2_BL25, 0xF000E800, 0x3002, 0x42F6, 2},
    {"Thumb2BwForward", THUMB2_BL25, 0xF000B801, 0x3000, 0x44F5, 6},
    {"Thumb2BccJ1Only", THUMB2_BCC21, 0xF000A000, 0x4000, 0x5000, 0x80004},
    {"Thumb2BccJ2Only", THUMB2_BCC21, 0xF0008800, 0x4000, 0x5000, 0x40004},
    {"Thumb2BccNeBackward", THUMB2_BCC21, 0xF47FAFFE, 0x4000, 0x5001, 0},
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// BranchVector; a failure then shows the vector's name, not its raw bytes.
void PrintTo(const BranchVector& v, std::ostream* os) { *os << v.name; }

class BranchVectorTest : public ::testing::TestWithParam<BranchVector> {};

TEST_P(BranchVectorTest, CompressesAndExpandsToTheKnownPair) {
  const BranchVector& v = GetParam();
  uint16_t op = 0;
  uint32_t offset = 0;
  ASSERT_TRUE(ArmBranchForms::CompressBranch(v.kind, v.word, v.rva, &op, &offset));
  EXPECT_EQ(op, v.compressed_op);
  EXPECT_EQ(offset, v.target_offset);
  uint32_t word = 0;
  ASSERT_TRUE(ArmBranchForms::ExpandBranch(v.kind, op, offset, &word));
  EXPECT_EQ(word, v.word);
}

INSTANTIATE_TEST_SUITE_P(Known, BranchVectorTest, ::testing::ValuesIn(kVectors),
                         [](const auto& info) { return std::string(info.param.name); });

// Draws a word of the given kind that the ELF ARM scanner would accept.
uint32_t AcceptedWord(ArmBranchKind kind, std::mt19937& rng) {
  const uint32_t r = rng();
  switch (kind) {
    case THUMB_B8: return 0xD000 | (r & 0x0FFF);
    case THUMB_B11: return 0xE000 | (r & 0x07FF);
    case ARM_B24: return (r & ~0x0E000000u) | 0x0A000000u;
    case THUMB2_BL25: {
      uint32_t w = (r & ~0xF8008000u) | 0xF0008000u;
      // With bits 14 and 12 both clear the word would be the conditional form that THUMB2_BCC21
      // covers, so one of them is forced on. Bit 31 of r picks which: it was masked out of w, so
      // the choice is not tied to the word's other bits.
      if ((w & 0x5000) == 0) w |= (r >> 31) ? 0x1000 : 0x4000;
      return w;
    }
    case THUMB2_BCC21: return (r & ~0xF800D000u) | 0xF0008000u;
  }
  return 0;
}

class BranchRoundTripTest : public ::testing::TestWithParam<ArmBranchKind> {};

TEST_P(BranchRoundTripTest, ExpandGivesBackEveryAcceptedWord) {
  const ArmBranchKind kind = GetParam();
  std::mt19937 rng(0x5EED0000u + kind);
  for (int i = 0; i < 200000; ++i) {
    const uint32_t word = AcceptedWord(kind, rng);
    // Thumb code sits at even rvas, ARM code at multiples of 4; both halves of the
    // Thumb-2 alignment matter for BLX.
    uint32_t rva = rng() & ~1u;
    if (kind == ARM_B24) rva &= ~3u;
    uint16_t op = 0;
    uint32_t offset = 0;
    ASSERT_TRUE(ArmBranchForms::CompressBranch(kind, word, rva, &op, &offset));
    ASSERT_EQ(op >> 12, kind + 1u) << std::hex << word;
    uint32_t back = 0;
    ASSERT_TRUE(ArmBranchForms::ExpandBranch(kind, op, offset, &back));
    ASSERT_EQ(back, word) << std::hex << "word " << word << " rva " << rva;
  }
}

INSTANTIATE_TEST_SUITE_P(AllKinds, BranchRoundTripTest,
                         ::testing::Values(THUMB_B8, THUMB_B11, ARM_B24, THUMB2_BL25,
                                           THUMB2_BCC21));

TEST(BranchFormsTest, BlxAtHalfwordAlignmentCorrectsByTwo) {
  std::mt19937 rng(7);
  for (int i = 0; i < 10000; ++i) {
    // Bits 15 and 14 set with bit 12 clear make the word a BLX.
    const uint32_t word = ((rng() & ~0xF800D000u) | 0xF000C000u) & ~0x1000u;
    uint16_t op_aligned = 0, op_half = 0;
    uint32_t off_aligned = 0, off_half = 0;
    ASSERT_TRUE(
        ArmBranchForms::CompressBranch(THUMB2_BL25, word, 0x1000, &op_aligned, &off_aligned));
    ASSERT_TRUE(ArmBranchForms::CompressBranch(THUMB2_BL25, word, 0x1002, &op_half, &off_half));
    // BLX rounds its pc down to a multiple of 4. At 0x1000 and at 0x1002 it counts from 0x1004,
    // which is 4 and 2 past the branch. The op carries that 4 or 2 in the digit masked by 0xF00,
    // as ExpandBranch has no rva to derive it from.
    EXPECT_EQ(off_aligned - off_half, 2u);
    EXPECT_EQ(op_aligned & 0xF00, 0x400);
    EXPECT_EQ(op_half & 0xF00, 0x200);
  }
}

TEST(BranchFormsTest, UnknownKindFailsAndLeavesOutputsAlone) {
  // The valid kinds are 0 to 4, so 5 is the first value past them.
  for (uint32_t bad : {5u, 6u, 0xFFFFFFFFu}) {
    uint16_t op = 0xABCD;
    uint32_t offset = 0x12345678;
    EXPECT_FALSE(
        ArmBranchForms::CompressBranch(static_cast<ArmBranchKind>(bad), 0xD0FE, 0, &op, &offset));
    EXPECT_EQ(op, 0xABCD);
    EXPECT_EQ(offset, 0x12345678u);
    uint32_t word = 0x87654321;
    EXPECT_FALSE(ArmBranchForms::ExpandBranch(static_cast<ArmBranchKind>(bad), 0x10D0, 0, &word));
    EXPECT_EQ(word, 0x87654321u);
  }
}

}  // namespace
}  // namespace kvpatch
