// The ELF readers on hostile bytes. Every reader that accepts the header disassembles the
// input; nothing may read outside it, every literal run and branch the program keeps must
// point into it, and whatever disassembles must trim and encode, and assemble without
// crashing.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "disassembled_program.h"
#include "disassembler_elf_arm.h"
#include "disassembler_elf_x86.h"
#include "encoded_program.h"
#include "streams.h"

using namespace kvpatch;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

template <class Reader>
void Run(ExecutableKind kind, const uint8_t* data, size_t size) {
  Reader reader(data, size);
  if (!reader.ReadHeader()) return;
  Check(reader.length() <= size);
  DisassembledProgram program(kind);
  if (!reader.DisassembleInto(&program)) return;

  const uint8_t* end = data + size;
  const auto& list = program.instructions();
  for (uint64_t i = 0; i < list.size(); ++i) {
    const Instruction* insn = list[i];
    if (insn->op() == OP_BYTES) {
      const auto* run = static_cast<const BytesInstruction*>(insn);
      Check(run->bytes() >= data && run->length() <= static_cast<uint64_t>(end - run->bytes()));
    } else if (insn->op() == OP_REL32_ARM) {
      const auto* branch = static_cast<const Rel32ArmInstruction*>(insn);
      Check(branch->bytes() >= data &&
            branch->operand_size() <= static_cast<uint64_t>(end - branch->bytes()));
    }
  }

  Check(program.TrimLabels());
  std::unique_ptr<EncodedProgram, void (*)(EncodedProgram*)> encoded(program.Encode(),
                                                                     FreeEncodedProgram);
  Check(encoded != nullptr);
  // Assembly may refuse a program with two relocation markers of one family; it must
  // only never crash.
  StreamWriter out;
  (void)AssembleProgram(encoded.get(), &out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run<DisassemblerElf32X86>(EXE_ELF_32_X86, data, size);
  Run<DisassemblerElf64X64>(ELF_64_X64, data, size);
  Run<DisassemblerElf32ARM>(ELF_32_ARM, data, size);
  return 0;
}
