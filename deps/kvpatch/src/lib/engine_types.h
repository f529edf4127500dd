// The two enumerations every part of the engine shares: the kinds of executable it can
// disassemble and the result code of its program and ensemble operations. Both are stored
// and passed on as plain 32-bit numbers, so any value may arrive from a file; the names
// below cover the unknown ones too.
#ifndef KVPATCH_ENGINE_TYPES_H
#define KVPATCH_ENGINE_TYPES_H

#include <cstdint>

namespace kvpatch {

// The 8-bit character type of the UTF-8 file paths the engine is given.
using oschar = char;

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

// 1 is the only success. Operations pass a failed inner operation's status on unchanged.
enum EngineStatus : uint32_t {
  STATUS_OK = 1,
  STATUS_FAILED = 2,
  STATUS_PATCH_OPEN_FAILED = 3,
  STATUS_FILE_IO_FAILED = 4,
  STATUS_BAD_MAGIC = 5,
  STATUS_BAD_VERSION = 6,
  STATUS_BAD_HEADER = 7,
  STATUS_CRC_MISMATCH = 8,
  STATUS_BAD_ELEMENT_RANGE = 12,
  STATUS_STREAM_ERROR = 20,
  STATUS_STREAM_LEFTOVER = 21,
  STATUS_READ_PROGRAM_FAILED = 23,
  STATUS_UNKNOWN_EXECUTABLE = 24,
  STATUS_DISASSEMBLY_FAILED = 25,
  STATUS_ASSEMBLE_FAILED = 26,
  STATUS_TRIM_FAILED = 28,
};

// "STATUS_OK" and so on; "UNKNOWN" for a value no operation returns.
const char* EngineStatusName(uint32_t status);

}  // namespace kvpatch

#endif  // KVPATCH_ENGINE_TYPES_H
