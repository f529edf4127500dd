#include "ensemble.h"

#include <new>

#include "bytediff.h"
#include "crc.h"
#include "encoded_program.h"
#include "file_access.h"
#include "input_file.h"
#include "lzmaioout.h"
#include "program_api.h"

namespace kvpatch {

bool WriteEnsemblePatchHeader(const EnsemblePatchHeader& header, StreamWriter* out) {
  return out->WriteVarint32(header.magic) && out->WriteVarint32(header.version) &&
         out->WriteVarint32(header.source_crc) && out->WriteVarint32(header.target_crc) &&
         out->WriteVarint32(header.size_prediction);
}

// PatcherX86_32 --------------------------------------------------------------------------

PatcherX86_32::PatcherX86_32(const uint8_t* base, uint64_t base_length)
    : base_(base), base_length_(base_length) {}

EngineStatus PatcherX86_32::ReadParameters(StreamReader* parameters) {
  uint32_t offset = 0;
  uint32_t length = 0;
  if (!parameters->ReadVarint32(&offset) || !parameters->ReadVarint32(&length))
    return STATUS_BAD_ELEMENT_RANGE;
  if (offset > base_length_ || length > base_length_ - offset) return STATUS_BAD_ELEMENT_RANGE;
  offset_ = offset;
  length_ = length;
  return STATUS_OK;
}

EngineStatus PatcherX86_32::PredictParameters(StreamWriterSet*) { return STATUS_OK; }

EngineStatus PatcherX86_32::TransformElement(StreamReaderSet* parameters,
                                             StreamWriterSet* element) {
  if (!parameters->Empty()) return STATUS_FAILED;

  DisassembledProgram* program = nullptr;
  const EngineStatus parsed = ParseExecutable(base_ + offset_, length_, &program);
  if (parsed != STATUS_OK) return parsed;
  if (TrimProgramLabels(program) != STATUS_OK) {
    FreeDisassembledProgram(program);
    return STATUS_TRIM_FAILED;
  }
  EncodedProgram* encoded = nullptr;
  const EngineStatus encoding = EncodeProgram(program, &encoded);
  FreeDisassembledProgram(program);
  if (encoding != STATUS_OK) return encoding;
  const EngineStatus stored = StoreEncodedProgram(encoded, element);
  FreeEncodedProgram(encoded);
  return stored;
}

EngineStatus PatcherX86_32::ReformElement(StreamReaderSet* element, StreamWriter* output) {
  EncodedProgram* encoded = nullptr;
  const EngineStatus loaded = LoadEncodedProgram(element, &encoded);
  if (loaded != STATUS_OK) return loaded;
  const EngineStatus assembled = AssembleProgram(encoded, output);
  FreeEncodedProgram(encoded);
  return assembled;
}

// EnsemblePatchApplier -------------------------------------------------------------------

EnsemblePatchApplier::~EnsemblePatchApplier() {
  for (uint64_t i = 0; i < patchers_.size(); ++i) delete patchers_[i];
}

EngineStatus EnsemblePatchApplier::ParseHeader(StreamReader* patch) {
  uint32_t magic = 0;
  if (!patch->ReadVarint32(&magic) || magic != ENSEMBLE_MAGIC) return STATUS_BAD_MAGIC;
  uint32_t version = 0;
  if (!patch->ReadVarint32(&version) || version != ENSEMBLE_VERSION) return STATUS_BAD_VERSION;
  if (!patch->ReadVarint32(&source_crc_) || !patch->ReadVarint32(&target_crc_) ||
      !patch->ReadVarint32(&size_prediction_))
    return STATUS_BAD_HEADER;
  return STATUS_OK;
}

namespace {

// Checks the whole transform list in [transforms.current, end) without making anything
// for it, and gives its count. A list of a few bytes a transform can name millions of
// them, so a patch that is wrong anywhere in its list must be refused before a single
// patcher exists. The statuses are those that reading the list with its patchers gives.
EngineStatus CheckTransformList(StreamReader transforms, const uint8_t* base, uint64_t base_length,
                                uint32_t* count) {
  if (!transforms.ReadVarint32(count)) return STATUS_BAD_HEADER;
  // Each kind takes at least one byte, each element's offset and length one more each.
  if (*count > transforms.Remaining()) return STATUS_BAD_HEADER;
  // Bytes are no bound on their own: empty elements pack into next to nothing, and each
  // transform costs memory until the patch fails.
  if (*count > MaxTransformCount(base_length)) return STATUS_BAD_HEADER;
  for (uint32_t i = 0; i < *count; ++i) {
    uint32_t kind = 0;
    if (!transforms.ReadVarint32(&kind) || !IsKnownExecutableKind(kind)) return STATUS_BAD_HEADER;
  }
  if (uint64_t{*count} * 2 > transforms.Remaining()) return STATUS_BAD_ELEMENT_RANGE;

  // Elements are disassembled one by one, overlapping or not: their sum is the work. The
  // parameters are read by a patcher of the only kind there is, on the stack.
  const uint64_t coverage_limit = kMaxElementCoverage * base_length;
  uint64_t coverage = 0;
  for (uint32_t i = 0; i < *count; ++i) {
    PatcherX86_32 element(base, base_length);
    const EngineStatus read = element.ReadParameters(&transforms);
    if (read != STATUS_OK) return read;
    coverage += element.length();
    if (coverage > coverage_limit) return STATUS_BAD_ELEMENT_RANGE;
  }
  if (!transforms.Empty()) return STATUS_BAD_HEADER;
  return STATUS_OK;
}

}  // namespace

EngineStatus EnsemblePatchApplier::ReadTransformList(StreamReader* transforms) {
  StreamReader nothing;
  if (transforms == nullptr) transforms = &nothing;

  uint32_t count = 0;
  const EngineStatus checked = CheckTransformList(*transforms, base_, base_length_, &count);
  if (checked != STATUS_OK) return checked;

  // From here on the list is known to be right: only memory can fail.
  if (!patchers_.ReserveKeeping(patchers_.size() + count)) return STATUS_STREAM_ERROR;
  uint32_t read_count = 0;
  (void)transforms->ReadVarint32(&read_count);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t kind = 0;
    (void)transforms->ReadVarint32(&kind);
    // Every kind is patched alike: the element's real kind is what its reader finds.
    TransformationPatcher* patcher = new (std::nothrow) PatcherX86_32(base_, base_length_);
    if (patcher == nullptr) return STATUS_STREAM_ERROR;
    (void)patchers_.Push(patcher);  // within the reservation
  }
  for (uint64_t i = patchers_.size() - count; i < patchers_.size(); ++i) {
    const EngineStatus read = patchers_[i]->ReadParameters(transforms);
    if (read != STATUS_OK) return read;
  }
  return STATUS_OK;
}

