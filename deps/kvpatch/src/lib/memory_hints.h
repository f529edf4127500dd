// Hints to the system about how the engine will use large blocks of memory.
#ifndef KVPATCH_MEMORY_HINTS_H
#define KVPATCH_MEMORY_HINTS_H

#include <sys/mman.h>

#include <cstdint>

namespace kvpatch {

// Asks for huge pages for [begin, begin + length) (the whole 2 MiB pages inside it) before
// the block is first written. A block that is written in one pass into fresh memory, or
// read at random all over, spends much of its time on page faults and address
// translation with small pages; the measured gains are noted at each caller. Only a hint:
// where the system has no such pages, or the block is small, nothing changes.
inline void AdviseHugePages(void* begin, uint64_t length) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  constexpr uint64_t kWorthIt = uint64_t{8} << 20;
  if (length < kWorthIt) return;
  const uintptr_t first = (reinterpret_cast<uintptr_t>(begin) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t last = (reinterpret_cast<uintptr_t>(begin) + length) & ~(kHuge - 1);
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)begin;
  (void)length;
#endif
}

}  // namespace kvpatch

#endif  // KVPATCH_MEMORY_HINTS_H
