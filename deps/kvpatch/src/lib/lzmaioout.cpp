#include "lzmaioout.h"

#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>

#include "log.h"

namespace kvpatch {

struct Lzma2Encoder {
  lzma_options_lzma options{};
};

namespace {

// Every allocation of the codec goes through malloc and free, so a failure is an error
// code and never an exception.
void* Lzma2AllocRaw(void*, size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  return std::malloc(count * size);
}
void Lzma2FreeRaw(void*, void* address) { std::free(address); }
const lzma_allocator Lzma2Alloc = {Lzma2AllocRaw, Lzma2FreeRaw, nullptr};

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

struct StreamCloser {
  void operator()(lzma_stream* stream) const { lzma_end(stream); }
};

// Decodes src, appending exactly `declared` bytes to the writer (whose capacity already
// holds them), and requires the end marker right behind them. Returns -1 on success with
// *consumed set, or the failure code.
int DecodeRaw(uint8_t property, const uint8_t* src, uint64_t srcSize, StreamWriter* writer,
              uint64_t declared, uint64_t* consumed) {
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  const lzma_ret propertiesRet = lzma_properties_decode(&filters[0], &Lzma2Alloc, &property, 1);
  if (propertiesRet != LZMA_OK) return FailureCode(propertiesRet);
  std::unique_ptr<lzma_options_lzma, void (*)(void*)> options(
      static_cast<lzma_options_lzma*>(filters[0].options), std::free);
  // The property byte may name a dictionary of up to 4 GiB, but no valid stream refers
  // further back than the bytes it produces: capping the dictionary at the declared size
  // changes no result and keeps a hostile byte from demanding gigabytes.
  const uint64_t cap = std::max<uint64_t>(declared, LZMA_DICT_SIZE_MIN);
  if (options->dict_size > cap) options->dict_size = static_cast<uint32_t>(cap);

  lzma_stream stream = LZMA_STREAM_INIT;
  stream.allocator = &Lzma2Alloc;
  const lzma_ret initRet = lzma_raw_decoder(&stream, filters);
  if (initRet != LZMA_OK) return FailureCode(initRet);
  std::unique_ptr<lzma_stream, StreamCloser> closer(&stream);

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

bool WriteLzma2ItemHeader(Lzma2Encoder* encoder, uint64_t unpackedSize, StreamWriter* writer) {
  if (lzma_lzma_preset(&encoder->options, 9)) {
    LogError("Error Lzma2Enc_SetProps");
    return false;
  }
  // Level 9 asks for a 64 MiB dictionary; one no larger than the input compresses the same
  // and spares the match finder hundreds of megabytes for small items.
  const uint64_t cap = std::max<uint64_t>(unpackedSize, LZMA_DICT_SIZE_MIN);
  if (encoder->options.dict_size > cap) encoder->options.dict_size = static_cast<uint32_t>(cap);
  lzma_filter filter = {LZMA_FILTER_LZMA2, &encoder->options};
  uint8_t property;
  if (lzma_properties_encode(&filter, &property) != LZMA_OK) {
    LogError("Error Lzma2Enc_SetProps");
    return false;
  }
  return writer->Write(&property, 1) && writer->WriteSizeVarint32(unpackedSize);
}

bool RunLzma2Encoder(Lzma2Encoder* encoder, const Lzma2EncoderInput& input, StreamWriter* writer) {
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &encoder->options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream stream = LZMA_STREAM_INIT;
  stream.allocator = &Lzma2Alloc;
  if (lzma_raw_encoder(&stream, filters) != LZMA_OK) {
    LogError("Error Lzma2Enc_Encode");
    return false;
  }
  std::unique_ptr<lzma_stream, StreamCloser> closer(&stream);

  // The input is handed to the codec in place, in pieces that fit its size_t counters;
  // a reader is consumed by what the codec has taken.
  const uint8_t* data = input.reader ? input.reader->Current() : input.data;
  uint64_t left = input.reader ? input.reader->Remaining() : input.size;
  constexpr size_t kPiece = size_t{1} << 30;
  constexpr size_t kOutBlock = size_t{1} << 16;  // one writer append per 64 KiB of output
  uint8_t out[kOutBlock];
  for (;;) {
    if (stream.avail_in == 0 && left != 0) {
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(left, kPiece));
      stream.next_in = data;
      stream.avail_in = piece;
      data += piece;
      left -= piece;
    }
    stream.next_out = out;
    stream.avail_out = kOutBlock;
    const size_t before = stream.avail_in;
    const lzma_ret ret = lzma_code(&stream, left == 0 ? LZMA_FINISH : LZMA_RUN);
    const bool taken = !input.reader || input.reader->Skip(before - stream.avail_in);
    const size_t produced = kOutBlock - stream.avail_out;
    if ((ret != LZMA_OK && ret != LZMA_STREAM_END) || !taken || !writer->Write(out, produced)) {
      LogError("Error Lzma2Enc_Encode");
      return false;
    }
    if (ret == LZMA_STREAM_END) return true;
  }
}

namespace {

bool EncodeItem(const Lzma2EncoderInput& input, uint64_t size, StreamWriter* writer, int line) {
  std::unique_ptr<Lzma2Encoder> encHandle(new (std::nothrow) Lzma2Encoder);
  KORLOG_ASSERT_AT(encHandle, "../../deps/kvpatch/src/lib/lzmaioout", line);
  return WriteLzma2ItemHeader(encHandle.get(), size, writer) &&
         RunLzma2Encoder(encHandle.get(), input, writer);
}

}  // namespace

bool EncodeLzma2ItemFromStream(StreamReader* reader, StreamWriter* writer) {
  Lzma2EncoderInput input;
  input.reader = reader;
  return EncodeItem(input, reader->Remaining(), writer, 52);
}

bool EncodeLzma2ItemFromMemory(const uint8_t* data, uint64_t size, StreamWriter* writer) {
  Lzma2EncoderInput input;
  input.data = data;
  input.size = size;
  return EncodeItem(input, size, writer, 63);
}

}  // namespace kvpatch