EngineStatus EnsemblePatchApplier::PredictParameters(StreamWriterSet* predicted) {
  for (uint64_t i = 0; i < patchers_.size(); ++i) {
    StreamWriterSet own;
    const EngineStatus status = patchers_[i]->PredictParameters(&own);
    if (status != STATUS_OK) return status;
    if (!predicted->WriteSet(&own)) return STATUS_STREAM_ERROR;
  }
  return STATUS_OK;
}

EngineStatus EnsemblePatchApplier::PatchStreamSet(StreamWriterSet* writer_set,
                                                  StreamReader* correction, StreamReaderSet* out,
                                                  StreamWriter* storage) {
  StreamWriter flattened;
  if (!writer_set->CopyTo(&flattened)) return STATUS_STREAM_ERROR;
  StreamReader nothing;
  if (correction == nullptr) correction = &nothing;
  StreamReader old_data;
  old_data.Init(flattened);
  storage->Release();
  if (!ApplyByteDiff(old_data, correction, storage, false)) return STATUS_FAILED;
  if (!out->Parse(storage->data(), storage->size())) return STATUS_STREAM_ERROR;
  return STATUS_OK;
}

EngineStatus EnsemblePatchApplier::PatchStreamSet(StreamWriterSet* writer_set,
                                                  StreamReader* correction, StreamReaderSet* out,
                                                  ParameterStorage) {
  return PatchStreamSet(writer_set, correction, out, &parameter_storage_);
}

EngineStatus EnsemblePatchApplier::PatchStreamSet(StreamWriterSet* writer_set,
                                                  StreamReader* correction, StreamReaderSet* out,
                                                  ElementStorage) {
  return PatchStreamSet(writer_set, correction, out, &element_storage_);
}

EngineStatus EnsemblePatchApplier::TransformElements(StreamReaderSet* parameters,
                                                     StreamWriterSet* elements) {
  for (uint64_t i = 0; i < patchers_.size(); ++i) {
    StreamReaderSet own_parameters;
    if (!parameters->ReadSet(&own_parameters)) return STATUS_STREAM_ERROR;
    StreamWriterSet element;
    const EngineStatus status = patchers_[i]->TransformElement(&own_parameters, &element);
    if (status != STATUS_OK) return status;
    if (!own_parameters.Empty()) return STATUS_STREAM_LEFTOVER;
    if (!elements->WriteSet(&element)) return STATUS_STREAM_ERROR;
  }
  if (!parameters->Empty()) return STATUS_STREAM_LEFTOVER;
  return STATUS_OK;
}

EngineStatus EnsemblePatchApplier::ReformElements(StreamReaderSet* corrected,
                                                  StreamWriter* reformed) {
  const uint64_t room = reformed->size() + base_length_ + size_prediction_;
  if (!reformed->Reserve(room)) return STATUS_STREAM_ERROR;
  if (!reformed->Write(base_, base_length_)) return STATUS_STREAM_ERROR;
  for (uint64_t i = 0; i < patchers_.size(); ++i) {
    StreamReaderSet element;
    if (!corrected->ReadSet(&element)) return STATUS_STREAM_ERROR;
    const EngineStatus status = patchers_[i]->ReformElement(&element, reformed);
    if (status != STATUS_OK) return status;
    if (!element.Empty()) return STATUS_STREAM_LEFTOVER;
  }
  if (!corrected->Empty()) return STATUS_STREAM_LEFTOVER;
  // The corrected set points into the storage: it is spent from here on.
  element_storage_.Release();
  return STATUS_OK;
}

