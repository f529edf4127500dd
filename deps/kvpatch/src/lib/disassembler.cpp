/*
 * Holds the header check's verdict in one pointer, where null means accepted, beside the buffer
 * bounds that the readers work within.
 */
#include "disassembler.h"

namespace kvpatch {

// The non-null reason makes a new reader count as rejected until its header check calls Accept().
Disassembler::Disassembler(const void* start, uint64_t length)
    : failure_reason_("uninitialized"),
      length_(length),
      start_(static_cast<const uint8_t*>(start)),
      end_(static_cast<const uint8_t*>(start) + length) {}

Disassembler::~Disassembler() = default;

ExecutableKind Disassembler::Kind() const { return UNKNOWN; }

bool Disassembler::Accept() {
  failure_reason_ = nullptr;
  return true;
}

bool Disassembler::Reject(const char* reason) {
  // A null reason would read as accepted.
  failure_reason_ = reason != nullptr ? reason : "rejected";
  return false;
}

void Disassembler::ClampLength(uint64_t n) {
  // Shrinking only keeps RangeInBounds within the buffer: from 100, 80 gives 80 and 200 leaves
  // 100.
  if (n < length_) length_ = n;
}

}  // namespace kvpatch
