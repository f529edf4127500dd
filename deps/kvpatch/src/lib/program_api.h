// The engine's program-level entry points: which reader takes a buffer, and the steps
// from an executable to its encoded program (parse, trim, encode). Each step returns an
// EngineStatus; STATUS_OK (1) is the only success.
//
// Every entry takes the executable as (buffer, length). The caller owns the buffer and
// keeps it alive and unchanged while any reader or program made from it lives: programs
// point into it. Nothing here keeps state between calls, so calls on different threads
// need no locking.
#ifndef KVPATCH_PROGRAM_API_H_
#define KVPATCH_PROGRAM_API_H_

#include <cstdint>
#include <memory>

#include "disassembler.h"
#include "engine_types.h"

namespace kvpatch {

class DisassembledProgram;
class EncodedProgram;

// The first reader, in the fixed detection order (PE32, PE32+, ELF32 x86, ELF64 x86-64,
// ELF32 ARM, Mach-O), whose header check accepts the buffer, or none. The order is part
// of the patch format: a buffer that two readers would accept goes to the earlier one.
std::unique_ptr<Disassembler> FindDisassembler(const uint8_t* buffer, uint64_t length);

// STATUS_OK with the kind and the number of bytes the executable covers (at most the
// length); STATUS_UNKNOWN_EXECUTABLE with UNKNOWN and 0 when no reader accepts it.
[[nodiscard]] EngineStatus DetectExecutableKind(const uint8_t* buffer, uint64_t length,
                                                ExecutableKind* kind, uint64_t* covered_length);

// STATUS_OK with a new program that the caller releases with FreeDisassembledProgram;
// STATUS_UNKNOWN_EXECUTABLE when no reader accepts the buffer, STATUS_DISASSEMBLY_FAILED
// when the accepted reader fails. On failure *program is none.
[[nodiscard]] EngineStatus ParseExecutable(const uint8_t* buffer, uint64_t length,
                                           DisassembledProgram** program);

// Destroys a program made by ParseExecutable; none does nothing.
void FreeDisassembledProgram(DisassembledProgram* program);

// Drops the rarely used branch labels of an ELF ARM program (other kinds are left as they
// are). STATUS_OK or STATUS_TRIM_FAILED.
[[nodiscard]] EngineStatus TrimProgramLabels(DisassembledProgram* program);

// STATUS_OK with a new encoded program that the caller releases with FreeEncodedProgram,
// or STATUS_FAILED with *encoded none. The program itself is not changed.
[[nodiscard]] EngineStatus EncodeProgram(DisassembledProgram* program, EncodedProgram** encoded);

}  // namespace kvpatch

#endif  // KVPATCH_PROGRAM_API_H_
