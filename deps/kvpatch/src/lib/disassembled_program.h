// The engine's model of one disassembled executable: an ordered list of instructions
// that, replayed in order, rebuild the executable's bytes. The readers fill it through the
// Emit operations; the engine then trims its labels and encodes it into an
// EncodedProgram.
//
// The ensemble applier disassembles and encodes the old file again and must get the very
// bytes the patch generator got, so the numbering, the trimming threshold and every order
// below are part of the patch format.
#ifndef KVPATCH_DISASSEMBLED_PROGRAM_H_
#define KVPATCH_DISASSEMBLED_PROGRAM_H_

#include <cstdint>
#include <map>

#include <boost/core/noncopyable.hpp>

#include "engine_types.h"
#include "streams.h"

namespace kvpatch {

class EncodedProgram;

// One referenced target. index is -1 until NumberLabels; count is the number of
// references made through UseRel32Label or UseAbs32Label.
struct Label {
  uint32_t rva;
  int32_t index;
  int32_t count;
};

enum InstructionOp : uint32_t {
  OP_ORIGIN = 0,
  OP_PE_RELOCS = 1,
  OP_ELF_RELOCS = 2,
  OP_BYTE = 3,
  OP_REL32 = 4,
  OP_ABS32 = 5,
  OP_REL32_ARM = 6,
  OP_ELF_ARM_RELOCS = 7,
  OP_BYTES = 8,
};

// Every instruction record begins with a word whose bits 0 to 3 hold its op; the record
// types below add the fields of their op.
class Instruction {
 public:
  InstructionOp op() const { return static_cast<InstructionOp>(head_ & 0xF); }
  uint32_t head() const { return head_; }

  // The label of an OP_ABS32 instruction; null for every other op (and for null).
  static Label* Abs32LabelOf(const Instruction* instruction);
  // The label of an OP_REL32 or OP_REL32_ARM instruction; null for every other op.
  static Label* Rel32LabelOf(const Instruction* instruction);

 protected:
  explicit Instruction(uint32_t head) : head_(head) {}
  ~Instruction() = default;

 private:
  uint32_t head_;
};

class OriginInstruction : public Instruction {
 public:
  explicit OriginInstruction(uint32_t rva) : Instruction(OP_ORIGIN), rva_(rva) {}
  uint32_t rva() const { return rva_; }

 private:
  uint32_t rva_;
};

// The three relocation-table markers, which carry nothing but their op.
class MarkInstruction : public Instruction {
 public:
  explicit MarkInstruction(InstructionOp op) : Instruction(op) {}
};

// One literal byte; the value sits in bits 4 to 11 of the head. The program keeps one
// shared record per byte value.
class ByteInstruction : public Instruction {
 public:
  explicit ByteInstruction(uint8_t value) : Instruction(uint32_t{value} * 16 + OP_BYTE) {}
  uint8_t value() const { return static_cast<uint8_t>(head() >> 4); }
};

// OP_REL32 or OP_ABS32: a 4-byte reference to a label.
class LabelInstruction : public Instruction {
 public:
  LabelInstruction(InstructionOp op, Label* label) : Instruction(op), label_(label) {}
  Label* label() const { return label_; }

 private:
  Label* label_;
};

// An ARM or Thumb branch: its compressed op, its label, and its own bytes in the input,
// which become literal bytes again when the label is trimmed.
class Rel32ArmInstruction : public Instruction {
 public:
  Rel32ArmInstruction(uint16_t compressed_op, Label* label, const uint8_t* bytes,
                      uint16_t operand_size)
      : Instruction(OP_REL32_ARM),
        label_(label),
        compressed_op_(compressed_op),
        bytes_(bytes),
        operand_size_(operand_size) {}
  Label* label() const { return label_; }
  uint16_t compressed_op() const { return compressed_op_; }
  const uint8_t* bytes() const { return bytes_; }
  uint16_t operand_size() const { return operand_size_; }

 private:
  Label* label_;
  uint16_t compressed_op_;
  const uint8_t* bytes_;
  uint16_t operand_size_;
};

// A run of literal bytes in the input buffer.
class BytesInstruction : public Instruction {
 public:
  BytesInstruction(const uint8_t* bytes, uint32_t length)
      : Instruction(OP_BYTES), bytes_(bytes), length_(length) {}
  const uint8_t* bytes() const { return bytes_; }
  uint32_t length() const { return length_; }

