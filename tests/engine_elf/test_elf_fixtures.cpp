// The ELF readers on real executables from Debian packages. For each file the expected
// references are worked out here from the file's own tables, independently of the reader:
// the abs32 references from its relative relocations, the relocation markers, and every
// rel32 and ARM branch reference from the scanning rules. Then the program must come back
// byte for byte through encode, store, load and assemble, and parsing the same buffer
// twice or on two threads gives the same result.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <tuple>

#include "elf_test_util.h"
#include "safe_name.h"

namespace {

using kvpatch::DisassembledProgram;
using kvpatch::ExecutableKind;

struct Fixture {
  const char* file;
  ExecutableKind kind;
  int markers;  // relocation markers, read off the file with readelf
};

// In the 32-bit x86 libraries the first relative relocations point into .init_array, so
// their relocation sections go out as bytes; the ARM ones get a marker after the leading
// entries.
const Fixture kFixtures[] = {
    {"elf32_x86_libatomic.so", kvpatch::EXE_ELF_32_X86, 0},
    {"elf32_x86_libz.so", kvpatch::EXE_ELF_32_X86, 0},
    {"elf32_arm_libatomic.so", kvpatch::ELF_32_ARM, 1},
    {"elf32_arm_libgcc_s.so", kvpatch::ELF_32_ARM, 1},
    {"elf64_x64_true", kvpatch::ELF_64_X64, 0},
    {"elf64_x64_libz.so", kvpatch::ELF_64_X64, 0},
};

std::vector<uint8_t> ReadFixture(const std::string& name) {
  std::ifstream in(std::string(KV_TEST_DATA_DIR) + "/fixtures/executables/elf/" + name,
                   std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

uint64_t Le(const std::vector<uint8_t>& f, uint64_t at, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | f.at(at + i);
  return v;
}

// A plain reading of the file's tables, trusting them as a real file allows.
struct Tables {
  struct Section {
    uint32_t type;
    uint64_t addr, offset, size, entsize;
  };
  struct Segment {
    uint32_t type;
    uint64_t offset, vaddr, filesz, memsz;
  };
  std::vector<Section> sections;
  std::vector<Segment> segments;

  explicit Tables(const std::vector<uint8_t>& f) {
    const bool is64 = f[4] == 2;
    const int w = is64 ? 8 : 4;
    const uint64_t phoff = Le(f, is64 ? 32 : 28, w), shoff = Le(f, is64 ? 40 : 32, w);
    const uint64_t phnum = Le(f, is64 ? 56 : 44, 2), shnum = Le(f, is64 ? 60 : 48, 2);
    for (uint64_t i = 0; i < shnum; ++i) {
      const uint64_t at = shoff + i * (is64 ? 64 : 40);
      sections.push_back({static_cast<uint32_t>(Le(f, at + 4, 4)), Le(f, at + (is64 ? 16 : 12), w),
                          Le(f, at + (is64 ? 24 : 16), w), Le(f, at + (is64 ? 32 : 20), w),
                          Le(f, at + (is64 ? 56 : 36), w)});
    }
    for (uint64_t i = 0; i < phnum; ++i) {
      const uint64_t at = phoff + i * (is64 ? 56 : 32);
      segments.push_back({static_cast<uint32_t>(Le(f, at, 4)), Le(f, at + (is64 ? 8 : 4), w),
                          Le(f, at + (is64 ? 16 : 8), w), Le(f, at + (is64 ? 32 : 16), w),
                          Le(f, at + (is64 ? 40 : 20), w)});
    }
  }

  bool InLoad(uint32_t rva) const {
    for (const Segment& s : segments)
      if (s.type == kvpatch::PT_LOAD && s.vaddr <= rva && rva < s.vaddr + s.memsz) return true;
    return false;
  }
  // Where the program headers put an rva in the file.
  bool FileOffset(uint32_t rva, uint64_t* offset) const {
    for (const Segment& s : segments)
      if (s.vaddr <= rva && rva < s.vaddr + s.memsz && rva - s.vaddr < s.filesz) {
        *offset = rva - s.vaddr + s.offset;
        return true;
      }
    return false;
  }
  // The code or relocation section whose addresses hold the rva (real files keep
  // addresses and offsets in step, so this is the offset rule read the other way).
  const Section* SectionAt(uint32_t rva) const {
    for (const Section& s : sections)
      if ((s.type == kvpatch::SHT_PROGBITS || s.type == kvpatch::SHT_REL) && s.addr <= rva &&
          rva < s.addr + s.size)
        return &s;
    return nullptr;
  }
};

// One reference as the walk emits it: where it stands and what it points at.
struct Reference {
  uint32_t rva;
  uint32_t target;
  int kind;  // -1 abs32 or x86 rel32; the ArmBranchKind otherwise
  bool operator<(const Reference& o) const {
    return std::tie(rva, target, kind) < std::tie(o.rva, o.target, o.kind);
  }
  bool operator==(const Reference& o) const {
    return rva == o.rva && target == o.target && kind == o.kind;
  }
};

std::vector<uint32_t> Abs32Locations(const std::vector<uint8_t>& f, const Tables& t,
                                     uint32_t relative_type) {
  std::vector<uint32_t> out;
  for (const auto& s : t.sections) {
    if (s.type != kvpatch::SHT_REL) continue;
    for (uint64_t k = 0; k < s.size / s.entsize; ++k) {
      const uint32_t r_offset = static_cast<uint32_t>(Le(f, s.offset + 8 * k, 4));
      if (Le(f, s.offset + 8 * k + 4, 4) == relative_type && t.SectionAt(r_offset) != nullptr)
        out.push_back(r_offset);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The relocation sections that get a marker: the relative relocations, in rising order,
// right at the start of the section (x86) or after the entries before the first one (ARM).
int ExpectedMarkers(const std::vector<uint8_t>& f, const Tables& t,
                    const std::vector<uint32_t>& abs32, bool arm) {
  int markers = 0;
  const uint32_t type = arm ? 23 : 8;
  for (const auto& s : t.sections) {
    if (s.type != kvpatch::SHT_REL || abs32.empty()) continue;
    const uint64_t count = s.size / s.entsize;
    uint64_t first = 0;
    if (arm)
      while (first < count && Le(f, s.offset + 8 * first, 4) != abs32[0]) ++first;
    if (abs32.size() > count || first + abs32.size() > count) continue;
    bool match = true;
    for (size_t k = 0; k < abs32.size() && match; ++k)
      match = Le(f, s.offset + 8 * (first + k), 4) == abs32[k] &&
              Le(f, s.offset + 8 * (first + k) + 4, 4) == type;
    markers += match;
  }
  return markers;
}

// Every rel32 candidate the scanning rules give, with its operand's file offset.
struct Candidate {
  Reference ref;
  uint64_t offset;  // of the operand (x86) or instruction (ARM), through the section
  uint32_t size;
};

std::vector<Candidate> X86Candidates(const std::vector<uint8_t>& f, const Tables& t, bool x64) {
  std::vector<Candidate> out;
  for (const auto& s : t.sections) {
    if (s.type != kvpatch::SHT_PROGBITS) continue;
    const uint8_t* b = f.data() + s.offset;
    for (uint64_t p = 0; p < s.size;) {
      const uint64_t left = s.size - p;
      uint64_t operand = 0;
      if (left >= 5 && (b[p] == 0xE8 || b[p] == 0xE9))
        operand = p + 1;
      else if (left >= 6 && b[p] == 0x0F && b[p + 1] >= 0x80 && b[p + 1] <= 0x8F &&
               b[p + 1] != 0x8A && b[p + 1] != 0x8B)
        operand = p + 2;
      else if (x64 && left >= 6 && b[p] == 0xFF && (b[p + 1] == 0x15 || b[p + 1] == 0x25))
        operand = p + 2;
      else if (x64 && left >= 7 && (b[p] == 0x48 || b[p] == 0x49) &&
               (b[p + 1] == 0x8B || b[p + 1] == 0x8D) && (b[p + 2] & 0xC7) == 5)
        operand = p + 3;
      if (operand != 0) {
        const uint32_t rva = static_cast<uint32_t>(s.addr + operand);
        const uint32_t target = rva + 4 + static_cast<uint32_t>(Le(f, s.offset + operand, 4));
        if (t.InLoad(target)) {
          out.push_back({{rva, target, -1}, s.offset + operand, 4});
          p = operand + 4;
          continue;
        }
      }
      ++p;
    }
  }
  return out;
}

std::vector<Candidate> ArmCandidates(const std::vector<uint8_t>& f, const Tables& t) {
  std::vector<Candidate> out;
  for (const auto& s : t.sections) {
    if (s.type != kvpatch::SHT_PROGBITS) continue;
    bool aligned = true;
    for (uint64_t p = 0; p < s.size;) {
      const uint64_t left = s.size - p;
      const uint32_t hw = left >= 2 ? static_cast<uint32_t>(Le(f, s.offset + p, 2)) : 0;
      const uint32_t hw2 = left >= 4 ? static_cast<uint32_t>(Le(f, s.offset + p + 2, 2)) : 0;
      int kind = -1;
      uint32_t word = 0;
      if (left >= 3 && (hw >> 12) == 0xD)
        kind = kvpatch::THUMB_B8, word = hw;
      else if (left >= 3 && (hw >> 11) == 0x1C)
        kind = kvpatch::THUMB_B11, word = hw;
      else if (left >= 5 && (hw >> 11) == 0x1E && (hw2 & 0x8000) != 0)
        kind = (hw2 & 0x5000) ? kvpatch::THUMB2_BL25 : kvpatch::THUMB2_BCC21, word = hw << 16 | hw2;
      else if (left >= 5 && aligned && ((hw2 >> 9) & 7) == 5)
        kind = kvpatch::ARM_B24, word = hw2 << 16 | hw;
      if (kind >= 0) {
        const uint32_t rva = static_cast<uint32_t>(s.addr + p);
        uint16_t op = 0;
        uint32_t offset = 0;
        EXPECT_TRUE(kvpatch::ArmBranchForms::CompressBranch(
            static_cast<kvpatch::ArmBranchKind>(kind), word, rva, &op, &offset));
        if (t.InLoad(rva + offset)) {
          const uint32_t size = kind <= static_cast<int>(kvpatch::THUMB_B11) ? 2 : 4;
          out.push_back({{rva, rva + offset, kind}, s.offset + p, size});
          p += size;
          aligned = true;
          continue;
        }
      }
      p += 2;
      aligned = !aligned;
    }
  }
  return out;
}

class ElfFixtureTest : public ::testing::TestWithParam<Fixture> {
 protected:
  void SetUp() override {
    file_ = ReadFixture(GetParam().file);
    ASSERT_GT(file_.size(), 1000u) << GetParam().file;
    reader_ = elftest::MakeReader(GetParam().kind, file_);
    ASSERT_TRUE(reader_->ReadHeader());
    program_ = std::make_unique<DisassembledProgram>(GetParam().kind);
    ASSERT_TRUE(reader_->DisassembleInto(program_.get()));
  }

  std::vector<uint8_t> file_;
  std::unique_ptr<kvpatch::Disassembler> reader_;
  std::unique_ptr<DisassembledProgram> program_;
};

TEST_P(ElfFixtureTest, Abs32ReferencesAndMarkersFollowTheRelocations) {
  const Tables tables(file_);
  const bool arm = GetParam().kind == kvpatch::ELF_32_ARM;
  std::vector<uint32_t> locations;
  if (GetParam().kind != kvpatch::ELF_64_X64)
    locations = Abs32Locations(file_, tables, arm ? 23 : 8);

  std::vector<Reference> expected;
  for (uint32_t rva : locations) {
    uint64_t offset = 0;
    ASSERT_TRUE(tables.FileOffset(rva, &offset));
    expected.push_back({rva, static_cast<uint32_t>(Le(file_, offset, 4)), -1});
  }
  std::vector<Reference> found;
  int markers = 0;
  elftest::ForEachInstruction(*program_, [&](const kvpatch::Instruction* insn, uint32_t rva) {
    if (insn->op() == kvpatch::OP_ABS32)
      found.push_back({rva, kvpatch::Instruction::Abs32LabelOf(insn)->rva, -1});
    if (insn->op() == kvpatch::OP_ELF_RELOCS || insn->op() == kvpatch::OP_ELF_ARM_RELOCS) ++markers;
  });
  EXPECT_EQ(found, expected);
  if (GetParam().kind != kvpatch::ELF_64_X64) {
    EXPECT_FALSE(expected.empty());
  }
  EXPECT_EQ(markers, ExpectedMarkers(file_, tables, locations, arm));
  EXPECT_EQ(markers, GetParam().markers);
  // One label per distinct target, counting its references.
  std::map<uint32_t, int32_t> targets;
  for (const Reference& r : expected) ++targets[r.target];
  ASSERT_EQ(program_->abs32_labels().size(), targets.size());
  for (const auto& entry : program_->abs32_labels())
    EXPECT_EQ(entry.second.count, targets[entry.first]) << std::hex << entry.first;
}

TEST_P(ElfFixtureTest, Rel32ReferencesFollowTheScanningRules) {
  const Tables tables(file_);
  const bool arm = GetParam().kind == kvpatch::ELF_32_ARM;
  std::vector<Candidate> candidates =
      arm ? ArmCandidates(file_, tables)
          : X86Candidates(file_, tables, GetParam().kind == kvpatch::ELF_64_X64);
  std::vector<uint64_t> abs32_offsets;
  if (GetParam().kind != kvpatch::ELF_64_X64)
    for (uint32_t rva : Abs32Locations(file_, tables, arm ? 23 : 8)) {
      uint64_t offset = 0;
      ASSERT_TRUE(tables.FileOffset(rva, &offset));
      abs32_offsets.push_back(offset);
    }
  // The walk keeps a candidate when the program headers put it where the scan found it
  // (sections outside memory, such as .gnu_debuglink at address 0, lose theirs), and when
  // no abs32 location starts 0 to 3 bytes into it or covers its first byte.
  std::vector<Reference> expected;
  for (const Candidate& c : candidates) {
    uint64_t mapped = 0;
    if (!tables.FileOffset(c.ref.rva, &mapped) || mapped != c.offset) continue;
    const bool beaten = std::any_of(abs32_offsets.begin(), abs32_offsets.end(), [&](uint64_t a) {
      return (c.offset <= a && a <= c.offset + 3) || (a < c.offset && c.offset < a + 4);
    });
    if (!beaten) expected.push_back(c.ref);
  }
  std::vector<Reference> found;
  elftest::ForEachInstruction(*program_, [&](const kvpatch::Instruction* insn, uint32_t rva) {
    if (insn->op() == kvpatch::OP_REL32)
      found.push_back({rva, kvpatch::Instruction::Rel32LabelOf(insn)->rva, -1});
    if (insn->op() == kvpatch::OP_REL32_ARM) {
      const auto* branch = static_cast<const kvpatch::Rel32ArmInstruction*>(insn);
      found.push_back({rva, branch->label()->rva, (branch->compressed_op() >> 12) - 1});
      // The branch keeps a pointer to its own bytes, which trimming falls back on.
      uint64_t offset = 0;
      ASSERT_TRUE(tables.FileOffset(rva, &offset));
      EXPECT_EQ(branch->bytes(), file_.data() + offset);
      EXPECT_EQ(branch->operand_size(), branch->compressed_op() >> 12 <= 2 ? 2 : 4);
    }
  });
  std::sort(expected.begin(), expected.end());
  std::sort(found.begin(), found.end());
  EXPECT_GT(found.size(), 50u);
  EXPECT_EQ(found.size(), expected.size());
  EXPECT_TRUE(found == expected);
}

TEST_P(ElfFixtureTest, ComesBackByteForByte) {
  // As the patch applier does: ARM programs lose their rarely used branch labels first.
  ASSERT_TRUE(program_->TrimLabels());
  bool ok = false;
  const std::vector<uint8_t> rebuilt = elftest::Rebuild(*program_, &ok);
  ASSERT_TRUE(ok);
  const std::vector<uint8_t> covered(file_.begin(), file_.begin() + reader_->length());
  ASSERT_EQ(rebuilt.size(), covered.size());
  EXPECT_TRUE(rebuilt == covered)
      << "first difference at "
      << (std::mismatch(rebuilt.begin(), rebuilt.end(), covered.begin()).first - rebuilt.begin());
}

TEST_P(ElfFixtureTest, SameResultTwiceAndOnTwoThreads) {
  auto stored_once = [this] {
    auto reader = elftest::MakeReader(GetParam().kind, file_);
    DisassembledProgram program(GetParam().kind);
    std::vector<uint8_t> stored;
    bool ok = reader->ReadHeader() && reader->DisassembleInto(&program) && program.TrimLabels();
    if (ok) elftest::Rebuild(program, &ok, &stored);
    return ok ? stored : std::vector<uint8_t>();
  };
  const std::vector<uint8_t> first = stored_once();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(stored_once(), first);
  std::vector<uint8_t> a, b;
  std::thread ta([&] { a = stored_once(); });
  std::thread tb([&] { b = stored_once(); });
  ta.join();
  tb.join();
  EXPECT_EQ(a, first);
  EXPECT_EQ(b, first);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ElfFixtureTest, ::testing::ValuesIn(kFixtures),
                         [](const ::testing::TestParamInfo<Fixture>& info) {
                           return SafeName(info.param.file);
                         });

}  // namespace
