// Shared helpers of the ELF reader tests: making a reader by kind, a readable dump of a
// program's instructions, and a log sink that keeps the engine's messages.
#ifndef KV_TESTS_ENGINE_ELF_ELF_TEST_UTIL_H_
#define KV_TESTS_ENGINE_ELF_ELF_TEST_UTIL_H_

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "disassembled_program.h"
#include "disassembler_elf_arm.h"
#include "disassembler_elf_x86.h"
#include "encoded_program.h"
#include "log.h"
#include "streams.h"

namespace elftest {

inline std::unique_ptr<kvpatch::Disassembler> MakeReader(kvpatch::ExecutableKind kind,
                                                         const std::vector<uint8_t>& bytes) {
  switch (kind) {
    case kvpatch::EXE_ELF_32_X86:
      return std::make_unique<kvpatch::DisassemblerElf32X86>(bytes.data(), bytes.size());
    case kvpatch::ELF_64_X64:
      return std::make_unique<kvpatch::DisassemblerElf64X64>(bytes.data(), bytes.size());
    case kvpatch::ELF_32_ARM:
      return std::make_unique<kvpatch::DisassemblerElf32ARM>(bytes.data(), bytes.size());
    default: return nullptr;
  }
}

inline std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", v);
  return text;
}

// One line per instruction, joined with "; ":
//   origin 100, bytes 5, byte 90, rel32 110, abs32 2000, arm <kind> <target>, elf-relocs,
//   arm-relocs.
inline std::string Dump(const kvpatch::DisassembledProgram& program) {
  using namespace kvpatch;
  std::string out;
  const auto& list = program.instructions();
  for (uint64_t i = 0; i < list.size(); ++i) {
    const Instruction* insn = list[i];
    std::string line;
    switch (insn->op()) {
      case OP_ORIGIN:
        line = "origin " + Hex(static_cast<const OriginInstruction*>(insn)->rva());
        break;
      case OP_BYTE: line = "byte " + Hex(static_cast<const ByteInstruction*>(insn)->value()); break;
      case OP_BYTES:
        line = "bytes " + std::to_string(static_cast<const BytesInstruction*>(insn)->length());
        break;
      case OP_REL32: line = "rel32 " + Hex(Instruction::Rel32LabelOf(insn)->rva); break;
      case OP_ABS32: line = "abs32 " + Hex(Instruction::Abs32LabelOf(insn)->rva); break;
      case OP_REL32_ARM: {
        const auto* arm = static_cast<const Rel32ArmInstruction*>(insn);
        line = "arm " + std::to_string((arm->compressed_op() >> 12) - 1) + " " +
               Hex(arm->label()->rva);
        break;
      }
      case OP_ELF_RELOCS: line = "elf-relocs"; break;
      case OP_ELF_ARM_RELOCS: line = "arm-relocs"; break;
      default: line = "op " + std::to_string(insn->op()); break;
    }
    if (!out.empty()) out += "; ";
    out += line;
  }
  return out;
}

// Visits each instruction with the rva it is assembled at (origins set it; everything
// else moves it on by the bytes it stands for).
template <class Visit>
void ForEachInstruction(const kvpatch::DisassembledProgram& program, Visit visit) {
  using namespace kvpatch;
  uint32_t rva = 0;
  const auto& list = program.instructions();
  for (uint64_t i = 0; i < list.size(); ++i) {
    const Instruction* insn = list[i];
    visit(insn, rva);
    switch (insn->op()) {
      case OP_ORIGIN: rva = static_cast<const OriginInstruction*>(insn)->rva(); break;
      case OP_BYTE: rva += 1; break;
      case OP_BYTES: rva += static_cast<const BytesInstruction*>(insn)->length(); break;
      case OP_REL32:
      case OP_ABS32: rva += 4; break;
      case OP_REL32_ARM:
        rva += static_cast<const Rel32ArmInstruction*>(insn)->operand_size();
        break;
      default: break;
    }
  }
}

// The program's bytes as the patch applier rebuilds them: encode, store into a flattened
// stream set, parse that back, load and assemble. Empty with *ok false on any failure;
// *stored receives the flattened set when given.
inline std::vector<uint8_t> Rebuild(const kvpatch::DisassembledProgram& program, bool* ok,
                                    std::vector<uint8_t>* stored = nullptr) {
  using namespace kvpatch;
  *ok = false;
  std::unique_ptr<EncodedProgram, void (*)(EncodedProgram*)> encoded(program.Encode(),
                                                                     FreeEncodedProgram);
  if (!encoded) return {};
  StreamWriterSet set;
  if (StoreEncodedProgram(encoded.get(), &set) != STATUS_OK) return {};
  StreamWriter flat;
  if (!set.CopyTo(&flat)) return {};
  if (stored != nullptr) stored->assign(flat.data(), flat.data() + flat.size());
  StreamReaderSet readers;
  if (!readers.Parse(flat.data(), flat.size())) return {};
  EncodedProgram* loaded_raw = nullptr;
  if (LoadEncodedProgram(&readers, &loaded_raw) != STATUS_OK) return {};
  std::unique_ptr<EncodedProgram, void (*)(EncodedProgram*)> loaded(loaded_raw, FreeEncodedProgram);
  StreamWriter out;
  if (AssembleProgram(loaded.get(), &out) != STATUS_OK) return {};
  *ok = true;
  return std::vector<uint8_t>(out.data(), out.data() + out.size());
}

// Keeps the text of every engine message while it is registered.
class LogCapture : public korlog::LogBase {
 public:
  void OnCritical() override {}
  void Notify(int) override {}
  void WriteLine(const std::string& message, korlog::LogLevel, const std::string&, uint64_t,
                 const std::string&, const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(message);
  }
  std::vector<std::string> messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

}  // namespace elftest

#endif  // KV_TESTS_ENGINE_ELF_ELF_TEST_UTIL_H_
