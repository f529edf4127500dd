/*
 * Compresses a memory block or the rest of a reader into one LZMA2 item appended to a writer. Both
 * entry points go through EncodeItem, which creates the settings, has the header step fill them in
 * and then runs the encoder with them. That order matters, because the property byte must describe
 * the dictionary the stream is really made with. A failure midway leaves the bytes already
 * appended in the writer.
 */
#include <lzma.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "log.h"
#include "lzma2_codec.h"
#include "lzmaioout_create.h"

namespace kvpatch {

struct Lzma2Encoder {
  lzma_options_lzma options{};
};

namespace {

void LogError(const char* text) { korlog::WriteLog(text, korlog::ERROR, std::string(), 0); }

}  // namespace

bool WriteLzma2ItemHeader(Lzma2Encoder* encoder, uint64_t unpackedSize, StreamWriter* writer) {
  // lzma_lzma_preset returns true on failure.
  if (lzma_lzma_preset(&encoder->options, 9)) {
    LogError("Error Lzma2Enc_SetProps");
    return false;
  }
  // Level 9 asks for a 64 MiB dictionary; one no larger than the input compresses the same
  // and spares the match finder hundreds of megabytes for small items.
  const uint64_t cap = std::max<uint64_t>(unpackedSize, LZMA_DICT_SIZE_MIN);
  // An input of 100 bytes gets LZMA_DICT_SIZE_MIN, one of 100 MiB keeps the preset's 64 MiB. The
  // cast loses nothing, since cap is below a 32-bit value here.
  if (encoder->options.dict_size > cap) encoder->options.dict_size = static_cast<uint32_t>(cap);
  lzma_filter filter = {LZMA_FILTER_LZMA2, &encoder->options};
  uint8_t property;
  if (lzma_properties_encode(&filter, &property) != LZMA_OK) {
    LogError("Error Lzma2Enc_SetProps");
    return false;
  }
  // A size that does not fit 32 bits ends the process in WriteSizeVarint32 instead of returning
  // false.
  return writer->Write(&property, 1) && writer->WriteSizeVarint32(unpackedSize);
}

bool RunLzma2Encoder(Lzma2Encoder* encoder, const Lzma2EncoderInput& input, StreamWriter* writer) {
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &encoder->options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream stream = LZMA_STREAM_INIT;
  stream.allocator = &kLzma2Allocator;
  if (lzma_raw_encoder(&stream, filters) != LZMA_OK) {
    LogError("Error Lzma2Enc_Encode");
    return false;
  }
  std::unique_ptr<lzma_stream, Lzma2StreamCloser> closer(&stream);

  // The input is handed to the codec in place, in pieces that fit its size_t counters;
  // a reader is consumed by what the codec has taken.
  const uint8_t* data = input.reader ? input.reader->Current() : input.data;
  uint64_t left = input.reader ? input.reader->Remaining() : input.size;
  constexpr size_t kPiece = size_t{1} << 30;
  constexpr size_t kOutBlock = size_t{1} << 16;  // one writer append per 64 KiB of output
  uint8_t out[kOutBlock];
  for (;;) {
    // 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB, each only once the one before is used up.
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
    // Once the last piece is handed over, left stays 0, so every further call says LZMA_FINISH, as
    // liblzma requires. Empty input finishes from the first call.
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
  // Remaining() is taken before encoding, which uses the reader up.
  return EncodeItem(input, reader->Remaining(), writer, 52);
}

bool EncodeLzma2ItemFromMemory(const uint8_t* data, uint64_t size, StreamWriter* writer) {
  Lzma2EncoderInput input;
  input.data = data;
  input.size = size;
  return EncodeItem(input, size, writer, 63);
}

}  // namespace kvpatch
