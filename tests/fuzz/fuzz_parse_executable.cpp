// Executables from the outside world: detection, parsing, trimming and encoding must fail
// cleanly on any bytes, never crash, hang or read outside the buffer.
#include <cstddef>
#include <cstdint>

#include "disassembled_program.h"
#include "encoded_program.h"
#include "program_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvpatch;
  ExecutableKind kind = UNKNOWN;
  uint64_t covered = 0;
  (void)DetectExecutableKind(data, size, &kind, &covered);

  DisassembledProgram* program = nullptr;
  if (ParseExecutable(data, size, &program) != STATUS_OK) return 0;
  EncodedProgram* encoded = nullptr;
  if (TrimProgramLabels(program) == STATUS_OK && EncodeProgram(program, &encoded) == STATUS_OK)
    FreeEncodedProgram(encoded);
  FreeDisassembledProgram(program);
  return 0;
}