 private:
  const uint8_t* bytes_;
  uint32_t length_;
};

class DisassembledProgram : private boost::noncopyable {
 public:
  // Labels by rva, in rising rva order; the program owns them.
  using LabelMap = std::map<uint32_t, Label>;

  explicit DisassembledProgram(ExecutableKind kind);
  ~DisassembledProgram();

  ExecutableKind kind() const { return kind_; }
  uint64_t image_base() const { return image_base_; }
  void SetImageBase(uint64_t image_base) { image_base_ = image_base; }

  // The emit operations append one instruction and return true, or return false when the
  // record cannot be made or appended (the program is then unchanged). OP_BYTES and
  // OP_REL32_ARM records point into the caller's input buffer, which must stay valid and
  // unchanged until Encode has run.
  [[nodiscard]] bool EmitOrigin(uint32_t rva);
  [[nodiscard]] bool EmitByte(uint8_t value);
  [[nodiscard]] bool EmitBytes(const uint8_t* bytes, uint32_t length);
  // The label must come from UseRel32Label / UseAbs32Label of this program; a null label
  // (a failed Use...) makes the emit fail.
  [[nodiscard]] bool EmitRel32(Label* label);
  [[nodiscard]] bool EmitAbs32(Label* label);
  [[nodiscard]] bool EmitRel32Arm(uint16_t compressed_op, Label* label, const uint8_t* bytes,
                                  uint16_t operand_size);
  // The relocation table stood here; the assembler writes the rebuilt table at this point.
  [[nodiscard]] bool EmitPeRelocsMark();
  [[nodiscard]] bool EmitElfRelocsMark();
  [[nodiscard]] bool EmitElfArmRelocsMark();

  // The label for the rva, made when absent, with one more reference counted. Null when a
  // new label cannot be allocated.
  Label* UseRel32Label(uint32_t rva);
  Label* UseAbs32Label(uint32_t rva);

  // Numbers the abs32 labels, then the rel32 labels, each 0, 1, 2 ... in rising rva order.
  // Every DisassembleInto ends with it.
  void NumberLabels();

  // ELF ARM programs only: drops the rel32 labels referenced at most 5 times and turns
  // their branches back into literal bytes. The remaining labels keep their indexes.
  // False for a branch of operand size 0 or a failed allocation. Other kinds: true, and
  // nothing changes.
  [[nodiscard]] bool TrimLabels();

  // A new EncodedProgram that the caller owns (FreeEncodedProgram), or null on failure.
  // The program itself does not change.
  EncodedProgram* Encode() const;

  // Facilities for experimenting with label numbering; the updater does not call them.
  void ClearLabelIndexes();
  void AssignLabelIndexes();
  void PrintLabelCounts() const;

  const CheckedArray<Instruction*>& instructions() const { return instructions_; }
  const LabelMap& rel32_labels() const { return rel32_labels_; }
  const LabelMap& abs32_labels() const { return abs32_labels_; }

  // Labels are trimmed only when their count is at most this.
  static constexpr int32_t kTrimThreshold = 5;

 private:
  bool AppendInstruction(Instruction* instruction);
  bool MakeByteRecords();
  static Label* UseLabel(LabelMap* map, uint32_t rva);
  static void NumberLabelsOf(LabelMap* map);
  static void FillLabelIndexes(LabelMap* map);
  static void DestroyInstruction(Instruction* instruction);

  ExecutableKind kind_;
  ByteInstruction** byte_records_ = nullptr;  // 256 shared records, made on first use
  uint64_t image_base_ = 0;
  CheckedArray<Instruction*> instructions_;
  LabelMap rel32_labels_;
  LabelMap abs32_labels_;
  // Trimmed rel32 labels, kept alive until destruction: a trim that fails half-way leaves
  // branches that still point at them. A multimap, since a later label may reuse an rva.
  std::multimap<uint32_t, Label> trimmed_labels_;
};

}  // namespace kvpatch

#endif  // KVPATCH_DISASSEMBLED_PROGRAM_H_
