// Ensemble patches: an old file and a patch give the new file.
//
// The patch names the executables that lie inside the old file (its elements). Each
// element is disassembled, label-trimmed and encoded on this side, corrected by a byte diff
// carried in the patch and assembled back into bytes; a last byte diff then turns the old
// file followed by the rebuilt elements into the new file. A patch without elements is that
// last byte diff alone.
//
// Layout of a patch (all varint32):
//   magic            ENSEMBLE_MAGIC (bytes C3 DE D5 03)
//   version          ENSEMBLE_VERSION (bytes 88 B7 CB 09)
//   source CRC       engine CRC (ComputeCrc32) of the whole old file
//   target CRC       engine CRC of the whole new file
//   size prediction  bytes to reserve for the rebuilt elements
//   body             one LZMA2 item; bytes after it are ignored
// The body unpacks to a flattened stream set whose streams are the EnsembleStreams below.
//
// Element i of every set belongs to transform i. The element set nests one stream set per
// element holding its encoded program (eight streams); the parameter sets nest one set per
// element, empty for every transform there is.
#ifndef KVPATCH_ENSEMBLE_H_
#define KVPATCH_ENSEMBLE_H_

#include <cstdint>

#include <boost/noncopyable.hpp>

#include "engine_types.h"
#include "streams.h"

namespace kvpatch {

// 7696195; as varint32 the bytes C3 DE D5 03.
constexpr uint32_t ENSEMBLE_MAGIC = 0x756F43;
// 20110216; as varint32 the bytes 88 B7 CB 09.
constexpr uint32_t ENSEMBLE_VERSION = 20110216;

// The five varint32 fields in front of the body, in their order.
struct EnsemblePatchHeader {
  uint32_t magic = ENSEMBLE_MAGIC;
  uint32_t version = ENSEMBLE_VERSION;
  uint32_t source_crc = 0;
  uint32_t target_crc = 0;
  uint32_t size_prediction = 0;
};

// Appends the header's five fields to out (for writers of patches); false when out cannot
// grow.
[[nodiscard]] bool WriteEnsemblePatchHeader(const EnsemblePatchHeader& header, StreamWriter* out);

// The streams of the body set.
enum EnsembleStream : uint32_t {
  // varint32 count n; n varint32 transform kinds (ExecutableKind 1 to 7); then each
  // transform's parameters in order (for PatcherX86_32: varint32 element offset and
  // varint32 element length in the old file). Must be used up exactly.
  ENSEMBLE_STREAM_TRANSFORMS = 0,
  // Headerless byte diff from the flattened predicted-parameter set to the flattened
  // corrected-parameter set.
  ENSEMBLE_STREAM_PARAMETER_DIFF = 1,
  // Headerless byte diff from the flattened set of the elements encoded on this side to
  // the flattened corrected-element set.
  ENSEMBLE_STREAM_ELEMENT_DIFF = 2,
  // Headerless byte diff from the old file followed by every rebuilt element to the new
  // file.
  ENSEMBLE_STREAM_OUTPUT_DIFF = 3,
};
constexpr uint64_t kEnsembleStreamCount = 4;

// Elements of one patch together may cover at most this many times the old file. Elements
// may overlap or repeat, and each is disassembled on its own, so without a bound a patch of
// a few bytes could name the same large executable millions of times.
constexpr uint64_t kMaxElementCoverage = 2;

// A patch may name at most kTransformCountFloor transforms plus one for every
// kOldFileBytesPerTransform bytes of the old file (MaxTransformCount). Empty elements cover
// nothing, and a list of millions of them packs into a few kilobytes, so the coverage bound
// alone leaves the count free. Until the patch fails, each transform holds its patcher (a
// 32-byte block), the patcher's pointer and a few bytes of nested parameter sets: measured,
// 42 to 51 bytes through operator new per transform, 58 to 67 with the allocator's header
// of the patcher's block (20 million empty elements, an 8,838-byte patch, held 975 MiB
// before the call failed). At one transform per 64 bytes of the old file, the transforms of
// a failing patch hold about as much as the old file itself, which a call holds anyway when
// it rebuilds it; the floor, about 64 KiB of them, leaves a small old file far more
// transforms than a patch names: the patch writer makes one element per executable, at most
// kUniversalMaximumArchitectures for a universal file.
constexpr uint64_t kTransformCountFloor = 1024;
constexpr uint64_t kOldFileBytesPerTransform = 64;
constexpr uint64_t MaxTransformCount(uint64_t old_length) {
  return kTransformCountFloor + old_length / kOldFileBytesPerTransform;
}

// One transformation of one element. Every operation returns STATUS_OK (1) or the status
// of the failure.
class TransformationPatcher {
 public:
  virtual ~TransformationPatcher() = default;
  // Reads the transform's parameters from the transform list.
  [[nodiscard]] virtual EngineStatus ReadParameters(StreamReader* parameters) = 0;
  // Writes the parameters this side predicts into the patcher's own (new) set.
  [[nodiscard]] virtual EngineStatus PredictParameters(StreamWriterSet* predicted) = 0;
  // Turns the element into its stored form in element, given its corrected parameters.
  [[nodiscard]] virtual EngineStatus TransformElement(StreamReaderSet* parameters,
                                                      StreamWriterSet* element) = 0;
  // Appends the bytes rebuilt from the corrected stored form to output.
  [[nodiscard]] virtual EngineStatus ReformElement(StreamReaderSet* element,
                                                   StreamWriter* output) = 0;
};

// The only transformation: the element is an executable at a range of the old file, which
// travels as its encoded program. Whatever kind the transform names, the element's real
// kind is the one the readers find when they parse it.
class PatcherX86_32 : private boost::noncopyable, public TransformationPatcher {
 public:
  // The old file's bytes, which the caller keeps alive and unchanged while this lives.
  PatcherX86_32(const uint8_t* base, uint64_t base_length);

