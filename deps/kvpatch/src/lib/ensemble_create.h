// The ensemble patch writer: a patch that turns an old file into a new one, in the format
// ApplyEnsembleFiles applies (see ensemble.h).
//
// The executables of both files are found as the packed-file writer finds them
// (FindExecutableElements). Each old element is paired with the next new element of its
// kind; each pair becomes a transform over the old element, whose encoded program, made
// exactly as the applier makes it, is diffed against the new element's. The new element's
// labels are numbered after the old element's where the element-free diff lines their
// targets up (AlignLabelIndexes), so that the two programs' index lists agree wherever the
// code does. The final diff
// turns the old file followed by the rebuilt new elements into the new file. A patch
// without elements is that final diff from the old file alone. Both are made, applied in
// memory, and the smaller one that rebuilds the new file is kept.
//
// Nothing in the updater calls the writer; releases are made with it (kvpatch_tool).
#ifndef KVPATCH_ENSEMBLE_CREATE_H_
#define KVPATCH_ENSEMBLE_CREATE_H_

#include <cstdint>

#include "engine_types.h"
#include "streams.h"

namespace kvpatch {

// Which of the two patches CreateEnsemblePatch keeps.
enum EnsemblePatchForm : int {
  // Both are made; the smaller that rebuilds the new file is kept (the element-free one
  // when they are the same size).
  ENSEMBLE_SMALLER = 0,
  // Only the patch with elements (the element-free one when no pair of elements is found).
  ENSEMBLE_WITH_ELEMENTS = 1,
  // Only the element-free patch.
  ENSEMBLE_WITHOUT_ELEMENTS = 2,
};

// What CreateEnsemblePatch made.
struct EnsemblePatchSummary {
  uint32_t elements = 0;               // elements of the kept patch
  uint64_t size_with_elements = 0;     // bytes of the patch with elements; 0: not made
  uint64_t size_without_elements = 0;  // bytes of the element-free patch; 0: not made
};

// Appends to patch a patch from [old_data, old_data + old_length) to
// [new_data, new_data + new_length); patch is handed in empty. Every patch is applied
// before it is kept: true only with a patch that rebuilds the new file byte for byte.
// False after an ERROR line when no patch could be made (old or new file, or the old file
// with the rebuilt elements, of 2 GiB or more; memory), and patch may then hold a partial
// result. DEBUG lines name the elements and the sizes; a patch with elements that did not
// rebuild the new file is dropped with a WARNING line.
[[nodiscard]] bool CreateEnsemblePatch(const uint8_t* old_data, uint64_t old_length,
                                       const uint8_t* new_data, uint64_t new_length,
                                       StreamWriter* patch,
                                       EnsemblePatchForm form = ENSEMBLE_SMALLER,
                                       EnsemblePatchSummary* summary = nullptr);

// CreateEnsemblePatch over files (UTF-8 paths; an existing empty file is zero bytes), the
// patch written whole to patch_path. False after an ERROR line when a file cannot be read
// ("could not open old file", "could not open new file"), no patch could be made, or the
// patch cannot be written ("could not write patch file"); patch_path is then not written.
[[nodiscard]] bool CreateEnsemblePatchFiles(const oschar* old_path, const oschar* new_path,
                                            const oschar* patch_path,
                                            EnsemblePatchForm form = ENSEMBLE_SMALLER,
                                            EnsemblePatchSummary* summary = nullptr);

}  // namespace kvpatch

#endif  // KVPATCH_ENSEMBLE_CREATE_H_
