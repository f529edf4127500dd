// Loads an encoded program from a flattened stream set and assembles it. A program that
// loads must survive store, load, store with identical bytes, and assemble the same way
// after the trip.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "encoded_program.h"
#include "streams.h"

using namespace kvpatch;

namespace {

bool SameBytes(const StreamWriter& a, const StreamWriter& b) {
  return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

bool Store(EncodedProgram* program, StreamWriter* out) {
  StreamWriterSet set;
  return StoreEncodedProgram(program, &set) == STATUS_OK && set.CopyTo(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StreamReaderSet set;
  if (!set.Parse(data, size)) return 0;
  EncodedProgram* program = nullptr;
  if (LoadEncodedProgram(&set, &program) != STATUS_OK) return 0;

  StreamWriter first;
  if (!Store(program, &first)) std::abort();
  StreamReaderSet again;
  EncodedProgram* reloaded = nullptr;
  if (!again.Parse(first.data(), first.size()) ||
      LoadEncodedProgram(&again, &reloaded) != STATUS_OK)
    std::abort();
  StreamWriter second;
  if (!Store(reloaded, &second) || !SameBytes(first, second)) std::abort();

  StreamWriter a, b;
  const EngineStatus sa = AssembleProgram(program, &a);
  const EngineStatus sb = AssembleProgram(reloaded, &b);
  if (sa != sb) std::abort();
  if (sa == STATUS_OK && !SameBytes(a, b)) std::abort();
  FreeEncodedProgram(reloaded);
  FreeEncodedProgram(program);
  return 0;
}
