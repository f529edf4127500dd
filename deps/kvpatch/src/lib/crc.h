// The engine CRC carried by every CRC field of its formats.
#ifndef KVPATCH_CRC_H
#define KVPATCH_CRC_H

#include <cstddef>
#include <cstdint>

namespace kvpatch {

// The reflected CRC-32 (polynomial 0xEDB88320, register preset to all ones) without the
// final inversion, that is the bitwise NOT of the usual CRC-32: "" gives 0xFFFFFFFF and
// "abc" 0xCADBBE3D. Safe to call from several threads at once.
uint32_t ComputeCrc32(const uint8_t* data, size_t length);

}  // namespace kvpatch

#endif  // KVPATCH_CRC_H
