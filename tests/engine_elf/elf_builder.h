// Builds small ELF images byte by byte for the reader tests: an ELF header, a program
// header table right after it, the caller's payload, and a section header table at the
// end. Fields are written little-endian at the offsets of the 32-bit or 64-bit layout.
#ifndef KV_TESTS_ENGINE_ELF_ELF_BUILDER_H_
#define KV_TESTS_ENGINE_ELF_ELF_BUILDER_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace elftest {

enum Machine : uint16_t { kX86 = 3, kArm = 40, kX64 = 62 };

struct Section {
  uint32_t type;
  uint64_t addr;
  uint64_t offset;
  uint64_t size;
  uint64_t entsize;
};

struct Segment {
  uint32_t type;
  uint64_t offset;
  uint64_t vaddr;
  uint64_t filesz;
  uint64_t memsz;
};

inline void PutLe(std::vector<uint8_t>* out, uint64_t at, uint64_t value, int width) {
  if (out->size() < at + width) out->resize(at + width);
  for (int i = 0; i < width; ++i) (*out)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

class ElfBuilder {
 public:
  ElfBuilder(bool is64, uint16_t machine) : is64_(is64), machine_(machine) {}

  bool is64() const { return is64_; }
  uint64_t header_size() const { return is64_ ? 64 : 52; }
  uint64_t section_header_size() const { return is64_ ? 64 : 40; }
  uint64_t program_header_size() const { return is64_ ? 56 : 32; }
  // Where the caller's payload may start: after the header and the program headers.
  uint64_t payload_start() const {
    return header_size() + program_header_size() * segments_.size();
  }

  ElfBuilder& AddSection(const Section& s) {
    sections_.push_back(s);
    return *this;
  }
  ElfBuilder& AddSegment(const Segment& s) {
    segments_.push_back(s);
    return *this;
  }
  ElfBuilder& SetType(uint16_t type) {
    type_ = type;
    return *this;
  }

  // Payload bytes at a file offset (the file grows to hold them).
  ElfBuilder& Put(uint64_t offset, const std::vector<uint8_t>& bytes) {
    if (payload_.size() < offset + bytes.size()) payload_.resize(offset + bytes.size());
    if (!bytes.empty()) std::memcpy(payload_.data() + offset, bytes.data(), bytes.size());
    return *this;
  }
  ElfBuilder& Put32(uint64_t offset, uint32_t value) {
    PutLe(&payload_, offset, value, 4);
    return *this;
  }
  // A relocation entry {r_offset, r_info} of this width.
  ElfBuilder& PutRelocation(uint64_t offset, uint64_t r_offset, uint64_t r_info) {
    PutLe(&payload_, offset, r_offset, is64_ ? 8 : 4);
    PutLe(&payload_, offset + (is64_ ? 8 : 4), r_info, is64_ ? 8 : 4);
    return *this;
  }

  // Offsets of the header fields, for tests that change them afterwards.
  uint64_t phoff_field() const { return is64_ ? 32 : 28; }
  uint64_t shoff_field() const { return is64_ ? 40 : 32; }
  uint64_t phnum_field() const { return is64_ ? 56 : 44; }
  uint64_t shentsize_field() const { return is64_ ? 58 : 46; }
  uint64_t shnum_field() const { return is64_ ? 60 : 48; }
  int word() const { return is64_ ? 8 : 4; }

  // The section header table goes at the first multiple of 8 after the payload.
  uint64_t section_table_offset() const {
    uint64_t end = std::max<uint64_t>(payload_.size(), payload_start());
    return (end + 7) & ~uint64_t{7};
  }

  std::vector<uint8_t> Build() const {
    std::vector<uint8_t> out(payload_);
    const uint64_t shoff = section_table_offset();
    out.resize(shoff + section_header_size() * sections_.size());
    static const uint8_t kIdent[] = {0x7F, 'E', 'L', 'F'};
    std::memcpy(out.data(), kIdent, 4);
    out[4] = is64_ ? 2 : 1;  // class
    out[5] = 1;              // little-endian
    out[6] = 1;              // version
    PutLe(&out, 16, type_, 2);
    PutLe(&out, 18, machine_, 2);
    PutLe(&out, 20, 1, 4);
    PutLe(&out, phoff_field(), segments_.empty() ? 0 : header_size(), word());
    PutLe(&out, shoff_field(), shoff, word());
    PutLe(&out, is64_ ? 52 : 40, header_size(), 2);
    PutLe(&out, is64_ ? 54 : 42, program_header_size(), 2);
    PutLe(&out, phnum_field(), segments_.size(), 2);
    PutLe(&out, shentsize_field(), section_header_size(), 2);
    PutLe(&out, shnum_field(), sections_.size(), 2);
    for (size_t i = 0; i < segments_.size(); ++i) {
      const Segment& p = segments_[i];
      const uint64_t at = header_size() + program_header_size() * i;
      PutLe(&out, at, p.type, 4);
      if (is64_) {
        PutLe(&out, at + 8, p.offset, 8);
        PutLe(&out, at + 16, p.vaddr, 8);
        PutLe(&out, at + 24, p.vaddr, 8);
        PutLe(&out, at + 32, p.filesz, 8);
        PutLe(&out, at + 40, p.memsz, 8);
      } else {
        PutLe(&out, at + 4, p.offset, 4);
        PutLe(&out, at + 8, p.vaddr, 4);
        PutLe(&out, at + 12, p.vaddr, 4);
        PutLe(&out, at + 16, p.filesz, 4);
        PutLe(&out, at + 20, p.memsz, 4);
      }
    }
    for (size_t i = 0; i < sections_.size(); ++i) {
      const Section& s = sections_[i];
      const uint64_t at = shoff + section_header_size() * i;
      PutLe(&out, at + 4, s.type, 4);
      if (is64_) {
        PutLe(&out, at + 16, s.addr, 8);
        PutLe(&out, at + 24, s.offset, 8);
        PutLe(&out, at + 32, s.size, 8);
        PutLe(&out, at + 56, s.entsize, 8);
      } else {
        PutLe(&out, at + 12, s.addr, 4);
        PutLe(&out, at + 16, s.offset, 4);
        PutLe(&out, at + 20, s.size, 4);
        PutLe(&out, at + 36, s.entsize, 4);
      }
    }
    return out;
  }

 private:
  bool is64_;
  uint16_t machine_;
  uint16_t type_ = 3;  // shared object
  std::vector<Section> sections_;
  std::vector<Segment> segments_;
  std::vector<uint8_t> payload_;
};

}  // namespace elftest

#endif  // KV_TESTS_ENGINE_ELF_ELF_BUILDER_H_
