// The in-memory part of the packed-file reader: header, both directives, the programs'
// stream sets, their assembly and the byte diff; and its bounded form, which never
// restores more than its bound and otherwise restores what the unbounded one does.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "lzma_file.h"
#include "streams.h"

using namespace kvpatch;

namespace {

// An LZMA2 item reserves its declared size up front, which is its format's own bound; a
// fuzzer that keeps asking for gigabytes learns nothing more, so such inputs are skipped.
constexpr uint32_t kMaxDeclaredSize = 64u << 20;

bool DeclaresHugePayload(const uint8_t* data, size_t size) {
  StreamReader reader(data, size);
  uint32_t field = 0;
  uint8_t property = 0;
  uint32_t declared = 0;
  return reader.ReadVarint32(&field) && reader.ReadVarint32(&field) &&
         reader.ReadVarint32(&field) && reader.Read(&property, 1) &&
         reader.ReadVarint32(&declared) && declared > kMaxDeclaredSize;
}

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (DeclaresHugePayload(data, size)) return 0;
  StreamWriter output;
  const bool restored = UnpackLzmaBuffer(data, size, &output);
  // Bounds at the restored size and one byte below it (or around the input's size).
  const uint64_t at = restored ? output.size() : size;
  for (const uint64_t bound : {at, at == 0 ? 0 : at - 1}) {
    StreamWriter within;
    if (!UnpackLzmaBufferWithin(data, size, bound, &within)) continue;
    Check(restored && within.size() <= bound && within.size() == output.size());
    Check(within.size() == 0 ||
          std::memcmp(within.data(), output.data(), static_cast<size_t>(within.size())) == 0);
  }
  return 0;
}
