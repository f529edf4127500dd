#include "disassembled_program.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <string>
#include <utility>

#include "encoded_program.h"
#include "log.h"
#include "memory_hints.h"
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
  const uint64_t count = instructions_.size();
  for (uint64_t block = 0; block << kOwnerBlockShift < count; ++block) {
    if (!owners_everywhere_ && (block >= owner_blocks_.size() || owner_blocks_[block] == 0))
      continue;
    const uint64_t first = block << kOwnerBlockShift;
    const uint64_t last = std::min(count, first + (uint64_t{1} << kOwnerBlockShift));
    for (uint64_t i = first; i < last; ++i) {
      Instruction* instruction = instructions_[i];
      if (instruction->op() != OP_BYTE) DestroyInstruction(instruction);
    }
  }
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
    case OP_ORIGIN: delete static_cast<OriginInstruction*>(instruction); break;
    case OP_PE_RELOCS:
    case OP_ELF_RELOCS:
    case OP_ELF_ARM_RELOCS: delete static_cast<MarkInstruction*>(instruction); break;
    case OP_BYTE: break;
    case OP_REL32:
    case OP_ABS32: delete static_cast<LabelInstruction*>(instruction); break;
    case OP_REL32_ARM: delete static_cast<Rel32ArmInstruction*>(instruction); break;
    case OP_BYTES: delete static_cast<BytesInstruction*>(instruction); break;
  }
}

bool DisassembledProgram::AppendInstruction(Instruction* instruction) {
  if (instruction == nullptr) return false;
  // The list holds the only pointers to the records: a failed growth must keep them.
  if (!instructions_.PushKeeping(instruction)) {
    DestroyInstruction(instruction);
    return false;
  }
  const uint64_t block = (instructions_.size() - 1) >> kOwnerBlockShift;
  if (block >= owner_blocks_.size() &&
      (!owner_blocks_.ReserveKeeping(block + 1) || !owner_blocks_.Resize(block + 1, 0))) {
    owners_everywhere_ = true;  // the record is in the list all the same
    return true;
  }
  owner_blocks_[block] = 1;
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
  if (!instructions_.PushKeeping(byte_records_[value])) return false;
  ++literal_bytes_;
  ++byte_instructions_;
  return true;
}

bool DisassembledProgram::EmitByteRun(const uint8_t* bytes, uint64_t n) {
  if (n == 0) return true;
  if (byte_records_ == nullptr && !MakeByteRecords()) return false;
  if (n > UINT64_MAX - instructions_.size() ||
      !instructions_.ReserveKeeping(instructions_.size() + n))
    return false;
  // Within the reserved room the appends cannot fail.
  Instruction* chunk[256];
  for (uint64_t done = 0; done < n;) {
    const uint64_t count = n - done < 256 ? n - done : 256;
    for (uint64_t i = 0; i < count; ++i) chunk[i] = byte_records_[bytes[done + i]];
    if (!instructions_.Append(chunk, count)) return false;
    done += count;
  }
  literal_bytes_ += n;
  byte_instructions_ += n;
  return true;
}

void DisassembledProgram::ReserveInstructions(uint64_t n) {
  if (instructions_.capacity() >= n || n > UINT64_MAX / sizeof(Instruction*)) return;
  CheckedArray<Instruction*> bigger;
  if (!bigger.Reserve(n)) return;
  // A list of many megabytes is written once, front to back: huge pages spare most of
  // its page faults.
  AdviseHugePages(bigger.data(), n * sizeof(Instruction*));
  if (!bigger.Append(instructions_.data(), instructions_.size())) return;
  instructions_ = std::move(bigger);
}

