#include "allocation_counter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<uint64_t> g_held{0};
std::atomic<uint64_t> g_peak{0};
std::atomic<uint64_t> g_allocations{0};
std::atomic<long> g_allowed{-1};

// Each block carries its size in front, kept at the alignment operator new promises.
constexpr size_t kPrefix = alignof(std::max_align_t);

// One allowance taken when allocations are limited; false when none is left.
bool Allowed() noexcept {
  long left = g_allowed.load();
  while (left > 0 && !g_allowed.compare_exchange_weak(left, left - 1)) {
  }
  return left != 0;
}

void* Allocate(size_t n) noexcept {
  g_allocations.fetch_add(1);
  if (!Allowed() || n > SIZE_MAX - kPrefix) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(n + kPrefix));
  if (block == nullptr) return nullptr;
  *reinterpret_cast<size_t*>(block) = n;
  const uint64_t held = g_held.fetch_add(n) + n;
  uint64_t peak = g_peak.load();
  while (held > peak && !g_peak.compare_exchange_weak(peak, held)) {
  }
  return block + kPrefix;
}

// Out of line, so that the compiler does not pair a delete it inlines with malloc.
[[gnu::noinline]] void Release(void* p) noexcept {
  if (p == nullptr) return;
  unsigned char* block = static_cast<unsigned char*>(p) - kPrefix;
  g_held.fetch_sub(*reinterpret_cast<size_t*>(block));
  std::free(block);
}

}  // namespace

namespace allocation_counter {

uint64_t HeldBytes() { return g_held.load(); }
uint64_t PeakBytes() { return g_peak.load(); }
void ResetPeak() { g_peak.store(g_held.load()); }
uint64_t Allocations() { return g_allocations.load(); }
void RefuseAfter(long count) { g_allowed.store(count < 0 ? -1 : count); }

}  // namespace allocation_counter

void* operator new(size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
