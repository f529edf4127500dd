// The ELF ARM reader (ELF32, e_machine 40) for code that mixes ARM and Thumb. It shares the
// ELF32 base's header check, collection and walk; it adds R_ARM_RELATIVE relocations, its
// own way of emitting a relocation section, and a scanner that finds the five branch
// forms of ArmBranchForms.
#ifndef KVPATCH_DISASSEMBLER_ELF_ARM_H_
#define KVPATCH_DISASSEMBLER_ELF_ARM_H_

#include <cstdint>

#include "arm_branch.h"
#include "disassembler_elf.h"

namespace kvpatch {

class DisassemblerElf32ARM : public DisassemblerElf32, public ArmBranchForms {
 public:
  // One branch instruction. Its rva is the instruction's own, its relative target the
  // target offset of its compressed form.
  class TypedRVAARM : public DisassemblerElf32::TypedRVA {
   public:
    TypedRVAARM(ArmBranchKind kind, uint32_t rva) : TypedRVA(rva), kind_(kind) {}
    // Keeps the pointer, reads the instruction word of its kind and compresses it. False
    // for a kind outside 0 to 4, with nothing set.
    bool DecodeTarget(const uint8_t* instruction) override;
    bool EmitReference(DisassembledProgram* program, uint32_t target_rva) override;
    // 2 or 4 by kind; 0xFFFF for a kind outside 0 to 4.
    uint16_t OperandSize() const override;

    ArmBranchKind kind() const { return kind_; }
    uint16_t compressed_op() const { return compressed_op_; }
    const uint8_t* instruction() const { return instruction_; }

   private:
    ArmBranchKind kind_;
    uint16_t compressed_op_ = 0;
    const uint8_t* instruction_ = nullptr;
  };

  DisassemblerElf32ARM(const void* start, uint64_t length);

  ExecutableKind Kind() const override { return ELF_32_ARM; }
  uint16_t ElfMachine() const override { return 40; }
  // R_ARM_RELATIVE (type 23) with symbol 0.
  bool RelocationToRva(const Relocation& relocation, uint32_t* rva) const override;
  bool ParseRelocationTable(const SectionHeader& section, DisassembledProgram* program) override;
  bool FindRel32InSection(const SectionHeader& section) override;
};

}  // namespace kvpatch

#endif  // KVPATCH_DISASSEMBLER_ELF_ARM_H_
