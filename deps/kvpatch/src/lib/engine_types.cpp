/*
 * Maps executable kinds and engine status codes, both taken as plain numbers, to string literals;
 * callers may keep the pointers and must not free them.
 */
#include "engine_types.h"

namespace kvpatch {

const char* ExecutableKindName(uint32_t kind) {
  // Indexed by the ExecutableKind value, so the order must follow the enum: 3 gives "ELF_32_ARM".
  static const char* const kNames[] = {"UNKNOWN",    "WIN_32_X86", "EXE_ELF_32_X86", "ELF_32_ARM",
                                       "WIN_32_X64", "ELF_64_X64", "MACHO_X86",      "MACHO_X64"};
  // The range check guards the index: 8 would read past the eight entries, so it falls back to
  // entry 0.
  return IsKnownExecutableKind(kind) ? kNames[kind] : kNames[UNKNOWN];
}

const char* EngineStatusName(uint32_t status) {
  // A status added to EngineStatus needs its own case here, or it comes out as "UNKNOWN".
  switch (status) {
    case STATUS_OK: return "STATUS_OK";
    case STATUS_FAILED: return "STATUS_FAILED";
    case STATUS_PATCH_OPEN_FAILED: return "STATUS_PATCH_OPEN_FAILED";
    case STATUS_FILE_IO_FAILED: return "STATUS_FILE_IO_FAILED";
    case STATUS_BAD_MAGIC: return "STATUS_BAD_MAGIC";
    case STATUS_BAD_VERSION: return "STATUS_BAD_VERSION";
    case STATUS_BAD_HEADER: return "STATUS_BAD_HEADER";
    case STATUS_CRC_MISMATCH: return "STATUS_CRC_MISMATCH";
    case STATUS_BAD_ELEMENT_RANGE: return "STATUS_BAD_ELEMENT_RANGE";
    case STATUS_STREAM_ERROR: return "STATUS_STREAM_ERROR";
    case STATUS_STREAM_LEFTOVER: return "STATUS_STREAM_LEFTOVER";
    case STATUS_READ_PROGRAM_FAILED: return "STATUS_READ_PROGRAM_FAILED";
    case STATUS_UNKNOWN_EXECUTABLE: return "STATUS_UNKNOWN_EXECUTABLE";
    case STATUS_DISASSEMBLY_FAILED: return "STATUS_DISASSEMBLY_FAILED";
    case STATUS_ASSEMBLE_FAILED: return "STATUS_ASSEMBLE_FAILED";
    case STATUS_TRIM_FAILED: return "STATUS_TRIM_FAILED";
  }
  return "UNKNOWN";
}

}  // namespace kvpatch
