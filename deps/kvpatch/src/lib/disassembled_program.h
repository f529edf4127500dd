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

// The labels of one map of a program, by rva: each rva at most once, found through a hash
// table, iterated in rising rva order. A label never moves once made, so instructions keep
// pointers to it; one removed from the map (a trimmed label) stays alive, unreachable
// through the map, until the map is destroyed. Nothing here throws: a label that cannot
// be made is none.
class LabelMap : private boost::noncopyable {
 public:
  struct Entry {
    uint32_t first;  // the rva, as in second.rva
    Label second;
    uint32_t index;  // where the map keeps it
  };

  // Iterates the labels in the map in rising rva order; valid until the map changes.
  class Iterator {
   public:
    explicit Iterator(Entry* const* at) : at_(at) {}
    Entry& operator*() const { return **at_; }
    Entry* operator->() const { return *at_; }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    Iterator& operator--() {
      --at_;
      return *this;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }
    bool operator!=(const Iterator& other) const { return at_ != other.at_; }

   private:
    Entry* const* at_;
  };

  LabelMap() = default;
  ~LabelMap();

  // The label of the rva, made {rva, -1, 0} when absent; none when it cannot be made.
  Label* FindOrAdd(uint32_t rva);
  // The label of the rva, or none.
  Label* Find(uint32_t rva) const;
  // Removes every label whose count is at most the threshold from the map; each stays
  // alive. Needs no memory.
  void RemoveCountAtMost(int32_t threshold);

  uint64_t size() const { return order_.size(); }
  bool empty() const { return order_.size() == 0; }
  // The label of an rva in the map (the engine's assertion otherwise).
  const Label& at(uint32_t rva) const;

  Iterator begin() const;
  Iterator end() const;

 private:
  static constexpr uint64_t kChunkEntries = 4096;
  struct Slot {
    uint32_t rva;
    uint32_t entry;  // 1 + index of the entry; 0: empty slot
  };

  Entry* EntryAt(uint32_t index) const {
    return &chunks_[index / kChunkEntries][index % kChunkEntries];
  }
  bool GrowSlots();
  void Insert(uint32_t rva, uint32_t entry);
  void Sort() const;

  // Every entry ever made, in chunks that never move.
  CheckedArray<Entry*> chunks_;
  uint64_t entries_ = 0;
  // Open addressing over the entries in the map: a power of two, at most half full.
  CheckedArray<Slot> slots_;
  // The entries in the map; sorted by rva on demand (iteration).
  mutable CheckedArray<Entry*> order_;
  mutable bool sorted_ = true;
};

class DisassembledProgram : private boost::noncopyable {
 public:
  using LabelMap = kvpatch::LabelMap;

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
  // n EmitByte instructions, one per byte of [bytes, bytes + n): the program is the same,
  // made faster. On failure the bytes before the failing one may have been appended.
  [[nodiscard]] bool EmitByteRun(const uint8_t* bytes, uint64_t n);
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

  // A hint from the reader that about n instructions will follow, so that the list is
  // allocated once instead of doubling; a failed allocation changes nothing.
  void ReserveInstructions(uint64_t n);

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
  // Literal bytes in the list (OP_BYTE and OP_BYTES), and its OP_BYTE records: Encode
  // reserves its copy bytes and ops from them.
  uint64_t literal_bytes_ = 0;
  uint64_t byte_instructions_ = 0;
  // One flag per block of 4096 instructions: 1 when the block holds a record the program
  // owns. The destructor passes over the blocks of shared byte records only, which in a
  // PE program are most of it; when a flag cannot be kept, every block is looked at.
  static constexpr uint64_t kOwnerBlockShift = 12;
  CheckedArray<uint8_t> owner_blocks_;
  bool owners_everywhere_ = false;
  LabelMap rel32_labels_;
  LabelMap abs32_labels_;
};

}  // namespace kvpatch

#endif  // KVPATCH_DISASSEMBLED_PROGRAM_H_
