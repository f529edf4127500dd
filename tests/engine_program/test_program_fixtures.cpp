// Real executables through the whole program path: each reader disassembles its fixture,
// the program is trimmed and encoded, stored, loaded and assembled, and a packed file made
// from the encoded program and a byte diff restores the executable byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "disassembled_program.h"
#include "disassembler.h"
#include "disassembler_elf_arm.h"
#include "disassembler_elf_x86.h"
#include "disassembler_macho.h"
#include "disassembler_win32.h"
#include "log_capture.h"
#include "packed_file_maker.h"

namespace kvpatch {
namespace {

using namespace testing_support;

struct Fixture {
  const char* name;
  const char* path;  // below tests/fixtures/executables
  std::function<std::unique_ptr<Disassembler>(const uint8_t*, uint64_t)> make;
  // An op the encoded program must hold, so that the path it stands for is exercised
  // (ENC_ARM_BRANCH: some branch op); ENC_ORIGIN when there is none to ask for.
  std::vector<uint32_t> must_have;
};

void PrintTo(const Fixture& f, std::ostream* os) { *os << f.name; }

template <typename Reader>
std::unique_ptr<Disassembler> Make(const uint8_t* data, uint64_t size) {
  return std::make_unique<Reader>(data, size);
}

const Fixture kFixtures[] = {
    {"Elf32Arm",
     "elf/elf32_arm_libatomic.so",
     Make<DisassemblerElf32ARM>,
     {ENC_ARM_BRANCH, ENC_ELF_ARM_RELOCS}},
    {"Elf32ArmLarger",
     "elf/elf32_arm_libgcc_s.so",
     Make<DisassemblerElf32ARM>,
     {ENC_ARM_BRANCH, ENC_ELF_ARM_RELOCS}},
    {"Elf32X86", "elf/elf32_x86_libatomic.so", Make<DisassemblerElf32X86>, {ENC_REL32, ENC_ABS32}},
    {"Elf64X64", "elf/elf64_x64_true", Make<DisassemblerElf64X64>, {ENC_REL32}},
    {"Pe32",
     "pe/pe32_libssp.dll",
     Make<DisassemblerWin32X86>,
     {ENC_REL32, ENC_ABS32, ENC_PE_RELOCS}},
    {"Pe32Plus",
     "pe/pe32plus_libssp.dll",
     Make<DisassemblerWin32X64>,
     {ENC_REL32, ENC_PE64_RELOCS}},
    {"Macho64", "macho/macho64_exe", Make<DisassemblerMacho>, {ENC_REL32}},
};

Bytes ReadFixture(const std::string& path) {
  std::ifstream in(std::string(KV_TEST_DATA_DIR) + "/fixtures/executables/" + path,
                   std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ProgramFixtureTest : public ::testing::TestWithParam<Fixture> {};

TEST_P(ProgramFixtureTest, EncodesStoresAssemblesAndUnpacks) {
  const Bytes file = ReadFixture(GetParam().path);
  ASSERT_FALSE(file.empty()) << GetParam().path;
  std::unique_ptr<Disassembler> reader = GetParam().make(file.data(), file.size());
  ASSERT_TRUE(reader->ReadHeader());
  DisassembledProgram program(reader->Kind());
  ASSERT_TRUE(reader->DisassembleInto(&program));
  ASSERT_TRUE(program.TrimLabels());
  ProgramPtr encoded(program.Encode());
  ASSERT_NE(encoded, nullptr);
  for (uint32_t wanted : GetParam().must_have) {
    bool found = false;
    for (uint64_t i = 0; i < encoded->ops().size() && !found; ++i) {
      const uint32_t op = encoded->ops()[i];
      found = wanted == ENC_ARM_BRANCH ? op >= ENC_ARM_BRANCH : op == wanted;
    }
    EXPECT_TRUE(found) << "no op " << wanted;
  }

  const Bytes stored = StoreToBytes(encoded.get());
  ProgramPtr loaded = LoadFromBytes(stored);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(StoreToBytes(loaded.get()), stored);

  Bytes assembled, again;
  ASSERT_EQ(Assemble(encoded.get(), &assembled), STATUS_OK);
  ASSERT_EQ(Assemble(loaded.get(), &again), STATUS_OK);
  EXPECT_EQ(assembled, again);

  // These well-formed files rebuild exactly: every reference and every rebuilt relocation
  // table comes out as it stood, over the whole length the reader covers.
  ASSERT_EQ(assembled.size(), reader->length());
  size_t differing = 0;
  for (size_t i = 0; i < assembled.size(); ++i) differing += assembled[i] != file[i];
  EXPECT_EQ(differing, 0u);

  const Bytes container = DisAndDiffContainer({loaded.get()}, file);
  LogCapture log;
  StreamWriter out;
  ASSERT_TRUE(UnpackLzmaBuffer(container.data(), container.size(), &out));
  EXPECT_TRUE(log.Errors().empty());
  EXPECT_EQ(Bytes(out.data(), out.data() + out.size()), file);
}

INSTANTIATE_TEST_SUITE_P(Executables, ProgramFixtureTest, ::testing::ValuesIn(kFixtures),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kvpatch
