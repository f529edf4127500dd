// Reads a disassembled program back as what a test can compare: where each reference
// sits (the rva of its operand, replayed through the origins) and what it points at.
#ifndef KV_TESTS_PROGRAM_VIEW_H_
#define KV_TESTS_PROGRAM_VIEW_H_

#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "disassembled_program.h"

namespace kvtest {

struct ProgramView {
  std::map<uint32_t, uint32_t> rel32;  // operand rva -> target rva
  std::map<uint32_t, uint32_t> abs32;  // location rva -> target rva
  std::vector<uint32_t> origins;
  std::vector<uint32_t> pe_relocs_marks;  // rvas at which the marker stands
  uint64_t single_bytes = 0;              // OP_BYTE instructions
  uint64_t duplicate_references = 0;      // references emitted twice at one rva
};

inline ProgramView ViewOf(const kvpatch::DisassembledProgram& program) {
  using namespace kvpatch;
  ProgramView view;
  uint32_t rva = 0;
  const CheckedArray<Instruction*>& list = program.instructions();
  for (uint64_t i = 0; i < list.size(); ++i) {
    const Instruction* instruction = list[i];
    switch (instruction->op()) {
      case OP_ORIGIN:
        rva = static_cast<const OriginInstruction*>(instruction)->rva();
        view.origins.push_back(rva);
        break;
      case OP_PE_RELOCS: view.pe_relocs_marks.push_back(rva); break;
      case OP_BYTE:
        ++view.single_bytes;
        rva += 1;
        break;
      case OP_BYTES: rva += static_cast<const BytesInstruction*>(instruction)->length(); break;
      case OP_REL32:
      case OP_ABS32: {
        auto& map = instruction->op() == OP_REL32 ? view.rel32 : view.abs32;
        const Label* label = static_cast<const LabelInstruction*>(instruction)->label();
        if (!map.emplace(rva, label->rva).second) ++view.duplicate_references;
        rva += 4;
        break;
      }
      case OP_REL32_ARM: {
        const auto* arm = static_cast<const Rel32ArmInstruction*>(instruction);
        view.rel32.emplace(rva, arm->label()->rva);
        rva += arm->operand_size();
        break;
      }
      default: break;
    }
  }
  return view;
}

// What a fixture's .expect file (written by the script that made the fixture, from the
// file's own headers) says the program must show.
struct Expectation {
  bool loaded = false;
  uint32_t kind = 0;
  uint64_t covered = 0;
  uint64_t image_base = 0;
  uint32_t size_of_image = 0;
  std::vector<std::pair<uint32_t, uint32_t>> texts;  // {rva, virtual size}
  bool has_relocs = false;
  uint32_t relocs_rva = 0, relocs_size = 0;
  std::map<uint32_t, uint32_t> abs32;
  std::map<uint32_t, uint32_t> rel32;
  std::set<uint32_t> plain;
};

inline Expectation ReadExpectation(const std::string& path) {
  Expectation e;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    uint64_t a = 0, b = 0;
    if (key == "kind" || key == "covered") {
      fields >> std::dec >> a;
      if (key == "kind")
        e.kind = static_cast<uint32_t>(a);
      else
        e.covered = a;
    } else if (key == "image_base") {
      fields >> std::hex >> e.image_base;
    } else if (key == "size_of_image") {
      fields >> std::hex >> a;
      e.size_of_image = static_cast<uint32_t>(a);
    } else if (key == "text") {
      fields >> std::hex >> a >> b;
      e.texts.emplace_back(static_cast<uint32_t>(a), static_cast<uint32_t>(b));
    } else if (key == "relocs") {
      fields >> std::hex >> a >> b;
      e.has_relocs = true;
      e.relocs_rva = static_cast<uint32_t>(a);
      e.relocs_size = static_cast<uint32_t>(b);
    } else if (key == "abs32" || key == "rel32") {
      fields >> std::hex >> a >> b;
      (key == "abs32" ? e.abs32 : e.rel32)[static_cast<uint32_t>(a)] = static_cast<uint32_t>(b);
    } else if (key == "plain") {
      fields >> std::hex >> a;
      e.plain.insert(static_cast<uint32_t>(a));
    }
    e.loaded = true;
  }
  return e;
}

}  // namespace kvtest

#endif  // KV_TESTS_PROGRAM_VIEW_H_
