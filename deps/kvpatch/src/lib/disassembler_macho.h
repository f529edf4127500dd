// Reader of thin Mach-O executables, libraries and bundles for i386 (MACHO_X86) and
// x86-64 (MACHO_X64).
//
// The header check records the segments and the code sections (regular sections of pure
// instructions) of the segment commands and rebases every address on the lowest segment
// address; the program is made of single bytes, an origin at every code section and the
// relative references found by scanning the code sections. Every check and heuristic here
// decides which program both sides of a patch obtain from the same file, so none may
// change.
#ifndef KVPATCH_DISASSEMBLER_MACHO_H_
#define KVPATCH_DISASSEMBLER_MACHO_H_

#include <cstdint>

#include "disassembler.h"
#include "streams.h"

namespace kvpatch {

class DisassembledProgram;

class DisassemblerMacho : public Disassembler {
 public:
  struct Segment {
    uint64_t vmaddr;
    uint32_t vmsize;
    uint32_t fileoff;
    uint32_t filesize;
  };
  struct CodeSection {
    uint64_t addr;
    uint32_t size;
    uint32_t offset;
  };

  // The caller owns the buffer and keeps it unchanged while the reader and any program
  // made by it live.
  DisassemblerMacho(const uint8_t* start, uint64_t length);
  ~DisassemblerMacho() override;

  // UNKNOWN until the header check has read the magic.
  ExecutableKind Kind() const override { return kind_; }
  bool ReadHeader() override;
  bool DisassembleInto(DisassembledProgram* program) override;

  // The rva of a file offset: through the first recorded segment whose file range holds
  // it, or 0.
  uint32_t SectionOrigin(uint32_t offset) const;

  // Helpers that nothing in the engine calls.
  bool NarrowToU32(uint64_t value, uint32_t* out);
  const Segment* SegmentOfRva(uint32_t rva) const;
  uint32_t RVAToFileOffset(uint32_t rva) const;
  const uint8_t* RvaToBufferPointer(uint32_t rva) const;
  const CodeSection* NextSectionAt(uint32_t offset) const;
  uint32_t OffsetToRva(uint32_t offset) const { return SectionOrigin(offset); }
  bool RvaInSegment(uint32_t rva) const;

 private:
  bool ReadSegment(const uint8_t* command, uint32_t cmdsize);
  bool ReadSegment64(const uint8_t* command, uint32_t cmdsize);
  bool Rebase();
  bool BuildSegmentRanges();
  bool TargetInSegment(uint32_t target) const;
  bool ScanCodeSection(const CodeSection& section);
  bool WalkFile(DisassembledProgram* program);
  bool WalkCodeSection(uint32_t from, uint32_t to, DisassembledProgram* program);

  CheckedArray<uint32_t> rel32_locations_;
  CheckedArray<Segment> segments_;
  CheckedArray<CodeSection> code_sections_;
  ExecutableKind kind_ = UNKNOWN;
  uint32_t covered_length_ = 0;

  // The union of the segments' address ranges as sorted, disjoint [begin, end) pairs, so
  // that testing a candidate's target is a binary search, not a pass over every segment.
  CheckedArray<uint64_t> segment_ranges_;
};

}  // namespace kvpatch

#endif  // KVPATCH_DISASSEMBLER_MACHO_H_
