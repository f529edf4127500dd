// What the LZMA2 item decoder and encoder share of liblzma: how the codec allocates and how
// a stream is ended. Private to the two of them.
#ifndef KVPATCH_LZMA2_CODEC_H_
#define KVPATCH_LZMA2_CODEC_H_

#include <lzma.h>

namespace kvpatch {

// Every allocation of the codec goes through malloc and free, so a failure is an error
// code and never an exception.
extern const lzma_allocator kLzma2Allocator;

// Ends a codec stream when it goes out of scope, on every path.
struct Lzma2StreamCloser {
  void operator()(lzma_stream* stream) const { lzma_end(stream); }
};

}  // namespace kvpatch

#endif  // KVPATCH_LZMA2_CODEC_H_
