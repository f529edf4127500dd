// LZMA2 items: the engine's unit of compression.
//
// Layout: one LZMA2 property byte (the dictionary-size code), the unpacked size as a
// varint32, then the raw LZMA2 stream up to and including its end marker. The compressed
// length is not stored: the decoder finds the end, so items can follow one another
// directly. The encoders, which only the engine's writers use, are in lzmaioout_create.h.
#ifndef KVPATCH_LZMAIOOUT_H
#define KVPATCH_LZMAIOOUT_H

#include <cstdint>

#include "streams.h"

namespace kvpatch {

// Reads one item at the reader's position and appends exactly its unpacked bytes to the
// writer, behind whatever the writer already holds. On success the reader stands right
// behind the LZMA2 data. On failure it logs one ERROR line and returns false; the reader
// does not move and the writer keeps its old size.
[[nodiscard]] bool DecodeLzma2Item(StreamReader* reader, StreamWriter* writer);

// The unpacked size the item at the reader declares, read without moving the reader and
// without decoding; false when the property byte or the size cannot be read.
[[nodiscard]] bool PeekLzma2ItemSize(const StreamReader& reader, uint32_t* size);

}  // namespace kvpatch

#endif  // KVPATCH_LZMAIOOUT_H
