#include "disassembler_elf.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <queue>

#include "disassembled_program.h"
#include "log.h"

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
  // Ranges with end <= begin are empty and ignored. With keep_index false, touching spans
  // merge whatever their index (a plain union).
  explicit RangeTable(std::vector<Span> ranges, bool keep_index) {
    ranges.erase(std::remove_if(ranges.begin(), ranges.end(),
                                [](const Span& r) { return r.end <= r.begin; }),
                 ranges.end());
    std::vector<uint64_t> points;
    points.reserve(ranges.size() * 2);
    for (const Span& r : ranges) {
      points.push_back(r.begin);
      points.push_back(r.end);
    }
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    std::sort(ranges.begin(), ranges.end(),
              [](const Span& a, const Span& b) { return a.begin < b.begin; });

    // Sweep the elementary segments between consecutive points, keeping the ranges that
    // have begun in a heap by index; ended ranges leave it when they reach its top.
    auto later = [](const Span& a, const Span& b) { return a.index > b.index; };
    std::priority_queue<Span, std::vector<Span>, decltype(later)> active(later);
    size_t next = 0;
    for (size_t j = 0; j + 1 < points.size(); ++j) {
      const uint64_t x = points[j];
      while (next < ranges.size() && ranges[next].begin <= x) active.push(ranges[next++]);
      while (!active.empty() && active.top().end <= x) active.pop();
      if (active.empty()) continue;
      const uint32_t index = keep_index ? active.top().index : 0;
      if (!spans_.empty() && spans_.back().end == x && spans_.back().index == index)
        spans_.back().end = points[j + 1];
      else
        spans_.push_back(Span{x, points[j + 1], index});
    }
  }

  const Span* Find(uint64_t x) const {
    auto it = std::upper_bound(spans_.begin(), spans_.end(), x,
                               [](uint64_t v, const Span& p) { return v < p.begin; });
    if (it == spans_.begin()) return nullptr;
    --it;
    return x < it->end ? &*it : nullptr;
  }

 private:
  std::vector<Span> spans_;
};

template <class Layout>
DisassemblerElf<Layout>::DisassemblerElf(const void* start, uint64_t length)
    : Disassembler(start, length) {}

template <class Layout>
DisassemblerElf<Layout>::~DisassemblerElf() = default;