  // varint32 offset and varint32 length; STATUS_BAD_ELEMENT_RANGE (12) when either is
  // missing or the element does not lie inside the old file. An element may end exactly at
  // the end of the old file.
  [[nodiscard]] EngineStatus ReadParameters(StreamReader* parameters) override;
  // Predicts no parameters: writes nothing.
  [[nodiscard]] EngineStatus PredictParameters(StreamWriterSet* predicted) override;
  // Parses, trims and encodes the element and stores its encoded program in element.
  // STATUS_FAILED (2) when parameters were given (it takes none), else the status of
  // ParseExecutable (24, 25), TrimProgramLabels (28), EncodeProgram (2) or
  // StoreEncodedProgram (20).
  [[nodiscard]] EngineStatus TransformElement(StreamReaderSet* parameters,
                                              StreamWriterSet* element) override;
  // Loads the encoded program (23 on failure) and assembles it behind output's content
  // (26 on failure).
  [[nodiscard]] EngineStatus ReformElement(StreamReaderSet* element, StreamWriter* output) override;

  uint32_t offset() const { return offset_; }
  uint32_t length() const { return length_; }

 private:
  const uint8_t* base_;
  uint64_t base_length_;
  uint32_t offset_ = 0;
  uint32_t length_ = 0;
};

// The state of one application. ApplyEnsembleStreams runs the steps in order; each can be
// run on its own too. Every step returns STATUS_OK or the first failure's status, logs
// nothing of its own and never throws.
class EnsemblePatchApplier : private boost::noncopyable {
 public:
  // Picks the storage of a PatchStreamSet form.
  struct ParameterStorage {};
  struct ElementStorage {};
  static constexpr ParameterStorage kParameterStorage{};
  static constexpr ElementStorage kElementStorage{};

  EnsemblePatchApplier() = default;
  // Destroys every patcher and releases both storages.
  ~EnsemblePatchApplier();

  // Reads the five header fields: STATUS_BAD_MAGIC (5) when the magic is unreadable or
  // wrong, STATUS_BAD_VERSION (6) likewise for the version, STATUS_BAD_HEADER (7) when a
  // CRC or the size prediction is unreadable. The reader stands behind the header after
  // success.
  [[nodiscard]] EngineStatus ParseHeader(StreamReader* patch);

  // Checks the whole transform list in stream 0, which must be used up, and only then
  // makes one patcher per transform with its parameters; a list that fails leaves no
  // patcher behind. STATUS_BAD_HEADER (7) for an unreadable count or kind, a kind outside
  // 1 to 7, a count larger than the bytes left (each kind takes at least one) or than
  // MaxTransformCount of the old file (both found before the kinds are read) or bytes left
  // over; the patchers' own status (12) for bad parameters (also when fewer bytes follow
  // the kinds than the offsets and lengths need, at least one each), and
  // STATUS_BAD_ELEMENT_RANGE (12) as soon as the elements read so far together cover more
  // than kMaxElementCoverage times the old file; STATUS_STREAM_ERROR (20) when memory runs
  // out. A null stream is a stream that does not exist: every read from it fails.
  [[nodiscard]] EngineStatus ReadTransformList(StreamReader* transforms);

