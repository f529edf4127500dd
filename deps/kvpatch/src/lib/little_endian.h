// Little-endian reads and writes of 16, 32 and 64-bit values at a byte pointer, the byte
// order of every executable format the engine reads and of the tables it rebuilds. The
// pointer need not be aligned; the caller has checked that the bytes lie in its buffer.
#ifndef KVPATCH_LITTLE_ENDIAN_H_
#define KVPATCH_LITTLE_ENDIAN_H_

#include <cstdint>

namespace kvpatch {

inline uint16_t ReadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline uint32_t ReadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

inline uint64_t ReadLe64(const uint8_t* p) {
  return uint64_t{ReadLe32(p)} | (uint64_t{ReadLe32(p + 4)} << 32);
}

inline void WriteLe16(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
}

inline void WriteLe32(uint8_t* out, uint32_t value) {
  WriteLe16(out, value);
  WriteLe16(out + 2, value >> 16);
}

}  // namespace kvpatch

#endif  // KVPATCH_LITTLE_ENDIAN_H_
