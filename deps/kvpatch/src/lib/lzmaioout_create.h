// The LZMA2 item encoders (the item's layout is in lzmaioout.h). Only the engine's writers
// use them; the updater decodes and never links them.
#ifndef KVPATCH_LZMAIOOUT_CREATE_H
#define KVPATCH_LZMAIOOUT_CREATE_H

#include <cstdint>

#include "streams.h"

namespace kvpatch {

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

#endif  // KVPATCH_LZMAIOOUT_CREATE_H
