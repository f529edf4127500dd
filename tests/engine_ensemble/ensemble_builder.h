// Crafts ensemble patches for tests from the engine's stream sets, byte diffs and LZMA2
// items, so that every field can be set right or wrong on purpose. The elements' stored
// programs are made through the program API the way the applier makes them, and what the
// applier rebuilds is taken from those stored bytes (load, then assemble).
#ifndef KV_TESTS_ENSEMBLE_BUILDER_H
#define KV_TESTS_ENSEMBLE_BUILDER_H

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "bytediff.h"
#include "crc.h"
#include "encoded_program.h"
#include "ensemble.h"
#include "lzmaioout_create.h"
#include "program_api.h"
#include "streams.h"

namespace ensemble_test {

using Bytes = std::vector<uint8_t>;

inline Bytes ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A file of tests/fixtures/executables.
inline Bytes Fixture(const std::string& name) {
  return ReadFileBytes(std::string(KV_TEST_DATA_DIR) + "/fixtures/executables/" + name);
}

inline Bytes ToBytes(const kvpatch::StreamWriter& writer) {
  return writer.size() == 0 ? Bytes() : Bytes(writer.data(), writer.data() + writer.size());
}

inline void PutVarint(Bytes* out, uint32_t value) {
  while (value >= 0x80) {
    out->push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<uint8_t>(value));
}

inline Bytes Varints(std::initializer_list<uint32_t> values) {
  Bytes out;
  for (uint32_t v : values) PutVarint(&out, v);
  return out;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline uint32_t Crc(const Bytes& bytes) {
  return kvpatch::ComputeCrc32(bytes.data(), bytes.size());
}

// A headerless diff from old to new.
inline Bytes Diff(const Bytes& old_bytes, const Bytes& new_bytes) {
  kvpatch::StreamReader old_reader(old_bytes.data(), old_bytes.size());
  kvpatch::StreamReader new_reader(new_bytes.data(), new_bytes.size());
  kvpatch::StreamWriter out;
  if (!kvpatch::CreateByteDiff(&old_reader, &new_reader, &out, false, kvpatch::BYTEDIFF_RAW))
    return Bytes();
  return ToBytes(out);
}

inline Bytes Lzma2Item(const Bytes& content) {
  kvpatch::StreamWriter out;
  if (!kvpatch::EncodeLzma2ItemFromMemory(content.data(), content.size(), &out)) return Bytes();
  return ToBytes(out);
}

// A flattened stream set with these streams.
inline Bytes FlatSet(const std::vector<Bytes>& streams) {
  Bytes out = Varints({kvpatch::STREAM_SET_VERSION, static_cast<uint32_t>(streams.size())});
  for (const Bytes& s : streams) PutVarint(&out, static_cast<uint32_t>(s.size()));
  for (const Bytes& s : streams) out.insert(out.end(), s.begin(), s.end());
  return out;
}

// The stored program (a flattened set of its streams) of the executable in [data, data +
// length): parse, trim, encode, store. Empty when a step fails.
inline Bytes StoredProgram(const uint8_t* data, uint64_t length) {
  using namespace kvpatch;
  DisassembledProgram* program = nullptr;
  if (ParseExecutable(data, length, &program) != STATUS_OK) return Bytes();
  EncodedProgram* encoded = nullptr;
  EngineStatus status = TrimProgramLabels(program);
  if (status == STATUS_OK) status = EncodeProgram(program, &encoded);
  FreeDisassembledProgram(program);
  if (status != STATUS_OK) return Bytes();
  StreamWriterSet set;
  status = StoreEncodedProgram(encoded, &set);
  FreeEncodedProgram(encoded);
  StreamWriter flat;
  if (status != STATUS_OK || !set.CopyTo(&flat)) return Bytes();
  return ToBytes(flat);
}

// The bytes a stored program assembles to, appended to out; false when it does not.
inline bool AssembleStored(const Bytes& stored, Bytes* out) {
  using namespace kvpatch;
  StreamReaderSet set;
  if (!set.Parse(stored.data(), stored.size())) return false;
  EncodedProgram* encoded = nullptr;
  if (LoadEncodedProgram(&set, &encoded) != STATUS_OK) return false;
  StreamWriter assembled;
  const EngineStatus status = AssembleProgram(encoded, &assembled);
  FreeEncodedProgram(encoded);
  if (status != STATUS_OK) return false;
  const Bytes bytes = ToBytes(assembled);
  out->insert(out->end(), bytes.begin(), bytes.end());
  return true;
}

// Nests the flattened sets, in order, into one set of ten streams and flattens that.
inline Bytes NestedSets(const std::vector<Bytes>& inner_sets) {
  using namespace kvpatch;
  StreamWriterSet outer;
  for (const Bytes& flat : inner_sets) {
    StreamReaderSet parsed;
    if (!parsed.Parse(flat.data(), flat.size())) return Bytes();
    StreamWriterSet inner;
    for (uint64_t i = 0; i < parsed.count(); ++i) {
      StreamReader* s = parsed.stream(i);
      if (!inner.stream(i)->Write(s->Current(), s->Remaining())) return Bytes();
    }
    if (!outer.WriteSet(&inner)) return Bytes();
  }
  StreamWriter flat;
  if (!outer.CopyTo(&flat)) return Bytes();
  return ToBytes(flat);
}

// One transform: the kind it names and the element's range in the old file. The element's
// corrected program is its own (an identity element diff) unless a replacement executable
// is given, whose program takes its place, or a stored program (a flattened set).
struct Element {
  uint32_t kind;
  uint32_t offset;
  uint32_t length;
  const Bytes* replacement = nullptr;
  const Bytes* stored = nullptr;
};

// The parts of a patch. Make fills them in correctly; a test may then spoil any of them.
struct EnsembleParts {
  kvpatch::EnsemblePatchHeader header;
  std::vector<Bytes> streams;  // the body set
  Bytes trailing;              // after the body item
  Bytes reformed;              // the old file and the rebuilt elements, as Make saw them

  Bytes Body() const { return FlatSet(streams); }
  Bytes HeaderBytes() const {
    kvpatch::StreamWriter out;
    if (!kvpatch::WriteEnsemblePatchHeader(header, &out)) return Bytes();
    return ToBytes(out);
  }
  Bytes Serialize() const { return Concat({HeaderBytes(), Lzma2Item(Body()), trailing}); }
};

// Optional spoilers for the sets the correction diffs make.
struct Corrections {
  std::optional<Bytes> parameters;  // the flattened corrected-parameter set
  std::optional<Bytes> elements;    // the flattened corrected-element set
};

inline Bytes TransformList(const std::vector<Element>& elements) {
  Bytes out;
  PutVarint(&out, static_cast<uint32_t>(elements.size()));
  for (const Element& e : elements) PutVarint(&out, e.kind);
  for (const Element& e : elements) {
    PutVarint(&out, e.offset);
    PutVarint(&out, e.length);
  }
  return out;
}

// A transform list of `count` empty elements of kind 1: as short as a list of that many
// transforms can be (three bytes each), and nothing but repeats for LZMA2 to pack.
inline Bytes EmptyElements(uint64_t count) {
  Bytes out;
  PutVarint(&out, static_cast<uint32_t>(count));
  out.insert(out.end(), count, 1);
  out.insert(out.end(), count * 2, 0);
  return out;
}

// The flattened predicted-parameter set: one empty nested set per element.
inline Bytes PredictedParameters(size_t elements) {
  return NestedSets(std::vector<Bytes>(elements, FlatSet({})));
}

// A patch from old to new over the elements. False when an element cannot be stored (it
// is then no executable) or a diff cannot be made.
inline bool Make(const Bytes& old_file, const Bytes& new_file, const std::vector<Element>& elements,
                 EnsembleParts* parts, const Corrections& corrections = Corrections()) {
  std::vector<Bytes> encoded;
  std::vector<Bytes> corrected;
  for (const Element& e : elements) {
    Bytes own;
    if (static_cast<uint64_t>(e.offset) + e.length <= old_file.size())
      own = StoredProgram(old_file.data() + e.offset, e.length);
    if (own.empty() && !corrections.elements) return false;
    encoded.push_back(own);
    if (e.stored != nullptr)
      corrected.push_back(*e.stored);
    else if (e.replacement != nullptr)
      corrected.push_back(StoredProgram(e.replacement->data(), e.replacement->size()));
    else
      corrected.push_back(own);
    if (corrected.back().empty() && !corrections.elements) return false;
  }

  Bytes reformed = old_file;
  if (!corrections.elements) {
    for (const Bytes& stored : corrected)
      if (!AssembleStored(stored, &reformed)) return false;
  }
  const Bytes predicted = PredictedParameters(elements.size());
  const Bytes encoded_set = NestedSets(encoded);
  const Bytes corrected_set = corrections.elements ? *corrections.elements : NestedSets(corrected);

  parts->streams = {
      TransformList(elements),
      Diff(predicted, corrections.parameters ? *corrections.parameters : predicted),
      Diff(encoded_set, corrected_set),
      Diff(reformed, new_file),
  };
  parts->header.source_crc = Crc(old_file);
  parts->header.target_crc = Crc(new_file);
  parts->header.size_prediction = static_cast<uint32_t>(reformed.size() - old_file.size());
  parts->trailing.clear();
  parts->reformed = reformed;
  return true;
}

}  // namespace ensemble_test

#endif  // KV_TESTS_ENSEMBLE_BUILDER_H
