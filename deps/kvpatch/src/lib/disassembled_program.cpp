#include "disassembled_program.h"

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "encoded_program.h"
#include "log.h"
#include "reader_log.h"

namespace kvpatch {

namespace {

const char kUnreachable[] = "REACHED UNREACHABLE";

void LogUnreachable(const char* what = "") { LogReaderLine(korlog::ERROR, kUnreachable, what); }

}  // namespace

Label* Instruction::Abs32LabelOf(const Instruction* instruction) {
  if (instruction == nullptr || instruction->op() != OP_ABS32) return nullptr;
  return static_cast<const LabelInstruction*>(instruction)->label();
}

Label* Instruction::Rel32LabelOf(const Instruction* instruction) {
  if (instruction == nullptr) return nullptr;
  if (instruction->op() == OP_REL32)
    return static_cast<const LabelInstruction*>(instruction)->label();
  if (instruction->op() == OP_REL32_ARM)
    return static_cast<const Rel32ArmInstruction*>(instruction)->label();
  return nullptr;
}

DisassembledProgram::DisassembledProgram(ExecutableKind kind) : kind_(kind) {}

DisassembledProgram::~DisassembledProgram() {
  for (uint64_t i = 0; i < instructions_.size(); ++i) DestroyInstruction(instructions_[i]);
  if (byte_records_ != nullptr) {
    for (int i = 0; i < 256; ++i) delete byte_records_[i];
    delete[] byte_records_;
  }
}

// The records have no virtual destructor (the head word comes first), so they are
// destroyed through their op. Shared byte records belong to the byte table.
void DisassembledProgram::DestroyInstruction(Instruction* instruction) {
  if (instruction == nullptr) return;
  switch (instruction->op()) {
    case OP_ORIGIN:
      delete static_cast<OriginInstruction*>(instruction);
      break;
    case OP_PE_RELOCS:
    case OP_ELF_RELOCS:
    case OP_ELF_ARM_RELOCS:
      delete static_cast<MarkInstruction*>(instruction);
      break;
    case OP_BYTE:
      break;
    case OP_REL32:
    case OP_ABS32:
      delete static_cast<LabelInstruction*>(instruction);
      break;
    case OP_REL32_ARM:
      delete static_cast<Rel32ArmInstruction*>(instruction);
      break;
    case OP_BYTES:
      delete static_cast<BytesInstruction*>(instruction);
      break;
  }
}

bool DisassembledProgram::AppendInstruction(Instruction* instruction) {
  if (instruction == nullptr) return false;
  // The list holds the only pointers to the records: a failed growth must keep them.
  if (!instructions_.PushKeeping(instruction)) {
    DestroyInstruction(instruction);
    return false;
  }
  return true;
}

bool DisassembledProgram::EmitOrigin(uint32_t rva) {
  return AppendInstruction(new (std::nothrow) OriginInstruction(rva));
}

bool DisassembledProgram::MakeByteRecords() {
  ByteInstruction** table = new (std::nothrow) ByteInstruction*[256];
  if (table == nullptr) return false;
  for (int i = 0; i < 256; ++i) {
    table[i] = new (std::nothrow) ByteInstruction(static_cast<uint8_t>(i));
    if (table[i] == nullptr) {
      for (int j = 0; j < i; ++j) delete table[j];
      delete[] table;
      return false;
    }
  }
  byte_records_ = table;
  return true;
}

bool DisassembledProgram::EmitByte(uint8_t value) {
  if (byte_records_ == nullptr && !MakeByteRecords()) return false;
  // A shared record is never released on a failed append: the table keeps it.
  return instructions_.PushKeeping(byte_records_[value]);
}

bool DisassembledProgram::EmitBytes(const uint8_t* bytes, uint32_t length) {
  return AppendInstruction(new (std::nothrow) BytesInstruction(bytes, length));
}

bool DisassembledProgram::EmitRel32(Label* label) {
  if (label == nullptr) {
    LogUnreachable();
    return false;
  }
  return AppendInstruction(new (std::nothrow) LabelInstruction(OP_REL32, label));
}

bool DisassembledProgram::EmitAbs32(Label* label) {
  if (label == nullptr) {
    LogUnreachable();
    return false;
  }
  return AppendInstruction(new (std::nothrow) LabelInstruction(OP_ABS32, label));
}

bool DisassembledProgram::EmitRel32Arm(uint16_t compressed_op, Label* label,
                                       const uint8_t* bytes, uint16_t operand_size) {
  if (label == nullptr) {
    LogUnreachable();
    return false;
  }
  return AppendInstruction(
      new (std::nothrow) Rel32ArmInstruction(compressed_op, label, bytes, operand_size));
}

bool DisassembledProgram::EmitPeRelocsMark() {
  return AppendInstruction(new (std::nothrow) MarkInstruction(OP_PE_RELOCS));
}

bool DisassembledProgram::EmitElfRelocsMark() {
  return AppendInstruction(new (std::nothrow) MarkInstruction(OP_ELF_RELOCS));
}

bool DisassembledProgram::EmitElfArmRelocsMark() {
  return AppendInstruction(new (std::nothrow) MarkInstruction(OP_ELF_ARM_RELOCS));
}

Label* DisassembledProgram::UseLabel(LabelMap* map, uint32_t rva) {
  auto it = map->find(rva);
  if (it == map->end()) {
    // The map allocates its nodes with the standard allocator; an allocation failure
    // becomes a null label, so that the emit receiving it fails.
    try {
      it = map->emplace(rva, Label{rva, -1, 0}).first;
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  ++it->second.count;
  return &it->second;
}

Label* DisassembledProgram::UseRel32Label(uint32_t rva) { return UseLabel(&rel32_labels_, rva); }

Label* DisassembledProgram::UseAbs32Label(uint32_t rva) { return UseLabel(&abs32_labels_, rva); }

void DisassembledProgram::NumberLabelsOf(LabelMap* map) {
  int32_t index = 0;
  for (auto& entry : *map) {
    if (entry.second.index != -1) LogUnreachable();
    entry.second.index = index++;
  }
}

void DisassembledProgram::NumberLabels() {
  NumberLabelsOf(&abs32_labels_);
  NumberLabelsOf(&rel32_labels_);
}

bool DisassembledProgram::TrimLabels() {
  if (kind_ != ELF_32_ARM) return true;
  LogReaderLine(korlog::DEBUG, "TrimLabels: threshold ", uint64_t{kTrimThreshold});

  // Moving the map's own nodes allocates nothing; the labels stay where they are, so the
  // branches below can still read their counts.
  for (auto it = rel32_labels_.begin(); it != rel32_labels_.end();) {
    if (it->second.count <= kTrimThreshold) {
      auto next = std::next(it);
      trimmed_labels_.insert(rel32_labels_.extract(it));
      it = next;
    } else {
      ++it;
    }
  }

  for (uint64_t i = 0; i < instructions_.size(); ++i) {
    Instruction* instruction = instructions_[i];
    if (instruction->op() != OP_REL32_ARM) continue;
    auto* branch = static_cast<Rel32ArmInstruction*>(instruction);
    if (branch->label()->count > kTrimThreshold) continue;
    if (branch->operand_size() == 0) return false;
    auto* bytes = new (std::nothrow) BytesInstruction(branch->bytes(), branch->operand_size());
    if (bytes == nullptr) return false;
    instructions_[i] = bytes;
    DestroyInstruction(branch);
  }
  return true;
}

EncodedProgram* DisassembledProgram::Encode() const {
  EncodedProgram* encoded = new (std::nothrow) EncodedProgram();
  if (encoded == nullptr) return nullptr;
  encoded->set_image_base(image_base_);

  bool ok = true;
  for (auto it = abs32_labels_.begin(); ok && it != abs32_labels_.end(); ++it)
    ok = encoded->SetAbs32LabelRva(it->second.index, it->second.rva);
  for (auto it = rel32_labels_.begin(); ok && it != rel32_labels_.end(); ++it)
    ok = encoded->SetRel32LabelRva(it->second.index, it->second.rva);
  if (ok) encoded->FinishLabels();

  for (uint64_t i = 0; ok && i < instructions_.size(); ++i) {
    const Instruction* instruction = instructions_[i];
    switch (instruction->op()) {
      case OP_ORIGIN:
        ok = encoded->AppendOrigin(static_cast<const OriginInstruction*>(instruction)->rva());
        break;
      case OP_PE_RELOCS:
        ok = encoded->AppendPeRelocs(kind_);
        break;
      case OP_ELF_RELOCS:
        ok = encoded->AppendElfRelocs();
        break;
      case OP_BYTE: {
        const uint8_t value = static_cast<const ByteInstruction*>(instruction)->value();
        ok = encoded->AppendCopy(1, &value);
        break;
      }
      case OP_REL32:
        ok = encoded->AppendRel32(
            static_cast<uint32_t>(static_cast<const LabelInstruction*>(instruction)->label()->index));
        break;
      case OP_ABS32:
        ok = encoded->AppendAbs32(
            static_cast<uint32_t>(static_cast<const LabelInstruction*>(instruction)->label()->index));
        break;
      case OP_REL32_ARM: {
        const auto* branch = static_cast<const Rel32ArmInstruction*>(instruction);
        ok = encoded->AppendRel32Arm(branch->compressed_op(),
                                     static_cast<uint32_t>(branch->label()->index));
        break;
      }
      case OP_ELF_ARM_RELOCS:
        ok = encoded->AppendElfArmRelocs();
        break;
      case OP_BYTES: {
        const auto* run = static_cast<const BytesInstruction*>(instruction);
        ok = encoded->AppendCopy(run->length(), run->bytes());
        break;
      }
      default:
        LogUnreachable("Unknown Insn OP kind");
        break;
    }
  }

  if (!ok) {
    FreeEncodedProgram(encoded);
    return nullptr;
  }
  return encoded;
}

void DisassembledProgram::ClearLabelIndexes() {
  for (auto& entry : abs32_labels_) entry.second.index = -1;
  for (auto& entry : rel32_labels_) entry.second.index = -1;
}

void DisassembledProgram::AssignLabelIndexes() {
  FillLabelIndexes(&abs32_labels_);
  FillLabelIndexes(&rel32_labels_);
}

// Gives every label without an index a free one, keeping the indexes already set: first
// next to a numbered neighbour (forward, then backward), then the lowest free slots.
void DisassembledProgram::FillLabelIndexes(LabelMap* map) {
  std::vector<bool> used;
  int32_t preassigned = 0;
  try {
    used.assign(map->size(), false);
    for (const auto& entry : *map) {
      const int32_t index = entry.second.index;
      // -1 is "none"; any other negative index names no slot and would index before the
      // set, so it is left for the steps below to replace.
      if (index < 0) continue;
      if (static_cast<uint64_t>(index) >= used.size()) used.resize(uint64_t(index) + 1, false);
      used[index] = true;
      ++preassigned;
    }
  } catch (const std::bad_alloc&) {
    LogUnreachable();
    return;
  }
  korlog::WriteLog(std::to_string(preassigned) + " of " + std::to_string(map->size()) +
                       " labels pre-assigned",
                   korlog::DEBUG, "", 0);
  const int64_t size = static_cast<int64_t>(used.size());

  int32_t forward = 0;
  const Label* previous = nullptr;
  for (auto& entry : *map) {
    Label& label = entry.second;
    if (label.index < 0) {
      const int64_t candidate = previous != nullptr ? int64_t{previous->index} + 1 : 0;
      if (candidate >= 0 && candidate < size && !used[candidate]) {
        label.index = static_cast<int32_t>(candidate);
        used[candidate] = true;
        ++forward;
      }
    }
    previous = &label;
  }

  int32_t backward = 0;
  previous = nullptr;
  for (auto it = map->rbegin(); it != map->rend(); ++it) {
    Label& label = it->second;
    if (label.index < 0) {
      const int64_t above = previous != nullptr ? int64_t{previous->index} : size;
      // Neither 0 nor -1 (nor any other negative index): there is a slot below it.
      if (above > 0 && above - 1 < size && !used[above - 1]) {
        label.index = static_cast<int32_t>(above - 1);
        used[above - 1] = true;
        ++backward;
      }
    }
    previous = &label;
  }

  int32_t infill = 0;
  int64_t running = 0;
  for (auto& entry : *map) {
    Label& label = entry.second;
    if (label.index >= 0) continue;
    while (running < size && used[running]) ++running;
    // There are at least as many slots as labels, so a free one is always found; the
    // bound keeps a miscount from reading past the set.
    if (running >= size) break;
    label.index = static_cast<int32_t>(running);
    used[running] = true;
    ++running;
    ++infill;
  }

  korlog::WriteLog("  fill forward " + std::to_string(forward) + "  backward " +
                       std::to_string(backward) + "  infill " + std::to_string(infill),
                   korlog::DEBUG, "", 0);
}

void DisassembledProgram::PrintLabelCounts() const {
  for (const auto& entry : rel32_labels_)
    if (entry.second.index != -1) std::printf("%d\n", entry.second.count);
}

}  // namespace kvpatch
