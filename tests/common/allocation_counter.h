// Counts the bytes the program holds through operator new, for tests whose fault is
// defined by memory: linking allocation_counter.cpp replaces the global allocator of the
// whole test program, so it goes into a program of its own. The engine's arrays and
// objects all come from operator new; what liblzma allocates for itself through malloc is
// not counted.
#ifndef KV_TESTS_ALLOCATION_COUNTER_H
#define KV_TESTS_ALLOCATION_COUNTER_H

#include <cstdint>

namespace allocation_counter {

// Bytes held now through operator new.
uint64_t HeldBytes();
// The most bytes held at once since the last ResetPeak (which starts it at HeldBytes()).
uint64_t PeakBytes();
void ResetPeak();

}  // namespace allocation_counter

#endif  // KV_TESTS_ALLOCATION_COUNTER_H
