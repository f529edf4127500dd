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

  // True after a successful header check. The reason of a failed check is only a flag:
  // it is never shown or logged.
  bool IsAccepted() const { return failure_reason_ == nullptr; }
  const char* failure_reason() const { return failure_reason_; }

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
  // The length becomes n when n is smaller; a longer n changes nothing.
  void ClampLength(uint64_t n);

 private:
  const char* failure_reason_;
  uint64_t length_;
  const uint8_t* start_;
  const uint8_t* end_;
};

}  // namespace kvpatch

#endif  // KVPATCH_DISASSEMBLER_H_
