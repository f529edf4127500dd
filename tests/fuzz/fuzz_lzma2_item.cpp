// LZMA2 items from hostile bytes, decoded one after another as the byte diff's method 1
// does. A decoded item must hold exactly its declared size, the reader must stay inside
// the input, and a failed item must leave reader and writer as they were.
#include <cstdint>
#include <cstdlib>

#include "lzmaioout.h"

using namespace kvpatch;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StreamReader reader(data, size);
  StreamWriter out;
  for (int item = 0; item < 3; ++item) {
    const uint8_t* before = reader.Current();
    const uint64_t sizeBefore = out.size();
    uint32_t declared = 0;
    {
      StreamReader peek = reader;
      uint8_t property;
      if (peek.Read(&property, 1)) (void)peek.ReadVarint32(&declared);
    }
    if (!DecodeLzma2Item(&reader, &out)) {
      Check(reader.Current() == before);
      Check(out.size() == sizeBefore || out.failed());
      break;
    }
    Check(reader.Current() > before && reader.Current() <= data + size);
    Check(out.size() == sizeBefore + declared);
  }
  return 0;
}
