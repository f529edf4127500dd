// The form in which an executable travels inside ensemble patches and packed files: the
// disassembled program split into separate lists (ops, literal bytes, label indexes, label
// rvas) so that each list compresses and diffs well, stored as eight streams of a stream
// set, and assembled back into the executable's bytes with its relocation tables.
//
// Patches and packed files already made count on the exact bytes AssembleInto produces:
// the partly sorted relocation rvas, the padding of relocation blocks and the merging of
// literal bytes are part of those formats.
#ifndef KVPATCH_ENCODED_PROGRAM_H_
#define KVPATCH_ENCODED_PROGRAM_H_

#include <cstdint>

#include <boost/core/noncopyable.hpp>

#include "engine_types.h"
#include "streams.h"

namespace kvpatch {

// Marks an rva-table slot that no label has defined.
constexpr uint32_t UNASSIGNED_RVA = 0xFFFFFFFF;

enum EncodedOp : uint32_t {
  ENC_ORIGIN = 0,          // the next origin becomes the current rva
  ENC_COPY = 1,            // the next copy count of copy bytes
  ENC_COPY1 = 2,           // one copy byte
  ENC_REL32 = 3,           // a relative reference through the next rel32 index
  ENC_ABS32 = 4,           // an absolute reference through the next abs32 index
  ENC_PE_RELOCS = 5,       // the PE32 base-relocation table (entry type 3)
  ENC_ELF_RELOCS = 6,      // the ELF x86 relocation table (r_info 8)
  ENC_ELF_ARM_RELOCS = 7,  // the ELF ARM relocation table (r_info 23)
  ENC_PE64_RELOCS = 8,     // the PE32+ base-relocation table (entry type 10)
  // 0x1000 to 0x5FFF: an ARM or Thumb branch, the compressed op itself (bits 12 to 15
  // hold the branch kind plus 1).
  ENC_ARM_BRANCH = 0x1000,
};

// The stream of a stream set that holds each list.
enum EncodedStream : uint32_t {
  STREAM_BASE_AND_ORIGINS = 0,
  STREAM_OPS = 1,
  STREAM_COPY_BYTES = 2,
  STREAM_ABS32_INDEXES = 3,
  STREAM_REL32_INDEXES = 4,
  STREAM_ABS32_RVAS = 5,
  STREAM_REL32_RVAS = 6,
  STREAM_COPY_COUNTS = 7,
};
constexpr uint64_t kEncodedStreamCount = 8;

class EncodedProgram : private boost::noncopyable {
 public:
  EncodedProgram() = default;

  uint64_t image_base() const { return image_base_; }
  void set_image_base(uint64_t image_base) { image_base_ = image_base; }

  // Room for n copy bytes and for ops ops, so that the lists are allocated once; a failed
  // allocation changes nothing, and the appends then grow the lists as usual.
  void Reserve(uint64_t copy_bytes, uint64_t ops);

  // Entry index of the rva table = rva; the table grows with UNASSIGNED_RVA slots as
  // needed. False for a negative index or a failed allocation.
  [[nodiscard]] bool SetRel32LabelRva(int32_t index, uint32_t rva);
  [[nodiscard]] bool SetAbs32LabelRva(int32_t index, uint32_t rva);
  // Gives every undefined slot the value before it (0 for a leading one), so that it
  // stores as a delta of 0.
  void FinishLabels();

  // Appends; each false when a list cannot grow.
  [[nodiscard]] bool AppendOrigin(uint32_t rva);
  // Literal bytes merge with literal bytes just before them into one ENC_COPY.
  [[nodiscard]] bool AppendCopy(uint32_t count, const uint8_t* bytes);
  [[nodiscard]] bool AppendRel32(uint32_t index);
  [[nodiscard]] bool AppendAbs32(uint32_t index);
  [[nodiscard]] bool AppendRel32Arm(uint16_t compressed_op, uint32_t index);
  // ENC_PE_RELOCS for WIN_32_X86, ENC_PE64_RELOCS for every other kind.
  [[nodiscard]] bool AppendPeRelocs(ExecutableKind kind);
  [[nodiscard]] bool AppendElfRelocs();
  [[nodiscard]] bool AppendElfArmRelocs();

  // Stores the lists in streams 0 to 7 of the set. False when a stream is missing or
  // cannot grow.
  [[nodiscard]] bool WriteStreams(StreamWriterSet* set);
  // Replaces the lists with those stored in the set. False when a stream is missing,
  // malformed, or has bytes left (streams 0 to 8).
  [[nodiscard]] bool ReadStreams(StreamReaderSet* set);

  // Appends the executable's bytes to the writer. False when the lists do not match one
  // another; the bytes already appended then stay in the writer for the caller to drop.
  [[nodiscard]] bool AssembleInto(StreamWriter* writer);

  // One DEBUG line with the size of every list.
  void LogSummary() const;

  const CheckedArray<uint32_t>& rel32_rvas() const { return rel32_rvas_; }
  const CheckedArray<uint32_t>& abs32_rvas() const { return abs32_rvas_; }
  const CheckedArray<uint32_t>& ops() const { return ops_; }
  const CheckedArray<uint32_t>& origins() const { return origins_; }
  const CheckedArray<uint32_t>& copy_counts() const { return copy_counts_; }
  const CheckedArray<uint8_t>& copy_bytes() const { return copy_bytes_; }
  const CheckedArray<uint32_t>& rel32_indexes() const { return rel32_indexes_; }
  const CheckedArray<uint32_t>& abs32_indexes() const { return abs32_indexes_; }
  // The rva of every absolute reference written by the last AssembleInto, in order.
  const CheckedArray<uint32_t>& abs32_relocs() const { return abs32_relocs_; }

 private:
  uint64_t image_base_ = 0;
  CheckedArray<uint32_t> rel32_rvas_;
  CheckedArray<uint32_t> abs32_rvas_;
  CheckedArray<uint32_t> ops_;
  CheckedArray<uint32_t> origins_;
  CheckedArray<uint32_t> copy_counts_;
  CheckedArray<uint8_t> copy_bytes_;
  CheckedArray<uint32_t> rel32_indexes_;
  CheckedArray<uint32_t> abs32_indexes_;
  CheckedArray<uint32_t> abs32_relocs_;
};

// The engine's entry points over encoded programs.
//
// 1, or STATUS_STREAM_ERROR (20) when the streams cannot be written.
[[nodiscard]] EngineStatus StoreEncodedProgram(EncodedProgram* encoded, StreamWriterSet* set);
// 1 with *encoded set to a new program that the caller frees with FreeEncodedProgram, or
// STATUS_READ_PROGRAM_FAILED (23) with *encoded left as it was.
[[nodiscard]] EngineStatus LoadEncodedProgram(StreamReaderSet* set, EncodedProgram** encoded);
// 1, or STATUS_ASSEMBLE_FAILED (26); the writer may then hold a partial result.
[[nodiscard]] EngineStatus AssembleProgram(EncodedProgram* encoded, StreamWriter* writer);
// Destroys the program; null does nothing.
void FreeEncodedProgram(EncodedProgram* encoded);

}  // namespace kvpatch

#endif  // KVPATCH_ENCODED_PROGRAM_H_
