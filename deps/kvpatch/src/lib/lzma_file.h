// The packed-file container: one whole file compressed with LZMA2, either as it is or,
// for files that hold executables, as encoded programs followed by a byte diff that
// rebuilds the whole file from the assembled programs.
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

enum PreprocessDirective : uint32_t {
  // The payload unpacks to the file itself.
  DIRECTIVE_PLAIN = 1,
  // The payload unpacks to a flattened stream set of N + 1 streams (N >= 1): streams 0 to
  // N - 1 each hold one flattened stream set with one encoded program, stream N a
  // headerless byte diff from the N assembled programs, in stream order, to the file.
  DIRECTIVE_DIS_AND_DIFF = 2,
};

// Restores the packed file at packed_path (UTF-8) and writes it to output_path. True when
// the output file holds the restored content. On failure: false after one ERROR line of
// the engine log naming the failure, and the output path is not written (a file already
// there stays as it was).
[[nodiscard]] bool UnpackLzmaFile(const oschar* packed_path, const oschar* output_path);

// The in-memory part of UnpackLzmaFile: restores the container in [data, data + length)
// into output, which the caller hands in empty. The same failures and ERROR lines, except
// the two about files; output may then hold a partial result.
[[nodiscard]] bool UnpackLzmaBuffer(const uint8_t* data, uint64_t length, StreamWriter* output);

// Packs the file at input_path (UTF-8) and writes the packed file to output_path. With
// preprocess (an int whose low byte counts) the executables of the file (see
// FindExecutableElements) travel as encoded programs followed by a byte diff that
// rebuilds the file (DIRECTIVE_DIS_AND_DIFF); a file without executables, and any failure
// on that way (a WARNING line "falling back to default compression"), gives a plain
// packed file. A preprocessed result is unpacked again before it is kept: one that would
// not restore the file is replaced by the plain form too.
//
// True when the output file holds a complete packed file. False after an ERROR line when
// the input cannot be read, is 4 GiB or larger ("could not compress file"), or the output
// cannot be written; the output path is then not written. An existing empty regular file
// is data like any other and packs plain.
[[nodiscard]] bool PackLzmaFile(const oschar* input_path, const oschar* output_path,
                                int preprocess);

// The in-memory part of PackLzmaFile: appends the packed form of [data, data + length) to
// output, which the caller hands in empty. The same lines and results, except the two
// about files; on failure output may hold a partial result.
[[nodiscard]] bool PackLzmaBuffer(const uint8_t* data, uint64_t length, StreamWriter* output,
                                  bool preprocess);

// Appends a DIRECTIVE_PLAIN packed file of [data, data + length) whose header carries crc.
// False after an ERROR line when a write fails or the data cannot be compressed (4 GiB
// or more: the item's size field has 32 bits).
[[nodiscard]] bool PackPlainLzmaFile(const uint8_t* data, uint64_t length, StreamWriter* output,
                                     uint32_t crc);

// Appends the magic and the CRC. False after an ERROR line when a write fails.
[[nodiscard]] bool WriteLzmaFileHeader(StreamWriter* output, uint32_t crc);

namespace detail {
// PackLzmaBuffer with a hook that may change a preprocessed packed file after it is made
// and before it is checked; tests use it to show that one that does not restore is never
// kept.
using PackedFileHook = void (*)(StreamWriter* packed);
[[nodiscard]] bool PackLzmaBufferWithHook(const uint8_t* data, uint64_t length,
                                          StreamWriter* output, bool preprocess,
                                          PackedFileHook hook);
}  // namespace detail

}  // namespace kvpatch

#endif  // KVPATCH_LZMA_FILE_H_