bool DisassembledProgram::EmitBytes(const uint8_t* bytes, uint32_t length) {
  if (!AppendInstruction(new (std::nothrow) BytesInstruction(bytes, length))) return false;
  literal_bytes_ += length;
  return true;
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

bool DisassembledProgram::EmitRel32Arm(uint16_t compressed_op, Label* label, const uint8_t* bytes,
                                       uint16_t operand_size) {
  if (label == nullptr) {
    LogUnreachable();
    return false;
  }
  return AppendInstruction(new (std::nothrow)
                               Rel32ArmInstruction(compressed_op, label, bytes, operand_size));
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

LabelMap::~LabelMap() {
  for (uint64_t i = 0; i < chunks_.size(); ++i) delete[] chunks_[i];
}

namespace {

// Fibonacci hashing of an rva into a table of 2^bits slots.
uint64_t SlotOf(uint32_t rva, uint64_t mask) {
  return (uint64_t{rva} * 0x9E3779B97F4A7C15ull >> 32) & mask;
}

}  // namespace

Label* LabelMap::Find(uint32_t rva) const {
  const uint64_t mask = slots_.size() - 1;
  if (slots_.size() == 0) return nullptr;
  for (uint64_t i = SlotOf(rva, mask);; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.entry == 0) return nullptr;
    if (slot.rva == rva) return &EntryAt(slot.entry - 1)->second;
  }
}

void LabelMap::Insert(uint32_t rva, uint32_t entry) {
  const uint64_t mask = slots_.size() - 1;
  uint64_t i = SlotOf(rva, mask);
  while (slots_[i].entry != 0) i = (i + 1) & mask;
  slots_[i] = Slot{rva, entry};
}

// Doubles the table (the first has 1024 slots) and places every entry of the map again.
bool LabelMap::GrowSlots() {
  const uint64_t count = slots_.size() == 0 ? 1024 : 2 * slots_.size();
  CheckedArray<Slot> bigger;
  if (count > UINT32_MAX || !bigger.Reserve(count)) return false;
  const Slot empty{0, 0};
  for (uint64_t i = 0; i < count; ++i) {
    if (!bigger.Push(empty)) return false;
  }
  CheckedArray<Slot> old = std::move(slots_);
  slots_ = std::move(bigger);
  for (uint64_t i = 0; i < old.size(); ++i) {
    if (old[i].entry != 0) Insert(old[i].rva, old[i].entry);
  }
  return true;
}

Label* LabelMap::FindOrAdd(uint32_t rva) {
  if (Label* found = Find(rva)) return found;
  // Room first, so that a failure leaves the map as it was.
  if (entries_ >= UINT32_MAX - 1) return nullptr;
  if (2 * (order_.size() + 1) > slots_.size() && !GrowSlots()) return nullptr;
  if (!order_.ReserveKeeping(order_.size() + 1)) return nullptr;
  if (entries_ == chunks_.size() * kChunkEntries) {
    if (!chunks_.ReserveKeeping(chunks_.size() + 1)) return nullptr;
    Entry* chunk = new (std::nothrow) Entry[kChunkEntries];
    if (chunk == nullptr || !chunks_.Push(chunk)) {
      delete[] chunk;
      return nullptr;
    }
  }
  const uint32_t index = static_cast<uint32_t>(entries_++);
  Entry* entry = EntryAt(index);
  *entry = Entry{rva, Label{rva, -1, 0}, index};
  Insert(rva, index + 1);
  if (order_.size() != 0 && order_[order_.size() - 1]->first > rva) sorted_ = false;
  (void)order_.Push(entry);  // within the room reserved above
  return &entry->second;
}

void LabelMap::Sort() const {
  if (sorted_) return;
  Entry** first = order_.data();
  std::sort(first, first + order_.size(),
            [](const Entry* a, const Entry* b) { return a->first < b->first; });
  sorted_ = true;
}

void LabelMap::RemoveCountAtMost(int32_t threshold) {
  Sort();
  uint64_t kept = 0;
  for (uint64_t i = 0; i < order_.size(); ++i) {
    if (order_[i]->second.count > threshold) order_[kept++] = order_[i];
  }
  if (kept == order_.size()) return;
  order_.Truncate(kept);
  // The table is made again over the labels left, in the slots it has.
  for (uint64_t i = 0; i < slots_.size(); ++i) slots_[i] = Slot{0, 0};
  for (uint64_t i = 0; i < order_.size(); ++i) {
    Insert(order_[i]->first, order_[i]->index + 1);
  }
}

const Label& LabelMap::at(uint32_t rva) const {
  const Label* label = Find(rva);
  KORLOG_ASSERT(label != nullptr);
  return *label;
}

LabelMap::Iterator LabelMap::begin() const {
  Sort();
  return Iterator(order_.data());
}

LabelMap::Iterator LabelMap::end() const {
  Sort();
  return Iterator(order_.data() + order_.size());
}

Label* DisassembledProgram::UseLabel(LabelMap* map, uint32_t rva) {
  // A label that cannot be made is none, so that the emit receiving it fails.
  Label* label = map->FindOrAdd(rva);
  if (label == nullptr) return nullptr;
  ++label->count;
  return label;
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

  // The trimmed labels stay alive where they are, so the branches below can still read
  // their counts, and a trim that fails half-way leaves no branch pointing nowhere.
  rel32_labels_.RemoveCountAtMost(kTrimThreshold);

  for (uint64_t i = 0; i < instructions_.size(); ++i) {
    Instruction* instruction = instructions_[i];
    if (instruction->op() != OP_REL32_ARM) continue;
    auto* branch = static_cast<Rel32ArmInstruction*>(instruction);
    if (branch->label()->count > kTrimThreshold) continue;
    if (branch->operand_size() == 0) return false;
    auto* bytes = new (std::nothrow) BytesInstruction(branch->bytes(), branch->operand_size());
    if (bytes == nullptr) return false;
    instructions_[i] = bytes;
    literal_bytes_ += branch->operand_size();
    DestroyInstruction(branch);
  }
  return true;
}

EncodedProgram* DisassembledProgram::Encode() const {
  EncodedProgram* encoded = new (std::nothrow) EncodedProgram();
  if (encoded == nullptr) return nullptr;
  encoded->set_image_base(image_base_);
  // Every instruction but an OP_BYTE is one op, and a run of OP_BYTE instructions one
  // more at most.
  const uint64_t others = instructions_.size() - byte_instructions_;
  encoded->Reserve(literal_bytes_, byte_instructions_ != 0 ? 2 * others + 1 : others);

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
      case OP_PE_RELOCS: ok = encoded->AppendPeRelocs(kind_); break;
      case OP_ELF_RELOCS: ok = encoded->AppendElfRelocs(); break;
      case OP_BYTE: {
        // A run of single bytes merges into one copy whether appended byte by byte or
        // at once; it goes in chunks.
        uint8_t values[512];
        uint32_t count = 0;
        values[count++] = static_cast<const ByteInstruction*>(instruction)->value();
        while (count < sizeof values && i + 1 < instructions_.size() &&
               instructions_[i + 1]->op() == OP_BYTE) {
          ++i;
          values[count++] = static_cast<const ByteInstruction*>(instructions_[i])->value();
        }
        ok = encoded->AppendCopy(count, values);
        break;
      }
      case OP_REL32:
        ok = encoded->AppendRel32(static_cast<uint32_t>(
            static_cast<const LabelInstruction*>(instruction)->label()->index));
        break;
      case OP_ABS32:
        ok = encoded->AppendAbs32(static_cast<uint32_t>(
            static_cast<const LabelInstruction*>(instruction)->label()->index));
        break;
      case OP_REL32_ARM: {
        const auto* branch = static_cast<const Rel32ArmInstruction*>(instruction);
        ok = encoded->AppendRel32Arm(branch->compressed_op(),
                                     static_cast<uint32_t>(branch->label()->index));
        break;
      }
      case OP_ELF_ARM_RELOCS: ok = encoded->AppendElfArmRelocs(); break;
      case OP_BYTES: {
        const auto* run = static_cast<const BytesInstruction*>(instruction);
        ok = encoded->AppendCopy(run->length(), run->bytes());
        break;
      }
      default: LogUnreachable("Unknown Insn OP kind"); break;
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
  // One byte per slot: 1 when used.
  CheckedArray<uint8_t> used;
  int32_t preassigned = 0;
  if (!used.Resize(map->size(), 0)) {
    LogUnreachable();
    return;
  }
  for (const auto& entry : *map) {
    const int32_t index = entry.second.index;
    // -1 is "none"; any other negative index names no slot and would index before the
    // set, so it is left for the steps below to replace.
    if (index < 0) continue;
    const uint64_t slot = static_cast<uint64_t>(index);
    // Doubling, since indexes often come one above the last.
    if (slot >= used.size() && (!used.ReserveKeeping(slot + 1) || !used.Resize(slot + 1, 0))) {
      LogUnreachable();
      return;
    }
    used[slot] = 1;
    ++preassigned;
  }
  LogReaderLine(korlog::DEBUG, (std::to_string(preassigned) + " of " + std::to_string(map->size()) +
                                " labels pre-assigned")
                                   .c_str());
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
  for (auto it = map->end(); it != map->begin();) {
    --it;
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

  LogReaderLine(korlog::DEBUG, ("  fill forward " + std::to_string(forward) + "  backward " +
                                std::to_string(backward) + "  infill " + std::to_string(infill))
                                   .c_str());
}

void DisassembledProgram::PrintLabelCounts() const {
  for (const auto& entry : rel32_labels_)
    if (entry.second.index != -1) std::printf("%d\n", entry.second.count);
}

}  // namespace kvpatch
