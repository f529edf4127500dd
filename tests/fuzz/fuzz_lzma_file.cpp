// The in-memory part of the packed-file reader: header, both directives, the programs'
// stream sets, their assembly and the byte diff.
#include <cstdint>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (DeclaresHugePayload(data, size)) return 0;
  StreamWriter output;
  (void)UnpackLzmaBuffer(data, size, &output);
  return 0;
}
