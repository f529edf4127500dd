/*
 * Supplies the machine-specific parts of the two x86 ELF readers: which relocations mark absolute
 * references, how a relocation section is emitted, and where code holds 4-byte relative operands.
 * One scanner template serves both widths; each leaf passes it a test for the target and a step
 * that builds and stores the candidate. The scan asks TargetInLoadSegment and the 32-bit
 * relocation emit compares with the sorted abs32 list, so the base must have its address tables
 * and abs32 locations ready before these methods run.
 */
#include "disassembler_elf_x86.h"

#include <new>

#include "disassembled_program.h"
#include "little_endian.h"
#include "x86_operands.h"

namespace kvpatch {

namespace {

constexpr uint32_t R_386_RELATIVE = 8;

// The scanner both x86 leaves share. in_load(target) tells whether a target lies in a
// PT_LOAD segment; keep(rva) takes an accepted candidate.
template <class InLoad, class Keep>
bool ScanX86Section(const uint8_t* section, uint64_t size, uint32_t section_rva, bool x64,
                    InLoad in_load, Keep keep) {
  uint64_t p = 0;
  while (p < size) {
    if (!MayStartX86Operand(section[p])) {
      ++p;
      continue;
    }
    const uint32_t operand = FindX86Operand(section + p, size - p, x64).offset;
    if (operand == 0) {
      ++p;
      continue;
    }
    const uint64_t at = p + operand;
    const uint32_t rva = section_rva + static_cast<uint32_t>(at);
    // The sum wraps modulo 2^32, which makes backward branches work unsigned: an operand at rva
    // 0x1010 holding 0xFFFFFFF0 gives 0x1004.
    const uint32_t target = rva + ReadLe32(section + at) + 4;
    if (!in_load(target)) {
      // The operand's bytes may still start an instruction of their own.
      ++p;
      continue;
    }
    if (!keep(rva, section + at)) return false;
    // Going on after the whole operand keeps accepted operands of one section from overlapping.
    p = at + 4;
  }
  return true;
}

}  // namespace

bool DisassemblerElf32X86::TypedRVAX86::DecodeTarget(const uint8_t* operand) {
  // A call or jump counts from the byte after its operand; adding 4 makes the value relative to
  // the operand's own rva.
  set_relative_target(ReadLe32(operand) + 4);
  return true;
}

bool DisassemblerElf32X86::TypedRVAX86::EmitReference(DisassembledProgram* program,
                                                      uint32_t target_rva) {
  return program->EmitRel32(program->UseRel32Label(target_rva));
}

bool DisassemblerElf64X64::TypedRVAX64::DecodeTarget(const uint8_t* operand) {
  set_relative_target(ReadLe32(operand) + 4);
  return true;
}

bool DisassemblerElf64X64::TypedRVAX64::EmitReference(DisassembledProgram* program,
                                                      uint32_t target_rva) {
  return program->EmitRel32(program->UseRel32Label(target_rva));
}

DisassemblerElf32X86::DisassemblerElf32X86(const void* start, uint64_t length)
    : DisassemblerElf32(start, length) {}

bool DisassemblerElf32X86::RelocationToRva(const Relocation& relocation, uint32_t* rva) const {
  if (relocation.r_info != R_386_RELATIVE) return false;
  *rva = relocation.r_offset;
  return true;
}

bool DisassemblerElf32X86::ParseRelocationTable(const SectionHeader& section,
                                                DisassembledProgram* program) {
  // Widened before adding, because both fields are 32 bits wide here and their sum could wrap.
  const uint64_t table_end = uint64_t{section.sh_offset} + section.sh_size;
  const uint32_t count = section.sh_size / section.sh_entsize;
  const uint64_t n = abs32_count();
  bool marker = n != 0 && n <= count;
  for (uint64_t i = 0; marker && i < n; ++i) {
    // Entries are compared in file order with the sorted locations, so a table listing the same
    // addresses in another order goes out as plain bytes.
    const Relocation entry = RelocationAt(section.sh_offset + i * 8);
    marker = entry.r_info == R_386_RELATIVE && entry.r_offset == abs32_locations()[i];
  }
  if (!marker) return EmitPlainRange(section.sh_offset, table_end, program);
  // The assembler rebuilds the relative relocations at the marker.
  if (!program->EmitElfRelocsMark()) return false;
  // The marker stands for n entries of 8 bytes: with n = 3, a 40-byte section at 0x200 leaves
  // 0x218 to 0x228 as bytes.
  return EmitPlainRange(section.sh_offset + 8 * n, table_end, program);
}

bool DisassemblerElf32X86::FindRel32InSection(const SectionHeader& section) {
  return ScanX86Section(
      BytesAt(section.sh_offset), section.sh_size, section.sh_addr, false,
      [this](uint32_t target) { return TargetInLoadSegment(target); },
      [this](uint32_t rva, const uint8_t* operand) {
        TypedRVA* candidate = MakeRel32Candidate<TypedRVAX86>(rva);
        if (candidate != nullptr && !candidate->DecodeTarget(operand)) {
          candidate->~TypedRVA();
          return false;
        }
        // A null candidate, from running out of memory, is passed on as it is: AddRel32Candidate
        // answers it with false, which ends the scan.
        return AddRel32Candidate(candidate);
      });
}

DisassemblerElf64X64::DisassemblerElf64X64(const void* start, uint64_t length)
    : DisassemblerElf64(start, length) {}

bool DisassemblerElf64X64::RelocationToRva(const Relocation&, uint32_t*) const { return false; }

bool DisassemblerElf64X64::ParseRelocationTable(const SectionHeader& section,
                                                DisassembledProgram* program) {
  return EmitPlainRange(section.sh_offset, section.sh_offset + section.sh_size, program);
}

bool DisassemblerElf64X64::FindRel32InSection(const SectionHeader& section) {
  // The section address is cut to 32 bits, the width of the rvas the scanner and the candidates
  // work with.
  return ScanX86Section(
      BytesAt(section.sh_offset), section.sh_size, static_cast<uint32_t>(section.sh_addr), true,
      [this](uint32_t target) { return TargetInLoadSegment(target); },
      [this](uint32_t rva, const uint8_t* operand) {
        TypedRVA* candidate = MakeRel32Candidate<TypedRVAX64>(rva);
        if (candidate != nullptr && !candidate->DecodeTarget(operand)) {
          candidate->~TypedRVA();
          return false;
        }
        return AddRel32Candidate(candidate);
      });
}

}  // namespace kvpatch
