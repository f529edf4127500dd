// ARM and Thumb branch forms of ELF ARM executables.
//
// A branch travels as a pair: a compressed op (u16) that keeps every bit of the
// instruction that is not the offset, and a target offset (u32) that, added to the
// branch's own rva, gives the rva of its target. The ELF ARM reader compresses each
// branch it finds; the encoded program expands it again while it assembles the
// executable. Both sides of a patch must rebuild the same bytes, so these forms are
// part of the patch format and may never change.
#ifndef KVPATCH_ARM_BRANCH_H_
#define KVPATCH_ARM_BRANCH_H_

#include <cstdint>

namespace kvpatch {

enum ArmBranchKind : uint32_t {
  THUMB_B8 = 0,      // Thumb 16-bit conditional branch, 2 bytes
  THUMB_B11 = 1,     // Thumb 16-bit unconditional branch, 2 bytes
  ARM_B24 = 2,       // ARM B, BL, BLX (immediate), 4 bytes
  THUMB2_BL25 = 3,   // Thumb-2 B.W, BL, BLX, 4 bytes
  THUMB2_BCC21 = 4,  // Thumb-2 conditional branch, 4 bytes
};

// The bits 12 to 15 of a compressed op hold the kind plus 1, so a compressed op lies in
// 0x1000 to 0x5FFF and never collides with the encoded program's other ops.
constexpr uint32_t kArmBranchKindShift = 12;

// The static branch operations of the ELF ARM reader. DisassemblerElf32ARM derives from
// this class, so DisassemblerElf32ARM::CompressBranch and ::ExpandBranch are these; they
// live apart from the reader because the assembler needs nothing else of it.
class ArmBranchForms {
 public:
  // Splits the instruction word of a branch of the given kind at the given rva into its
  // compressed op and target offset. The word of a 16-bit Thumb branch is the LE16 at the
  // instruction, of ARM_B24 the LE32, of a Thumb-2 branch hw1 * 65536 + hw2. False for a
  // kind outside 0 to 4, with both outputs untouched.
  static bool CompressBranch(ArmBranchKind kind, uint32_t word, uint32_t rva,
                             uint16_t* compressed_op, uint32_t* target_offset);

  // Rebuilds the instruction word from a compressed op and the target offset (target rva
  // minus the branch's rva). False for a kind outside 0 to 4, with the output untouched.
  static bool ExpandBranch(ArmBranchKind kind, uint16_t compressed_op, uint32_t target_offset,
                           uint32_t* word);
};

}  // namespace kvpatch

#endif  // KVPATCH_ARM_BRANCH_H_
