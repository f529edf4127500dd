#include "crc.h"

#include <lzma.h>

namespace kvpatch {

uint32_t ComputeCrc32(const uint8_t* data, size_t length) {
  // liblzma's tables are built into the library, so there is nothing to set up first and
  // nothing shared is ever written.
  return ~lzma_crc32(data, length, 0);
}

}  // namespace kvpatch
