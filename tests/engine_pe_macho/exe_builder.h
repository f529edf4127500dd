// Builds small synthetic PE and Mach-O images byte by byte, for the header checks and the
// walks that real files never reach, and for the i386 Mach-O images that the installed
// linker cannot make. Every field can be set, so a test states exactly the header it
// needs; the defaults give a valid image.
#ifndef KV_TESTS_EXE_BUILDER_H_
#define KV_TESTS_EXE_BUILDER_H_

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kvtest {

using Bytes = std::vector<uint8_t>;

// Little-endian stores that grow the buffer as needed.
inline void Put8(Bytes* b, uint64_t at, uint8_t v) {
  if (b->size() < at + 1) b->resize(at + 1);
  (*b)[at] = v;
}
inline void Put16(Bytes* b, uint64_t at, uint16_t v) {
  for (int i = 0; i < 2; ++i) Put8(b, at + i, static_cast<uint8_t>(v >> (8 * i)));
}
inline void Put32(Bytes* b, uint64_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) Put8(b, at + i, static_cast<uint8_t>(v >> (8 * i)));
}
inline void Put64(Bytes* b, uint64_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) Put8(b, at + i, static_cast<uint8_t>(v >> (8 * i)));
}
inline void PutBytes(Bytes* b, uint64_t at, const Bytes& v) {
  for (size_t i = 0; i < v.size(); ++i) Put8(b, at + i, v[i]);
}
inline uint32_t Get32(const Bytes& b, uint64_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------------------------------
// PE

struct PeSection {
  std::string name;
  uint32_t virtual_size;
  uint32_t virtual_address;
  uint32_t size_of_raw_data;
  uint32_t pointer_to_raw_data;
};

struct PeLayout {
  bool pe32_plus = false;
  uint32_t e_lfanew = 0x80;
  uint16_t machine = 0x14C;
  int size_of_optional_header = -1;  // -1: the standard size for 16 directories
  uint32_t number_of_rva_and_sizes = 16;
  uint64_t image_base = 0x400000;
  uint32_t size_of_image = 0x4000;
  uint32_t directories[16][2] = {};  // {rva, size}
  std::vector<PeSection> sections;
  uint64_t min_size = 0;  // the image is padded with zeros to at least this size
};

inline uint16_t StandardOptionalHeaderSize(bool pe32_plus) {
  return pe32_plus ? 112 + 128 : 96 + 128;
}
inline uint64_t PeOptionalHeaderOffset(const PeLayout& s) { return s.e_lfanew + 24; }
inline uint64_t PeSectionTableOffset(const PeLayout& s) {
  const uint16_t size = s.size_of_optional_header < 0
                            ? StandardOptionalHeaderSize(s.pe32_plus)
                            : static_cast<uint16_t>(s.size_of_optional_header);
  return PeOptionalHeaderOffset(s) + size;
}

inline Bytes BuildPe(const PeLayout& s) {
  Bytes b(64, 0);
  b[0] = 'M';
  b[1] = 'Z';
  Put32(&b, 0x3C, s.e_lfanew);
  const uint64_t pe = s.e_lfanew;
  PutBytes(&b, pe, {'P', 'E', 0, 0});
  Put16(&b, pe + 4, s.machine);
  Put16(&b, pe + 6, static_cast<uint16_t>(s.sections.size()));
  const uint16_t opt_size = s.size_of_optional_header < 0
                                ? StandardOptionalHeaderSize(s.pe32_plus)
                                : static_cast<uint16_t>(s.size_of_optional_header);
  Put16(&b, pe + 20, opt_size);
  const uint64_t opt = PeOptionalHeaderOffset(s);
  // Only what fits in the declared optional header is written, so a short header stays
  // short (the bytes after it belong to the section table).
  Bytes header(opt_size >= 240 ? opt_size : 240, 0);
  Put16(&header, 0, s.pe32_plus ? 0x20B : 0x10B);
  if (s.pe32_plus) {
    Put64(&header, 24, s.image_base);
  } else {
    Put32(&header, 28, static_cast<uint32_t>(s.image_base));
  }
  Put32(&header, 56, s.size_of_image);
  const uint32_t dirs = s.pe32_plus ? 112 : 96;
  Put32(&header, dirs - 4, s.number_of_rva_and_sizes);
  for (int i = 0; i < 16; ++i) {
    Put32(&header, dirs + 8 * i, s.directories[i][0]);
    Put32(&header, dirs + 8 * i + 4, s.directories[i][1]);
  }
  header.resize(opt_size);
  PutBytes(&b, opt, header);
  uint64_t at = opt + opt_size;
  for (const PeSection& section : s.sections) {
    Bytes name(8, 0);
    std::memcpy(name.data(), section.name.data(), std::min<size_t>(8, section.name.size()));
    PutBytes(&b, at, name);
    Put32(&b, at + 8, section.virtual_size);
    Put32(&b, at + 12, section.virtual_address);
    Put32(&b, at + 16, section.size_of_raw_data);
    Put32(&b, at + 20, section.pointer_to_raw_data);
    at += 40;
  }
  if (b.size() < s.min_size) b.resize(s.min_size);
  return b;
}

// A small valid image: .text at file offset 0x200 (rva 0x1000), .data at 0x400 (rva
// 0x2000), .reloc at 0x600 (rva 0x3000) with an empty table of the right type.
inline PeLayout SmallPe(bool pe32_plus) {
  PeLayout s;
  s.pe32_plus = pe32_plus;
  s.machine = pe32_plus ? 0x8664 : 0x14C;
  s.sections = {{".text", 0x200, 0x1000, 0x200, 0x200},
                {".data", 0x200, 0x2000, 0x200, 0x400},
                {".reloc", 0x200, 0x3000, 0x200, 0x600}};
  s.min_size = 0x800;
  return s;
}

// One base-relocation block for the page, with the given entries (type << 12 | offset),
// padded with a zero entry to a multiple of 4 bytes.
inline Bytes RelocBlock(uint32_t page, std::vector<uint16_t> entries) {
  if (entries.size() % 2) entries.push_back(0);
  Bytes b;
  Put32(&b, 0, page);
  Put32(&b, 4, static_cast<uint32_t>(8 + 2 * entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) Put16(&b, 8 + 2 * i, entries[i]);
  return b;
}

// ---------------------------------------------------------------------------------------
// Mach-O

constexpr uint32_t kCodeFlags = 0x80000400;  // regular, pure and some instructions
constexpr uint32_t kStubFlags = 0x80000408;  // symbol stubs
constexpr uint32_t kDataFlags = 0;

struct MachoSection {
  uint64_t addr;
  uint64_t size;
  uint32_t offset;
  uint32_t flags;
};

struct MachoCommand {
  uint32_t cmd;     // 1 LC_SEGMENT, 0x19 LC_SEGMENT_64, anything else: a plain command
  int64_t cmdsize;  // -1: the size the command's content needs
  uint64_t vmaddr = 0, vmsize = 0, fileoff = 0, filesize = 0;
  std::vector<MachoSection> sections;
  int64_t nsects = -1;  // -1: the number of sections given
};

struct MachoLayout {
  bool is64 = true;
  uint32_t magic = 0;    // 0: the one of is64
  uint32_t cputype = 0;  // 0: the one of is64
  uint32_t filetype = 6;
  int64_t ncmds = -1;  // -1: the number of commands given
  std::vector<MachoCommand> commands;
  uint64_t min_size = 0;
};

inline MachoCommand Segment(bool is64, uint64_t vmaddr, uint64_t vmsize, uint64_t fileoff,
                            uint64_t filesize, std::vector<MachoSection> sections = {}) {
  MachoCommand c;
  c.cmd = is64 ? 0x19 : 0x1;
  c.cmdsize = -1;
  c.vmaddr = vmaddr;
  c.vmsize = vmsize;
  c.fileoff = fileoff;
  c.filesize = filesize;
  c.sections = std::move(sections);
  return c;
}

inline MachoCommand PlainCommand(uint32_t cmd, uint32_t cmdsize) {
  MachoCommand c;
  c.cmd = cmd;
  c.cmdsize = cmdsize;
  return c;
}

inline Bytes BuildMacho(const MachoLayout& s) {
  Bytes b;
  Put32(&b, 0, s.magic ? s.magic : (s.is64 ? 0xFEEDFACF : 0xFEEDFACE));
  Put32(&b, 4, s.cputype ? s.cputype : (s.is64 ? 0x01000007 : 7));
  Put32(&b, 12, s.filetype);
  Put32(&b, 16, static_cast<uint32_t>(s.ncmds < 0 ? s.commands.size() : s.ncmds));
  uint64_t at = s.is64 ? 32 : 28;
  uint64_t total = 0;
  for (const MachoCommand& c : s.commands) {
    const bool segment = c.cmd == 1 || c.cmd == 0x19;
    const bool wide = c.cmd == 0x19;
    const uint64_t head = wide ? 72 : 56, record = wide ? 80 : 68;
    uint64_t size = segment ? head + record * c.sections.size() : 8;
    if (c.cmdsize >= 0) size = static_cast<uint64_t>(c.cmdsize);
    Put32(&b, at, c.cmd);
    Put32(&b, at + 4, static_cast<uint32_t>(size));
    if (segment) {
      const uint32_t nsects = static_cast<uint32_t>(c.nsects < 0 ? c.sections.size() : c.nsects);
      if (wide) {
        Put64(&b, at + 24, c.vmaddr);
        Put64(&b, at + 32, c.vmsize);
        Put64(&b, at + 40, c.fileoff);
        Put64(&b, at + 48, c.filesize);
        Put32(&b, at + 64, nsects);
      } else {
        Put32(&b, at + 24, static_cast<uint32_t>(c.vmaddr));
        Put32(&b, at + 28, static_cast<uint32_t>(c.vmsize));
        Put32(&b, at + 32, static_cast<uint32_t>(c.fileoff));
        Put32(&b, at + 36, static_cast<uint32_t>(c.filesize));
        Put32(&b, at + 48, nsects);
      }
      uint64_t rec = at + head;
      for (const MachoSection& sec : c.sections) {
        if (wide) {
          Put64(&b, rec + 32, sec.addr);
          Put64(&b, rec + 40, sec.size);
          Put32(&b, rec + 48, sec.offset);
          Put32(&b, rec + 64, sec.flags);
        } else {
          Put32(&b, rec + 32, static_cast<uint32_t>(sec.addr));
          Put32(&b, rec + 36, static_cast<uint32_t>(sec.size));
          Put32(&b, rec + 40, sec.offset);
          Put32(&b, rec + 56, sec.flags);
        }
        rec += record;
      }
    }
    at += size;
    total += size;
  }
  Put32(&b, 20, static_cast<uint32_t>(total));  // sizeofcmds
  if (b.size() < s.min_size) b.resize(s.min_size);
  return b;
}

// A small valid image: one segment at file offset 0 of 0x1000 bytes, with a code section
// [0x200, 0x200 + code_size) at address vmaddr + 0x200. The i386 form has a __PAGEZERO of
// its own, as a linked image does, so its rvas are its addresses.
inline MachoLayout SmallMacho(bool is64, uint32_t code_size = 0x100) {
  MachoLayout s;
  s.is64 = is64;
  const uint64_t vmaddr = is64 ? 0x100000000ull : 0x1000;
  if (is64) {
    s.commands.push_back(Segment(true, 0, 0x100000000ull, 0, 0));  // __PAGEZERO
  } else {
    s.commands.push_back(Segment(false, 0, 0x1000, 0, 0));
  }
  s.commands.push_back(
      Segment(is64, vmaddr, 0x1000, 0, 0x1000, {{vmaddr + 0x200, code_size, 0x200, kCodeFlags}}));
  s.min_size = 0x1000;
  return s;
}

}  // namespace kvtest

#endif  // KV_TESTS_EXE_BUILDER_H_
