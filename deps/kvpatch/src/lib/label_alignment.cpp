#include "label_alignment.h"

#include <algorithm>

namespace kvpatch {

namespace {

// Output bytes [position, position + length) of a program hold the rvas
// [rva, rva + length).
struct ProgramRun {
  uint64_t position;
  uint64_t length;
  uint32_t rva;
};

// Where the program's bytes lie in its element. A relocation table is rebuilt at its mark
// and takes the bytes the rest of the program leaves over; a program with more than one
// mark, or whose bytes do not fit the element, cannot be placed.
bool PlaceProgram(const DisassembledProgram& program, uint64_t element_length,
                  CheckedArray<ProgramRun>* runs) {
  const CheckedArray<Instruction*>& instructions = program.instructions();
  ProgramRun current{0, 0, 0};
  uint64_t position = 0;
  uint64_t first_after_mark = UINT64_MAX;
  int marks = 0;
  const auto close = [&]() { return current.length == 0 || runs->Push(current); };

  for (uint64_t i = 0; i < instructions.size(); ++i) {
    const Instruction* instruction = instructions[i];
    uint64_t size = 0;
    switch (instruction->op()) {
      case OP_ORIGIN:
        if (!close()) return false;
        current = {position, 0, static_cast<const OriginInstruction*>(instruction)->rva()};
        continue;
      case OP_PE_RELOCS:
      case OP_ELF_RELOCS:
      case OP_ELF_ARM_RELOCS:
        if (++marks > 1 || !close()) return false;
        first_after_mark = runs->size();
        current = {position, 0, current.rva + static_cast<uint32_t>(current.length)};
        continue;
      case OP_BYTE: size = 1; break;
      case OP_BYTES: size = static_cast<const BytesInstruction*>(instruction)->length(); break;
      case OP_REL32:
      case OP_ABS32: size = 4; break;
      case OP_REL32_ARM:
        size = static_cast<const Rel32ArmInstruction*>(instruction)->operand_size();
        break;
      default: return false;
    }
    current.length += size;
    position += size;
  }
  if (!close() || position > element_length) return false;
  if (marks == 1) {
    const uint64_t table = element_length - position;
    for (uint64_t k = first_after_mark; k < runs->size(); ++k) (*runs)[k].position += table;
  }
  return true;
}

// The element offset of the rva: the first run that holds it.
bool OffsetOfRva(const CheckedArray<ProgramRun>& runs, uint32_t rva, uint64_t* offset) {
  for (uint64_t k = 0; k < runs.size(); ++k) {
    const ProgramRun& run = runs[k];
    if (rva >= run.rva && rva - run.rva < run.length) {
      *offset = run.position + (rva - run.rva);
      return true;
    }
  }
  return false;
}

// Maps value through the last run that starts at or before it: a run covers [run.*from,
// run.*from + run.length) and maps it onto as many values from run.*to. The runs lie in rising
// order of run.*from; false when that run does not reach value, or there is none.
template <typename Run, typename To>
bool MapThroughRuns(const CheckedArray<Run>& runs, uint64_t Run::*from, To Run::*to, uint64_t value,
                    To* out) {
  const Run* begin = runs.data();
  const Run* end = begin + runs.size();
  const Run* after = std::upper_bound(begin, end, value,
                                      [from](uint64_t v, const Run& run) { return v < run.*from; });
  if (after == begin) return false;
  const Run& run = *(after - 1);
  if (value - run.*from >= run.length) return false;
  *out = run.*to + static_cast<To>(value - run.*from);
  return true;
}

// The rva at the element offset; the runs lie in rising position order.
bool RvaOfOffset(const CheckedArray<ProgramRun>& runs, uint64_t offset, uint32_t* rva) {
  return MapThroughRuns(runs, &ProgramRun::position, &ProgramRun::rva, offset, rva);
}

// The old file offset the copy runs made the new file offset from.
bool OldOffsetOf(const CheckedArray<CopyRun>& runs, uint64_t new_offset, uint64_t* old_offset) {
  return MapThroughRuns(runs, &CopyRun::new_start, &CopyRun::old_start, new_offset, old_offset);
}

struct Assignment {
  uint32_t rva;
  int32_t index;
};

// The old index each label of new_labels stands for, each old index given at most once: a
// label whose target the copy runs made from an old label's target takes that label's
// index. (Guessing the rest from the shift of a placed neighbour measured no better.)
bool MatchLabels(const DisassembledProgram::LabelMap& old_labels,
                 const CheckedArray<ProgramRun>& old_runs, uint64_t old_offset, uint64_t old_length,
                 const DisassembledProgram::LabelMap& new_labels,
                 const CheckedArray<ProgramRun>& new_runs, uint64_t new_offset,
                 const CheckedArray<CopyRun>& copies, CheckedArray<Assignment>* assignments) {
  int32_t slots = 0;
  for (const auto& entry : old_labels) slots = std::max(slots, entry.second.index + 1);
  StreamWriter taken;
  if (!taken.Resize(static_cast<uint64_t>(slots), 0)) return false;

  for (const auto& entry : new_labels) {
    uint64_t in_new = 0, in_old = 0;
    uint32_t old_rva = 0;
    if (!OffsetOfRva(new_runs, entry.second.rva, &in_new) ||
        !OldOffsetOf(copies, new_offset + in_new, &in_old) || in_old < old_offset ||
        in_old - old_offset >= old_length || !RvaOfOffset(old_runs, in_old - old_offset, &old_rva))
      continue;
    const Label* old_label = old_labels.Find(old_rva);
    if (old_label == nullptr) continue;
    const int32_t index = old_label->index;
    if (index < 0 || index >= slots || taken[static_cast<uint64_t>(index)] != 0) continue;
    taken[static_cast<uint64_t>(index)] = 1;
    if (!assignments->Push(Assignment{entry.second.rva, index})) return false;
  }
  return true;
}

}  // namespace

bool ReadCopyRuns(const uint8_t* diff, uint64_t length, CheckedArray<CopyRun>* runs) {
  StreamReader reader(diff, length);
  uint8_t method = 0xFF;
  uint32_t new_size = 0, control = 0, differences = 0, extra = 0;
  StreamReader entries;
  if (!reader.Read(&method, 1) || method != 0 || !reader.ReadVarint32(&new_size) ||
      !reader.ReadVarint32(&control) || !reader.ReadVarint32(&differences) ||
      !reader.ReadVarint32(&extra) || !reader.ReadSubstream(control, &entries))
    return false;
  int64_t new_position = 0, old_position = 0;
  while (!entries.Empty()) {
    int32_t copy = 0, literal = 0, step = 0;
    if (!entries.ReadVarint32Signed(&copy) || !entries.ReadVarint32Signed(&literal) ||
        !entries.ReadVarint32Signed(&step) || copy < 0 || literal < 0)
      return false;
    if (copy > 0) {
      if (old_position < 0) return false;
      const CopyRun run{static_cast<uint64_t>(new_position), static_cast<uint64_t>(old_position),
                        static_cast<uint64_t>(copy)};
      if (!runs->Push(run)) return false;
    }
    new_position += int64_t{copy} + literal;
    old_position += int64_t{copy} + step;
  }
  return true;
}

bool AlignLabelIndexes(const DisassembledProgram& old_program, uint64_t old_offset,
                       uint64_t old_length, DisassembledProgram* new_program, uint64_t new_offset,
                       uint64_t new_length, const CheckedArray<CopyRun>& runs) {
  CheckedArray<ProgramRun> old_runs, new_runs;
  if (!PlaceProgram(old_program, old_length, &old_runs) ||
      !PlaceProgram(*new_program, new_length, &new_runs))
    return false;
  CheckedArray<Assignment> abs32, rel32;
  if (!MatchLabels(old_program.abs32_labels(), old_runs, old_offset, old_length,
                   new_program->abs32_labels(), new_runs, new_offset, runs, &abs32) ||
      !MatchLabels(old_program.rel32_labels(), old_runs, old_offset, old_length,
                   new_program->rel32_labels(), new_runs, new_offset, runs, &rel32))
    return false;

  new_program->ClearLabelIndexes();
  for (uint64_t i = 0; i < abs32.size(); ++i)
    new_program->abs32_labels().Find(abs32[i].rva)->index = abs32[i].index;
  for (uint64_t i = 0; i < rel32.size(); ++i)
    new_program->rel32_labels().Find(rel32[i].rva)->index = rel32[i].index;
  new_program->AssignLabelIndexes();
  return true;
}

}  // namespace kvpatch
