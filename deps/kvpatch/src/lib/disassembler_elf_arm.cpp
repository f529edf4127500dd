#include "disassembler_elf_arm.h"

#include <new>

#include "disassembled_program.h"
#include "little_endian.h"

namespace kvpatch {

namespace {

constexpr uint32_t R_ARM_RELATIVE = 23;
constexpr uint64_t kEntrySize = 8;  // {r_offset, r_info}, whatever sh_entsize says

}  // namespace

bool DisassemblerElf32ARM::TypedRVAARM::DecodeTarget(const uint8_t* instruction) {
  uint32_t word = 0;
  switch (kind_) {
    case THUMB_B8:
    case THUMB_B11: word = ReadLe16(instruction); break;
    case ARM_B24: word = ReadLe32(instruction); break;
    case THUMB2_BL25:
    case THUMB2_BCC21:
      word = (uint32_t{ReadLe16(instruction)} << 16) | ReadLe16(instruction + 2);
      break;
    default: return false;
  }
  instruction_ = instruction;
  uint16_t op = 0;
  uint32_t target_offset = 0;
  const bool ok = CompressBranch(kind_, word, rva(), &op, &target_offset);
  compressed_op_ = op;
  set_relative_target(target_offset);
  return ok;
}

bool DisassemblerElf32ARM::TypedRVAARM::EmitReference(DisassembledProgram* program,
                                                      uint32_t target_rva) {
  return program->EmitRel32Arm(compressed_op_, program->UseRel32Label(target_rva), instruction_,
                               OperandSize());
}

uint16_t DisassemblerElf32ARM::TypedRVAARM::OperandSize() const {
  switch (kind_) {
    case THUMB_B8:
    case THUMB_B11: return 2;
    case ARM_B24:
    case THUMB2_BL25:
    case THUMB2_BCC21: return 4;
  }
  return 0xFFFF;
}

DisassemblerElf32ARM::DisassemblerElf32ARM(const void* start, uint64_t length)
    : DisassemblerElf32(start, length) {}

bool DisassemblerElf32ARM::RelocationToRva(const Relocation& relocation, uint32_t* rva) const {
  if (relocation.r_info != R_ARM_RELATIVE) return false;
  *rva = relocation.r_offset;
  return true;
}

bool DisassemblerElf32ARM::FindRel32InSection(const SectionHeader& section) {
  const uint8_t* bytes = BytesAt(section.sh_offset);
  const uint64_t end = section.sh_size;
  uint64_t p = 0;
  // Whether p lies a multiple of 4 bytes from the section start, until the first accepted
  // branch makes it true whatever its size: ARM words are only tried there.
  bool aligned = true;
  while (p < end) {
    const uint8_t* at = bytes + p;
    bool found = false;
    ArmBranchKind kind = THUMB_B8;
    // A 16-bit branch needs 3 bytes left, a 32-bit one 5: never in the last 2 (4) bytes.
    if (end - p >= 3) {
      const uint16_t hw = ReadLe16(at);
      if ((hw & 0xF000) == 0xD000) {
        kind = THUMB_B8;
        found = true;
      } else if ((hw & 0xF800) == 0xE000) {
        kind = THUMB_B11;
        found = true;
      }
    }
    if (!found && end - p >= 5) {
      const uint16_t hw2 = ReadLe16(at + 2);
      const uint32_t w = (uint32_t{ReadLe16(at)} << 16) | hw2;
      if ((w & 0xF8008000) == 0xF0008000) {
        kind = (hw2 & 0x5000) != 0 ? THUMB2_BL25 : THUMB2_BCC21;
        found = true;
      } else if (aligned && (ReadLe32(at) & 0x0E000000) == 0x0A000000) {
        kind = ARM_B24;
        found = true;
      }
    }
    if (found) {
      const uint32_t rva = static_cast<uint32_t>(section.sh_addr) + static_cast<uint32_t>(p);
      // Most branch-like halfwords target nothing loaded; only a kept candidate is made
      // on the heap, decoded the same way.
      TypedRVAARM probe(kind, rva);
      if (!probe.DecodeTarget(at)) return false;
      if (TargetInLoadSegment(rva + probe.relative_target())) {
        TypedRVAARM* candidate = MakeRel32Candidate<TypedRVAARM>(kind, rva);
        if (candidate != nullptr) (void)candidate->DecodeTarget(at);
        if (!AddRel32Candidate(candidate)) return false;
        p += probe.OperandSize();
        aligned = true;
        continue;
      }
    }
    p += 2;
    aligned = !aligned;
  }
  return true;
}

bool DisassemblerElf32ARM::ParseRelocationTable(const SectionHeader& section,
                                                DisassembledProgram* program) {
  const uint64_t table_end = uint64_t{section.sh_offset} + section.sh_size;
  const uint32_t count = section.sh_size / section.sh_entsize;
  const uint64_t n = abs32_count();
  if (n == 0) return EmitPlainRange(section.sh_offset, table_end, program);

  // Entries before the first abs32 location go out one by one. Only r_offset is compared.
  uint64_t position = section.sh_offset;
  const uint32_t first = abs32_locations()[0];
  for (uint32_t passed = 0; passed < count && RelocationAt(position).r_offset != first; ++passed) {
    if (!EmitPlainRange(position, position + kEntrySize, program)) return false;
    position += kEntrySize;
  }
  if (n > count) return EmitPlainRange(position, table_end, program);

  // The matching may run past the section's last entry into the bytes after it, but
  // never past the buffer: an entry that would reach beyond it is a mismatch.
  const uint64_t buffer_size = static_cast<uint64_t>(end() - start());
  for (uint64_t k = 0;; ++k) {
    if (k == n) {
      if (!program->EmitElfArmRelocsMark()) return false;
      return EmitPlainRange(position, table_end, program);
    }
    const bool inside = position <= buffer_size && buffer_size - position >= kEntrySize;
    if (!inside) break;
    const Relocation entry = RelocationAt(position);
    if (entry.r_info != R_ARM_RELATIVE || entry.r_offset != abs32_locations()[k]) break;
    position += kEntrySize;
  }
  // The matched entries and the mismatching one are left out of the program: their bytes
  // reach the new file through the patch's byte corrections, and the walk goes on at the
  // table end.
  position += kEntrySize;
  return EmitPlainRange(position, table_end, program);
}

}  // namespace kvpatch
