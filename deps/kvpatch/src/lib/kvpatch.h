// The patch engine as the updater calls it: an ensemble patch applied to an old file, a
// packed file unpacked, the status of both, and the names of the temporary files the
// engine's whole-file writer leaves when it is ended half-way. It needs the standard
// library only; the rest of the engine is private to the engine, its tool and its tests.
//
// Paths are NUL-terminated UTF-8 byte strings. A call maps its inputs, works in memory and
// writes its output whole; it keeps nothing from one call to the next, and calls may run
// on several threads at once (they share only the CRC tables and the engine log). Bad input
// never throws and never ends the process.
#ifndef KVPATCH_KVPATCH_H_
#define KVPATCH_KVPATCH_H_

#include <cstdint>

namespace kvpatch {

// The 8-bit character type of the UTF-8 file paths the engine is given.
using oschar = char;

// 1 is the only success. Operations pass a failed inner operation's status on unchanged.
enum EngineStatus : uint32_t {
  STATUS_OK = 1,
  STATUS_FAILED = 2,
  STATUS_PATCH_OPEN_FAILED = 3,
  STATUS_FILE_IO_FAILED = 4,
  STATUS_BAD_MAGIC = 5,
  STATUS_BAD_VERSION = 6,
  STATUS_BAD_HEADER = 7,
  STATUS_CRC_MISMATCH = 8,
  STATUS_BAD_ELEMENT_RANGE = 12,
  STATUS_STREAM_ERROR = 20,
  STATUS_STREAM_LEFTOVER = 21,
  STATUS_READ_PROGRAM_FAILED = 23,
  STATUS_UNKNOWN_EXECUTABLE = 24,
  STATUS_DISASSEMBLY_FAILED = 25,
  STATUS_ASSEMBLE_FAILED = 26,
  STATUS_TRIM_FAILED = 28,
};

// "STATUS_OK" and so on; "UNKNOWN" for a value no operation returns. The text is static.
const char* EngineStatusName(uint32_t status);

// Applies the patch file to the old file and writes the new file. STATUS_OK when the new
// file holds the patched content. Otherwise the new path is left as it was (absent, or the
// file already there with its bytes and mode), and the status says why: 3 the patch cannot
// be mapped (an empty patch is no patch); 5, 6, 7 its header; 4 the old file cannot be
// read or the new file not written whole; 7 or 12 a transform list that is wrong (7 also
// for one that names more than 1024 transforms plus one for every 64 bytes of the old
// file), which is checked whole before anything is made for its transforms; 8 a CRC that
// differs; the rest from the byte diffs and the programs. The patch header is checked
// before the old file is opened. An old file that can be read and is empty is an old file
// of zero bytes; one that cannot be read is a file that cannot be read (4), empty or not.
[[nodiscard]] EngineStatus ApplyEnsembleFiles(const oschar* oldPath, const oschar* patchPath,
                                              const oschar* newPath);

// Restores the packed file at packed_path and writes it to output_path. True when the
// output file holds the restored content. On failure: false after one ERROR line of the
// engine log naming the failure, and the output path is not written (a file already there
// stays as it was).
[[nodiscard]] bool UnpackLzmaFile(const oschar* packed_path, const oschar* output_path);

// UnpackLzmaFile for a file that may be no larger than max_restored_bytes once restored,
// such as a product file, which is unpacked before its signature can be checked. The
// restored size the container declares (its LZMA2 item's for a plain file; for encoded
// executables the byte diff's new size, which is the restored file's) is checked against
// the bound before it is acted on: a container past it fails, before anything is decoded
// (the diff's, before it is applied) or written, with the one ERROR line "declared size
// <n> exceeds the limit of <max_restored_bytes> bytes". The LZMA2 item of encoded
// executables, their programs and the diff (about twice the file as the writer packs it),
// may declare up to 4 * max_restored_bytes + 4096 bytes; past that it fails the same way,
// before it is decoded, with that limit in the line. Otherwise the same results and lines.
[[nodiscard]] bool UnpackLzmaFileWithin(const oschar* packed_path, const oschar* output_path,
                                        uint64_t max_restored_bytes);

// Whether name, a file name without its folder, has the form of the whole-file writer's
// temporary files: ".kv", a process id, ".", hexadecimal digits, ".part". A writer that was
// ended before its rename leaves such a file beside its target, and only its caller can
// tell that nothing else wrote it. False for null.
bool IsWriteWholeFileTemporary(const oschar* name);

}  // namespace kvpatch

#endif  // KVPATCH_KVPATCH_H_
