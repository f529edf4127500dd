// The program path when memory runs out: every allocation from some point on fails, at
// every point of parsing, trimming and encoding a fixture of each reader. The readers and
// programs grow without exceptions, so each step reports its failure status and nothing
// throws or leaks; with memory to spare the same calls succeed.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "disassembled_program.h"
#include "encoded_program.h"
#include "program_api.h"
#include "safe_name.h"

namespace {

using namespace kvpatch;

std::vector<uint8_t> ReadFixture(const std::string& path) {
  std::ifstream in(std::string(KV_TEST_DATA_DIR) + "/fixtures/executables/" + path,
                   std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

// Parse, trim and encode with the given number of allocations allowed (negative: all).
// The status of the first step that fails, or STATUS_OK.
EngineStatus ParseTrimEncode(const std::vector<uint8_t>& file, long allowed) {
  DisassembledProgram* program = nullptr;
  EncodedProgram* encoded = nullptr;
  EngineStatus status = STATUS_OK;
  allocation_counter::RefuseAfter(allowed);
  try {
    status = ParseExecutable(file.data(), file.size(), &program);
    if (status == STATUS_OK) status = TrimProgramLabels(program);
    if (status == STATUS_OK) status = EncodeProgram(program, &encoded);
  } catch (...) {
    allocation_counter::RefuseAfter(-1);
    ADD_FAILURE() << "an exception left the engine with " << allowed << " allocations allowed";
  }
  allocation_counter::RefuseAfter(-1);
  if (status != STATUS_OK) {
    EXPECT_EQ(encoded, nullptr);
  }
  FreeEncodedProgram(encoded);
  FreeDisassembledProgram(program);
  return status;
}

class ProgramMemoryTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ProgramMemoryTest, EveryFailedAllocationGivesAFailureStatus) {
  const std::vector<uint8_t> file = ReadFixture(GetParam());
  ASSERT_FALSE(file.empty()) << GetParam();
  const uint64_t first = allocation_counter::Allocations();
  ASSERT_EQ(ParseTrimEncode(file, -1), STATUS_OK);
  const long needed = static_cast<long>(allocation_counter::Allocations() - first);
  ASSERT_GT(needed, 0);

  // About 300 failure points spread over the whole path, and the first 40 one by one.
  const long step = needed / 300 + 1;
  for (long allowed = 0; allowed < needed; allowed += allowed < 40 ? 1 : step) {
    const EngineStatus status = ParseTrimEncode(file, allowed);
    EXPECT_TRUE(status == STATUS_DISASSEMBLY_FAILED || status == STATUS_TRIM_FAILED ||
                status == STATUS_FAILED)
        << allowed << " of " << needed << ": " << status;
  }
  EXPECT_EQ(ParseTrimEncode(file, needed), STATUS_OK);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ProgramMemoryTest,
                         ::testing::Values("elf/elf32_x86_libatomic.so", "elf/elf64_x64_true",
                                           "elf/elf32_arm_libatomic.so", "pe/pe32_libssp.dll",
                                           "pe/pe32plus_libssp.dll", "macho/macho64_exe"),
                         [](const auto& info) { return SafeName(info.param); });

}  // namespace