EngineStatus EnsemblePatchApplier::PatchFinalOutput(const StreamReader& reformed,
                                                    StreamReader* correction,
                                                    StreamWriter* output) {
  StreamReader nothing;
  if (correction == nullptr) correction = &nothing;
  if (!ApplyByteDiff(reformed, correction, output, false)) return STATUS_FAILED;
  if (ComputeCrc32(output->data(), static_cast<size_t>(output->size())) != target_crc_)
    return STATUS_CRC_MISMATCH;
  return STATUS_OK;
}

EngineStatus EnsemblePatchApplier::CheckBaseCrc() const {
  return ComputeCrc32(base_, static_cast<size_t>(base_length_)) == source_crc_
             ? STATUS_OK
             : STATUS_CRC_MISMATCH;
}

EngineStatus EnsemblePatchApplier::SetBase(const uint8_t* base, uint64_t length) {
  base_ = base;
  base_length_ = length;
  return STATUS_OK;
}

// Entry points ---------------------------------------------------------------------------

EngineStatus ApplyEnsembleStreams(const uint8_t* old_data, uint64_t old_length, StreamReader* patch,
                                  StreamWriter* output) {
  EnsemblePatchApplier applier;
  EngineStatus status = applier.ParseHeader(patch);
  if (status != STATUS_OK) return status;
  (void)applier.SetBase(old_data, old_length);
  // A patch for another old file is refused before its body is unpacked.
  status = applier.CheckBaseCrc();
  if (status != STATUS_OK) return status;

  StreamWriter body;
  if (!DecodeLzma2Item(patch, &body)) return STATUS_STREAM_ERROR;
  // Not tested on purpose: a set that fails to parse keeps its count with every stream
  // empty, and the transform list then fails on its missing count.
  StreamReaderSet body_set;
  (void)body_set.Parse(body.data(), body.size());

  status = applier.ReadTransformList(body_set.stream(ENSEMBLE_STREAM_TRANSFORMS));
  if (status != STATUS_OK) return status;

  StreamWriterSet predicted;
  status = applier.PredictParameters(&predicted);
  if (status != STATUS_OK) return status;
  StreamReaderSet parameters;
  status = applier.PatchStreamSet(&predicted, body_set.stream(ENSEMBLE_STREAM_PARAMETER_DIFF),
                                  &parameters, EnsemblePatchApplier::kParameterStorage);
  if (status != STATUS_OK) return status;

  StreamReaderSet corrected;
  {
    StreamWriterSet elements;
    status = applier.TransformElements(&parameters, &elements);
    if (status != STATUS_OK) return status;
    status = applier.PatchStreamSet(&elements, body_set.stream(ENSEMBLE_STREAM_ELEMENT_DIFF),
                                    &corrected, EnsemblePatchApplier::kElementStorage);
    if (status != STATUS_OK) return status;
  }

  StreamWriter reformed;
  status = applier.ReformElements(&corrected, &reformed);
  if (status != STATUS_OK) return status;

  StreamReader reformed_reader;
  reformed_reader.Init(reformed);
  return applier.PatchFinalOutput(reformed_reader, body_set.stream(ENSEMBLE_STREAM_OUTPUT_DIFF),
                                  output);
}

EngineStatus ApplyEnsembleFiles(const oschar* oldPath, const oschar* patchPath,
                                const oschar* newPath) {
  MappedFile patch;
  if (!patch.Open(patchPath, 0, ACCESS_NORMAL)) return STATUS_PATCH_OPEN_FAILED;
  {
    // The header alone, before the old file is opened.
    EnsemblePatchApplier header_check;
    StreamReader reader(patch.data(), patch.length());
    const EngineStatus status = header_check.ParseHeader(&reader);
    if (status != STATUS_OK) return status;
  }

  // An old file that exists but is empty is zero bytes of data, not a file that cannot be
  // read.
  InputFile old_file;
  if (!old_file.Open(oldPath, ACCESS_NORMAL)) return STATUS_FILE_IO_FAILED;

  StreamWriter output;
  StreamReader reader(patch.data(), patch.length());
  const EngineStatus status =
      ApplyEnsembleStreams(old_file.data(), old_file.length(), &reader, &output);
  if (status != STATUS_OK) return status;
  // Neither input is needed any more; closing them before the write halves what the call
  // holds at its peak.
  patch.Close();
  if (!WriteWholeFile(newPath, output.data(), static_cast<size_t>(output.size())))
    return STATUS_FILE_IO_FAILED;
  return STATUS_OK;
}

}  // namespace kvpatch
