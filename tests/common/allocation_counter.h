// Counts what the program allocates through operator new, and refuses allocations on
// request, for tests whose fault is defined by memory and for benchmarks that report it:
// linking allocation_counter.cpp replaces the global allocator of the whole program, so it
// goes into a program of its own. The engine's arrays and objects all come from operator
// new; what liblzma allocates for itself through malloc is not counted.
#ifndef KV_TESTS_ALLOCATION_COUNTER_H
#define KV_TESTS_ALLOCATION_COUNTER_H

#include <cstdint>

namespace allocation_counter {

// Bytes held now through operator new.
uint64_t HeldBytes();
// The most bytes held at once since the last ResetPeak (which starts it at HeldBytes()).
uint64_t PeakBytes();
void ResetPeak();

// Allocations made since the program started, refused ones included.
uint64_t Allocations();
// From now on `count` more allocations succeed and every later one is refused (null from
// the nothrow forms, std::bad_alloc from the others); a negative count refuses none. Arm
// it only around the calls under test, so that the test framework's own allocations are
// never refused.
void RefuseAfter(long count);

}  // namespace allocation_counter

#endif  // KV_TESTS_ALLOCATION_COUNTER_H
