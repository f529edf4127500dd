// The x86 leaves of the ELF readers: 32-bit x86 (ELF32, e_machine 3) and x86-64 (ELF64,
// e_machine 62). Both scan code for the 4-byte operands of calls and jumps; x86-64 adds the
// RIP-relative forms and never has abs32 references.
#ifndef KVPATCH_DISASSEMBLER_ELF_X86_H_
#define KVPATCH_DISASSEMBLER_ELF_X86_H_

#include <cstdint>

#include "disassembler_elf.h"

namespace kvpatch {

class DisassemblerElf32X86 : public DisassemblerElf32 {
 public:
  // A 4-byte relative operand; its target is the operand's rva + 4 + its value.
  class TypedRVAX86 : public DisassemblerElf32::TypedRVA {
   public:
    explicit TypedRVAX86(uint32_t rva) : TypedRVA(rva) {}
    bool DecodeTarget(const uint8_t* operand) override;
    bool EmitReference(DisassembledProgram* program, uint32_t target_rva) override;
    uint16_t OperandSize() const override { return 4; }
  };

  DisassemblerElf32X86(const void* start, uint64_t length);

  ExecutableKind Kind() const override { return EXE_ELF_32_X86; }
  uint16_t ElfMachine() const override { return 3; }
  // R_386_RELATIVE (type 8) with symbol 0.
  bool RelocationToRva(const Relocation& relocation, uint32_t* rva) const override;
  // A marker for the leading relative relocations when they are exactly the abs32
  // locations, else the whole section as bytes.
  bool ParseRelocationTable(const SectionHeader& section, DisassembledProgram* program) override;
  bool FindRel32InSection(const SectionHeader& section) override;
};

class DisassemblerElf64X64 : public DisassemblerElf64 {
 public:
  class TypedRVAX64 : public DisassemblerElf64::TypedRVA {
   public:
    explicit TypedRVAX64(uint32_t rva) : TypedRVA(rva) {}
    bool DecodeTarget(const uint8_t* operand) override;
    bool EmitReference(DisassembledProgram* program, uint32_t target_rva) override;
    uint16_t OperandSize() const override { return 4; }
  };

  DisassemblerElf64X64(const void* start, uint64_t length);

  ExecutableKind Kind() const override { return ELF_64_X64; }
  uint16_t ElfMachine() const override { return 62; }
  // Never: x86-64 programs carry no abs32 references.
  bool RelocationToRva(const Relocation& relocation, uint32_t* rva) const override;
  // The whole section as one byte run.
  bool ParseRelocationTable(const SectionHeader& section, DisassembledProgram* program) override;
  bool FindRel32InSection(const SectionHeader& section) override;
};

}  // namespace kvpatch

#endif  // KVPATCH_DISASSEMBLER_ELF_X86_H_
