#include "lzma_file.h"

#include <cstdint>

#include "bytediff.h"
#include "crc.h"
#include "encoded_program.h"
#include "file_access.h"
#include "log.h"
#include "lzmaioout.h"

namespace kvpatch {

namespace {

bool Fail(const char* text) {
  korlog::WriteLog(text, korlog::ERROR, "", 0);
  return false;
}

// The body of encoded executables holds their encoded programs (about as large as the
// executables they rebuild) and the byte diff to the file stored raw (a byte for every byte
// of the file): as the writer packs them, 1.75 to 2.05 times the file (every fixture kind,
// libQt5Core). The bound on what a container may restore holds its body to twice that, so
// that one that keeps to the bound is never refused for its body, and one past it cannot
// make the call reserve and decode more than a few times the bound.
constexpr uint64_t kBodyPerRestoredByte = 4;
// The stream sets' headers and each program's fixed fields, for files of a few bytes.
constexpr uint64_t kBodySlack = 4096;

uint64_t BodyBound(uint64_t restored_bound) {
  if (restored_bound > (UINT64_MAX - kBodySlack) / kBodyPerRestoredByte) return UINT64_MAX;
  return restored_bound * kBodyPerRestoredByte + kBodySlack;
}

// True, after the ERROR line, when a size the container declares passes the bound.
bool PastBound(uint32_t declared, uint64_t bound) {
  if (declared <= bound) return false;
  korlog::EngineLogRecord(korlog::ERROR)
      << "declared size " << declared << " exceeds the limit of " << bound << " bytes";
  return true;
}

// The item at the reader is refused unread when it declares more than the bound. An item
// whose size cannot be read is left to the decoder, which says so.
bool ItemPastBound(const StreamReader& item, uint64_t bound) {
  uint32_t declared = 0;
  return PeekLzma2ItemSize(item, &declared) && PastBound(declared, bound);
}

// Assembles the encoded programs of streams 0 to count - 2 one after another into one
// buffer, which is the old side of the byte diff in the last stream. bound is the one on the
// restored file, which the diff's new size is.
bool UnpackDisAndDiff(StreamReader* payload, uint64_t bound, StreamWriter* output) {
  if (ItemPastBound(*payload, BodyBound(bound))) return false;
  StreamWriter body;
  if (!DecodeLzma2Item(payload, &body)) return Fail("could not decompress file");
  StreamReaderSet set;
  if (!set.Parse(body.data(), body.size())) return Fail("could not init dif_and_dis set");
  if (set.count() < 2) return Fail("dis_and_diff too small");
  // The diff's new size is the restored file's: known before any program is assembled.
  uint32_t restored = 0;
  if (PeekByteDiffNewSize(*set.stream(set.count() - 1), &restored) && PastBound(restored, bound))
    return false;

  StreamWriter assembly;
  const uint64_t programs = set.count() - 1;
  for (uint64_t i = 0; i < programs; ++i) {
    StreamReaderSet program_set;
    if (!program_set.Parse(*set.stream(i))) return Fail("could not init program_source set");
    EncodedProgram* encoded = nullptr;
    if (LoadEncodedProgram(&program_set, &encoded) != STATUS_OK)
      return Fail("could not read encoded program");
    const EngineStatus assembled = AssembleProgram(encoded, &assembly);
    FreeEncodedProgram(encoded);
    if (assembled != STATUS_OK) return Fail("could not assemble program");
  }

  StreamReader old_data;
  old_data.Init(assembly);
  if (!ApplyByteDiff(old_data, set.stream(programs), output, false))
    return Fail("could not apply diff");
  return true;
}

}  // namespace

bool UnpackLzmaBufferWithin(const uint8_t* data, uint64_t length, uint64_t max_restored_bytes,
                            StreamWriter* output) {
  StreamReader reader(data, length);
  uint32_t magic = 0;
  uint32_t crc = 0;
  uint32_t directive = 0;
  if (!reader.ReadVarint32(&magic) || !reader.ReadVarint32(&crc) ||
      !reader.ReadVarint32(&directive))
    return Fail("could not read lzma header");
  if (magic != LZMA_FILE_MAGIC) return Fail("not lzma file");

  switch (directive) {
    case DIRECTIVE_PLAIN:
      if (ItemPastBound(reader, max_restored_bytes)) return false;
      if (!DecodeLzma2Item(&reader, output)) return Fail("could not decompress file");
      break;
    case DIRECTIVE_DIS_AND_DIFF:
      if (!UnpackDisAndDiff(&reader, max_restored_bytes, output)) return false;
      break;
    default: return Fail("Unknown preprocessing dirrective");
  }

  // The CRC covers the restored file, so a payload that unpacks but rebuilds the wrong
  // bytes is caught before anything is written.
  if (ComputeCrc32(output->data(), static_cast<size_t>(output->size())) != crc)
    return Fail("crc mismatch");
  return true;
}

bool UnpackLzmaBuffer(const uint8_t* data, uint64_t length, StreamWriter* output) {
  return UnpackLzmaBufferWithin(data, length, UINT64_MAX, output);
}

bool UnpackLzmaFileWithin(const oschar* packed_path, const oschar* output_path,
                          uint64_t max_restored_bytes) {
  MappedFile packed;
  if (!packed.Open(packed_path, 0, ACCESS_NORMAL)) return Fail("could not open lzma file");
  StreamWriter output;
  if (!UnpackLzmaBufferWithin(packed.data(), packed.length(), max_restored_bytes, &output))
    return false;
  packed.Close();
  if (!WriteWholeFile(output_path, output.data(), static_cast<size_t>(output.size())))
    return Fail("could not write output file");
  return true;
}

bool UnpackLzmaFile(const oschar* packed_path, const oschar* output_path) {
  return UnpackLzmaFileWithin(packed_path, output_path, UINT64_MAX);
}

}  // namespace kvpatch
