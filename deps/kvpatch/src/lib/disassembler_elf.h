// The ELF readers. One algorithm serves ELF32 and ELF64: DisassemblerElf32 and
// DisassemblerElf64 are the two instances of DisassemblerElf over the 32-bit and the 64-bit
// structures. The base checks the headers, collects the absolute references (from relative
// relocations) and the relative branch operands (from the leaf's code scanner), and walks
// the file in section-table order, turning it into the instructions of a
// DisassembledProgram. The leaves (x86, x86-64, ARM) say which machine they accept, which
// relocations are relative, how a relocation section is emitted and how code is scanned.
//
// The ensemble applier disassembles the old file again and must get exactly the program
// the patch generator got, so every check, order and tie-break here is part of the patch
// format, the odd ones included. Arithmetic that ELF32 does modulo 2^32 (addresses, the
// covered length) stays that way on purpose.
//
// Hostile input: every read stays inside the buffer, and the work (the code scanned, the
// relocation entries read and the program emitted) stays within Disassembler::WorkBudget,
// so a file whose section headers all cover the same bytes fails instead of taking hours.
#ifndef KVPATCH_DISASSEMBLER_ELF_H_
#define KVPATCH_DISASSEMBLER_ELF_H_

#include <cstddef>
#include <cstdint>
#include <new>

#include "disassembler.h"
#include "streams.h"

namespace kvpatch {

class DisassembledProgram;

// ELF types the readers look at.
enum : uint32_t {
  SHT_PROGBITS = 1,
  SHT_NOBITS = 8,
  SHT_REL = 9,
  SHT_INIT_ARRAY = 14,
  SHT_FINI_ARRAY = 15,
  PT_LOAD = 1,
};

// Where the fields used by the readers sit in the 32-bit and 64-bit structures, and how
// wide they are. Word is the width of offsets, sizes and addresses; ELF32 arithmetic on
// Word wraps modulo 2^32 as the format requires.
struct Elf32Layout {
  using Word = uint32_t;
  static constexpr uint64_t kHeaderSize = 52;
  static constexpr uint64_t kSectionHeaderSize = 40;
  static constexpr uint64_t kProgramHeaderSize = 32;  // whatever e_phentsize says
  static constexpr uint64_t kRelocationSize = 8;      // whatever sh_entsize says
  // ELF header
  static constexpr uint64_t kPhoff = 28, kShoff = 32, kPhnum = 44, kShentsize = 46, kShnum = 48;
  // section header
  static constexpr uint64_t kShType = 4, kShAddr = 12, kShOffset = 16, kShSize = 20,
                            kShEntsize = 36;
  // program header
  static constexpr uint64_t kPType = 0, kPOffset = 4, kPVaddr = 8, kPFilesz = 16, kPMemsz = 20;
  // relocation entry
  static constexpr uint64_t kROffset = 0, kRInfo = 4;
};

struct Elf64Layout {
  using Word = uint64_t;
  static constexpr uint64_t kHeaderSize = 64;
  static constexpr uint64_t kSectionHeaderSize = 64;
  static constexpr uint64_t kProgramHeaderSize = 56;
  static constexpr uint64_t kRelocationSize = 16;
  static constexpr uint64_t kPhoff = 32, kShoff = 40, kPhnum = 56, kShentsize = 58, kShnum = 60;
  static constexpr uint64_t kShType = 4, kShAddr = 16, kShOffset = 24, kShSize = 32,
                            kShEntsize = 56;
  static constexpr uint64_t kPType = 0, kPOffset = 8, kPVaddr = 16, kPFilesz = 32, kPMemsz = 40;
  static constexpr uint64_t kROffset = 0, kRInfo = 8;
};

template <class Layout>
class DisassemblerElf : public Disassembler {
 public:
  using Word = typename Layout::Word;

  // A section header, decoded from the buffer.
  struct SectionHeader {
    uint32_t sh_type;
    Word sh_addr;
    Word sh_offset;
    Word sh_size;
    Word sh_entsize;
  };
  // A program header, decoded from the buffer.
  struct ProgramHeader {
    uint32_t p_type;
    Word p_offset;
    Word p_vaddr;
    Word p_filesz;
    Word p_memsz;
  };
  // An entry of an SHT_REL section.
  struct Relocation {
    Word r_offset;
    Word r_info;
  };

  // One relative reference found by the code scanner: the rva of its operand (of the
  // whole instruction on ARM), the amount that, added to that rva, gives the target, and
  // the operand's file offset, which the walk takes from the program headers.
  class TypedRVA {
   public:
    explicit TypedRVA(uint32_t rva) : rva_(rva) {}
    virtual ~TypedRVA() = default;
    TypedRVA(const TypedRVA&) = delete;
    TypedRVA& operator=(const TypedRVA&) = delete;

    // Reads the operand (the scanner has checked that all of it lies in the section) and
    // sets the relative target; false when the operand cannot be decoded.
    virtual bool DecodeTarget(const uint8_t* operand) = 0;
    virtual bool EmitReference(DisassembledProgram* program, uint32_t target_rva) = 0;
    virtual uint16_t OperandSize() const = 0;

    uint32_t rva() const { return rva_; }
    uint32_t relative_target() const { return relative_target_; }
    void set_relative_target(uint32_t relative_target) { relative_target_ = relative_target; }
    uint64_t file_offset() const { return file_offset_; }
    void set_file_offset(uint64_t file_offset) { file_offset_ = file_offset; }

   private:
    uint32_t rva_;
    uint32_t relative_target_ = 0;
    uint64_t file_offset_ = UINT64_MAX;  // unset until the walk maps the rva
  };