template <class Layout>
uint16_t DisassemblerElf<Layout>::Read16(uint64_t offset) const {
  const uint8_t* p = BytesAt(offset);
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

template <class Layout>
uint32_t DisassemblerElf<Layout>::Read32(uint64_t offset) const {
  const uint8_t* p = BytesAt(offset);
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

template <class Layout>
typename Layout::Word DisassemblerElf<Layout>::ReadWord(uint64_t offset) const {
  if constexpr (sizeof(Word) == 4) {
    return Read32(offset);
  } else {
    return uint64_t{Read32(offset)} | (uint64_t{Read32(offset + 4)} << 32);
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
  covered = std::max<Word>(
      covered,
      static_cast<Word>(static_cast<Word>(program_table_) +
                        static_cast<Word>(Layout::kProgramHeaderSize * program_header_count_)));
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
  std::vector<Span> file_ranges;
  std::vector<Span> load_ranges;
  for (uint32_t i = 0; i < program_header_count_; ++i) {
    const ProgramHeader p = Segment(i);
    // p_vaddr <= rva < p_vaddr + p_memsz, the end taken modulo the word width: an end
    // that wraps covers nothing.
    const uint64_t begin = p.p_vaddr;
    const uint64_t end = static_cast<Word>(p.p_vaddr + p.p_memsz);
    if (begin >= kRvaLimit || end <= begin) continue;
    if (p.p_type == PT_LOAD) load_ranges.push_back(Span{begin, std::min(end, kRvaLimit), i});
    // ... and rva - p_vaddr < p_filesz.
    const uint64_t file_end = std::min({end, SaturatingAdd(begin, p.p_filesz), kRvaLimit});
    file_ranges.push_back(Span{begin, file_end, i});
  }
  std::vector<Span> section_ranges;
  for (uint32_t i = 0; i < section_count_; ++i) {
    const SectionHeader s = Section(i);
    if (s.sh_type != SHT_PROGBITS && s.sh_type != SHT_REL) continue;
    section_ranges.push_back(
        Span{s.sh_offset, static_cast<uint64_t>(static_cast<Word>(s.sh_offset + s.sh_size)), i});
  }
  file_map_.reset(new RangeTable(std::move(file_ranges), true));
  load_map_.reset(new RangeTable(std::move(load_ranges), false));
  section_map_.reset(new RangeTable(std::move(section_ranges), false));
  return true;
}

template <class Layout>
bool DisassemblerElf<Layout>::RVAToFileOffset(uint32_t rva, uint64_t* offset) const {
  const Span* span = file_map_ ? file_map_->Find(rva) : nullptr;
  if (span == nullptr) return false;
  const ProgramHeader p = Segment(span->index);
  *offset = static_cast<Word>(static_cast<Word>(rva) - p.p_vaddr + p.p_offset);
  return true;
}

template <class Layout>
bool DisassemblerElf<Layout>::TargetInLoadSegment(uint32_t rva) const {
  return load_map_ && load_map_->Find(rva) != nullptr;
}

template <class Layout>
bool DisassemblerElf<Layout>::InProgbitsOrRel(uint32_t rva) const {
  uint64_t offset = 0;
  return RVAToFileOffset(rva, &offset) && section_map_ && section_map_->Find(offset) != nullptr;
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
void DisassemblerElf<Layout>::AddRel32Candidate(std::unique_ptr<TypedRVA> candidate) {
  rel32_locations_.push_back(std::move(candidate));
}

template <class Layout>
bool DisassemblerElf<Layout>::DisassembleInto(DisassembledProgram* program) {
  if (!IsAccepted()) return false;
  program->SetImageBase(0);
  StartWork();
  if (!CheckBounds()) return false;
  // The lists and tables grow with the input; running out of memory fails the disassembly
  // like a failed emit does.
  try {
    if (!BuildAddressTables()) return false;
    CollectAbs32Locations();
    if (!CollectRel32Locations()) return false;
    if (!WalkFile(program)) return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  program->NumberLabels();
  return true;
}

template <class Layout>
void DisassemblerElf<Layout>::CollectAbs32Locations() {
  abs32_locations_.clear();
  for (uint32_t i = 0; i < section_count_; ++i) {
    const SectionHeader s = Section(i);
    if (s.sh_type != SHT_REL) continue;
    const uint32_t count = static_cast<uint32_t>(s.sh_size / s.sh_entsize);
    if (static_cast<int32_t>(count) <= 0) continue;
    for (uint32_t k = 0; k < count; ++k) {
      uint32_t rva = 0;
      if (RelocationToRva(RelocationAt(s.sh_offset + uint64_t{k} * Layout::kRelocationSize),
                          &rva) &&
          InProgbitsOrRel(rva))
        abs32_locations_.push_back(rva);
    }
  }
  std::sort(abs32_locations_.begin(), abs32_locations_.end());
}

template <class Layout>
bool DisassemblerElf<Layout>::CollectRel32Locations() {
  rel32_locations_.clear();
  for (uint32_t i = 0; i < section_count_; ++i) {
    const SectionHeader s = Section(i);
    if (s.sh_type != SHT_PROGBITS) continue;
    if (!FindRel32InSection(s)) return false;
  }
  std::sort(rel32_locations_.begin(), rel32_locations_.end(),
            [](const std::unique_ptr<TypedRVA>& a, const std::unique_ptr<TypedRVA>& b) {
              return a->rva() < b->rva();
            });
  return true;
}

template <class Layout>
bool DisassemblerElf<Layout>::WalkFile(DisassembledProgram* program) {
  abs32_offsets_.clear();
  abs32_offsets_.reserve(abs32_locations_.size());
  for (uint32_t rva : abs32_locations_) {
    uint64_t offset = 0;
    if (!RVAToFileOffset(rva, &offset)) return false;
    abs32_offsets_.push_back(offset);
  }
  for (const auto& candidate : rel32_locations_) {
    uint64_t offset = 0;
    if (!RVAToFileOffset(candidate->rva(), &offset)) return false;
    candidate->set_file_offset(offset);
  }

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
      return abs32_cursor_ < abs32_offsets_.size() && s.sh_offset <= abs32_offsets_[abs32_cursor_] &&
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
          korlog::EngineLogRecord(korlog::DEBUG)
              << "Skipping relocation entry for unsupported section: " << s.sh_type;
          ++abs32_cursor_;
        }
        break;
      default:
        // The location is left behind, which fails the walk later on.
        if (cursor_inside())
          korlog::EngineLogRecord(korlog::DEBUG)
              << "Relocation address in unrecognized ELF section: " << s.sh_type;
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
  const size_t abs32_total = abs32_offsets_.size();
  const size_t rel32_total = rel32_locations_.size();
  while (position < end) {
    const bool have_abs32 = abs32_cursor_ < abs32_total;
    if (have_abs32 && abs32_offsets_[abs32_cursor_] < position) return false;
    while (rel32_cursor_ < rel32_total &&
           rel32_locations_[rel32_cursor_]->file_offset() < position)
      ++rel32_cursor_;

    uint64_t next = end;
    if (have_abs32 && abs32_offsets_[abs32_cursor_] < end) next = abs32_offsets_[abs32_cursor_];
    TypedRVA* rel32 = rel32_cursor_ < rel32_total ? rel32_locations_[rel32_cursor_].get() : nullptr;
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
