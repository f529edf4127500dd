#include "program_api.h"

#include <new>

#include "disassembled_program.h"
#include "disassembler_elf_arm.h"
#include "disassembler_elf_x86.h"
#include "disassembler_macho.h"
#include "disassembler_win32.h"
#include "encoded_program.h"

namespace kvpatch {

namespace {

template <typename Reader>
Disassembler* MakeReader(const uint8_t* buffer, uint64_t length) {
  return new (std::nothrow) Reader(buffer, length);
}

using ReaderFactory = Disassembler* (*)(const uint8_t* buffer, uint64_t length);

// The detection order. It is part of the patch format: never reorder it.
constexpr ReaderFactory kReaders[] = {
    &MakeReader<DisassemblerWin32X86>, &MakeReader<DisassemblerWin32X64>,
    &MakeReader<DisassemblerElf32X86>, &MakeReader<DisassemblerElf64X64>,
    &MakeReader<DisassemblerElf32ARM>, &MakeReader<DisassemblerMacho>,
};

// FindDisassembler, telling a reader that could not be made (*out_of_memory) from a buffer
// that no reader accepts.
std::unique_ptr<Disassembler> FindReader(const uint8_t* buffer, uint64_t length,
                                         bool* out_of_memory) {
  *out_of_memory = false;
  for (ReaderFactory make : kReaders) {
    std::unique_ptr<Disassembler> reader(make(buffer, length));
    // Out of memory: no later reader can be trusted to give the answer this one would.
    if (!reader) {
      *out_of_memory = true;
      return nullptr;
    }
    if (reader->ReadHeader()) return reader;
    if (reader->out_of_memory()) {
      *out_of_memory = true;
      return nullptr;
    }
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<Disassembler> FindDisassembler(const uint8_t* buffer, uint64_t length) {
  bool out_of_memory = false;
  return FindReader(buffer, length, &out_of_memory);
}

EngineStatus DetectExecutableKind(const uint8_t* buffer, uint64_t length, ExecutableKind* kind,
                                  uint64_t* covered_length) {
  std::unique_ptr<Disassembler> reader = FindDisassembler(buffer, length);
  if (!reader) {
    *kind = UNKNOWN;
    *covered_length = 0;
    return STATUS_UNKNOWN_EXECUTABLE;
  }
  *kind = reader->Kind();
  *covered_length = reader->length();
  return STATUS_OK;
}

EngineStatus ParseExecutable(const uint8_t* buffer, uint64_t length,
                             DisassembledProgram** program) {
  *program = nullptr;
  bool out_of_memory = false;
  std::unique_ptr<Disassembler> reader = FindReader(buffer, length, &out_of_memory);
  // A reader that could not be made says nothing about the buffer: like every other
  // allocation that fails during parsing, it fails the disassembly.
  if (!reader) return out_of_memory ? STATUS_DISASSEMBLY_FAILED : STATUS_UNKNOWN_EXECUTABLE;
  std::unique_ptr<DisassembledProgram> made(new (std::nothrow) DisassembledProgram(reader->Kind()));
  if (!made || !reader->DisassembleInto(made.get())) return STATUS_DISASSEMBLY_FAILED;
  *program = made.release();
  return STATUS_OK;
}

void FreeDisassembledProgram(DisassembledProgram* program) { delete program; }

EngineStatus TrimProgramLabels(DisassembledProgram* program) {
  return program->TrimLabels() ? STATUS_OK : STATUS_TRIM_FAILED;
}

EngineStatus EncodeProgram(DisassembledProgram* program, EncodedProgram** encoded) {
  *encoded = nullptr;
  EncodedProgram* made = program->Encode();
  if (made == nullptr) return STATUS_FAILED;
  *encoded = made;
  return STATUS_OK;
}

}  // namespace kvpatch
