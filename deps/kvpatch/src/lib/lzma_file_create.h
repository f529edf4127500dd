// The packed-file container's writer (the format is in lzma_file.h). Only the engine's
// tool and tests use it; the updater only unpacks.
#ifndef KVPATCH_LZMA_FILE_CREATE_H_
#define KVPATCH_LZMA_FILE_CREATE_H_

#include <cstdint>

#include "engine_types.h"
#include "streams.h"

namespace kvpatch {

// Packs the file at input_path (UTF-8) and writes the packed file to output_path. With
// preprocess (an int whose low byte counts) the executables of the file (see
// FindExecutableElements) travel as encoded programs followed by a byte diff that
// rebuilds the file (DIRECTIVE_DIS_AND_DIFF); a file without executables, and any failure
// on that way (a WARNING line "falling back to default compression"), gives a plain
// packed file. A preprocessed result is unpacked again before it is kept: one that would
// not restore the file is replaced by the plain form too.
//
// True when the output file holds a complete packed file. False after an ERROR line when
// the input cannot be read, is larger than a container restores (kMaxLzmaFileSize, 4 GiB
// less two bytes: "could not compress file", before the input is read), or the output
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
// False after an ERROR line when a write fails or the data cannot be compressed (more than
// kMaxLzmaFileSize, refused without reading them).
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

#endif  // KVPATCH_LZMA_FILE_CREATE_H_
