// The header checks of the three ELF readers: one table of header changes, each run
// against every reader, reaching every reject reason, plus the covered length.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "elf_builder.h"
#include "elf_test_util.h"

namespace {

using elftest::ElfBuilder;
using elftest::PutLe;
using kvpatch::ExecutableKind;

// One reader under test. The fields is64 and machine shape the file that ValidImage builds, while
// kind picks the reader and is what Kind() must return after an accepted header, so the three
// values of a row have to agree.
struct ReaderCase {
  const char* name;
  ExecutableKind kind;
  bool is64;
  uint16_t machine;
};

const ReaderCase kReaders[] = {
    {"Elf32X86", kvpatch::EXE_ELF_32_X86, false, elftest::kX86},
    {"Elf64X64", kvpatch::ELF_64_X64, true, elftest::kX64},
    {"Elf32ARM", kvpatch::ELF_32_ARM, false, elftest::kArm},
};

// A small file every reader accepts: one PT_LOAD over the whole file, a null section and a
// code section; the section header table ends exactly at the end of the file.
ElfBuilder ValidImage(const ReaderCase& reader) {
  ElfBuilder b(reader.is64, reader.machine);
  // The segment and the code section both end at 0x110 (0x100 + 0x10 for the section), so the
  // section header table behind them reaches furthest. The covered-length tests depend on that.
  b.AddSegment({kvpatch::PT_LOAD, 0, 0, 0x110, 0x110});
  b.AddSection({0, 0, 0, 0, 0});
  b.AddSection({kvpatch::SHT_PROGBITS, 0x100, 0x100, 0x10, 0});
  b.Put(0x100, std::vector<uint8_t>(0x10, 0x90));
  return b;
}

// One edit to the bytes of a valid image and the outcome it must give. The builder is passed along
// because field offsets and header sizes differ between ELF32 and ELF64.
struct HeaderCase {
  const char* name;
  std::function<void(std::vector<uint8_t>*, const ElfBuilder&)> change;
  // Compared as a whole string, so it has to match the reader's text exactly.
  const char* reason;  // nullptr: accepted
};

const HeaderCase kHeaderCases[] = {
    {"Valid", [](std::vector<uint8_t>*, const ElfBuilder&) {}, nullptr},
    // 52 (64) bytes are the smallest header; one less is too small.
    {"OneByteBelowHeader",
     [](std::vector<uint8_t>* f, const ElfBuilder& b) { f->resize(b.header_size() - 1); },
     "Too small"},
    {"EmptyBuffer", [](std::vector<uint8_t>* f, const ElfBuilder&) { f->clear(); }, "Too small"},
    {"HeaderOnlyPassesTheSizeCheck",
     [](std::vector<uint8_t>* f, const ElfBuilder& b) { f->resize(b.header_size()); },
     "Out of bounds section header table offset"},
    {"NoMagic", [](std::vector<uint8_t>* f, const ElfBuilder&) { (*f)[1] = 'e'; },
     "No Magic Number"},
    {"Relocatable", [](std::vector<uint8_t>* f, const ElfBuilder&) { PutLe(f, 16, 1, 2); },
     "Not an executable file or shared library"},
    {"Core", [](std::vector<uint8_t>* f, const ElfBuilder&) { PutLe(f, 16, 4, 2); },
     "Not an executable file or shared library"},
    {"Executable", [](std::vector<uint8_t>* f, const ElfBuilder&) { PutLe(f, 16, 2, 2); }, nullptr},
    {"OtherMachine", [](std::vector<uint8_t>* f, const ElfBuilder&) { PutLe(f, 18, 8, 2); },
     "Not a supported architecture"},
    {"Version2", [](std::vector<uint8_t>* f, const ElfBuilder&) { PutLe(f, 20, 2, 4); },
     "Unknown file version"},
    // Neither the class nor the data-encoding byte is looked at.
    {"ClassAndEncodingIgnored",
     [](std::vector<uint8_t>* f, const ElfBuilder&) {
       (*f)[4] ^= 3;
       (*f)[5] = 2;
     },
     nullptr},
    {"SectionHeaderSize",
     [](std::vector<uint8_t>* f, const ElfBuilder& b) {
       // One more than the proper entry size: 41 instead of 40 for ELF32, 65 instead of 64 for
       // ELF64.
       PutLe(f, b.shentsize_field(), b.section_header_size() + 1, 2);
     },
     "Unexpected section header size"},
    {"SectionTableAtEnd",
     [](std::vector<uint8_t>* f, const ElfBuilder& b) {
       // An offset equal to the file size points at no byte, so the offset check itself must fail.
       // In the next case the offset stays inside the file and only the end of the table is out of
       // bounds, which has its own reason.
       PutLe(f, b.shoff_field(), f->size(), b.word());
     },
     "Out of bounds section header table offset"},
    {"SectionTableOneBytePastEnd",
     [](std::vector<uint8_t>* f, const ElfBuilder&) { f->pop_back(); },
     "Out of bounds section header table"},
    {"SectionCountTooLarge",
     [](std::vector<uint8_t>* f, const ElfBuilder& b) { PutLe(f, b.shnum_field(), 0xFFFF, 2); },
     "Out of bounds section header table"},
    // A huge offset must not wrap past the check.
    {"SectionOffsetHuge",
     [](std::vector<uint8_t>* f, const ElfBuilder& b) {
       // With two section headers, offset plus table size would wrap to a small value inside the
       // file: 0xFFFFFFF0 + 80 gives 0x40 in 32 bits, and 0xFFFFFFFFFFFFFFF7 + 128 gives 0x77 in
       // 64 bits. Only a check of the offset on its own catches this.
       PutLe(f, b.shoff_field(), b.is64() ? ~uint64_t{0} - 8 : 0xFFFFFFF0u, b.word());
     },
     "Out of bounds section header table offset"},
    {"ProgramTableAtEnd",
     [](std::vector<uint8_t>* f, const ElfBuilder& b) {
       PutLe(f, b.phoff_field(), f->size(), b.word());
     },
     "Out of bounds program header table offset"},
    {"ProgramTableEndsAtEnd",
     [](std::vector<uint8_t>* f, const ElfBuilder& b) {
       // The single program header now ends exactly at the file size, which is still in bounds. It
       // overlaps the last section header, and the header check accepts that.
       PutLe(f, b.phoff_field(), f->size() - b.program_header_size(), b.word());
     },
     nullptr},
    {"ProgramTableOneBytePastEnd",
     [](std::vector<uint8_t>* f, const ElfBuilder& b) {
       // One byte further on, the offset is still inside the file but the table ends at size + 1,
       // so the reason names the table and not its offset.
       PutLe(f, b.phoff_field(), f->size() - b.program_header_size() + 1, b.word());
     },
     "Out of bounds program header table"},
    {"ProgramCountTooLarge",
     [](std::vector<uint8_t>* f, const ElfBuilder& b) { PutLe(f, b.phnum_field(), 0xFFFF, 2); },
     "Out of bounds program header table"},
};

class ElfHeaderTest : public ::testing::TestWithParam<std::tuple<ReaderCase, HeaderCase>> {};

TEST_P(ElfHeaderTest, ChecksTheHeaderInOrder) {
  const ReaderCase& reader = std::get<0>(GetParam());
  const HeaderCase& change = std::get<1>(GetParam());
  const ElfBuilder builder = ValidImage(reader);
  std::vector<uint8_t> file = builder.Build();
  // The edit comes before the reader is made, because the reader works on this buffer and a resize
  // could move its storage.
  change.change(&file, builder);
  auto disassembler = elftest::MakeReader(reader.kind, file);
  // A new reader already carries a reason, so the nullptr expected below shows that a successful
  // ReadHeader clears it.
  ASSERT_STREQ(disassembler->failure_reason(), "uninitialized");
  const bool accepted = disassembler->ReadHeader();
  if (change.reason == nullptr) {
    EXPECT_TRUE(accepted);
    EXPECT_EQ(disassembler->failure_reason(), nullptr);
    EXPECT_EQ(disassembler->Kind(), reader.kind);
  } else {
    EXPECT_FALSE(accepted);
    EXPECT_STREQ(disassembler->failure_reason(), change.reason);
    // A rejected reader refuses to disassemble.
    kvpatch::DisassembledProgram program(reader.kind);
    EXPECT_FALSE(disassembler->DisassembleInto(&program));
    // The refusal must also leave the program empty, with no partial output.
    EXPECT_EQ(program.instructions().size(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(AllReaders, ElfHeaderTest,
                         ::testing::Combine(::testing::ValuesIn(kReaders),
                                            ::testing::ValuesIn(kHeaderCases)),
                         [](const ::testing::TestParamInfo<ElfHeaderTest::ParamType>& info) {
                           // Gives names such as Elf32X86_NoMagic. GoogleTest requires unique
                           // names of letters, digits and underscores, which limits what the name
                           // fields may hold.
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

class ElfCoveredLengthTest : public ::testing::TestWithParam<ReaderCase> {};

// Bytes after the last section, segment and table are not part of the executable.
TEST_P(ElfCoveredLengthTest, LowersTheLengthToWhatTheHeadersCover) {
  const ElfBuilder builder = ValidImage(GetParam());
  std::vector<uint8_t> file = builder.Build();
  // Taken before the padding is added: the section header table ends at this size, so it is the
  // length the reader must come back to.
  const uint64_t covered = file.size();
  file.resize(file.size() + 100, 0xAB);
  auto disassembler = elftest::MakeReader(GetParam().kind, file);
  ASSERT_TRUE(disassembler->ReadHeader());
  EXPECT_EQ(disassembler->length(), covered);
  // Only length() shrinks; end() still marks the end of the whole buffer, the 100 extra bytes
  // included. It points into the vector's own storage, so the vector must outlive the reader.
  EXPECT_EQ(disassembler->end(), file.data() + file.size());
}

// A segment that reaches further than the section table raises the covered length.
TEST_P(ElfCoveredLengthTest, CountsSegmentsOfAnyType) {
  ElfBuilder builder = ValidImage(GetParam());
  // The segment covers file offsets 0 to 0x1000, past the section header table. Its type is not
  // PT_LOAD, so a reader that counted only loadable segments would report a smaller length.
  builder.AddSegment({6 /* PT_PHDR */, 0, 0, 0x1000, 0x1000});
  std::vector<uint8_t> file = builder.Build();
  // The buffer is larger than the segment, so the expected 0x1000 can be neither the buffer size
  // nor the end of the section table.
  file.resize(0x1800);
  auto disassembler = elftest::MakeReader(GetParam().kind, file);
  ASSERT_TRUE(disassembler->ReadHeader());
  EXPECT_EQ(disassembler->length(), 0x1000u);
}

INSTANTIATE_TEST_SUITE_P(AllReaders, ElfCoveredLengthTest, ::testing::ValuesIn(kReaders),
                         [](const ::testing::TestParamInfo<ReaderCase>& info) {
                           return std::string(info.param.name);
                         });

// The machine decides: an ELF32 x86 file is taken by no other ELF reader.
TEST(ElfReaderChoice, EachReaderTakesOnlyItsOwnMachine) {
  for (const ReaderCase& file_kind : kReaders) {
    const std::vector<uint8_t> file = ValidImage(file_kind).Build();
    for (const ReaderCase& reader : kReaders) {
      auto disassembler = elftest::MakeReader(reader.kind, file);
      // Of the nine pairs only the three with equal kinds may succeed. The two ELF32 files share
      // one layout, so only the machine field tells them apart.
      EXPECT_EQ(disassembler->ReadHeader(), file_kind.kind == reader.kind)
          << file_kind.name << " read by " << reader.name;
    }
  }
}

}  // namespace