  // The buffer must outlive the reader and every program filled from it.
  DisassemblerElf(const void* start, uint64_t length);
  // Destroys the rel32 candidates.
  ~DisassemblerElf() override;

  // The header check; on success the length is lowered to what the headers cover.
  bool ReadHeader() override;
  // False when the header check has not succeeded, when a section lies outside the
  // length, when the tables point nowhere, or when the program runs out of memory.
  bool DisassembleInto(DisassembledProgram* program) override;

  // The e_machine value the leaf accepts.
  virtual uint16_t ElfMachine() const = 0;
  // Whether the entry is a relative relocation that marks an abs32 location, and its rva.
  virtual bool RelocationToRva(const Relocation& relocation, uint32_t* rva) const = 0;
  // Emits one SHT_REL section of the walk.
  virtual bool ParseRelocationTable(const SectionHeader& section, DisassembledProgram* program) = 0;
  // Scans one SHT_PROGBITS section and appends its rel32 candidates (AddRel32Candidate).
  virtual bool FindRel32InSection(const SectionHeader& section) = 0;

  // Address helpers; valid once DisassembleInto has built its tables.
  // The first program header, in table order and of any type, that maps the rva into the
  // file gives its offset.
  bool RVAToFileOffset(uint32_t rva, uint64_t* offset) const;
  // Some PT_LOAD segment covers the rva in memory.
  bool TargetInLoadSegment(uint32_t rva) const;
  // The rva maps into the file, inside an SHT_PROGBITS or SHT_REL section.
  bool InProgbitsOrRel(uint32_t rva) const;
  // The rva of an offset in the first non-NOBITS section that holds it; 0 when none does.
  uint32_t OffsetToRva(uint64_t offset) const;

  uint16_t section_count() const { return section_count_; }
  uint16_t program_header_count() const { return program_header_count_; }
  SectionHeader Section(uint32_t index) const;
  ProgramHeader Segment(uint32_t index) const;
  const CheckedArray<uint32_t>& abs32_locations() const { return abs32_locations_; }
  // Owned by the reader.
  const CheckedArray<TypedRVA*>& rel32_locations() const { return rel32_locations_; }

 protected:
  // One byte run [from, to) of the buffer; nothing when from >= to. False when the run
  // passes the length or the work budget, or when the emit fails.
  bool EmitPlainRange(uint64_t from, uint64_t to, DisassembledProgram* program);
  // A new candidate of the leaf's class, made in the reader's own blocks: a scan makes
  // hundreds of thousands of these small objects, and one allocation each was most of its
  // time. None when memory runs out. The reader destroys it, in the rel32 list or not.
  template <class Candidate, class... Args>
  Candidate* MakeRel32Candidate(Args... args) {
    static_assert(sizeof(Candidate) <= kCandidateSize, "candidate too large for its slot");
    static_assert(alignof(Candidate) <= alignof(std::max_align_t), "candidate alignment");
    void* room = CandidateRoom();
    return room != nullptr ? new (room) Candidate(args...) : nullptr;
  }
  // Takes a candidate from MakeRel32Candidate into the rel32 list. False, with the
  // candidate destroyed, when it is null or the list cannot grow.
  [[nodiscard]] bool AddRel32Candidate(TypedRVA* candidate);
  // The n abs32 rvas, sorted.
  uint64_t abs32_count() const { return abs32_locations_.size(); }
  Relocation RelocationAt(uint64_t offset) const;  // unchecked: offset + entry size <= buffer

  // Little-endian reads at a file offset; unchecked, the caller has checked the range.
  uint16_t Read16(uint64_t offset) const;
  uint32_t Read32(uint64_t offset) const;
  Word ReadWord(uint64_t offset) const;

 private:
  struct Span;
  class RangeTable;

  static constexpr size_t kCandidateSize = 48;
  static constexpr size_t kCandidatesPerBlock = 4096;
  void* CandidateRoom();

  bool CheckBounds();
  bool BuildAddressTables();
  bool CollectAbs32Locations();
  void DestroyRel32Locations();
  bool CollectRel32Locations();
  bool WalkFile(DisassembledProgram* program);
  bool WalkCodeSection(const SectionHeader& section, DisassembledProgram* program);
  uint64_t CoveredLength() const;

  uint64_t section_table_ = 0;  // file offsets of the tables, set by the header check
  uint16_t section_count_ = 0;
  uint64_t program_table_ = 0;
  uint16_t program_header_count_ = 0;
  CheckedArray<uint32_t> abs32_locations_;
  CheckedArray<TypedRVA*> rel32_locations_;
  // The blocks the candidates live in, and the slots used in the last one.
  CheckedArray<unsigned char*> candidate_blocks_;
  size_t candidates_in_last_block_ = kCandidatesPerBlock;

  // Lookup tables behind the address helpers, so that each lookup costs a binary search
  // instead of a pass over up to 65535 headers. Made by DisassembleInto.
  RangeTable* file_map_ = nullptr;     // rva -> first program header mapping it
  RangeTable* load_map_ = nullptr;     // rva -> some PT_LOAD
  RangeTable* section_map_ = nullptr;  // offset -> some PROGBITS or REL section

  // State of the walk.
  CheckedArray<uint64_t> abs32_offsets_;
  uint64_t abs32_cursor_ = 0;
  uint64_t rel32_cursor_ = 0;
};

using DisassemblerElf32 = DisassemblerElf<Elf32Layout>;
using DisassemblerElf64 = DisassemblerElf<Elf64Layout>;

extern template class DisassemblerElf<Elf32Layout>;
extern template class DisassemblerElf<Elf64Layout>;

}  // namespace kvpatch

#endif  // KVPATCH_DISASSEMBLER_ELF_H_
