// LZMA2 items: the engine's unit of compression.
//
// Layout: one LZMA2 property byte (the dictionary-size code), the unpacked size as a
// varint32, then the raw LZMA2 stream up to and including its end marker. The compressed
// length is not stored: the decoder finds the end, so items can follow one another
// directly.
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

// Writes the reader's remaining bytes as one item and consumes the reader. False, with an
// ERROR line, when the encoder fails or the writer runs out of memory.
[[nodiscard]] bool EncodeLzma2ItemFromStream(StreamReader* reader, StreamWriter* writer);

// Writes data[0, size) as one item.
[[nodiscard]] bool EncodeLzma2ItemFromMemory(const uint8_t* data, uint64_t size,
                                             StreamWriter* writer);

// The encoder settings of one item, shared by the two steps below.
struct Lzma2Encoder;

// Sets the encoder up for an input of the given size and writes the property byte and the
// size. False ("Error Lzma2Enc_SetProps" logged) when the settings are refused, or when
// the writes fail.
[[nodiscard]] bool WriteLzma2ItemHeader(Lzma2Encoder* encoder, uint64_t unpackedSize,
                                        StreamWriter* writer);

// The input of RunLzma2Encoder: a reader (consumed as it is encoded) or a memory block.
struct Lzma2EncoderInput {
  StreamReader* reader = nullptr;
  const uint8_t* data = nullptr;
  uint64_t size = 0;
};

// Compresses the whole input into the writer. False ("Error Lzma2Enc_Encode" logged) when
// the encoder fails or the writer cannot take a block.
[[nodiscard]] bool RunLzma2Encoder(Lzma2Encoder* encoder, const Lzma2EncoderInput& input,
                                   StreamWriter* writer);

}  // namespace kvpatch

#endif  // KVPATCH_LZMAIOOUT_H
