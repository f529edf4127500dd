#include "lzmaioout.h"

#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>

#include "log.h"
#include "lzma2_codec.h"

namespace kvpatch {

namespace {

void* Lzma2AllocRaw(void*, size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  return std::malloc(count * size);
}
void Lzma2FreeRaw(void*, void* address) { std::free(address); }

}  // namespace

const lzma_allocator kLzma2Allocator = {Lzma2AllocRaw, Lzma2FreeRaw, nullptr};

namespace {

// The decoder's failure in the numbering the item format has always reported: 0 when the
// stream ended before the declared size, 1 for corrupt data, 2 for memory, 4 for an
// unsupported property byte, 6 when the input ended before the stream did.
enum DecodeFailure : int {
  DECODE_ENDED_EARLY = 0,
  DECODE_CORRUPT = 1,
  DECODE_NO_MEMORY = 2,
  DECODE_UNSUPPORTED = 4,
  DECODE_INPUT_ENDED = 6,
};

int FailureCode(lzma_ret ret) {
  switch (ret) {
    case LZMA_MEM_ERROR: return DECODE_NO_MEMORY;
    case LZMA_OPTIONS_ERROR: return DECODE_UNSUPPORTED;
    case LZMA_BUF_ERROR: return DECODE_INPUT_ENDED;
    default: return DECODE_CORRUPT;
  }
}

// Decodes src, appending exactly `declared` bytes to the writer (whose capacity already
// holds them), and requires the end marker right behind them. Returns -1 on success with
// *consumed set, or the failure code.
int DecodeRaw(uint8_t property, const uint8_t* src, uint64_t srcSize, StreamWriter* writer,
              uint64_t declared, uint64_t* consumed) {
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  const lzma_ret propertiesRet =
      lzma_properties_decode(&filters[0], &kLzma2Allocator, &property, 1);
  if (propertiesRet != LZMA_OK) return FailureCode(propertiesRet);
  std::unique_ptr<lzma_options_lzma, void (*)(void*)> options(
      static_cast<lzma_options_lzma*>(filters[0].options), std::free);
  // The property byte may name a dictionary of up to 4 GiB, but no valid stream refers
  // further back than the bytes it produces: capping the dictionary at the declared size
  // changes no result and keeps a hostile byte from demanding gigabytes.
  const uint64_t cap = std::max<uint64_t>(declared, LZMA_DICT_SIZE_MIN);
  if (options->dict_size > cap) options->dict_size = static_cast<uint32_t>(cap);

  lzma_stream stream = LZMA_STREAM_INIT;
  stream.allocator = &kLzma2Allocator;
  const lzma_ret initRet = lzma_raw_decoder(&stream, filters);
  if (initRet != LZMA_OK) return FailureCode(initRet);
  std::unique_ptr<lzma_stream, Lzma2StreamCloser> closer(&stream);

  // The codec decodes into its dictionary and copies out from there in any case, so
  // handing it a small block (rather than the sink itself) costs one copy from cache and
  // keeps the sink from being touched beyond the bytes really decoded.
  constexpr size_t kBlock = size_t{1} << 15;
  uint8_t block[kBlock];
  stream.next_in = src;
  stream.avail_in = static_cast<size_t>(srcSize);
  uint64_t left = declared;
  for (;;) {
    // Once the declared size is reached only the end marker may follow; room for one byte
    // more tells whether it does.
    const size_t room = left == 0 ? 1 : static_cast<size_t>(std::min<uint64_t>(left, kBlock));
    stream.next_out = block;
    stream.avail_out = room;
    const lzma_ret ret = lzma_code(&stream, LZMA_RUN);
    const size_t produced = room - stream.avail_out;
    if (left == 0 && produced != 0) return DECODE_CORRUPT;
    if (!writer->Write(block, produced)) return DECODE_NO_MEMORY;  // within the reserved space
    left -= produced;
    if (ret == LZMA_STREAM_END) {
      if (left != 0) return DECODE_ENDED_EARLY;
      *consumed = stream.total_in;
      return -1;
    }
    if (ret != LZMA_OK) return FailureCode(ret);
  }
}

void LogError(const char* text) { korlog::WriteLog(text, korlog::ERROR, std::string(), 0); }

}  // namespace

bool PeekLzma2ItemSize(const StreamReader& reader, uint32_t* size) {
  StreamReader item = reader;
  uint8_t property;
  return item.Read(&property, 1) && item.ReadVarint32(size);
}

bool DecodeLzma2Item(StreamReader* reader, StreamWriter* writer) {
  StreamReader item = *reader;
  uint8_t property;
  if (!item.Read(&property, 1)) {
    LogError("Error read LZMA2 properties");
    return false;
  }
  uint32_t unpackedSize;
  if (!item.ReadVarint32(&unpackedSize)) {
    LogError("Error read LZMA2 unpack size");
    return false;
  }
  // One reservation of the whole result, so the sink never moves while it fills.
  const uint64_t oldSize = writer->size();
  if (!writer->Reserve(oldSize + unpackedSize)) {
    LogError("unable to allocate sink space");
    return false;
  }
  uint64_t consumed = 0;
  int failure =
      DecodeRaw(property, item.Current(), item.Remaining(), writer, unpackedSize, &consumed);
  if (failure < 0 && !item.Skip(consumed)) failure = DECODE_CORRUPT;
  if (failure >= 0) {
    (void)writer->Resize(oldSize, 0);  // shrinking cannot fail
    korlog::EngineLogRecord(korlog::ERROR) << "Error uncompressing data " << failure;
    return false;
  }
  *reader = item;
  return true;
}

}  // namespace kvpatch
