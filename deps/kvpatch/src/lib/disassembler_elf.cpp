#include "disassembler_elf.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "disassembled_program.h"
#include "little_endian.h"
#include "log.h"
#include "reader_log.h"

namespace kvpatch {

namespace {

// Reject reasons; only their presence matters.
const char kTooSmall[] = "Too small";
const char kNoMagic[] = "No Magic Number";
const char kNotExecutable[] = "Not an executable file or shared library";
const char kBadMachine[] = "Not a supported architecture";
const char kBadVersion[] = "Unknown file version";
const char kBadSectionHeaderSize[] = "Unexpected section header size";
const char kSectionTableOffset[] = "Out of bounds section header table offset";
const char kSectionTable[] = "Out of bounds section header table";
const char kProgramTableOffset[] = "Out of bounds program header table offset";
const char kProgramTable[] = "Out of bounds program header table";

constexpr uint64_t kRvaLimit = uint64_t{1} << 32;  // rvas are u32

uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

}  // namespace

// A range [begin, end) of some 64-bit domain with the table index of the header it came
// from.
template <class Layout>
struct DisassemblerElf<Layout>::Span {
  uint64_t begin;
  uint64_t end;
  uint32_t index;
};

// Sorted, disjoint spans, each carrying the lowest table index among the ranges that
// cover it, so "the first header in table order that covers x" becomes a binary search.
// The result equals a linear pass over the headers for every x.
template <class Layout>
class DisassemblerElf<Layout>::RangeTable {
 public:
  // Builds the table from the ranges, which it reorders. Ranges with end <= begin are
  // empty and ignored. With keep_index false, touching spans merge whatever their index
  // (a plain union). False when memory runs out.
  bool Build(CheckedArray<Span>* ranges, bool keep_index) {
    Span* const first = ranges->data();
    Span* last = first + ranges->size();
    if (first != nullptr)
      last = std::remove_if(first, last, [](const Span& r) { return r.end <= r.begin; });
    const uint64_t count = static_cast<uint64_t>(last - first);
    if (count == 0) return true;

    CheckedArray<uint64_t> points;
    if (!points.Reserve(2 * count)) return false;
    for (const Span* r = first; r != last; ++r) {
      if (!points.Push(r->begin) || !points.Push(r->end)) return false;
    }
    uint64_t* const begin = points.data();
    std::sort(begin, begin + points.size());
    const uint64_t distinct =
        static_cast<uint64_t>(std::unique(begin, begin + points.size()) - begin);
    std::sort(first, last, [](const Span& a, const Span& b) { return a.begin < b.begin; });

    // Sweep the elementary segments between consecutive points, keeping the ranges that
    // have begun in a heap by index; ended ranges leave it when they reach its top.
    CheckedArray<Span> heap;
    if (!heap.Reserve(count)) return false;
    Span* const active = heap.data();
    uint64_t active_count = 0;
    auto later = [](const Span& a, const Span& b) { return a.index > b.index; };
    uint64_t next = 0;
    for (uint64_t j = 0; j + 1 < distinct; ++j) {
      const uint64_t x = begin[j];
      while (next < count && first[next].begin <= x) {
        active[active_count++] = first[next++];
        std::push_heap(active, active + active_count, later);
      }
      while (active_count != 0 && active[0].end <= x) {
        std::pop_heap(active, active + active_count, later);
        --active_count;
      }
      if (active_count == 0) continue;
      const uint32_t index = keep_index ? active[0].index : 0;
      const uint64_t n = spans_.size();
      if (n != 0 && spans_[n - 1].end == x && spans_[n - 1].index == index) {
        spans_[n - 1].end = begin[j + 1];
      } else if (!spans_.Push(Span{x, begin[j + 1], index})) {
        return false;
      }
    }
    return true;
  }

