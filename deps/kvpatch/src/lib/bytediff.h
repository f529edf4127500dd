// Byte diffs: the difference between two byte strings (old and new) as a copy-and-add
// scheme. New bytes are made from runs of stored difference bytes added to old bytes at a
// moving old position, and from runs of stored literal bytes.
//
// Layout: [the magic "KVDIFF10", varint32 engine CRC of the new data] (only with the
// header), a method byte, varint32 new size, then the body:
//   BYTEDIFF_RAW         varint32 control, diff and extra lengths, then the three blocks
//   BYTEDIFF_LZMA2_EACH  the three blocks as three LZMA2 items, one after another
//   BYTEDIFF_LZMA2_ALL   one LZMA2 item holding a BYTEDIFF_RAW body
// The control block is a series of ByteDiffControl entries, each three zigzag varint32s.
#ifndef KVPATCH_BYTEDIFF_H
#define KVPATCH_BYTEDIFF_H

#include <cstddef>
#include <cstdint>

#include "streams.h"

namespace kvpatch {

constexpr char kByteDiffMagic[] = "KVDIFF10";
constexpr size_t kByteDiffMagicSize = 8;

enum ByteDiffMethod : uint8_t {
  BYTEDIFF_RAW = 0,
  BYTEDIFF_LZMA2_EACH = 1,
  BYTEDIFF_LZMA2_ALL = 2,
};

// One entry of the control block.
struct ByteDiffControl {
  int32_t copyLength;   // new bytes made by adding diff bytes to old bytes
  int32_t extraLength;  // new bytes taken literally from the extra block
  int32_t oldStep;      // added to the old position after the copy run (may be negative)
};

// Rebuilds new data from the old reader's remaining bytes (the old reader does not move)
// and the diff at the patch reader's position, appending it to output, which callers hand
// in empty: the new size counts the writer's whole content. With header set, the diff
// must start with the magic and the CRC, and the result is checked against the CRC.
//
// On success the patch reader stands right behind the diff; leftover control entries,
// diff and extra bytes are ignored. On failure (false, with at most one ERROR line) the
// output may hold a partial result, which the caller discards. Hostile input never reads
// outside the given bytes.
[[nodiscard]] bool ApplyByteDiff(const StreamReader& oldData, StreamReader* patch,
                                 StreamWriter* output, bool header);

// The new size the headerless diff at the patch reader declares, read without moving the
// reader; false when the method byte or the size cannot be read (ApplyByteDiff then fails
// on them). Nothing is logged.
[[nodiscard]] bool PeekByteDiffNewSize(const StreamReader& patch, uint32_t* newSize);

// Writes a diff that turns the old reader's remaining bytes into the new reader's and
// appends it to output; both readers are consumed. Old and new data must each be below
// 2 GiB. False, with at most one ERROR line, when an input is too large or memory runs
// out; output may then hold a partial diff.
[[nodiscard]] bool CreateByteDiff(StreamReader* oldData, StreamReader* newData,
                                  StreamWriter* output, bool header, ByteDiffMethod method);

}  // namespace kvpatch

#endif  // KVPATCH_BYTEDIFF_H
