// The 4-byte relative operands that the x86 and x86-64 code scanners of the ELF, PE and
// Mach-O readers look for: calls and jumps in both modes, and in x86-64 the indirect call
// and jump through a RIP-relative slot and the RIP-relative mov and lea. Which forms a
// reader takes, and what it checks of the target, stays with the reader.
#ifndef KVPATCH_X86_OPERANDS_H_
#define KVPATCH_X86_OPERANDS_H_

#include <cstdint>

namespace kvpatch {

struct X86Operand {
  // Bytes from the instruction's first byte to its operand; 0 when there is none.
  uint32_t offset;
  // The operand is relative to the next instruction's address in a RIP-relative access
  // (FF 15, FF 25, 48/49 8B or 8D with a RIP-relative ModRM), not a branch.
  bool rip_relative;
};

// The first byte of every form: the scanners skip other bytes at once.
inline bool MayStartX86Operand(uint8_t byte) {
  return byte == 0xE8 || byte == 0xE9 || byte == 0x0F || byte == 0xFF || byte == 0x48 ||
         byte == 0x49;
}

// The operand of the instruction at p, of which remaining bytes lie in the section; with
// rip_forms false only the forms of 32-bit code count. The forms start with different
// bytes, so the order of the tests does not matter:
//   E8, E9 (call, jmp) with 5 bytes left: operand at p + 1;
//   0F 80 to 0F 8F but not the parity jumps 0F 8A and 0F 8B, with 6 bytes left: p + 2;
//   FF 15, FF 25, with 6 bytes left: p + 2 (RIP-relative);
//   48 or 49, then 8B or 8D, then a ModRM byte with (ModRM AND C7) = 05, with 7 bytes
//   left: p + 3 (RIP-relative).
inline X86Operand FindX86Operand(const uint8_t* p, uint64_t remaining, bool rip_forms) {
  switch (p[0]) {
    case 0xE8:
    case 0xE9:
      if (remaining >= 5) return {1, false};
      break;
    case 0x0F:
      if (remaining >= 6 && (p[1] & 0xF0) == 0x80 && p[1] != 0x8A && p[1] != 0x8B)
        return {2, false};
      break;
    case 0xFF:
      if (rip_forms && remaining >= 6 && (p[1] == 0x15 || p[1] == 0x25)) return {2, true};
      break;
    case 0x48:
    case 0x49:
      if (rip_forms && remaining >= 7 && (p[1] == 0x8B || p[1] == 0x8D) && (p[2] & 0xC7) == 0x05)
        return {3, true};
      break;
    default: break;
  }
  return {0, false};
}

}  // namespace kvpatch

#endif  // KVPATCH_X86_OPERANDS_H_