  const Span* Find(uint64_t x) const {
    const Span* const first = spans_.data();
    const Span* const last = first + spans_.size();
    if (first == nullptr) return nullptr;
    const Span* it =
        std::upper_bound(first, last, x, [](uint64_t v, const Span& p) { return v < p.begin; });
    if (it == first) return nullptr;
    --it;
    return x < it->end ? it : nullptr;
  }

 private:
  CheckedArray<Span> spans_;
};

template <class Layout>
DisassemblerElf<Layout>::DisassemblerElf(const void* start, uint64_t length)
    : Disassembler(start, length) {}

template <class Layout>
DisassemblerElf<Layout>::~DisassemblerElf() {
  DestroyRel32Locations();
  delete file_map_;
  delete load_map_;
  delete section_map_;
}

template <class Layout>
void DisassemblerElf<Layout>::DestroyRel32Locations() {
  for (uint64_t i = 0; i < rel32_locations_.size(); ++i) rel32_locations_[i]->~TypedRVA();
  rel32_locations_.Release();
  for (uint64_t i = 0; i < candidate_blocks_.size(); ++i) delete[] candidate_blocks_[i];
  candidate_blocks_.Release();
  candidates_in_last_block_ = kCandidatesPerBlock;
}

template <class Layout>
void* DisassemblerElf<Layout>::CandidateRoom() {
  if (candidates_in_last_block_ == kCandidatesPerBlock) {
    if (!candidate_blocks_.ReserveKeeping(candidate_blocks_.size() + 1)) return nullptr;
    // operator new[] gives room aligned for any object of the slot's size.
    unsigned char* block = new (std::nothrow) unsigned char[kCandidateSize * kCandidatesPerBlock];
    if (block == nullptr) return nullptr;
    (void)candidate_blocks_.Push(block);  // within the room reserved above
    candidates_in_last_block_ = 0;
  }
  unsigned char* block = candidate_blocks_[candidate_blocks_.size() - 1];
  return block + kCandidateSize * candidates_in_last_block_++;
}

template <class Layout>
uint16_t DisassemblerElf<Layout>::Read16(uint64_t offset) const {
  return ReadLe16(BytesAt(offset));
}

template <class Layout>
uint32_t DisassemblerElf<Layout>::Read32(uint64_t offset) const {
  return ReadLe32(BytesAt(offset));
}

template <class Layout>
typename Layout::Word DisassemblerElf<Layout>::ReadWord(uint64_t offset) const {
  if constexpr (sizeof(Word) == 4) {
    return ReadLe32(BytesAt(offset));
  } else {
    return ReadLe64(BytesAt(offset));
  }
}

template <class Layout>
typename DisassemblerElf<Layout>::SectionHeader DisassemblerElf<Layout>::Section(
    uint32_t index) const {
  const uint64_t at = section_table_ + Layout::kSectionHeaderSize * index;
  return SectionHeader{Read32(at + Layout::kShType), ReadWord(at + Layout::kShAddr),
                       ReadWord(at + Layout::kShOffset), ReadWord(at + Layout::kShSize),
                       ReadWord(at + Layout::kShEntsize)};
}

template <class Layout>
typename DisassemblerElf<Layout>::ProgramHeader DisassemblerElf<Layout>::Segment(
    uint32_t index) const {
  const uint64_t at = program_table_ + Layout::kProgramHeaderSize * index;
  return ProgramHeader{Read32(at + Layout::kPType), ReadWord(at + Layout::kPOffset),
                       ReadWord(at + Layout::kPVaddr), ReadWord(at + Layout::kPFilesz),
                       ReadWord(at + Layout::kPMemsz)};
}

template <class Layout>
typename DisassemblerElf<Layout>::Relocation DisassemblerElf<Layout>::RelocationAt(
    uint64_t offset) const {
  return Relocation{ReadWord(offset + Layout::kROffset), ReadWord(offset + Layout::kRInfo)};
}

template <class Layout>
bool DisassemblerElf<Layout>::ReadHeader() {
  // The buffer length as given: ReadHeader is the first thing that may lower it.
  const uint64_t size = length();
  if (size < Layout::kHeaderSize) return Reject(kTooSmall);
  static const uint8_t kMagic[4] = {0x7F, 'E', 'L', 'F'};
  if (std::memcmp(BytesAt(0), kMagic, 4) != 0) return Reject(kNoMagic);
  if ((Read16(16) & 0xFFFE) != 2) return Reject(kNotExecutable);  // ET_EXEC or ET_DYN
  if (Read16(18) != ElfMachine()) return Reject(kBadMachine);
  if (Read32(20) != 1) return Reject(kBadVersion);
  if (Read16(Layout::kShentsize) != Layout::kSectionHeaderSize)
    return Reject(kBadSectionHeaderSize);

  const uint64_t shoff = ReadWord(Layout::kShoff);
  if (shoff >= size) return Reject(kSectionTableOffset);
  section_table_ = shoff;
  section_count_ = Read16(Layout::kShnum);
  // In 64 bits: 65535 headers of 64 bytes cannot wrap, and shoff < size.
  if (Layout::kSectionHeaderSize * section_count_ > size - shoff) return Reject(kSectionTable);

  const uint64_t phoff = ReadWord(Layout::kPhoff);
  if (phoff >= size) return Reject(kProgramTableOffset);
  program_table_ = phoff;
  program_header_count_ = Read16(Layout::kPhnum);
  if (Layout::kProgramHeaderSize * program_header_count_ > size - phoff)
    return Reject(kProgramTable);

  ClampLength(CoveredLength());
  return Accept();
}

template <class Layout>
uint64_t DisassemblerElf<Layout>::CoveredLength() const {
  // Word arithmetic: in ELF32 the sums and the maximum wrap modulo 2^32, and the patch
  // format depends on the length found that way.
  Word covered = 0;
  for (uint32_t i = 0; i < section_count_; ++i) {
    const SectionHeader s = Section(i);
    if (s.sh_type != SHT_NOBITS) covered = std::max<Word>(covered, s.sh_offset + s.sh_size);
  }
  for (uint32_t i = 0; i < program_header_count_; ++i) {
    const ProgramHeader p = Segment(i);
    covered = std::max<Word>(covered, p.p_offset + p.p_filesz);
  }
  covered = std::max<Word>(
      covered, static_cast<Word>(static_cast<Word>(section_table_) +
                                 static_cast<Word>(Layout::kSectionHeaderSize * section_count_)));
  covered = std::max<Word>(covered, static_cast<Word>(static_cast<Word>(program_table_) +
                                                      static_cast<Word>(Layout::kProgramHeaderSize *
                                                                        program_header_count_)));
  return covered;
}

// Also spends the work of the scan and of the relocation collection, before either
// begins.
template <class Layout>
bool DisassemblerElf<Layout>::CheckBounds() {
  const uint64_t size = length();
  uint64_t code_bytes = 0;
  uint64_t relocation_bytes = 0;
  for (uint32_t i = 0; i < section_count_; ++i) {
    const SectionHeader s = Section(i);
    if (s.sh_offset > size) return false;
    const uint64_t room = size - s.sh_offset;
    if (s.sh_type == SHT_PROGBITS || s.sh_type == SHT_REL) {
      if (s.sh_size > room) return false;
    }
    if (s.sh_type == SHT_PROGBITS) code_bytes += s.sh_size;  // each <= size: cannot wrap
    if (s.sh_type == SHT_REL) {
      if (s.sh_entsize == 0) return false;
      const uint64_t count = static_cast<uint32_t>(s.sh_size / s.sh_entsize);
      if (count > room / Layout::kRelocationSize) return false;
      relocation_bytes += count * Layout::kRelocationSize;
    }
  }
  // Sections all over the same bytes would make the scan and the relocation collection
  // quadratic (65535 headers of up to the length each: no overflow in 64 bits).
  return SpendWork(code_bytes) && SpendWork(relocation_bytes);
}

template <class Layout>
bool DisassemblerElf<Layout>::BuildAddressTables() {
  CheckedArray<Span> file_ranges;
  CheckedArray<Span> load_ranges;
  for (uint32_t i = 0; i < program_header_count_; ++i) {
    const ProgramHeader p = Segment(i);
    // p_vaddr <= rva < p_vaddr + p_memsz, the end taken modulo the word width: an end
    // that wraps covers nothing.
    const uint64_t begin = p.p_vaddr;
    const uint64_t end = static_cast<Word>(p.p_vaddr + p.p_memsz);
    if (begin >= kRvaLimit || end <= begin) continue;
    if (p.p_type == PT_LOAD && !load_ranges.Push(Span{begin, std::min(end, kRvaLimit), i}))
      return false;
    // ... and rva - p_vaddr < p_filesz.
    const uint64_t file_end = std::min({end, SaturatingAdd(begin, p.p_filesz), kRvaLimit});
    if (!file_ranges.Push(Span{begin, file_end, i})) return false;
  }
  CheckedArray<Span> section_ranges;
  for (uint32_t i = 0; i < section_count_; ++i) {
    const SectionHeader s = Section(i);
    if (s.sh_type != SHT_PROGBITS && s.sh_type != SHT_REL) continue;
    const uint64_t end = static_cast<Word>(s.sh_offset + s.sh_size);
    if (!section_ranges.Push(Span{s.sh_offset, end, i})) return false;
  }
  delete file_map_;
  delete load_map_;
  delete section_map_;
  file_map_ = new (std::nothrow) RangeTable();
  load_map_ = new (std::nothrow) RangeTable();
  section_map_ = new (std::nothrow) RangeTable();
  return file_map_ != nullptr && load_map_ != nullptr && section_map_ != nullptr &&
         file_map_->Build(&file_ranges, true) && load_map_->Build(&load_ranges, false) &&
         section_map_->Build(&section_ranges, false);
}

template <class Layout>
bool DisassemblerElf<Layout>::RVAToFileOffset(uint32_t rva, uint64_t* offset) const {
  const Span* span = file_map_ != nullptr ? file_map_->Find(rva) : nullptr;
  if (span == nullptr) return false;
  const ProgramHeader p = Segment(span->index);
  *offset = static_cast<Word>(static_cast<Word>(rva) - p.p_vaddr + p.p_offset);
  return true;
}

template <class Layout>
bool DisassemblerElf<Layout>::TargetInLoadSegment(uint32_t rva) const {
  return load_map_ != nullptr && load_map_->Find(rva) != nullptr;
}

template <class Layout>
bool DisassemblerElf<Layout>::InProgbitsOrRel(uint32_t rva) const {
  uint64_t offset = 0;
  return RVAToFileOffset(rva, &offset) && section_map_ != nullptr &&
         section_map_->Find(offset) != nullptr;
}

template <class Layout>
uint32_t DisassemblerElf<Layout>::OffsetToRva(uint64_t offset) const {
  for (uint32_t i = 0; i < section_count_; ++i) {
    const SectionHeader s = Section(i);
    if (s.sh_type == SHT_NOBITS) continue;
    if (s.sh_offset <= offset && offset < static_cast<Word>(s.sh_offset + s.sh_size))
      return static_cast<uint32_t>(offset - s.sh_offset + s.sh_addr);
  }
  return 0;
}

template <class Layout>
bool DisassemblerElf<Layout>::EmitPlainRange(uint64_t from, uint64_t to,
                                             DisassembledProgram* program) {
  if (from >= to) return true;
  const uint64_t n = to - from;
  // Every caller stays within the length; the test keeps any future one honest.
  if (to > length() || n > UINT32_MAX) return false;
  // Sections listed again and again over the same bytes would repeat them without end.
  if (!SpendWork(n)) return false;
  return program->EmitBytes(BytesAt(from), static_cast<uint32_t>(n));
}

template <class Layout>
bool DisassemblerElf<Layout>::AddRel32Candidate(TypedRVA* candidate) {
  if (candidate == nullptr) return false;
  // The list destroys the candidates: a failed growth must keep them for the destructor.
  if (!rel32_locations_.PushKeeping(candidate)) {
    candidate->~TypedRVA();
    return false;
  }
  return true;
}

template <class Layout>
bool DisassemblerElf<Layout>::DisassembleInto(DisassembledProgram* program) {
  if (!IsAccepted()) return false;
  program->SetImageBase(0);
  StartWork();
  if (!CheckBounds()) return false;
  // The lists and tables grow with the input; running out of memory fails the disassembly
  // like a failed emit does.
  if (!BuildAddressTables() || !CollectAbs32Locations() || !CollectRel32Locations() ||
      !WalkFile(program))
    return false;
  program->NumberLabels();
  return true;
}

// Fails only when memory runs out.
template <class Layout>
bool DisassemblerElf<Layout>::CollectAbs32Locations() {
  abs32_locations_.Release();
  for (uint32_t i = 0; i < section_count_; ++i) {
    const SectionHeader s = Section(i);
    if (s.sh_type != SHT_REL) continue;
    const uint32_t count = static_cast<uint32_t>(s.sh_size / s.sh_entsize);
    if (static_cast<int32_t>(count) <= 0) continue;
    for (uint32_t k = 0; k < count; ++k) {
      uint32_t rva = 0;
      if (RelocationToRva(RelocationAt(s.sh_offset + uint64_t{k} * Layout::kRelocationSize),
                          &rva) &&
          InProgbitsOrRel(rva) && !abs32_locations_.Push(rva))
        return false;
    }
  }
  uint32_t* const first = abs32_locations_.data();
  if (first != nullptr) std::sort(first, first + abs32_locations_.size());
  return true;
}

template <class Layout>
bool DisassemblerElf<Layout>::CollectRel32Locations() {
  DestroyRel32Locations();
  for (uint32_t i = 0; i < section_count_; ++i) {
    const SectionHeader s = Section(i);
    if (s.sh_type != SHT_PROGBITS) continue;
    if (!FindRel32InSection(s)) return false;
  }
  // Candidates with the same rva come from sections that overlap in address, such as
  // the debug sections of an unstripped file, which all start at address 0. A stable sort
  // keeps them in section-table order, so which of them the walk takes is the same for
  // every build of the engine, and a code section listed first wins.
  TypedRVA** const first = rel32_locations_.data();
  if (first != nullptr) {
    std::stable_sort(first, first + rel32_locations_.size(),
                     [](const TypedRVA* a, const TypedRVA* b) { return a->rva() < b->rva(); });
  }
  return true;
}

template <class Layout>
bool DisassemblerElf<Layout>::WalkFile(DisassembledProgram* program) {
  abs32_offsets_.Release();
  if (!abs32_offsets_.Reserve(abs32_locations_.size())) return false;
  for (uint64_t i = 0; i < abs32_locations_.size(); ++i) {
    uint64_t offset = 0;
    if (!RVAToFileOffset(abs32_locations_[i], &offset) || !abs32_offsets_.Push(offset))
      return false;
  }
  for (uint64_t i = 0; i < rel32_locations_.size(); ++i) {
    TypedRVA* candidate = rel32_locations_[i];
    uint64_t offset = 0;
    if (!RVAToFileOffset(candidate->rva(), &offset)) return false;
    candidate->set_file_offset(offset);
  }

  // Each reference is one instruction and the run before it another; each section adds an
  // origin, a run and the gap before it, and a relocation section a marker.
  program->ReserveInstructions(2 * (abs32_offsets_.size() + rel32_locations_.size()) +
                               4 * uint64_t{section_count_} + 4);
  abs32_cursor_ = 0;
  rel32_cursor_ = 0;
  uint64_t position = 0;
  for (uint32_t i = 0; i < section_count_; ++i) {
    const SectionHeader s = Section(i);
    if (!EmitPlainRange(position, s.sh_offset, program)) return false;
    // Also backwards: a section out of file order is emitted again from its start.
    position = s.sh_offset;
    const Word section_end = s.sh_offset + s.sh_size;
    auto cursor_inside = [&] {
      return abs32_cursor_ < abs32_offsets_.size() &&
             s.sh_offset <= abs32_offsets_[abs32_cursor_] &&
             abs32_offsets_[abs32_cursor_] < section_end;
    };
    switch (s.sh_type) {
      case SHT_PROGBITS:
        if (!WalkCodeSection(s, program)) return false;
        position = uint64_t{s.sh_offset} + s.sh_size;
        break;
      case SHT_REL:
        if (!ParseRelocationTable(s, program)) return false;
        position = uint64_t{s.sh_offset} + s.sh_size;
        break;
      case SHT_NOBITS:
      case SHT_INIT_ARRAY:
      case SHT_FINI_ARRAY:
        // Their bytes go out with the next gap; relocations into them stay plain.
        while (cursor_inside()) {
          LogReaderLine(korlog::DEBUG,
                        "Skipping relocation entry for unsupported section: ", uint64_t{s.sh_type});
          ++abs32_cursor_;
        }
        break;
      default:
        // The location is left behind, which fails the walk later on.
        if (cursor_inside())
          LogReaderLine(korlog::DEBUG,
                        "Relocation address in unrecognized ELF section: ", uint64_t{s.sh_type});
        break;
    }
  }
  if (!EmitPlainRange(position, length(), program)) return false;
  return abs32_cursor_ == abs32_offsets_.size();
}

template <class Layout>
bool DisassemblerElf<Layout>::WalkCodeSection(const SectionHeader& s,
                                              DisassembledProgram* program) {
  if (!program->EmitOrigin(static_cast<uint32_t>(s.sh_addr))) return false;
  uint64_t position = s.sh_offset;
  const uint64_t end = uint64_t{s.sh_offset} + s.sh_size;
  const uint32_t delta = static_cast<uint32_t>(s.sh_addr) - static_cast<uint32_t>(s.sh_offset);
  const uint64_t abs32_total = abs32_offsets_.size();
  const uint64_t rel32_total = rel32_locations_.size();
  while (position < end) {
    const bool have_abs32 = abs32_cursor_ < abs32_total;
    if (have_abs32 && abs32_offsets_[abs32_cursor_] < position) return false;
    while (rel32_cursor_ < rel32_total && rel32_locations_[rel32_cursor_]->file_offset() < position)
      ++rel32_cursor_;

    uint64_t next = end;
    if (have_abs32 && abs32_offsets_[abs32_cursor_] < end) next = abs32_offsets_[abs32_cursor_];
    TypedRVA* rel32 = rel32_cursor_ < rel32_total ? rel32_locations_[rel32_cursor_] : nullptr;
    // An abs32 location that starts 0 to 3 bytes into a rel32 operand wins over it.
    if (rel32 != nullptr && next > rel32->file_offset() && next - rel32->file_offset() > 3)
      next = rel32->file_offset();

    if (next > position) {
      if (!EmitPlainRange(position, next, program)) return false;
      position = next;
    } else if (have_abs32 && abs32_offsets_[abs32_cursor_] == position) {
      if (!RangeInBounds(position, 4) || !SpendWork(4)) return false;
      if (!program->EmitAbs32(program->UseAbs32Label(Read32(position)))) return false;
      position += 4;
      ++abs32_cursor_;
    } else {
      const uint32_t target = delta + static_cast<uint32_t>(position) + rel32->relative_target();
      if (!SpendWork(rel32->OperandSize()) || !rel32->EmitReference(program, target)) return false;
      position += rel32->OperandSize();
      ++rel32_cursor_;
    }
  }
  return EmitPlainRange(position, end, program);
}

template class DisassemblerElf<Elf32Layout>;
template class DisassemblerElf<Elf64Layout>;

}  // namespace kvpatch
