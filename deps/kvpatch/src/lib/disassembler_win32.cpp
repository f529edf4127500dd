#include "disassembler_win32.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "disassembled_program.h"
#include "little_endian.h"
#include "log.h"
#include "reader_log.h"
#include "x86_operands.h"

namespace kvpatch {

namespace {

constexpr uint32_t kNoOffset = 0xFFFFFFFF;

// Header layout (offsets from the start of the structure named).
constexpr uint64_t kMinimumSize = 64;  // the DOS header
constexpr uint64_t kLfanewOffset = 0x3C;
constexpr uint64_t kCoffHeaderSize = 24;  // PE signature + COFF file header
constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint16_t kMagicPe32 = 0x10B;
constexpr uint16_t kMagicPe32Plus = 0x20B;
constexpr uint16_t kDataDirectoriesPe32 = 96;
constexpr uint16_t kDataDirectoriesPe32Plus = 112;

// Section header fields.
constexpr uint32_t kVirtualSize = 8;
constexpr uint32_t kVirtualAddress = 12;
constexpr uint32_t kSizeOfRawData = 16;
constexpr uint32_t kPointerToRawData = 20;

// Base-relocation entry types.
constexpr uint16_t kRelocAbsolute = 0;  // padding
constexpr uint16_t kRelocHighLow = 3;
constexpr uint16_t kRelocDir64 = 10;

uint32_t VirtualSize(const uint8_t* s) { return ReadLe32(s + kVirtualSize); }
uint32_t VirtualAddress(const uint8_t* s) { return ReadLe32(s + kVirtualAddress); }
uint32_t SizeOfRawData(const uint8_t* s) { return ReadLe32(s + kSizeOfRawData); }
uint32_t PointerToRawData(const uint8_t* s) { return ReadLe32(s + kPointerToRawData); }

// The 8-byte Name read as a zero-terminated text equals ".text" (a name of eight
// characters has no terminator and never equals it).
bool IsTextSection(const uint8_t* s) { return std::memcmp(s, ".text", 6) == 0; }

// Moves a cursor over a sorted list to the first entry at or above the value. The cursor
// only moves forward; the common case, where it is already there, costs one comparison.
uint64_t AdvanceCursor(const CheckedArray<uint32_t>& list, uint64_t cursor, uint32_t value) {
  if (cursor >= list.size() || list[cursor] >= value) return cursor;
  const uint32_t* begin = list.data();
  return static_cast<uint64_t>(std::lower_bound(begin + cursor, begin + list.size(), value) -
                               begin);
}

bool Append(CheckedArray<uint32_t>* list, uint32_t value) { return list->Append(&value, 1); }

void SortList(CheckedArray<uint32_t>* list) {
  if (list->size() > 1) std::sort(list->data(), list->data() + list->size());
}

}  // namespace

template <ExecutableKind kKind>
DisassemblerWin32<kKind>::DisassemblerWin32(const uint8_t* start, uint64_t length)
    : Disassembler(start, length) {}

template <ExecutableKind kKind>
DisassemblerWin32<kKind>::~DisassemblerWin32() = default;

template <ExecutableKind kKind>
const uint8_t* DisassemblerWin32<kKind>::Section(uint32_t index) const {
  return sections_ + static_cast<uint64_t>(index) * kSectionHeaderSize;
}

template <ExecutableKind kKind>
bool DisassemblerWin32<kKind>::ReadHeader() {
  if (length() < kMinimumSize) return Reject("Too small");
  if (start()[0] != 'M' || start()[1] != 'Z') return Reject("Not MZ");

  const uint64_t pe_offset = ReadLe32(start() + kLfanewOffset);
  if (pe_offset >= length() || pe_offset == 0 || pe_offset + kCoffHeaderSize >= length())
    return Reject("Bad offset to PE header");
  if (pe_offset % 8 != 0) return Reject("Misaligned PE header");
  const uint8_t* pe = start() + pe_offset;
  if (std::memcmp(pe, "PE\0\0", 4) != 0) return Reject("no PE signature");

  machine_type_ = ReadLe16(pe + 4);
  number_of_sections_ = ReadLe16(pe + 6);
  size_of_optional_header_ = ReadLe16(pe + 20);
  optional_header_ = pe + kCoffHeaderSize;
  const uint64_t optional_offset = pe_offset + kCoffHeaderSize;

  if (optional_offset + size_of_optional_header_ >= length())
    return Reject("optional header past end of file");
  if (size_of_optional_header_ < 2) return Reject("optional header no magic");

  const uint16_t magic = ReadLe16(optional_header_);
  if (magic == kMagicPe32Plus) {
    is_pe32_plus_ = true;
    offset_of_data_directories_ = kDataDirectoriesPe32Plus;
  } else if (magic == kMagicPe32) {
    is_pe32_plus_ = false;
    offset_of_data_directories_ = kDataDirectoriesPe32;
  } else {
    return Reject("unrecognized magic");
  }
  if (size_of_optional_header_ < offset_of_data_directories_)
    return Reject("optional header too short");

  // Every field below lies before the data directories, which the optional header
  // covers now.
  const uint8_t* opt = optional_header_;
  size_of_code_ = ReadLe32(opt + 4);
  size_of_initialized_data_ = ReadLe32(opt + 8);
  size_of_uninitialized_data_ = ReadLe32(opt + 12);
  base_of_code_ = ReadLe32(opt + 20);
  base_of_data_ = is_pe32_plus_ ? 0 : ReadLe32(opt + 24);
  image_base_ = is_pe32_plus_ ? ReadLe64(opt + 24) : ReadLe32(opt + 28);
  size_of_image_ = ReadLe32(opt + 56);
  number_of_data_directories_ = ReadLe32(opt + (is_pe32_plus_ ? 108 : 92));

  // All nine are read even after one fails; the first failure's own reason is then
  // replaced by the general one.
  bool directories_ok = true;
  directories_ok &= LoadDirectory(0, &export_table_);
  directories_ok &= LoadDirectory(1, &import_table_);
  directories_ok &= LoadDirectory(2, &resource_table_);
  directories_ok &= LoadDirectory(3, &exception_table_);
  directories_ok &= LoadDirectory(5, &base_relocation_table_);
  directories_ok &= LoadDirectory(11, &bound_import_table_);
  directories_ok &= LoadDirectory(12, &import_address_table_);
  directories_ok &= LoadDirectory(13, &delay_import_descriptor_);
  directories_ok &= LoadDirectory(14, &clr_runtime_header_);
  if (!directories_ok) return Reject("malformed data directory");

  const uint64_t sections_offset = optional_offset + size_of_optional_header_;
  sections_ = start() + sections_offset;
  if (sections_offset + uint64_t{kSectionHeaderSize} * number_of_sections_ > length())
    return Reject("section table past end of file");

  // The largest raw end is taken modulo 2^32, as the format has always done: it becomes
  // the covered length, on which both sides of a patch must agree.
  uint32_t max_raw_end = 0;
  for (uint32_t i = 0; i < number_of_sections_; ++i) {
    const uint8_t* s = Section(i);
    if (IsTextSection(s)) has_text_section_ = true;
    const uint32_t raw_end = PointerToRawData(s) + SizeOfRawData(s);
    max_raw_end = std::max(max_raw_end, raw_end);
  }
  ClampLength(max_raw_end);

  if (kIsX64 && !is_pe32_plus_)
    return Reject("32 bit executables are not supported by this disassembler");
  if (!kIsX64 && is_pe32_plus_)
    return Reject("64 bit executables are not supported by this disassembler");
  if (!has_text_section_) return Reject("Resource-only executables are not yet supported");
  return Accept();
}

template <ExecutableKind kKind>
bool DisassemblerWin32<kKind>::LoadDirectory(int index, ImageDataDirectory* directory) {
  if (index >= static_cast<int32_t>(number_of_data_directories_)) {
    *directory = ImageDataDirectory();
    return true;
  }
  const uint64_t offset = offset_of_data_directories_ + 8ull * static_cast<uint32_t>(index);
  if (offset >= size_of_optional_header_) return Reject("number of data directories inconsistent");
  const uint64_t entry = static_cast<uint64_t>(optional_header_ - start()) + offset;
  if (!(entry + 8 < static_cast<uint64_t>(end() - start())))
    return Reject("data directory outside image");
  const uint32_t size = ReadLe32(start() + entry + 4);
  if (size > size_of_image_) return Reject("data directory size too big");
  directory->rva = ReadLe32(start() + entry);
  directory->size = size;
  return true;
}

template <ExecutableKind kKind>
uint32_t DisassemblerWin32<kKind>::RVAToFileOffset(uint32_t rva) const {
  for (uint32_t i = 0; i < number_of_sections_; ++i) {
    const uint8_t* s = Section(i);
    const uint32_t delta = rva - VirtualAddress(s);
    if (delta < VirtualSize(s)) {
      if (delta < SizeOfRawData(s)) return PointerToRawData(s) + delta;
      return kNoOffset;
    }
  }
  if (rva == 0 || rva == 2) return rva;
  LogReaderLine(korlog::ERROR, "REACHED UNREACHABLE");
  return kNoOffset;
}

template <ExecutableKind kKind>
const uint8_t* DisassemblerWin32<kKind>::RvaToBufferPointer(uint32_t rva) const {
  const uint32_t offset = RVAToFileOffset(rva);
  // An offset past the buffer has no pointer; the callers treat it like an rva that
  // lies in no section, which fails their range checks all the same.
  if (offset == kNoOffset || offset >= static_cast<uint64_t>(end() - start())) return nullptr;
  return start() + offset;
}

template <ExecutableKind kKind>
uint32_t DisassemblerWin32<kKind>::OffsetToRva(uint32_t offset) const {
  for (uint32_t i = 0; i < number_of_sections_; ++i) {
    const uint8_t* s = Section(i);
    const uint32_t delta = offset - PointerToRawData(s);
    if (delta < SizeOfRawData(s)) return delta + VirtualAddress(s);
  }
  return 0;
}

template <ExecutableKind kKind>
bool DisassemblerWin32<kKind>::SortRawSections() {
  raw_order_.Release();
  for (uint32_t i = 0; i < number_of_sections_; ++i) {
    if (SizeOfRawData(Section(i)) != 0 && !Append(&raw_order_, i)) return false;
  }
  if (raw_order_.size() > 1) {
    std::sort(raw_order_.data(), raw_order_.data() + raw_order_.size(),
              [this](uint32_t a, uint32_t b) {
                const uint32_t pa = PointerToRawData(Section(a));
                const uint32_t pb = PointerToRawData(Section(b));
                return pa != pb ? pa < pb : a < b;
              });
  }
  return true;
}

template <ExecutableKind kKind>
uint64_t DisassemblerWin32<kKind>::NextRawPosition(uint32_t offset) const {
  const uint32_t* begin = raw_order_.data();
  const uint32_t* end = begin + raw_order_.size();
  const uint32_t* found = std::lower_bound(
      begin, end, offset,
      [this](uint32_t index, uint32_t value) { return PointerToRawData(Section(index)) < value; });
  return static_cast<uint64_t>(found - begin);
}

template <ExecutableKind kKind>
const uint8_t* DisassemblerWin32<kKind>::NextRawSection(uint32_t offset) const {
  const uint64_t position = NextRawPosition(offset);
  return position == raw_order_.size() ? nullptr : Section(raw_order_[position]);
}

// OffsetToRva of every raw section's start: the first section in table order whose raw
// data holds that offset. Once every raw section is known to end within the length, a
// section holds an offset exactly when its [start, end) does, so one sweep in raw order
// with a heap of the sections begun so far, smallest table index on top, finds them all.
template <ExecutableKind kKind>
bool DisassemblerWin32<kKind>::ComputeRawRvas() {
  const uint64_t count = raw_order_.size();
  raw_rvas_.Release();
  // Entries are table index << 32 | raw end; the first heap_size of them form the heap.
  CheckedArray<uint64_t> heap;
  if (count == 0) return true;
  if (!raw_rvas_.Reserve(count) || !heap.Reserve(count)) return false;
  for (uint64_t k = 0; k < count; ++k) {
    if (!heap.Push(0)) return false;
  }
  auto later = [](uint64_t a, uint64_t b) { return a > b; };
  uint64_t heap_size = 0, next = 0;
  for (uint64_t k = 0; k < count; ++k) {
    const uint32_t offset = PointerToRawData(Section(raw_order_[k]));
    for (; next < count; ++next) {
      const uint8_t* s = Section(raw_order_[next]);
      if (PointerToRawData(s) > offset) break;
      const uint32_t raw_end = PointerToRawData(s) + SizeOfRawData(s);
      heap[heap_size++] = uint64_t{raw_order_[next]} << 32 | raw_end;
      std::push_heap(heap.data(), heap.data() + heap_size, later);
    }
    while (heap_size != 0 && static_cast<uint32_t>(heap[0]) <= offset) {
      std::pop_heap(heap.data(), heap.data() + heap_size, later);
      --heap_size;
    }
    // The section at k itself is in the heap and holds its own start.
    const uint8_t* s = Section(static_cast<uint32_t>(heap[0] >> 32));
    const uint32_t rva = offset - PointerToRawData(s) + VirtualAddress(s);
    if (!raw_rvas_.Push(rva)) return false;
  }
  return true;
}

template <ExecutableKind kKind>
const uint8_t* DisassemblerWin32<kKind>::SectionOfRva(uint32_t rva) const {
  for (uint32_t i = 0; i < number_of_sections_; ++i) {
    const uint8_t* s = Section(i);
    if (rva - VirtualAddress(s) < VirtualSize(s)) return s;
  }
  return nullptr;
}

template <ExecutableKind kKind>
std::string DisassemblerWin32<kKind>::SectionNameText(const uint8_t* section) {
  if (section == nullptr) return "<none>";
  const char* name = reinterpret_cast<const char*>(section);
  return std::string(name, strnlen(name, 8));
}

template <ExecutableKind kKind>
std::string DisassemblerWin32<kKind>::RvaDescription(uint32_t rva) const {
  char text[32];
  std::snprintf(text, sizeof(text), "%x", rva);
  std::string result = text;
  if (const uint8_t* s = SectionOfRva(rva)) {
    std::snprintf(text, sizeof(text), "%x", rva - VirtualAddress(s));
    result += " (" + SectionNameText(s) + "+" + text + ")";
  }
  return result;
}

template <ExecutableKind kKind>
bool DisassemblerWin32<kKind>::DisassembleInto(DisassembledProgram* program) {
  if (!IsAccepted()) return false;
  program->SetImageBase(image_base_);

  for (uint32_t i = 0; i < number_of_sections_; ++i) {
    const uint8_t* s = Section(i);
    if (SizeOfRawData(s) != 0 && uint64_t{PointerToRawData(s)} + SizeOfRawData(s) > length())
      return false;
  }
  if (!SortRawSections() || !ComputeRawRvas()) return false;
  if (!CollectAbs32Locations()) return false;
  CollectRel32Locations();
  // A list that could not grow would silently drop references that the other side of a
  // patch keeps; running out of memory fails the disassembly instead.
  if (rel32_locations_.failed()) return false;
  if (!WalkFile(program)) return false;
  program->NumberLabels();
  return true;
}

template <ExecutableKind kKind>
bool DisassemblerWin32<kKind>::CollectAbs32Locations() {
  abs32_locations_.Release();
  if (base_relocation_table_.size == 0) return true;

  const uint64_t buffer_size = static_cast<uint64_t>(end() - start());
  const uint8_t* table = RvaToBufferPointer(base_relocation_table_.rva);
  if (table == nullptr) return Reject(".relocs outside image");
  const uint64_t table_start = static_cast<uint64_t>(table - start());
  const uint64_t table_end = table_start + base_relocation_table_.size;
  if (table_end > buffer_size || table_start >= buffer_size) return Reject(".relocs outside image");

  const uint16_t wanted_type = kIsX64 ? kRelocDir64 : kRelocHighLow;
  uint64_t block = table_start;
  while (block + 8 < table_end) {
    const uint32_t page_rva = ReadLe32(start() + block);
    const uint32_t size = ReadLe32(start() + block + 4);
    if (size < 8 || size % 4 != 0) return Reject("unreasonable relocs block");
    // The block end is checked against the buffer only, not against the table's size.
    const uint64_t block_end = block + size;
    if (block_end > buffer_size) return Reject(".relocs block outside image");
    for (uint64_t entry = block + 8; entry + 2 <= block_end; entry += 2) {
      const uint16_t value = ReadLe16(start() + entry);
      const uint16_t type = value >> 12;
      if (type == kRelocAbsolute) continue;
      if (type != wanted_type) return Reject("unknown type of reloc");
      if (!Append(&abs32_locations_, page_rva + (value & 0xFFF))) return false;
    }
    block = block_end;
  }
  SortList(&abs32_locations_);
  return true;
}

template <ExecutableKind kKind>
void DisassemblerWin32<kKind>::CollectRel32Locations() {
  rel32_locations_.Release();
  uint32_t position = 0;
  while (position < length()) {
    const uint64_t k = NextRawPosition(position);
    if (k == raw_order_.size()) break;
    const uint8_t* s = Section(raw_order_[k]);
    position = std::max(position, PointerToRawData(s));
    if (IsTextSection(s)) ScanTextSection(s, raw_rvas_[k]);
    position += SizeOfRawData(s);
  }
  SortList(&rel32_locations_);
}

template <ExecutableKind kKind>
void DisassemblerWin32<kKind>::ScanTextSection(const uint8_t* section, uint32_t section_rva) {
  // DisassembleInto has checked that the raw data lies within the length.
  const uint32_t raw_start = PointerToRawData(section);
  const uint8_t* first = start() + raw_start;
  const uint8_t* limit = first + SizeOfRawData(section);
  const uint32_t section_end_rva = section_rva + VirtualSize(section);
  const uint32_t relocs_rva = base_relocation_table_.rva;
  const uint32_t relocs_size = base_relocation_table_.size;

  uint64_t abs32_cursor = 0;
  const uint8_t* p = first;
  while (p < limit) {
    const uint32_t rva = section_rva + static_cast<uint32_t>(p - first);
    if (rva == relocs_rva && relocs_size != 0) {
      if (relocs_size >= static_cast<uint64_t>(limit - p)) break;
      p += relocs_size;
      continue;
    }

    if (!MayStartX86Operand(*p)) {
      ++p;
      continue;
    }
    const X86Operand found = FindX86Operand(p, static_cast<uint64_t>(limit - p), kIsX64);
    if (found.offset == 0) {
      ++p;
      continue;
    }
    const uint8_t* operand = p + found.offset;
    const bool rip_relative = found.rip_relative;

    const uint32_t operand_rva = section_rva + static_cast<uint32_t>(operand - first);
    abs32_cursor = AdvanceCursor(abs32_locations_, abs32_cursor, operand_rva - 3);
    if (abs32_cursor < abs32_locations_.size() &&
        abs32_locations_[abs32_cursor] < operand_rva + 4) {
      // The operand overlaps an absolute reference: resume right after that reference.
      const uint32_t step = abs32_locations_[abs32_cursor] + 4 - rva;
      if (step >= static_cast<uint64_t>(limit - p)) break;
      p += step;
      continue;
    }
    const uint32_t target = operand_rva + 4 + ReadLe32(operand);
    if (target >= size_of_image_ ||
        (!rip_relative && (target < section_rva || target >= section_end_rva))) {
      ++p;
      continue;
    }
    if (!Append(&rel32_locations_, operand_rva)) return;  // DisassembleInto sees the failure
    p = operand + 4;
  }
}

template <ExecutableKind kKind>
bool DisassemblerWin32<kKind>::WalkFile(DisassembledProgram* program) {
  // Nearly every byte becomes one instruction; each region adds an origin and a marker.
  program->ReserveInstructions(length() + 2 * raw_order_.size() + 16);
  uint32_t position = 0;
  while (position < length()) {
    const uint64_t k = NextRawPosition(position);
    if (k == raw_order_.size()) break;
    const uint8_t* s = Section(raw_order_[k]);
    const uint32_t raw_start = PointerToRawData(s);
    if (position < raw_start) {
      if (!program->EmitByteRun(start() + position, raw_start - position)) return false;
      position = raw_start;
    }
    const uint32_t raw_end = raw_start + SizeOfRawData(s);
    if (!WalkRegion(position, raw_end, raw_rvas_[k], program)) return false;
    position = raw_end;
  }
  return true;
}

template <ExecutableKind kKind>
bool DisassemblerWin32<kKind>::WalkRegion(uint32_t from, uint32_t to, uint32_t region_rva,
                                          DisassembledProgram* program) {
  if (!program->EmitOrigin(region_rva)) return false;

  const uint64_t buffer_size = static_cast<uint64_t>(end() - start());
  const uint32_t relocs_rva = base_relocation_table_.rva;
  const uint32_t relocs_size = base_relocation_table_.size;
  const uint32_t image_base_low = static_cast<uint32_t>(image_base_);
  uint64_t abs32_cursor = 0;
  uint64_t rel32_cursor = 0;

  uint64_t p = from;
  while (p < to) {
    const uint32_t rva = region_rva + static_cast<uint32_t>(p - from);
    // The bytes before the next place where something other than a plain byte may start
    // go out as one run of single bytes: the relocation table, the next absolute and the
    // next relative reference at or after rva. Distances wrap with the rvas.
    abs32_cursor = AdvanceCursor(abs32_locations_, abs32_cursor, rva);
    rel32_cursor = AdvanceCursor(rel32_locations_, rel32_cursor, rva);
    uint64_t run = std::min<uint64_t>(to - p, uint32_t(relocs_rva - rva));
    if (abs32_cursor < abs32_locations_.size())
      run = std::min<uint64_t>(run, abs32_locations_[abs32_cursor] - rva);
    if (rel32_cursor < rel32_locations_.size())
      run = std::min<uint64_t>(run, rel32_locations_[rel32_cursor] - rva);
    if (run != 0) {
      if (!program->EmitByteRun(start() + p, run)) return false;
      p += run;
      continue;
    }

    if (rva == relocs_rva) {
      if (!program->EmitPeRelocsMark()) return false;
      if (relocs_size != 0) {
        // The table's bytes are not emitted: the assembler writes the table again here.
        p += relocs_size;
        continue;
      }
    }

    abs32_cursor = AdvanceCursor(abs32_locations_, abs32_cursor, rva);
    if (abs32_cursor < abs32_locations_.size() && abs32_locations_[abs32_cursor] == rva) {
      // A location from the relocation table can sit at the very end of the buffer.
      if (p + 4 > buffer_size) return false;
      const uint32_t target = ReadLe32(start() + p) - image_base_low;
      if (!program->EmitAbs32(program->UseAbs32Label(target))) return false;
      p += 4;
      continue;
    }

    rel32_cursor = AdvanceCursor(rel32_locations_, rel32_cursor, rva);
    if (rel32_cursor < rel32_locations_.size() && rel32_locations_[rel32_cursor] == rva) {
      // Sections can alias one another's rvas, so the operand need not lie where it was
      // found; it must still lie within the buffer.
      if (p + 4 > buffer_size) return false;
      const uint32_t target = rva + 4 + ReadLe32(start() + p);
      if (!program->EmitRel32(program->UseRel32Label(target))) return false;
      p += 4;
      continue;
    }

    if (!program->EmitByte(start()[p])) return false;
    ++p;
  }
  return true;
}

template class DisassemblerWin32<WIN_32_X86>;
template class DisassemblerWin32<WIN_32_X64>;

}  // namespace kvpatch
