/*
 * Reads the load commands of i386 and x86-64 Mach-O images into a segment table and a code section
 * table, then turns the file into the instructions of a DisassembledProgram. ReadHeader must
 * succeed first: it picks the kind, makes addresses relative to the lowest segment and sorts the
 * code sections by file offset. DisassembleInto then passes over the code twice. The scan collects
 * the rvas of relative operands whose targets lie in a segment, and the walk emits the file in
 * offset order, with references at those rvas and plain bytes elsewhere. Both passes take their
 * rvas from SectionOrigin, which is what makes the scan's list usable in the walk.
 */
#include "disassembler_macho.h"

#include <algorithm>

#include "disassembled_program.h"
#include "little_endian.h"
#include "log.h"
#include "reader_log.h"
#include "x86_operands.h"

namespace kvpatch {

namespace {

constexpr uint32_t kMagic32 = 0xFEEDFACE;
constexpr uint32_t kMagic64 = 0xFEEDFACF;
constexpr uint32_t kCpuTypeI386 = 7;
constexpr uint32_t kCpuTypeX86_64 = 0x01000007;
constexpr uint32_t kHeaderSize32 = 28;
constexpr uint32_t kHeaderSize64 = 32;

constexpr uint32_t kFileTypeExecute = 2;
constexpr uint32_t kFileTypePreload = 5;
constexpr uint32_t kFileTypeDylib = 6;
constexpr uint32_t kFileTypeBundle = 8;

constexpr uint32_t kLcSegment = 0x1;
constexpr uint32_t kLcSegment64 = 0x19;
constexpr uint64_t kSegmentCommandSize = 56;
constexpr uint64_t kSegmentCommandSize64 = 72;
constexpr uint64_t kSectionSize = 68;
constexpr uint64_t kSectionSize64 = 80;

// A code section is a regular section (type 0 in the low byte) with the pure-instructions
// attribute; symbol stubs, literals and zero-fill sections are not.
constexpr uint32_t kCodeSectionMask = 0x800000FF;
constexpr uint32_t kCodeSectionFlags = 0x80000000;

// The first value that no longer fits 32 bits; 64-bit sizes, file offsets and rebased addresses
// must stay below it.
constexpr uint64_t kFourGiB = uint64_t{1} << 32;

// Other attribute bits are ignored: 0x80000400 passes, while 0x80000408 fails because its type is
// 8.
bool IsCodeSection(uint32_t flags) { return (flags & kCodeSectionMask) == kCodeSectionFlags; }

template <typename T>
bool Append(CheckedArray<T>* list, const T& value) {
  return list->Append(&value, 1);
}

}  // namespace

DisassemblerMacho::DisassemblerMacho(const uint8_t* start, uint64_t length)
    : Disassembler(start, length) {}

DisassemblerMacho::~DisassemblerMacho() = default;

bool DisassemblerMacho::ReadHeader() {
  covered_length_ = 0;
  // 32 bytes is the longer of the two headers, so the fixed fields can be read before the magic is
  // known.
  if (length() < 32) return Reject("Too small");

  uint32_t header_size = 0;
  const uint32_t magic = ReadLe32(start());
  const uint32_t cputype = ReadLe32(start() + 4);
  if (magic == kMagic64) {
    if (cputype != kCpuTypeX86_64) return Reject("unsupported cpu type");
    kind_ = MACHO_X64;
    header_size = kHeaderSize64;
  } else if (magic == kMagic32) {
    if (cputype != kCpuTypeI386) return Reject("unsupported cpu type");
    kind_ = MACHO_X86;
    header_size = kHeaderSize32;
  } else {
    return Reject("Unknown magic type");
  }

  const uint32_t filetype = ReadLe32(start() + 12);
  if (filetype != kFileTypeExecute && filetype != kFileTypePreload && filetype != kFileTypeDylib &&
      filetype != kFileTypeBundle)
    return Reject("Unsupported filetype in header");

  const uint64_t buffer_size = static_cast<uint64_t>(end() - start());
  const uint32_t ncmds = ReadLe32(start() + 16);
  // Kept in 64 bits so that adding a 32-bit cmdsize cannot wrap and slip past the bounds checks.
  uint64_t command = header_size;
  for (uint32_t i = 0; i < ncmds; ++i) {
    if (command + 8 > buffer_size) return Reject("file to small in load commands");
    const uint32_t cmd = ReadLe32(start() + command);
    const uint32_t cmdsize = ReadLe32(start() + command + 4);
    // From here on the whole command lies in the buffer, so the segment readers need only check
    // their own layout against cmdsize.
    if (command + cmdsize > buffer_size) return Reject("file to small in load commands");
    // A segment command of size 0 never reaches the break below, since both readers refuse a
    // cmdsize smaller than their fixed part.
    if (cmd == kLcSegment) {
      if (!ReadSegment(start() + command, cmdsize)) return false;
    } else if (cmd == kLcSegment64) {
      if (!ReadSegment64(start() + command, cmdsize)) return false;
    } else if (cmdsize == 0) {
      // Every later round would visit this same command again and skip it again;
      // stopping here gives the same tables without billions of empty rounds.
      break;
    }
    command += cmdsize;
  }

  // Has to wait until all load commands are read, because the base is the minimum over all
  // recorded segments.
  if (!Rebase()) return false;
  if (code_sections_.size() == 0) return Reject("Resource-only executables are not yet supported");
  // NextSectionAt does a binary search on this order. The sort is stable so that sections with
  // equal offsets keep their load-command order and the walk picks the same one on every run.
  std::stable_sort(code_sections_.data(), code_sections_.data() + code_sections_.size(),
                   [](const CodeSection& a, const CodeSection& b) { return a.offset < b.offset; });
  ClampLength(covered_length_);
  return Accept();
}

// Expects cmdsize bytes at command to lie in the buffer. Unlike ReadSegment64 it records segments
// without sections too, so a __PAGEZERO at address 0 keeps the base of an i386 image at 0.
bool DisassemblerMacho::ReadSegment(const uint8_t* command, uint32_t cmdsize) {
  if (kind_ != MACHO_X86) return Reject("LC_SEGMENT not supported");
  if (cmdsize < kSegmentCommandSize) return Reject("bad LC_SEGMENT");

  Segment segment;
  segment.vmaddr = ReadLe32(command + 24);
  segment.vmsize = ReadLe32(command + 28);
  segment.fileoff = ReadLe32(command + 32);
  segment.filesize = ReadLe32(command + 36);
  const uint32_t nsects = ReadLe32(command + 48);
  if (!Append(&segments_, segment)) return RejectOutOfMemory();

  // The end is taken modulo 2^32, as the format has always done.
  const uint32_t end = segment.fileoff + segment.filesize;
  covered_length_ = std::max(covered_length_, end);
  if (end > length()) return Reject("segment too large");
  // The product is taken in 64 bits, so a huge nsects cannot wrap it. Two sections need 56 + 2 *
  // 68 = 192 bytes.
  if (kSegmentCommandSize + kSectionSize * nsects > cmdsize) return Reject("sections too small");

  for (uint32_t i = 0; i < nsects; ++i) {
    const uint8_t* section = command + kSegmentCommandSize + kSectionSize * i;
    if (!IsCodeSection(ReadLe32(section + 56))) continue;
    const uint32_t addr = ReadLe32(section + 32);
    const uint32_t size = ReadLe32(section + 36);
    // Widening keeps addr + size from wrapping. With vmaddr 0x1000 and vmsize 0x2000, a section at
    // 0x2800 of size 0x900 ends 0x2100 past the segment start and is refused.
    if (addr < segment.vmaddr || uint64_t{addr} + size - segment.vmaddr > segment.vmsize)
      return Reject("section larger than segment");
    // The section's file offset is stored unchecked; DisassembleInto tests it against the length
    // before any code is read.
    if (!Append(&code_sections_, CodeSection{addr, size, ReadLe32(section + 40)}))
      return RejectOutOfMemory();
  }
  return true;
}

bool DisassemblerMacho::ReadSegment64(const uint8_t* command, uint32_t cmdsize) {
  if (kind_ != MACHO_X64) return Reject("LC_SEGMENT_64 not supported");
  if (cmdsize < kSegmentCommandSize64) return Reject("bad LC_SEGMENT_64");

  // Segments without sections (__PAGEZERO, __LINKEDIT) take no part at all.
  const uint32_t nsects = ReadLe32(command + 64);
  // Returning before the range checks matters: an x86-64 __PAGEZERO usually spans 4 GiB, which the
  // overflow test would refuse, and its address 0 would become the base in Rebase. A segment
  // skipped here does not raise covered_length_ either.
  if (nsects == 0) return true;

  const uint64_t vmaddr = ReadLe64(command + 24);
  const uint64_t vmsize = ReadLe64(command + 32);
  const uint64_t fileoff = ReadLe64(command + 40);
  const uint64_t filesize = ReadLe64(command + 48);
  // vmaddr is not limited here, because x86-64 images normally sit above 4 GiB; Rebase checks it
  // once the base is taken off.
  if (vmsize >= kFourGiB || fileoff >= kFourGiB || filesize >= kFourGiB) return Reject("overflow");
  const Segment segment{vmaddr, static_cast<uint32_t>(vmsize), static_cast<uint32_t>(fileoff),
                        static_cast<uint32_t>(filesize)};
  if (!Append(&segments_, segment)) return RejectOutOfMemory();

  const uint32_t end = segment.fileoff + segment.filesize;
  covered_length_ = std::max(covered_length_, end);
  if (end > length()) return Reject("segment too large");
  if (cmdsize < kSegmentCommandSize64 + kSectionSize64 * nsects)
    return Reject("sections too small");

  for (uint32_t i = 0; i < nsects; ++i) {
    const uint8_t* section = command + kSegmentCommandSize64 + kSectionSize64 * i;
    if (!IsCodeSection(ReadLe32(section + 64))) continue;
    const uint64_t addr = ReadLe64(section + 32);
    const uint64_t size = ReadLe64(section + 40);
    if (size >= kFourGiB) return Reject("overflow");
    // (addr - vmaddr) + size > vmsize, without letting the sum wrap.
    if (addr < vmaddr || addr - vmaddr > vmsize || size > vmsize - (addr - vmaddr))
      return Reject("section larger than segment");
    // The address is still a full 64-bit one at this point; Rebase makes it relative.
    const CodeSection code{addr, static_cast<uint32_t>(size), ReadLe32(section + 48)};
    if (!Append(&code_sections_, code)) return RejectOutOfMemory();
  }
  return true;
}

// Turns virtual addresses into rvas by subtracting the lowest segment address: segments at
// 0x100000000 and 0x100002000 move to 0 and 0x2000.
bool DisassemblerMacho::Rebase() {
  uint64_t base = ~uint64_t{0};
  for (uint64_t i = 0; i < segments_.size(); ++i) base = std::min(base, segments_[i].vmaddr);
  for (uint64_t i = 0; i < segments_.size(); ++i) {
    Segment& segment = segments_[i];
    segment.vmaddr -= base;
    // The end is tested as well as the start, so that every rva inside a segment, and the end
    // itself, fits 32 bits.
    if (segment.vmaddr >= kFourGiB || segment.vmaddr + segment.vmsize >= kFourGiB)
      return Reject("overflow");
  }
  // This cannot go below zero: each code section was checked to start at or after its segment's
  // vmaddr, which is at least the base.
  for (uint64_t i = 0; i < code_sections_.size(); ++i) code_sections_[i].addr -= base;
  return true;
}

// Maps a file offset to an rva through the first segment, in load-command order, whose file range
// holds it. With fileoff 0x1000 and vmaddr 0x2000, offset 0x1234 gives 0x2234. The result 0 can
// mean no segment or a real rva of 0.
uint32_t DisassemblerMacho::SectionOrigin(uint32_t offset) const {
  for (uint64_t i = 0; i < segments_.size(); ++i) {
    const Segment& segment = segments_[i];
    const uint32_t end = segment.fileoff + segment.filesize;
    if (segment.fileoff <= offset && offset < end)
      return offset - segment.fileoff + static_cast<uint32_t>(segment.vmaddr);
  }
  return 0;
}

// A value of 2^32 or more is refused and leaves *out as it was.
bool DisassemblerMacho::NarrowToU32(uint64_t value, uint32_t* out) {
  if (value >= kFourGiB) return Reject("overflow");
  *out = static_cast<uint32_t>(value);
  return true;
}

// Needs rebased segments. The first match in load-command order wins, and a segment with vmsize 0
// matches nothing.
const DisassemblerMacho::Segment* DisassemblerMacho::SegmentOfRva(uint32_t rva) const {
  for (uint64_t i = 0; i < segments_.size(); ++i) {
    const Segment& segment = segments_[i];
    if (segment.vmaddr <= rva && rva < segment.vmaddr + segment.vmsize) return &segment;
  }
  return nullptr;
}

uint32_t DisassemblerMacho::RVAToFileOffset(uint32_t rva) const {
  const Segment* segment = SegmentOfRva(rva);
  if (segment == nullptr) {
    LogReaderLine(korlog::WARNING, "RVAToFileOffset reached invalid point");
    return 0xFFFFFFFF;
  }
  const uint32_t delta = rva - static_cast<uint32_t>(segment->vmaddr);
  // A segment can be larger in memory than in the file. With filesize 0x1000 and vmsize 0x3000,
  // delta 0x1800 has no file bytes and gives the same 0xFFFFFFFF as an unmapped rva, but without
  // the log line.
  if (delta < segment->filesize) return segment->fileoff + delta;
  return 0xFFFFFFFF;
}

const uint8_t* DisassemblerMacho::RvaToBufferPointer(uint32_t rva) const {
  const uint32_t offset = RVAToFileOffset(rva);
  if (offset == 0xFFFFFFFF || offset >= static_cast<uint64_t>(end() - start())) return nullptr;
  return start() + offset;
}

// The first code section starting at or after the offset, null when there is none. A section that
// began earlier is not returned even if it covers the offset: with sections at 0x400 and 0x900,
// offset 0x500 gives the one at 0x900.
const DisassemblerMacho::CodeSection* DisassemblerMacho::NextSectionAt(uint32_t offset) const {
  const CodeSection* begin = code_sections_.data();
  const CodeSection* end = begin + code_sections_.size();
  const CodeSection* found = std::lower_bound(
      begin, end, offset, [](const CodeSection& s, uint32_t value) { return s.offset < value; });
  return found == end ? nullptr : found;
}

bool DisassemblerMacho::RvaInSegment(uint32_t rva) const { return SegmentOfRva(rva) != nullptr; }

// Merges the segments' memory ranges into separate rising ones, so that TargetInSegment can use a
// binary search for each candidate instead of a pass over all segments. False when a list cannot
// grow.
bool DisassemblerMacho::BuildSegmentRanges() {
  segment_ranges_.Release();
  CheckedArray<Segment> sorted;
  for (uint64_t i = 0; i < segments_.size(); ++i) {
    if (segments_[i].vmsize != 0 && !Append(&sorted, segments_[i])) return false;
  }
  std::sort(sorted.data(), sorted.data() + sorted.size(),
            [](const Segment& a, const Segment& b) { return a.vmaddr < b.vmaddr; });
  for (uint64_t i = 0; i < sorted.size(); ++i) {
    const uint64_t begin = sorted[i].vmaddr;
    const uint64_t end = begin + sorted[i].vmsize;
    const uint64_t n = segment_ranges_.size();
    // Ranges that merely touch are joined too: 0 to 0x1000, 0x1000 to 0x1800 and 0x3000 to 0x4000
    // become 0, 0x1800, 0x3000, 0x4000.
    if (n != 0 && begin <= segment_ranges_[n - 1]) {
      // The maximum is needed because a segment may end inside the range it joins.
      segment_ranges_[n - 1] = std::max(segment_ranges_[n - 1], end);
    } else if (!Append(&segment_ranges_, begin) || !Append(&segment_ranges_, end)) {
      return false;
    }
  }
  return true;
}

bool DisassemblerMacho::TargetInSegment(uint32_t target) const {
  // segment_ranges_ holds begin, end, begin, end, ... in rising order.
  const uint64_t pairs = segment_ranges_.size() / 2;
  uint64_t low = 0, high = pairs;  // the first pair whose begin lies above the target
  while (low < high) {
    const uint64_t mid = low + (high - low) / 2;
    if (segment_ranges_[2 * mid] <= target)
      low = mid + 1;
    else
      high = mid;
  }
  // The pair before low is the last one starting at or below the target. For ranges 0 to 0x1800
  // and 0x3000 to 0x4000, target 0x2000 ends with low = 1 and fails against the end 0x1800.
  return low != 0 && target < segment_ranges_[2 * (low - 1) + 1];
}

bool DisassemblerMacho::DisassembleInto(DisassembledProgram* program) {
  if (!IsAccepted()) return false;
  program->SetImageBase(0);

  for (uint64_t i = 0; i < code_sections_.size(); ++i) {
    const CodeSection& section = code_sections_[i];
    // The scan and the walk form pointers from these offsets without checking them again, so this
    // has to come first.
    if (uint64_t{section.offset} + section.size > length()) return false;
  }
  // The scan visits each code section's bytes once, and the walk each byte of the file:
  // a real file spends about twice its length. Overlapping sections of a hostile header
  // would make the scan revisit the same bytes once per section; each lookup of a
  // section's origin passes over every segment and counts one unit per segment.
  StartWork();
  if (!BuildSegmentRanges()) return false;

  // Emptied so that a repeated call does not add to the list of an earlier one.
  rel32_locations_.Release();
  for (uint64_t i = 0; i < code_sections_.size(); ++i) {
    if (!ScanCodeSection(code_sections_[i])) return false;
  }
  // Sections were scanned in file order, which need not be address order, and WalkCodeSection
  // searches this list by rva.
  if (rel32_locations_.size() > 1)
    std::sort(rel32_locations_.data(), rel32_locations_.data() + rel32_locations_.size());

  if (!WalkFile(program)) return false;
  // Comes after the walk because the walk is what asks for the labels.
  program->NumberLabels();
  return true;
}

bool DisassemblerMacho::ScanCodeSection(const CodeSection& section) {
  if (section.size == 0) return true;
  if (!SpendWork(uint64_t{section.size} + segments_.size())) return false;

  const uint8_t* start_pointer = start() + section.offset;
  KORLOG_ASSERT_AT(start_pointer, "../../deps/kvpatch/src/lib/disassembler_macho", 306);
  const uint8_t* first = start_pointer;
  const uint8_t* limit = first + section.size;
  // Taken from the file offset through the segments, not from the section's own address field;
  // WalkCodeSection must do the same or the recorded rvas would not line up.
  const uint32_t origin = SectionOrigin(section.offset);
  const bool is_x64 = kind_ == MACHO_X64;
  const uint8_t* p = first;
  while (p < limit) {
    // An i386 image takes no RIP-relative form: such an operand moves the scan on by one
    // byte like no operand at all.
    const uint64_t left = static_cast<uint64_t>(limit - p);
    const uint32_t offset = MayStartX86Operand(*p) ? FindX86Operand(p, left, is_x64).offset : 0;
    if (offset == 0) {
      ++p;
      continue;
    }
    const uint8_t* operand = p + offset;
    const uint32_t rva = origin + static_cast<uint32_t>(operand - first);
    // Counted from the byte after the operand, modulo 2^32: an operand at 0x1F01 holding 0x1B
    // points to 0x1F20.
    const uint32_t target = rva + 4 + ReadLe32(operand);
    if (!TargetInSegment(target)) {
      ++p;
      continue;
    }
    // The rva recorded is that of the operand, not of the instruction, so the opcode bytes before
    // it go out as plain bytes.
    if (!Append(&rel32_locations_, rva)) return false;
    p = operand + 4;
  }
  return true;
}

bool DisassemblerMacho::WalkFile(DisassembledProgram* program) {
  // Every byte outside the references is one instruction.
  program->ReserveInstructions(length() + code_sections_.size() + 16);
  uint64_t position = 0;
  while (position < length()) {
    // The section found starts at or after position, so one that begins inside a section already
    // walked is passed over and its bytes are not emitted twice.
    const CodeSection* section = NextSectionAt(static_cast<uint32_t>(position));
    if (section == nullptr) {
      return SpendWork(length() - position) &&
             program->EmitByteRun(start() + position, length() - position);
    }
    if (position < section->offset) {
      if (!SpendWork(section->offset - position) ||
          !program->EmitByteRun(start() + position, section->offset - position))
        return false;
      position = section->offset;
    }
    // A section of size 0 would never move the walk on.
    if (section->size == 0) return false;
    if (!WalkCodeSection(section->offset, section->offset + section->size, program)) return false;
    position += section->size;
  }
  return true;
}

bool DisassemblerMacho::WalkCodeSection(uint32_t from, uint32_t to, DisassembledProgram* program) {
  if (!SpendWork(uint64_t{to} - from + segments_.size())) return false;
  const uint32_t origin = SectionOrigin(from);
  if (!program->EmitOrigin(origin)) return false;

  const uint64_t buffer_size = static_cast<uint64_t>(end() - start());
  uint64_t cursor = 0;
  uint64_t p = from;
  while (p < to) {
    const uint32_t rva = origin + static_cast<uint32_t>(p - from);
    // The list covers all code sections and the cursor starts at 0 for each of them, so this
    // search jumps over locations below the current rva, including the reference just emitted.
    if (cursor < rel32_locations_.size() && rel32_locations_[cursor] < rva) {
      const uint32_t* begin = rel32_locations_.data();
      cursor = static_cast<uint64_t>(
          std::lower_bound(begin + cursor, begin + rel32_locations_.size(), rva) - begin);
    }
    // The bytes before the next reference at or after rva go out as one run of single
    // bytes.
    const uint64_t next =
        cursor < rel32_locations_.size() ? rel32_locations_[cursor] - rva : to - p;
    if (next != 0) {
      // The next location may belong to a later section, so the run is cut at the end of this one.
      // At rva 0x200 with the next location at 0x210, 16 bytes go out if that many are left.
      const uint64_t run = std::min<uint64_t>(next, to - p);
      if (!program->EmitByteRun(start() + p, run)) return false;
      p += run;
      continue;
    }
    if (cursor < rel32_locations_.size() && rel32_locations_[cursor] == rva) {
      // Code sections can share rvas, so an operand found in one may fall at the very end
      // of another; it must still lie within the buffer.
      if (p + 4 > buffer_size) return false;
      // The list keeps only operand rvas, so the target is worked out again from the file bytes
      // with the scan's formula.
      const uint32_t target = rva + 4 + ReadLe32(start() + p);
      if (!program->EmitRel32(program->UseRel32Label(target))) return false;
      p += 4;
    } else {
      if (!program->EmitByte(start()[p])) return false;
      ++p;
    }
  }
  return true;
}

}  // namespace kvpatch
