// Where the executables of a file lie: the architectures of a Mach-O universal file, or
// the file itself. The packed-file writer stores each one as an encoded program, and the
// ensemble patch writer names them as the elements of a patch; both find them here, so a
// file is split the same way by each.
#ifndef KVPATCH_ELEMENT_FINDER_H_
#define KVPATCH_ELEMENT_FINDER_H_

#include <cstddef>
#include <cstdint>

#include "engine_types.h"

namespace kvpatch {

// One executable inside a file: [offset, offset + length) holds an executable of the kind.
struct ExecutableElement {
  uint64_t offset;
  uint64_t length;
  ExecutableKind kind;
};

// A universal file is split only when it holds at least this many bytes...
constexpr uint64_t kUniversalMinimumSize = 4096;
// ... and names at most this many architectures, so a file never has more elements.
constexpr uint32_t kUniversalMaximumArchitectures = 8;

// The elements of one file, in the order found.
struct ExecutableElements {
  size_t count = 0;
  ExecutableElement items[kUniversalMaximumArchitectures];
};

// Finds the elements of [data, data + length).
//
// A universal file (at least kUniversalMinimumSize bytes, first bytes CA FE BA BE, at
// most kUniversalMaximumArchitectures architectures) is split first: each architecture
// that a reader accepts becomes an element with the offset and size of the universal
// header, in header order; one that no reader accepts is skipped, and so is one of size 0.
// An architecture that passes the end of the file or overlaps an element already found
// abandons the split.
// Otherwise, or when no architecture was accepted, the whole file is tried and becomes
// the element [0, covered length) when a reader accepts it.
//
// STATUS_OK with at least one element; STATUS_UNKNOWN_EXECUTABLE with none when nothing
// was accepted. Any other status is the detection's own, passed on. The buffer is only
// read; none is allowed for length 0.
[[nodiscard]] EngineStatus FindExecutableElements(const uint8_t* data, uint64_t length,
                                                  ExecutableElements* elements);

}  // namespace kvpatch

#endif  // KVPATCH_ELEMENT_FINDER_H_
