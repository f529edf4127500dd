// The packed-file container: one whole file compressed with LZMA2, either as it is or,
// for files that hold executables, as encoded programs followed by a byte diff that
// rebuilds the whole file from the assembled programs. This is the reader; the writer,
// which only the engine's tool uses, is in lzma_file_create.h.
//
// Layout: varint32 magic, varint32 engine CRC of the restored file, varint32 directive,
// then one LZMA2 item (bytes after it are ignored).
#ifndef KVPATCH_LZMA_FILE_H_
#define KVPATCH_LZMA_FILE_H_

#include <cstdint>

#include "engine_types.h"
#include "streams.h"

namespace kvpatch {

// 132781929; as varint32 the bytes E9 AE A8 3F.
constexpr uint32_t LZMA_FILE_MAGIC = 0x7EA1769;

// The largest file a container restores: the LZMA2 item declares its size in 32 bits, and
// a buffer of exactly 0xFFFFFFFF bytes is the engine arrays' failed state, so 4 GiB less
// two bytes. The writer refuses anything larger, so that every file it packs unpacks.
constexpr uint64_t kMaxLzmaFileSize = CheckedArray<uint8_t>::kFailedCapacity - 1;

enum PreprocessDirective : uint32_t {
  // The payload unpacks to the file itself.
  DIRECTIVE_PLAIN = 1,
  // The payload unpacks to a flattened stream set of N + 1 streams (N >= 1): streams 0 to
  // N - 1 each hold one flattened stream set with one encoded program, stream N a
  // headerless byte diff from the N assembled programs, in stream order, to the file.
  DIRECTIVE_DIS_AND_DIFF = 2,
};

// The file forms, UnpackLzmaFile and UnpackLzmaFileWithin, are declared in the public
// header kvpatch.h.

// The in-memory part of UnpackLzmaFile: restores the container in [data, data + length)
// into output, which the caller hands in empty. The same failures and ERROR lines, except
// the two about files; output may then hold a partial result.
[[nodiscard]] bool UnpackLzmaBuffer(const uint8_t* data, uint64_t length, StreamWriter* output);

// The in-memory part of UnpackLzmaFileWithin: UnpackLzmaBuffer, refusing a container that
// declares a restored file of more than max_restored_bytes (or a body of encoded
// executables past its own bound) before acting on it.
[[nodiscard]] bool UnpackLzmaBufferWithin(const uint8_t* data, uint64_t length,
                                          uint64_t max_restored_bytes, StreamWriter* output);

}  // namespace kvpatch

#endif  // KVPATCH_LZMA_FILE_H_
