// Builds packed-file containers for tests: directive 1 around any bytes, directive 2 from
// encoded programs and a byte diff made with CreateByteDiff.
#ifndef TESTS_ENGINE_PROGRAM_PACKED_FILE_MAKER_H_
#define TESTS_ENGINE_PROGRAM_PACKED_FILE_MAKER_H_

#include <cstdint>
#include <vector>

#include "bytediff.h"
#include "crc.h"
#include "encoded_program.h"
#include "lzma_file.h"
#include "lzmaioout_create.h"
#include "program_lists.h"

namespace kvpatch {
namespace testing_support {

inline Bytes Lzma2Item(const Bytes& content) {
  StreamWriter writer;
  if (!EncodeLzma2ItemFromMemory(content.data(), content.size(), &writer)) return Bytes{};
  return Bytes(writer.data(), writer.data() + writer.size());
}

inline uint32_t CrcOf(const Bytes& bytes) { return ComputeCrc32(bytes.data(), bytes.size()); }

inline Bytes ContainerHeader(uint32_t crc, uint32_t directive, uint32_t magic = LZMA_FILE_MAGIC) {
  Bytes out;
  PutVarint(&out, magic);
  PutVarint(&out, crc);
  PutVarint(&out, directive);
  return out;
}

// A directive-1 container around the file.
inline Bytes PlainContainer(const Bytes& file) {
  return Concat({ContainerHeader(CrcOf(file), DIRECTIVE_PLAIN), Lzma2Item(file)});
}

// The directive-2 payload before compression: the programs' stream sets in streams 0 to
// N - 1, then stream N. Each entry of program_sets is one flattened stream set.
inline Bytes DisAndDiffBody(const std::vector<Bytes>& program_sets, const Bytes& diff) {
  std::vector<Bytes> streams = program_sets;
  streams.push_back(diff);
  return FlattenedSet(streams);
}

// A headerless diff from the concatenated assembly of the programs to the file.
inline Bytes DiffFromPrograms(const std::vector<EncodedProgram*>& programs, const Bytes& file,
                              ByteDiffMethod method = BYTEDIFF_LZMA2_ALL) {
  StreamWriter assembly;
  for (EncodedProgram* p : programs)
    if (AssembleProgram(p, &assembly) != STATUS_OK) return Bytes{};
  StreamReader old_data;
  old_data.Init(assembly);
  StreamReader new_data(file.data(), file.size());
  StreamWriter diff;
  if (!CreateByteDiff(&old_data, &new_data, &diff, false, method)) return Bytes{};
  return Bytes(diff.data(), diff.data() + diff.size());
}

// A directive-2 container that rebuilds the file from the programs.
inline Bytes DisAndDiffContainer(const std::vector<EncodedProgram*>& programs, const Bytes& file) {
  std::vector<Bytes> sets;
  for (EncodedProgram* p : programs) sets.push_back(StoreToBytes(p));
  const Bytes body = DisAndDiffBody(sets, DiffFromPrograms(programs, file));
  return Concat({ContainerHeader(CrcOf(file), DIRECTIVE_DIS_AND_DIFF), Lzma2Item(body)});
}

}  // namespace testing_support
}  // namespace kvpatch

#endif  // TESTS_ENGINE_PROGRAM_PACKED_FILE_MAKER_H_
