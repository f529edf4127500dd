// Label numbering of the ensemble patch writer. The applier numbers an old element's
// labels by itself (in rising rva order), but the writer may number the new element's
// labels as it likes: its encoded program assembles to the same bytes whatever the
// numbering. Giving a new label the index of the old label it stands for keeps the index
// lists of the two programs alike where the code is alike, which is what makes the element
// diff small.
#ifndef KVPATCH_LABEL_ALIGNMENT_H_
#define KVPATCH_LABEL_ALIGNMENT_H_

#include <cstdint>

#include "disassembled_program.h"
#include "streams.h"

namespace kvpatch {

// New bytes [new_start, new_start + length) were made from the old bytes at old_start, as
// one copy run of a byte diff says.
struct CopyRun {
  uint64_t new_start;
  uint64_t old_start;
  uint64_t length;
};

// The copy runs of a headerless BYTEDIFF_RAW diff, in rising new order. False for any
// other form or a diff that does not parse.
[[nodiscard]] bool ReadCopyRuns(const uint8_t* diff, uint64_t length, CheckedArray<CopyRun>* runs);

// Renumbers the labels of new_program (parsed from [new_offset, +new_length) of the new
// file, and trimmed) after those of old_program (likewise from the old file): a new label
// whose target lies in bytes that the copy runs (from the old file to the new) made from an
// old label's target takes that label's index; every other label gets a free index next
// to a numbered neighbour (DisassembledProgram::AssignLabelIndexes). False, with the
// program's numbering unchanged, when the programs' bytes cannot be placed in their
// elements.
[[nodiscard]] bool AlignLabelIndexes(const DisassembledProgram& old_program, uint64_t old_offset,
                                     uint64_t old_length, DisassembledProgram* new_program,
                                     uint64_t new_offset, uint64_t new_length,
                                     const CheckedArray<CopyRun>& runs);

}  // namespace kvpatch

#endif  // KVPATCH_LABEL_ALIGNMENT_H_
