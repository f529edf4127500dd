#include "ensemble_create.h"

#include <cstring>
#include <memory>

#include "bytediff.h"
#include "crc.h"
#include "disassembled_program.h"
#include "element_finder.h"
#include "encoded_program.h"
#include "ensemble.h"
#include "file_access.h"
#include "input_file.h"
#include "label_alignment.h"
#include "log.h"
#include "lzmaioout_create.h"
#include "program_api.h"

namespace kvpatch {

namespace {

// Logs text and returns false. A failure the writer gets over (by keeping the element-free
// patch) is only a warning.
bool Fail(const char* text, korlog::LogLevel level = korlog::ERROR) {
  korlog::WriteLog(text, level, "", 0);
  return false;
}

// The unpacked size of the body's LZMA2 item is a varint32.
constexpr uint64_t kMaxBodySize = UINT32_MAX;

struct ElementPair {
  ExecutableElement old_element;
  ExecutableElement new_element;
};

struct ElementPairs {
  size_t count = 0;
  ElementPair items[kUniversalMaximumArchitectures];
};

// Each old element, in order, with the next new element of its kind that follows the new
// element its kind was last paired with.
void PairElements(const ExecutableElements& olds, const ExecutableElements& news,
                  ElementPairs* pairs) {
  size_t next[MACHO_X64 + 1] = {};  // per kind: the first new element not yet passed
  pairs->count = 0;
  for (size_t i = 0; i < olds.count; ++i) {
    const ExecutableKind kind = olds.items[i].kind;
    if (!IsKnownExecutableKind(kind)) continue;
    size_t& j = next[kind];
    while (j < news.count && news.items[j].kind != kind) ++j;
    if (j == news.count) continue;
    pairs->items[pairs->count++] = {olds.items[i], news.items[j++]};
  }
}

// The elements of one patch as the applier sees them: the transform list, the predicted
// parameters, the elements it encodes from the old file and the corrected elements (the
// new file's). Every set is nested the way the applier nests its own.
struct ElementSets {
  uint32_t count = 0;
  StreamWriter kinds;
  StreamWriter parameters;
  StreamWriterSet predicted;
  StreamWriterSet old_elements;
  StreamWriterSet new_elements;
};

// The element's parameters, and the element transformed by a PatcherX86_32 over base,
// exactly as the applier transforms it.
EngineStatus TransformElement(const uint8_t* base, uint64_t base_length,
                              const ExecutableElement& element, StreamWriter* parameters,
                              StreamWriterSet* predicted, StreamWriterSet* transformed) {
  if (element.offset > UINT32_MAX || element.length > UINT32_MAX) return STATUS_BAD_ELEMENT_RANGE;
  if (!parameters->WriteVarint32(static_cast<uint32_t>(element.offset)) ||
      !parameters->WriteVarint32(static_cast<uint32_t>(element.length)))
    return STATUS_STREAM_ERROR;
  PatcherX86_32 patcher(base, base_length);
  StreamReader reader;
  reader.Init(*parameters);
  EngineStatus status = patcher.ReadParameters(&reader);
  if (status != STATUS_OK) return status;
  status = patcher.PredictParameters(predicted);
  if (status != STATUS_OK) return status;
  // The patcher predicts no parameters, so the corrected ones are an empty set.
  StreamReaderSet corrected;
  return patcher.TransformElement(&corrected, transformed);
}

struct ProgramDeleter {
  void operator()(DisassembledProgram* program) const { FreeDisassembledProgram(program); }
  void operator()(EncodedProgram* encoded) const { FreeEncodedProgram(encoded); }
};
using ProgramHolder = std::unique_ptr<DisassembledProgram, ProgramDeleter>;
using EncodedHolder = std::unique_ptr<EncodedProgram, ProgramDeleter>;

EngineStatus ParseAndTrim(const uint8_t* data, const ExecutableElement& element,
                          ProgramHolder* program) {
  DisassembledProgram* parsed = nullptr;
  const EngineStatus status = ParseExecutable(data + element.offset, element.length, &parsed);
  if (status != STATUS_OK) return status;
  program->reset(parsed);
  return TrimProgramLabels(parsed);
}

// The new element's stored encoded program, its labels numbered after the old element's
// where the copy runs (from the old file to the new) line their targets up.
EngineStatus StoreNewElement(const uint8_t* old_data, const uint8_t* new_data,
                             const ElementPair& pair, const CheckedArray<CopyRun>& copies,
                             StreamWriterSet* stored) {
  ProgramHolder old_program, new_program;
  EngineStatus status = ParseAndTrim(new_data, pair.new_element, &new_program);
  if (status != STATUS_OK) return status;
  if (ParseAndTrim(old_data, pair.old_element, &old_program) == STATUS_OK &&
      !AlignLabelIndexes(*old_program, pair.old_element.offset, pair.old_element.length,
                         new_program.get(), pair.new_element.offset, pair.new_element.length,
                         copies))
    korlog::WriteLog("labels of the new element keep their own numbering", korlog::DEBUG, "", 0);
  old_program.reset();
  EncodedProgram* made = nullptr;
  status = EncodeProgram(new_program.get(), &made);
  if (status != STATUS_OK) return status;
  EncodedHolder encoded(made);
  new_program.reset();
  return StoreEncodedProgram(encoded.get(), stored);
}

enum class PairResult { kAdded, kSkipped, kFailed };

// Adds the pair as the next element. Skipped, with the sets unchanged, when either side
// cannot be transformed; failed when the sets cannot take it (memory).
PairResult AddPair(const uint8_t* old_data, uint64_t old_length, const uint8_t* new_data,
                   const ElementPair& pair, const CheckedArray<CopyRun>& copies,
                   ElementSets* sets) {
  StreamWriter parameters;
  StreamWriterSet predicted, old_element, new_element;
  EngineStatus status = TransformElement(old_data, old_length, pair.old_element, &parameters,
                                         &predicted, &old_element);
  if (status == STATUS_OK) status = StoreNewElement(old_data, new_data, pair, copies, &new_element);
  if (status != STATUS_OK) {
    korlog::EngineLogRecord(korlog::DEBUG)
        << "elements old [" << pair.old_element.offset << ", +" << pair.old_element.length
        << ") and new [" << pair.new_element.offset << ", +" << pair.new_element.length
        << ") not used: " << EngineStatusName(status);
    return PairResult::kSkipped;
  }
  if (!sets->kinds.WriteVarint32(pair.old_element.kind) || !sets->parameters.Append(&parameters) ||
      !sets->predicted.WriteSet(&predicted) || !sets->old_elements.WriteSet(&old_element) ||
      !sets->new_elements.WriteSet(&new_element))
    return PairResult::kFailed;
  ++sets->count;
  return PairResult::kAdded;
}

bool Diff(const StreamWriter& from, const uint8_t* to, uint64_t to_length, StreamWriter* diff) {
  StreamReader old_data;
  old_data.Init(from);
  StreamReader new_data(to, to_length);
  return CreateByteDiff(&old_data, &new_data, diff, false, BYTEDIFF_RAW);
}

// Writes the whole patch for the element sets (which are used up) to patch. A patch without
// elements may be given its output diff (from the old file to the new), which it takes.
bool WritePatch(const uint8_t* old_data, uint64_t old_length, const uint8_t* new_data,
                uint64_t new_length, ElementSets* sets, StreamWriter* output_diff,
                StreamWriter* patch) {
  // Without elements this is the last resort; with them the element-free patch remains.
  const korlog::LogLevel level = sets->count == 0 ? korlog::ERROR : korlog::WARNING;
  StreamWriterSet body;
  if (!body.Init(kEnsembleStreamCount)) return Fail("could not make the patch body", level);

  StreamWriter* transforms = body.stream(ENSEMBLE_STREAM_TRANSFORMS);
  if (!transforms->WriteVarint32(sets->count) || !transforms->Append(&sets->kinds) ||
      !transforms->Append(&sets->parameters))
    return Fail("could not write the transform list", level);

  StreamWriter predicted;
  if (!sets->predicted.CopyTo(&predicted) || !Diff(predicted, predicted.data(), predicted.size(),
                                                   body.stream(ENSEMBLE_STREAM_PARAMETER_DIFF)))
    return Fail("could not make the parameter diff", level);
  predicted.Release();

  StreamWriter old_elements, new_elements;
  if (!sets->old_elements.CopyTo(&old_elements) || !sets->new_elements.CopyTo(&new_elements) ||
      !Diff(old_elements, new_elements.data(), new_elements.size(),
            body.stream(ENSEMBLE_STREAM_ELEMENT_DIFF)))
    return Fail("could not make the element diff", level);
  old_elements.Release();

  // The old file followed by the elements rebuilt from the corrected set, as the applier
  // reforms them.
  StreamWriter reformed;
  StreamReaderSet corrected;
  if (!reformed.Reserve(old_length + new_length) || !reformed.Write(old_data, old_length) ||
      !corrected.Parse(new_elements.data(), new_elements.size()))
    return Fail("could not rebuild the elements", level);
  for (uint32_t i = 0; i < sets->count; ++i) {
    StreamReaderSet element;
    PatcherX86_32 patcher(old_data, old_length);
    if (!corrected.ReadSet(&element) || patcher.ReformElement(&element, &reformed) != STATUS_OK)
      return Fail("could not rebuild the elements", level);
  }
  const uint64_t rebuilt = reformed.size() - old_length;
  new_elements.Release();
  if (rebuilt > UINT32_MAX) return Fail("could not rebuild the elements", level);
  StreamWriter* final_diff = body.stream(ENSEMBLE_STREAM_OUTPUT_DIFF);
  const bool made = sets->count == 0 && output_diff != nullptr
                        ? final_diff->Append(output_diff)
                        : Diff(reformed, new_data, new_length, final_diff);
  if (!made) return Fail("could not make the output diff", level);
  reformed.Release();

  StreamWriter flat;
  if (!body.CopyTo(&flat)) return Fail("could not make the patch body", level);
  EnsemblePatchHeader header;
  header.source_crc = ComputeCrc32(old_data, static_cast<size_t>(old_length));
  header.target_crc = ComputeCrc32(new_data, static_cast<size_t>(new_length));
  header.size_prediction = static_cast<uint32_t>(rebuilt);
  if (!WriteEnsemblePatchHeader(header, patch))
    return Fail("could not write the patch header", level);
  if (flat.size() > kMaxBodySize || !EncodeLzma2ItemFromMemory(flat.data(), flat.size(), patch))
    return Fail("could not compress the patch body", level);
  return true;
}

// True when the patch, applied to the old file, gives exactly the new file.
bool Rebuilds(const StreamWriter& patch, const uint8_t* old_data, uint64_t old_length,
              const uint8_t* new_data, uint64_t new_length) {
  StreamReader reader;
  reader.Init(patch);
  StreamWriter output;
  const EngineStatus status = ApplyEnsembleStreams(old_data, old_length, &reader, &output);
  if (status != STATUS_OK) {
    korlog::EngineLogRecord(korlog::DEBUG)
        << "the patch does not apply: " << EngineStatusName(status) << " (" << status << ")";
    return false;
  }
  return output.size() == new_length &&
         (new_length == 0 ||
          std::memcmp(output.data(), new_data, static_cast<size_t>(new_length)) == 0);
}

// The patch with every usable pair of elements; false with nothing made when there is no
// such pair or the patch could not be made.
bool PatchWithElements(const uint8_t* old_data, uint64_t old_length, const uint8_t* new_data,
                       uint64_t new_length, const CheckedArray<CopyRun>& copies,
                       StreamWriter* patch, uint32_t* count) {
  ExecutableElements olds, news;
  if (FindExecutableElements(old_data, old_length, &olds) != STATUS_OK ||
      FindExecutableElements(new_data, new_length, &news) != STATUS_OK)
    return false;
  ElementPairs pairs;
  PairElements(olds, news, &pairs);

  ElementSets sets;
  for (size_t i = 0; i < pairs.count; ++i) {
    const ElementPair& pair = pairs.items[i];
    const PairResult result = AddPair(old_data, old_length, new_data, pair, copies, &sets);
    if (result == PairResult::kFailed) return Fail("could not add an element", korlog::WARNING);
    if (result == PairResult::kSkipped) continue;
    korlog::EngineLogRecord(korlog::DEBUG)
        << "element " << sets.count - 1 << ": " << ExecutableKindName(pair.old_element.kind)
        << ", old [" << pair.old_element.offset << ", +" << pair.old_element.length << "), new ["
        << pair.new_element.offset << ", +" << pair.new_element.length << ")";
  }
  *count = sets.count;
  if (sets.count == 0) return false;
  return WritePatch(old_data, old_length, new_data, new_length, &sets, nullptr, patch);
}

}  // namespace

bool CreateEnsemblePatch(const uint8_t* old_data, uint64_t old_length, const uint8_t* new_data,
                         uint64_t new_length, StreamWriter* patch, EnsemblePatchForm form,
                         EnsemblePatchSummary* summary) {
  EnsemblePatchSummary made;
  StreamWriter with_elements, without_elements;
  StreamWriter* kept = nullptr;

  // The element-free patch's diff; its copy runs also line the elements' labels up.
  StreamWriter output_diff;
  StreamReader old_reader(old_data, old_length), new_reader(new_data, new_length);
  if (!CreateByteDiff(&old_reader, &new_reader, &output_diff, false, BYTEDIFF_RAW))
    return Fail("could not make the output diff");

  if (form != ENSEMBLE_WITHOUT_ELEMENTS) {
    uint32_t count = 0;
    CheckedArray<CopyRun> copies;
    if (!ReadCopyRuns(output_diff.data(), output_diff.size(), &copies)) copies.Release();
    if (PatchWithElements(old_data, old_length, new_data, new_length, copies, &with_elements,
                          &count)) {
      if (Rebuilds(with_elements, old_data, old_length, new_data, new_length)) {
        kept = &with_elements;
        made.elements = count;
        made.size_with_elements = with_elements.size();
        korlog::EngineLogRecord(korlog::DEBUG)
            << "patch with " << count << " elements: " << with_elements.size() << " bytes";
      } else {
        korlog::WriteLog("patch with elements does not rebuild the new file", korlog::WARNING, "",
                         0);
      }
    }
  }

  if (form != ENSEMBLE_WITH_ELEMENTS || kept == nullptr) {
    ElementSets none;
    if (!WritePatch(old_data, old_length, new_data, new_length, &none, &output_diff,
                    &without_elements))
      return false;
    if (!Rebuilds(without_elements, old_data, old_length, new_data, new_length))
      return Fail("patch does not rebuild the new file");
    made.size_without_elements = without_elements.size();
    korlog::EngineLogRecord(korlog::DEBUG)
        << "patch without elements: " << without_elements.size() << " bytes";
    if (kept == nullptr || without_elements.size() <= kept->size()) {
      kept = &without_elements;
      made.elements = 0;
    }
  }

  if (!patch->Append(kept)) return Fail("could not write the patch");
  if (summary != nullptr) *summary = made;
  return true;
}

bool CreateEnsemblePatchFiles(const oschar* old_path, const oschar* new_path,
                              const oschar* patch_path, EnsemblePatchForm form,
                              EnsemblePatchSummary* summary) {
  InputFile old_file, new_file;
  if (!old_file.Open(old_path, ACCESS_NORMAL)) return Fail("could not open old file");
  if (!new_file.Open(new_path, ACCESS_NORMAL)) return Fail("could not open new file");
  StreamWriter patch;
  if (!CreateEnsemblePatch(old_file.data(), old_file.length(), new_file.data(), new_file.length(),
                           &patch, form, summary))
    return false;
  old_file.Close();
  new_file.Close();
  if (!WriteWholeFile(patch_path, patch.data(), static_cast<size_t>(patch.size())))
    return Fail("could not write patch file");
  return true;
}

}  // namespace kvpatch
