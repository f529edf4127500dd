/*
 * Packs a file into the LZMA2 container that UnpackLzmaBuffer restores, either plain or as encoded
 * programs plus a byte diff. The path form maps the input, hands it to the buffer form and writes
 * the finished container whole. With preprocessing on, the executables found in the input are
 * encoded one by one while their assembled bytes gather in one buffer, and the diff leads from
 * that buffer to the whole input. That form is unpacked and compared before it is accepted; when a
 * step of it fails, the output is emptied and the plain form is packed instead.
 */
#include "lzma_file_create.h"

#include <cstring>
#include <memory>

#include "bytediff.h"
#include "crc.h"
#include "disassembled_program.h"
#include "element_finder.h"
#include "encoded_program.h"
#include "file_access.h"
#include "input_file.h"
#include "log.h"
#include "lzma_file.h"
#include "lzmaioout_create.h"
#include "program_api.h"

namespace kvpatch {

namespace {

bool Fail(const char* text) {
  korlog::WriteLog(text, korlog::ERROR, "", 0);
  return false;
}

// Returns false like Fail, so a caller can log and give up in one statement, but at WARNING level,
// for failures that the plain form makes good.
bool Warn(const char* text) {
  korlog::WriteLog(text, korlog::WARNING, "", 0);
  return false;
}

// One deleter with an overload for each program type, so that every early return in AddElement
// frees what it holds.
struct ProgramDeleter {
  void operator()(DisassembledProgram* program) const { FreeDisassembledProgram(program); }
  void operator()(EncodedProgram* encoded) const { FreeEncodedProgram(encoded); }
};
using ProgramHolder = std::unique_ptr<DisassembledProgram, ProgramDeleter>;
using EncodedHolder = std::unique_ptr<EncodedProgram, ProgramDeleter>;

// Appends one element's stored encoded program to its stream of the packed file and its
// assembled bytes to the assembly, which thereby holds what the unpacker rebuilds.
bool AddElement(const uint8_t* data, const ExecutableElement& element, StreamWriter* stream,
                StreamWriter* assembly) {
  DisassembledProgram* parsed = nullptr;
  if (ParseExecutable(data + element.offset, element.length, &parsed) != STATUS_OK)
    return Warn("could not parse file");
  ProgramHolder program(parsed);
  if (TrimProgramLabels(program.get()) != STATUS_OK) return Fail("could not trim labels");
  EncodedProgram* made = nullptr;
  if (EncodeProgram(program.get(), &made) != STATUS_OK) return Fail("could not encode program");
  EncodedHolder encoded(made);
  program.reset();  // only the encoded program is needed from here on

  StreamWriterSet program_set;
  if (StoreEncodedProgram(encoded.get(), &program_set) != STATUS_OK)
    return Fail("could not write encode program");
  if (!program_set.CopyTo(stream)) return Fail("could not combine streams");
  // The diff is made against these assembled bytes, not the element's own, so bytes that the
  // program does not reproduce exactly are put right by the diff.
  if (AssembleProgram(encoded.get(), assembly) != STATUS_OK)
    return Fail("could not assemble program");
  return true;
}

// Appends the DIRECTIVE_DIS_AND_DIFF form to output; false after the failing step's line.
bool PackPreprocessed(const uint8_t* data, uint64_t length, uint32_t crc,
                      const ExecutableElements& elements, StreamWriter* output) {
  if (!WriteLzmaFileHeader(output, crc)) return false;
  if (!output->WriteVarint32(DIRECTIVE_DIS_AND_DIFF))
    return Fail("could not write preprocess directive");
  StreamWriterSet outer;
  // One stream for each element and a last one for the diff: two elements give programs in streams
  // 0 and 1 and the diff in stream 2.
  if (!outer.Init(elements.count + 1)) return Fail("could not combine streams");

  StreamWriter assembly;
  // The unpacker assembles the streams in index order, so the assembly must grow in that same
  // order for the diff's old offsets to hold.
  for (size_t i = 0; i < elements.count; ++i)
    if (!AddElement(data, elements.items[i], outer.stream(i), &assembly)) return false;

  StreamReader old_data;
  old_data.Init(assembly);
  StreamReader new_data(data, length);
  if (!CreateByteDiff(&old_data, &new_data, outer.stream(elements.count), false, BYTEDIFF_RAW))
    return Fail("could not generate diff");
  assembly.Release();

  StreamWriter flat;
  if (!outer.CopyTo(&flat)) return Fail("could not combine dis and dif");
  // The programs and the diff together can pass what a container restores even when the
  // file does not.
  if (flat.size() > kMaxLzmaFileSize ||
      !EncodeLzma2ItemFromMemory(flat.data(), flat.size(), output))
    return Fail("could not compress file");
  return true;
}

// True when the packed file unpacks to exactly [data, data + length).
bool Restores(const StreamWriter& packed, const uint8_t* data, uint64_t length) {
  StreamWriter restored;
  // The sizes are compared first, so memcmp stays within both buffers. An empty input may have
  // null data, which must not reach memcmp.
  if (!UnpackLzmaBuffer(packed.data(), packed.size(), &restored) || restored.size() != length ||
      (length != 0 && std::memcmp(restored.data(), data, static_cast<size_t>(length)) != 0))
    return Fail("packed file does not restore the input");
  return true;
}

}  // namespace

bool WriteLzmaFileHeader(StreamWriter* output, uint32_t crc) {
  if (!output->WriteVarint32(LZMA_FILE_MAGIC)) return Fail("could not write magic");
  if (!output->WriteVarint32(crc)) return Fail("could not write crc");
  return true;
}

bool PackPlainLzmaFile(const uint8_t* data, uint64_t length, StreamWriter* output, uint32_t crc) {
  if (!WriteLzmaFileHeader(output, crc)) return false;
  if (!output->WriteVarint32(DIRECTIVE_PLAIN)) return Fail("could not write preprocess directive");
  // The length is checked here as well, for callers that do not come through
  // PackLzmaBufferWithHook.
  if (length > kMaxLzmaFileSize || !EncodeLzma2ItemFromMemory(data, length, output))
    return Fail("could not compress file");
  return true;
}

namespace detail {

// The output must come in empty, because the reader expects the magic at its first byte. A hook,
// when given, runs between packing and the check, so the check sees whatever it did to the packed
// bytes.
bool PackLzmaBufferWithHook(const uint8_t* data, uint64_t length, StreamWriter* output,
                            bool preprocess, PackedFileHook hook) {
  // Neither form can hold such a file; better said at once than after preprocessing it.
  if (length > kMaxLzmaFileSize) return Fail("could not compress file");
  const uint32_t crc = ComputeCrc32(data, static_cast<size_t>(length));

  if (preprocess) {
    ExecutableElements elements;
    const EngineStatus status = FindExecutableElements(data, length, &elements);
    if (status == STATUS_OK) {
      for (size_t i = 0; i < elements.count; ++i)
        korlog::EngineLogRecord(korlog::DEBUG)
            << "detected " << ExecutableKindName(elements.items[i].kind);
      if (PackPreprocessed(data, length, crc, elements, output)) {
        if (hook != nullptr) hook(output);
        if (Restores(*output, data, length)) return true;
      }
      Warn("falling back to default compression");
      // Drops the header and whatever else the failed form appended; PackPlainLzmaFile appends a
      // header of its own.
      output->Release();
    } else if (status != STATUS_UNKNOWN_EXECUTABLE) {
      // Only STATUS_UNKNOWN_EXECUTABLE goes on to the plain form without a message; another
      // detection error ends the packing.
      korlog::EngineLogRecord(korlog::ERROR) << "error detecting file type " << status;
      return false;
    }
  }
  return PackPlainLzmaFile(data, length, output, crc);
}

}  // namespace detail

bool PackLzmaBuffer(const uint8_t* data, uint64_t length, StreamWriter* output, bool preprocess) {
  return detail::PackLzmaBufferWithHook(data, length, output, preprocess, nullptr);
}

bool PackLzmaFile(const oschar* input_path, const oschar* output_path, int preprocess) {
  InputFile input;
  if (!input.Open(input_path, ACCESS_NORMAL)) return Fail("could not open file");
  StreamWriter output;
  // Only the low byte of preprocess counts: 1 turns preprocessing on, 0 and 256 leave it off.
  if (!PackLzmaBuffer(input.data(), input.length(), &output, (preprocess & 0xFF) != 0))
    return false;
  input.Close();
  if (!WriteWholeFile(output_path, output.data(), static_cast<size_t>(output.size())))
    return Fail("could not write output file");
  return true;
}

}  // namespace kvpatch
