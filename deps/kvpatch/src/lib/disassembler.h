// The abstract executable reader. Each reader (PE, ELF, Mach-O) is made over a buffer
// that the caller owns, checks the headers once with ReadHeader, and then turns the
// executable into a DisassembledProgram with DisassembleInto.
#ifndef KVPATCH_DISASSEMBLER_H_
#define KVPATCH_DISASSEMBLER_H_

#include <cstdint>

#include <boost/core/noncopyable.hpp>

#include "engine_types.h"

namespace kvpatch {

class DisassembledProgram;

class Disassembler : private boost::noncopyable {
 public:
  // The buffer must stay valid and unchanged for the reader's life and for as long as a
  // program filled from it is used.
  Disassembler(const void* start, uint64_t length);
  virtual ~Disassembler();

  // The reader's own kind; UNKNOWN for the base.
  virtual ExecutableKind Kind() const;

  // Checks the headers, builds the reader's tables, lowers the length to what the headers
  // cover, and ends with Accept() or Reject(reason).
  virtual bool ReadHeader() = 0;

  // Sets the program's image base, emits its instructions and ends with
  // DisassembledProgram::NumberLabels. Must return false at once when !IsAccepted(), so
  // that it only ever runs after a successful ReadHeader.
  virtual bool DisassembleInto(DisassembledProgram* program) = 0;

  // The number of bytes the executable covers: the buffer length until ReadHeader lowers it.
  uint64_t length() const { return length_; }
  const uint8_t* start() const { return start_; }
  // One past the buffer as given; lowering the length does not move it.
  const uint8_t* end() const { return end_; }

  // The work one disassembly may do, counted in bytes: each byte scanned for references
  // or read as a relocation entry, and each byte of the program emitted, counts once per
  // time it is visited. Headers can list the same bytes many times over (sections out of
  // file order are emitted again from their start, overlapping code sections are scanned
  // again), so the work of a hostile file could grow with the square of its length. A
  // real file does about three times its length; the budget allows 16 times the length
  // plus 4 MiB, and a reader whose work would pass it fails its disassembly.
  //
  // Memory follows the work: the references found (at most one per 2 bytes scanned in
  // ARM code, one per 5 in x86 code) cost about 200 bytes each until the program is
  // encoded, and the encoded program copies the plain bytes emitted. The allowance is
  // what a small file may spend beyond its 16 times: 4 MiB keeps a small hostile file
  // under about 500 MB in the worst case.
  static constexpr uint64_t kWorkPerByte = 16;
  static constexpr uint64_t kWorkAllowance = uint64_t{4} << 20;
  uint64_t WorkBudget() const {
    constexpr uint64_t kMostLength = (UINT64_MAX - kWorkAllowance) / kWorkPerByte;
    return length_ > kMostLength ? UINT64_MAX : kWorkPerByte * length_ + kWorkAllowance;
  }
  // The work spent so far by the current disassembly.
  uint64_t work_spent() const { return work_spent_; }

  // True after a successful header check. The reason of a failed check is only a flag:
  // it is never shown or logged.
  bool IsAccepted() const { return failure_reason_ == nullptr; }
  const char* failure_reason() const { return failure_reason_; }
  // The header check failed because memory ran out, not because of the buffer.
  bool out_of_memory() const { return out_of_memory_; }

 protected:
  // start + offset, unchecked: check the range against length() first (RangeInBounds).
  const uint8_t* BytesAt(uint64_t offset) const { return start_ + offset; }

  // True when [offset, offset + size) lies within length(), computed without wrap-around.
  bool RangeInBounds(uint64_t offset, uint64_t size) const {
    return offset <= length_ && size <= length_ - offset;
  }

  // Clears the failure reason; returns true so that ReadHeader can end with it.
  bool Accept();
  // Records the reason; returns false so that ReadHeader can end with it.
  bool Reject(const char* reason);
  // Rejects because a table of the header check could not grow.
  bool RejectOutOfMemory() {
    out_of_memory_ = true;
    return Reject("out of memory");
  }
  // The length becomes n when n is smaller; a longer n changes nothing.
  void ClampLength(uint64_t n);

  // Every DisassembleInto starts its count at 0 and spends its work as it goes; false,
  // from the first call that passes the budget on, when the work would pass it.
  void StartWork() { work_spent_ = 0; }
  [[nodiscard]] bool SpendWork(uint64_t bytes) {
    const uint64_t budget = WorkBudget();
    if (work_spent_ > budget || bytes > budget - work_spent_) {
      work_spent_ = UINT64_MAX;
      return false;
    }
    work_spent_ += bytes;
    return true;
  }

 private:
  const char* failure_reason_;
  uint64_t length_;
  const uint8_t* start_;
  const uint8_t* end_;
  uint64_t work_spent_ = 0;
  bool out_of_memory_ = false;
};

}  // namespace kvpatch

#endif  // KVPATCH_DISASSEMBLER_H_
