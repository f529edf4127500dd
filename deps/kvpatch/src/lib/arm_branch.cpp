#include "arm_branch.h"

namespace kvpatch {

namespace {

// Copies bit n - 1 of x into bits n to 31 (n from 1 to 31).
uint32_t SignExtend(uint32_t x, unsigned n) {
  const uint32_t sign = 1u << (n - 1);
  x &= (sign << 1) - 1;
  return (x ^ sign) - sign;
}

uint32_t Bit(uint32_t x, unsigned n) { return (x >> n) & 1u; }

}  // namespace

bool ArmBranchForms::CompressBranch(ArmBranchKind kind, uint32_t w, uint32_t rva,
                                    uint16_t* compressed_op, uint32_t* target_offset) {
  uint32_t op = 0;
  uint32_t offset = 0;
  switch (kind) {
    case THUMB_B8:
      offset = SignExtend((w & 0xFF) * 2, 9) + 4;
      op = 0x1000 | (w >> 8);
      break;
    case THUMB_B11:
      offset = SignExtend((w & 0x7FF) * 2, 12) + 4;
      op = 0x2000 | (w >> 11);
      break;
    case ARM_B24:
      offset = SignExtend((w & 0xFFFFFF) * 4, 26) + 8;
      op = 0x3000 | (w >> 24);
      break;
    case THUMB2_BL25: {
      const uint32_t s = Bit(w, 26);
      const uint32_t i1 = ~(Bit(w, 13) ^ s) & 1u;
      const uint32_t i2 = ~(Bit(w, 11) ^ s) & 1u;
      const uint32_t offset25 =
          ((w & 0x7FF) << 1) | (((w >> 16) & 0x3FF) << 12) | (i2 << 22) | (i1 << 23) | (s << 24);
      // A BLX switches to ARM state, whose target is taken from the word-aligned pc; from
      // a halfword-aligned branch that is 2 bytes less than the Thumb pc.
      const bool blx = Bit(w, 14) && !Bit(w, 12);
      const uint32_t extra = (blx && (rva & 3) != 0) ? 2 : 4;
      offset = SignExtend(offset25, 25) + extra;
      op = 0x4000 | (extra << 8) | Bit(w, 12) | (Bit(w, 14) << 1) | (Bit(w, 15) << 2) |
           (((w >> 27) & 0x1F) << 3);
      break;
    }
    case THUMB2_BCC21: {
      // J2 goes to bit 18 and J1 to bit 19, the other way round from the architecture.
      // Expanding crosses them back, so the pair stays exact; the format depends on it.
      const uint32_t offset21 = ((w & 0x7FF) << 1) | (((w >> 16) & 0x3F) << 12) |
                                (Bit(w, 11) << 18) | (Bit(w, 13) << 19) | (Bit(w, 26) << 20);
      offset = SignExtend(offset21, 21) + 4;
      op = 0x5000 | ((w >> 22) & 0xF);
      break;
    }
    default: return false;
  }
  *compressed_op = static_cast<uint16_t>(op);
  *target_offset = offset;
  return true;
}

bool ArmBranchForms::ExpandBranch(ArmBranchKind kind, uint16_t compressed_op,
                                  uint32_t target_offset, uint32_t* word) {
  const uint32_t c = compressed_op;
  const uint32_t t = target_offset;
  uint32_t w = 0;
  switch (kind) {
    case THUMB_B8: w = ((c << 8) & 0xFFF00) | (((t + 0x1FC) >> 1) & 0xFF); break;
    case THUMB_B11: w = ((c << 11) & 0x7FF800) | (((t + 0xFFC) >> 1) & 0x7FF); break;
    case ARM_B24: w = (c << 24) | (((t + 0x3FFFFF8) >> 2) & 0xFFFFFF); break;
    case THUMB2_BL25: {
      const uint32_t extra = (c >> 8) & 0xF;
      const uint32_t d = t - extra;
      w = ((d >> 1) & 0x7FF) | ((~(Bit(d, 22) ^ Bit(d, 24)) & 1u) << 11) | (Bit(c, 0) << 12) |
          ((~(Bit(d, 23) ^ Bit(d, 24)) & 1u) << 13) | (Bit(c, 1) << 14) | (Bit(c, 2) << 15) |
          (((d >> 12) & 0x3FF) << 16) | (Bit(d, 24) << 26) | (((c >> 3) & 0x1F) << 27);
      break;
    }
    case THUMB2_BCC21: {
      const uint32_t d = t + 0x1FFFFC;
      w = 0xF0008000u | ((d >> 1) & 0x7FF) | (Bit(d, 18) << 11) | (Bit(d, 19) << 13) |
          (((d >> 12) & 0x3F) << 16) | ((c & 0xF) << 22) | (Bit(d, 20) << 26);
      break;
    }
    default: return false;
  }
  *word = w;
  return true;
}

}  // namespace kvpatch
