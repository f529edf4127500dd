// Hand-built encoded programs in their stored form, written here independently of the
// engine's own writer so that the tests pin the format rather than restate the code.
#ifndef TESTS_ENGINE_PROGRAM_PROGRAM_LISTS_H_
#define TESTS_ENGINE_PROGRAM_PROGRAM_LISTS_H_

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "encoded_program.h"
#include "streams.h"

namespace kvpatch {
namespace testing_support {

using Bytes = std::vector<uint8_t>;

// The lists of one encoded program, as they are stored.
struct ProgramLists {
  uint32_t image_base = 0;
  std::vector<uint32_t> origins;
  std::vector<uint32_t> ops;
  Bytes copy_bytes;
  std::vector<uint32_t> abs32_indexes;
  std::vector<uint32_t> rel32_indexes;
  std::vector<uint32_t> abs32_rvas;
  std::vector<uint32_t> rel32_rvas;
  std::vector<uint32_t> copy_counts;
};

inline void PutVarint(Bytes* out, uint32_t value) {
  while (value >= 0x80) {
    out->push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<uint8_t>(value));
}

inline void PutList(Bytes* out, const std::vector<uint32_t>& list) {
  PutVarint(out, static_cast<uint32_t>(list.size()));
  for (uint32_t v : list) PutVarint(out, v);
}

inline void PutDeltas(Bytes* out, const std::vector<uint32_t>& table) {
  PutVarint(out, static_cast<uint32_t>(table.size()));
  uint32_t previous = 0;
  for (uint32_t v : table) {
    PutVarint(out, v - previous);
    previous = v;
  }
}

// The eight streams of a stored program, in stream order.
inline std::vector<Bytes> StoredStreams(const ProgramLists& p) {
  std::vector<Bytes> s(8);
  PutVarint(&s[STREAM_BASE_AND_ORIGINS], p.image_base);
  PutList(&s[STREAM_BASE_AND_ORIGINS], p.origins);
  PutList(&s[STREAM_OPS], p.ops);
  PutVarint(&s[STREAM_COPY_BYTES], static_cast<uint32_t>(p.copy_bytes.size()));
  s[STREAM_COPY_BYTES].insert(s[STREAM_COPY_BYTES].end(), p.copy_bytes.begin(), p.copy_bytes.end());
  PutList(&s[STREAM_ABS32_INDEXES], p.abs32_indexes);
  PutList(&s[STREAM_REL32_INDEXES], p.rel32_indexes);
  PutDeltas(&s[STREAM_ABS32_RVAS], p.abs32_rvas);
  PutDeltas(&s[STREAM_REL32_RVAS], p.rel32_rvas);
  PutList(&s[STREAM_COPY_COUNTS], p.copy_counts);
  return s;
}

// A flattened stream set holding the given streams.
inline Bytes FlattenedSet(const std::vector<Bytes>& streams) {
  Bytes out;
  PutVarint(&out, 20090218);
  PutVarint(&out, static_cast<uint32_t>(streams.size()));
  for (const Bytes& s : streams) PutVarint(&out, static_cast<uint32_t>(s.size()));
  for (const Bytes& s : streams) out.insert(out.end(), s.begin(), s.end());
  return out;
}

// Flattens the set and empties it.
inline Bytes Flatten(StreamWriterSet* set) {
  StreamWriter writer;
  if (!set->CopyTo(&writer)) return Bytes{0xDE, 0xAD};
  return Bytes(writer.data(), writer.data() + writer.size());
}

inline Bytes StoreToBytes(EncodedProgram* program) {
  StreamWriterSet set;
  if (StoreEncodedProgram(program, &set) != STATUS_OK) return Bytes{0xDE, 0xAD};
  return Flatten(&set);
}

struct ProgramDeleter {
  void operator()(EncodedProgram* p) const { FreeEncodedProgram(p); }
};
using ProgramPtr = std::unique_ptr<EncodedProgram, ProgramDeleter>;

// Loads a program from a flattened set; null when the set does not parse or load.
inline ProgramPtr LoadFromBytes(const Bytes& flattened, EngineStatus* status = nullptr) {
  StreamReaderSet set;
  if (!set.Parse(flattened.data(), flattened.size())) {
    if (status) *status = STATUS_STREAM_ERROR;
    return nullptr;
  }
  EncodedProgram* program = nullptr;
  const EngineStatus result = LoadEncodedProgram(&set, &program);
  if (status) *status = result;
  return ProgramPtr(result == STATUS_OK ? program : nullptr);
}

inline ProgramPtr Load(const ProgramLists& lists) {
  return LoadFromBytes(FlattenedSet(StoredStreams(lists)));
}

// Assembles the program; on success *out holds its bytes.
inline EngineStatus Assemble(EncodedProgram* program, Bytes* out) {
  StreamWriter writer;
  const EngineStatus status = AssembleProgram(program, &writer);
  out->assign(writer.data(), writer.data() + writer.size());
  return status;
}

inline void PutLe16(Bytes* out, uint32_t v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
}

inline void PutLe32(Bytes* out, uint32_t v) {
  PutLe16(out, v);
  PutLe16(out, v >> 16);
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace testing_support
}  // namespace kvpatch

#endif  // TESTS_ENGINE_PROGRAM_PROGRAM_LISTS_H_