  // Nests each patcher's predicted parameters, in order, into predicted.
  [[nodiscard]] EngineStatus PredictParameters(StreamWriterSet* predicted);

  // Flattens writer_set (which is emptied), applies the correction diff to it into
  // storage (released first) and parses the result into out, which then points into
  // storage. STATUS_FAILED (2) when the diff does not apply (also when the correction
  // stream is null: it does not exist), STATUS_STREAM_ERROR (20) when flattening fails or
  // the result is no stream set.
  [[nodiscard]] EngineStatus PatchStreamSet(StreamWriterSet* writer_set, StreamReader* correction,
                                            StreamReaderSet* out, StreamWriter* storage);
  // The same with the applier's parameter storage, or its element storage.
  [[nodiscard]] EngineStatus PatchStreamSet(StreamWriterSet* writer_set, StreamReader* correction,
                                            StreamReaderSet* out, ParameterStorage);
  [[nodiscard]] EngineStatus PatchStreamSet(StreamWriterSet* writer_set, StreamReader* correction,
                                            StreamReaderSet* out, ElementStorage);

  // Hands each patcher its nested parameter set and nests the element it makes into
  // elements. STATUS_STREAM_LEFTOVER (21) when a patcher's set, or the whole parameter
  // set, has bytes left; STATUS_STREAM_ERROR (20) for a set that cannot be read or
  // written.
  [[nodiscard]] EngineStatus TransformElements(StreamReaderSet* parameters,
                                               StreamWriterSet* elements);

  // Writes the old file, then each patcher's rebuilt element, into reformed, reserved
  // once for the old file plus the size prediction. Releases the element storage.
  // STATUS_STREAM_ERROR (20) when memory runs out or a nested set cannot be read,
  // STATUS_STREAM_LEFTOVER (21) when an element's set or the whole set has bytes left.
  [[nodiscard]] EngineStatus ReformElements(StreamReaderSet* corrected, StreamWriter* reformed);

  // Applies the output diff to the reformed bytes into output (handed in empty):
  // STATUS_FAILED (2) when it does not apply, STATUS_CRC_MISMATCH (8) when the result is
  // not the new file the header names.
  [[nodiscard]] EngineStatus PatchFinalOutput(const StreamReader& reformed,
                                              StreamReader* correction, StreamWriter* output);

  // STATUS_OK when the old file's CRC is the header's source CRC, else STATUS_CRC_MISMATCH.
  [[nodiscard]] EngineStatus CheckBaseCrc() const;
  // The old file's bytes, which the caller keeps alive and unchanged while the applier
  // lives. Always STATUS_OK.
  EngineStatus SetBase(const uint8_t* base, uint64_t length);

  uint32_t source_crc() const { return source_crc_; }
  uint32_t target_crc() const { return target_crc_; }
  uint32_t size_prediction() const { return size_prediction_; }
  uint64_t patcher_count() const { return patchers_.size(); }
  TransformationPatcher* patcher(uint64_t i) { return patchers_[i]; }
  const StreamWriter& parameter_storage() const { return parameter_storage_; }
  const StreamWriter& element_storage() const { return element_storage_; }

 private:
  const uint8_t* base_ = nullptr;
  uint64_t base_length_ = 0;
  uint32_t source_crc_ = 0;
  uint32_t target_crc_ = 0;
  uint32_t size_prediction_ = 0;
  // Owned, in transform order.
  CheckedArray<TransformationPatcher*> patchers_;
  // Hold the corrected parameter and element bytes while the sets parsed from them are in
  // use.
  StreamWriter parameter_storage_;
  StreamWriter element_storage_;
};

// The whole application in memory: the old file is [old_data, old_data + old_length), the
// patch is read at the patch reader's position, and the new file is appended to output,
// which the caller hands in empty. STATUS_OK or the first failure's status; on failure
// output may hold a partial result, which the caller discards.
[[nodiscard]] EngineStatus ApplyEnsembleStreams(const uint8_t* old_data, uint64_t old_length,
                                                StreamReader* patch, StreamWriter* output);

// The file form, ApplyEnsembleFiles, is declared in the public header kvpatch.h.

}  // namespace kvpatch

#endif  // KVPATCH_ENSEMBLE_H_
