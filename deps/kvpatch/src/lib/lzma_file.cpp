#include "lzma_file.h"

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

// Assembles the encoded programs of streams 0 to count - 2 one after another into one
// buffer, which is the old side of the byte diff in the last stream.
bool UnpackDisAndDiff(StreamReader* payload, StreamWriter* output) {
  StreamWriter body;
  if (!DecodeLzma2Item(payload, &body)) return Fail("could not decompress file");
  StreamReaderSet set;
  if (!set.Parse(body.data(), body.size())) return Fail("could not init dif_and_dis set");
  if (set.count() < 2) return Fail("dis_and_diff too small");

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

bool UnpackLzmaBuffer(const uint8_t* data, uint64_t length, StreamWriter* output) {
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
      if (!DecodeLzma2Item(&reader, output)) return Fail("could not decompress file");
      break;
    case DIRECTIVE_DIS_AND_DIFF:
      if (!UnpackDisAndDiff(&reader, output)) return false;
      break;
    default: return Fail("Unknown preprocessing dirrective");
  }

  // The CRC covers the restored file, so a payload that unpacks but rebuilds the wrong
  // bytes is caught before anything is written.
  if (ComputeCrc32(output->data(), static_cast<size_t>(output->size())) != crc)
    return Fail("crc mismatch");
  return true;
}

bool UnpackLzmaFile(const oschar* packed_path, const oschar* output_path) {
  MappedFile packed;
  if (!packed.Open(packed_path, 0, ACCESS_NORMAL)) return Fail("could not open lzma file");
  StreamWriter output;
  if (!UnpackLzmaBuffer(packed.data(), packed.length(), &output)) return false;
  packed.Close();
  if (!WriteWholeFile(output_path, output.data(), static_cast<size_t>(output.size())))
    return Fail("could not write output file");
  return true;
}

}  // namespace kvpatch
