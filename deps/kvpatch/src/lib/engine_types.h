// The two enumerations every part of the engine shares: the kinds of executable it can
// disassemble and the result code of its program and ensemble operations (EngineStatus,
// which crosses into the updater and so lives in the public header). Both are stored and
// passed on as plain 32-bit numbers, so any value may arrive from a file; the names cover
// the unknown ones too.
#ifndef KVPATCH_ENGINE_TYPES_H
#define KVPATCH_ENGINE_TYPES_H

#include <cstdint>

#include "kvpatch.h"

namespace kvpatch {

// Stored as numbers in the ensemble patch and the packed-file container.
enum ExecutableKind : uint32_t {
  UNKNOWN = 0,
  WIN_32_X86 = 1,      // PE32, x86
  EXE_ELF_32_X86 = 2,  // ELF32, x86
  ELF_32_ARM = 3,      // ELF32, ARM
  WIN_32_X64 = 4,      // PE32+, x86-64
  ELF_64_X64 = 5,      // ELF64, x86-64
  MACHO_X86 = 6,       // Mach-O, i386
  MACHO_X64 = 7,       // Mach-O, x86-64
};

// True for the kinds 1 to 7, the only ones a patch or container may name.
constexpr bool IsKnownExecutableKind(uint32_t kind) {
  return kind >= WIN_32_X86 && kind <= MACHO_X64;
}

// "WIN_32_X86" to "MACHO_X64"; "UNKNOWN" for 0 and for every value outside 1 to 7.
const char* ExecutableKindName(uint32_t kind);

}  // namespace kvpatch

#endif  // KVPATCH_ENGINE_TYPES_H
