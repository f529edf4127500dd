#include "suffix_array.h"

#include <algorithm>
#include <memory>
#include <new>

#include "memory_hints.h"

// Induced sorting in brief. A suffix is S-type when it is smaller than the suffix that
// follows it, L-type otherwise; the last suffix is L-type because an implicit end marker,
// smaller than every symbol, follows it. An S-type suffix right after an L-type one is a
// leftmost-S (LMS) suffix. Placing the LMS suffixes at the ends of their buckets and
// running one forward pass (which places every L-type suffix) and one backward pass
// (every S-type suffix) sorts all suffixes correctly once the LMS suffixes were in the
// right order, and sorts them by their LMS substrings when they were not. So: sort the
// LMS substrings that way, name them, sort the string of names recursively when names
// repeat, and induce the final order from the sorted LMS suffixes.
//
// No type array is kept. During a pass, the sign of a slot says whether the suffix it
// holds still has to place its predecessor: the predecessor's type is known from two
// symbols at the moment a suffix is written into its bucket, so the writer stores the
// position complemented when the predecessor belongs to the other pass.

namespace kvpatch {
namespace {

// The passes read t just before each suffix they visit, at a position the scan cannot
// predict, and with a large alphabet (the recursion's names) the bucket head of that
// symbol too. Fetching both some slots ahead hides part of those cache misses; a slot that
// is still to be written only wastes its fetch.
constexpr int32_t kPrefetchAhead = 32;
constexpr int32_t kPrefetchHeadAhead = 16;

template <typename Sym>
inline void PrefetchPredecessor(const Sym* t, const int32_t* heads, int32_t p, int32_t q) {
  __builtin_prefetch(t + (p > 0 ? p - 1 : 0));
  // A byte alphabet's 256 heads stay in the first-level cache anyway.
  if (sizeof(Sym) > 1 && q > 0) __builtin_prefetch(heads + t[q - 1]);
}

template <typename Sym>
inline void PrefetchForward(const Sym* t, const int32_t* sa, const int32_t* heads, int32_t i,
                            int32_t n) {
  if (i + kPrefetchAhead < n)
    PrefetchPredecessor(t, heads, sa[i + kPrefetchAhead], sa[i + kPrefetchHeadAhead]);
}

template <typename Sym>
inline void PrefetchBackward(const Sym* t, const int32_t* sa, const int32_t* heads, int32_t i) {
  if (i >= kPrefetchAhead)
    PrefetchPredecessor(t, heads, sa[i - kPrefetchAhead], sa[i - kPrefetchHeadAhead]);
}

template <typename Sym>
void CountSymbols(const Sym* t, int32_t n, int32_t k, int32_t* counts) {
  std::fill(counts, counts + k, 0);
  for (int32_t i = 0; i < n; ++i) ++counts[static_cast<int32_t>(t[i])];
}

void BucketStarts(const int32_t* counts, int32_t* heads, int32_t k) {
  int32_t sum = 0;
  for (int32_t c = 0; c < k; ++c) {
    heads[c] = sum;
    sum += counts[c];
  }
}

void BucketEnds(const int32_t* counts, int32_t* heads, int32_t k) {
  int32_t sum = 0;
  for (int32_t c = 0; c < k; ++c) {
    sum += counts[c];
    heads[c] = sum;
  }
}

// Calls visit(p) for every LMS position p, from right to left.
template <typename Sym, typename Visit>
void ForEachLmsRightToLeft(const Sym* t, int32_t n, Visit&& visit) {
  int32_t i = n - 1;
  int32_t c0 = t[i];
  int32_t c1;
  // The trailing run is L-type.
  do {
    c1 = c0;
  } while (--i >= 0 && (c0 = t[i]) >= c1);
  while (i >= 0) {
    // i is S-type here; walk its S run.
    do {
      c1 = c0;
    } while (--i >= 0 && (c0 = t[i]) <= c1);
    if (i < 0) break;
    visit(i + 1);  // t[i] > t[i + 1]: i is L-type, so i + 1 starts an S run.
    do {
      c1 = c0;
    } while (--i >= 0 && (c0 = t[i]) >= c1);
  }
}

// Sorts the LMS substrings. On entry the LMS suffixes sit at their bucket ends; on exit
// every slot is 0 except the LMS suffixes, which hold their complemented positions in
// the order of their LMS substrings.
template <typename Sym>
void InduceLmsSubstrings(const Sym* t, int32_t* sa, int32_t n, int32_t k, const int32_t* counts,
                         int32_t* heads) {
  BucketStarts(counts, heads, k);
  int32_t j = n - 1;
  int32_t c1 = t[j];
  int32_t* b = sa + heads[c1];
  // The end marker's suffix comes first and places the last suffix.
  *b++ = (j > 0 && static_cast<int32_t>(t[j - 1]) < c1) ? ~j : j;
  for (int32_t i = 0; i < n; ++i) {
    PrefetchForward(t, sa, heads, i, n);
    j = sa[i];
    if (j > 0) {
      sa[i] = 0;
      --j;
      const int32_t c0 = t[j];
      if (c0 != c1) {
        heads[c1] = static_cast<int32_t>(b - sa);
        c1 = c0;
        b = sa + heads[c1];
      }
      *b++ = (j > 0 && static_cast<int32_t>(t[j - 1]) < c1) ? ~j : j;
    } else if (j < 0) {
      sa[i] = ~j;  // an L-type suffix whose predecessor is S-type: the backward pass places it
    }
  }
  BucketEnds(counts, heads, k);
  c1 = 0;
  b = sa + heads[0];
  for (int32_t i = n - 1; i >= 0; --i) {
    PrefetchBackward(t, sa, heads, i);
    j = sa[i];
    if (j > 0) {
      sa[i] = 0;
      --j;
      const int32_t c0 = t[j];
      if (c0 != c1) {
        heads[c1] = static_cast<int32_t>(b - sa);
        c1 = c0;
        b = sa + heads[c1];
      }
      // An LMS suffix is kept complemented: it is what the caller collects.
      *--b = (j > 0 && static_cast<int32_t>(t[j - 1]) > c1) ? ~j : j;
    }
  }
}

// Induces the whole suffix array from the sorted LMS suffixes at their bucket ends.
template <typename Sym>
void InduceSuffixArray(const Sym* t, int32_t* sa, int32_t n, int32_t k, const int32_t* counts,
                       int32_t* heads) {
  BucketStarts(counts, heads, k);
  int32_t j = n - 1;
  int32_t c1 = t[j];
  int32_t* b = sa + heads[c1];
  *b++ = (j > 0 && static_cast<int32_t>(t[j - 1]) < c1) ? ~j : j;
  for (int32_t i = 0; i < n; ++i) {
    PrefetchForward(t, sa, heads, i, n);
    j = sa[i];
    sa[i] = ~j;
    if (j > 0) {
      --j;
      const int32_t c0 = t[j];
      if (c0 != c1) {
        heads[c1] = static_cast<int32_t>(b - sa);
        c1 = c0;
        b = sa + heads[c1];
      }
      *b++ = (j > 0 && static_cast<int32_t>(t[j - 1]) < c1) ? ~j : j;
    }
  }
  BucketEnds(counts, heads, k);
  c1 = 0;
  b = sa + heads[0];
  for (int32_t i = n - 1; i >= 0; --i) {
    PrefetchBackward(t, sa, heads, i);
    j = sa[i];
    if (j > 0) {
      --j;
      const int32_t c0 = t[j];
      if (c0 != c1) {
        heads[c1] = static_cast<int32_t>(b - sa);
        c1 = c0;
        b = sa + heads[c1];
      }
      *--b = (j == 0 || static_cast<int32_t>(t[j - 1]) > c1) ? ~j : j;
    } else {
      sa[i] = ~j;
    }
  }
}

// Like InduceSuffixArray, but each slot ends up holding the symbol before its suffix
// instead of the suffix's position. Returns the slot of suffix 0 (whose predecessor is the
// end marker).
template <typename Sym>
int32_t InduceBurrowsWheeler(const Sym* t, int32_t* sa, int32_t n, int32_t k, const int32_t* counts,
                             int32_t* heads) {
  BucketStarts(counts, heads, k);
  int32_t j = n - 1;
  int32_t c1 = t[j];
  int32_t* b = sa + heads[c1];
  *b++ = (j > 0 && static_cast<int32_t>(t[j - 1]) < c1) ? ~j : j;
  for (int32_t i = 0; i < n; ++i) {
    PrefetchForward(t, sa, heads, i, n);
    j = sa[i];
    if (j > 0) {
      --j;
      const int32_t c0 = t[j];
      sa[i] = ~c0;  // final: the symbol before this row's suffix
      if (c0 != c1) {
        heads[c1] = static_cast<int32_t>(b - sa);
        c1 = c0;
        b = sa + heads[c1];
      }
      *b++ = (j > 0 && static_cast<int32_t>(t[j - 1]) < c1) ? ~j : j;
    } else if (j != 0) {
      sa[i] = ~j;
    }
  }
  BucketEnds(counts, heads, k);
  int32_t primary = -1;
  c1 = 0;
  b = sa + heads[0];
  for (int32_t i = n - 1; i >= 0; --i) {
    PrefetchBackward(t, sa, heads, i);
    j = sa[i];
    if (j > 0) {
      --j;
      const int32_t c0 = t[j];
      sa[i] = c0;
      if (c0 != c1) {
        heads[c1] = static_cast<int32_t>(b - sa);
        c1 = c0;
        b = sa + heads[c1];
      }
      *--b = (j > 0 && static_cast<int32_t>(t[j - 1]) > c1) ? ~static_cast<int32_t>(t[j - 1]) : j;
    } else if (j != 0) {
      sa[i] = ~j;
    } else {
      primary = i;
    }
  }
  return primary;
}

// Two LMS substrings of equal length are equal when their symbols agree up to and
// including the next LMS position; the one that runs into the end marker is unique.
template <typename Sym>
bool SameLmsSubstring(const Sym* t, int32_t n, int32_t p, int32_t q, int32_t length) {
  if (p + length >= n || q + length >= n) return false;
  for (int32_t i = 0; i <= length; ++i)
    if (t[p + i] != t[q + i]) return false;
  return true;
}

// Sorts the suffixes of t[0, n) (symbols in [0, k)) into sa[0, n); sa[n, n + fs) is free
// space for the recursion and the bucket arrays. Returns the BWT primary slot when bwt is
// set, otherwise 0; or SUFFIX_ARRAY_NO_MEMORY.
template <typename Sym>
int32_t SortSuffixes(const Sym* t, int32_t* sa, int32_t fs, int32_t n, int32_t k, bool bwt) {
  // n >= 2 here.
  std::unique_ptr<int32_t[]> ownedCounts;
  std::unique_ptr<int32_t[]> ownedHeads;
  int32_t* counts;
  int32_t* heads;
  const bool bucketsInSa = static_cast<int64_t>(fs) >= 2 * static_cast<int64_t>(k);
  if (bucketsInSa) {
    counts = sa + n + fs - k;
    heads = counts - k;
  } else {
    ownedCounts.reset(new (std::nothrow) int32_t[k]);
    ownedHeads.reset(new (std::nothrow) int32_t[k]);
    if (!ownedCounts || !ownedHeads) return SUFFIX_ARRAY_NO_MEMORY;
    counts = ownedCounts.get();
    heads = ownedHeads.get();
  }

  // Stage 1: sort the LMS substrings.
  CountSymbols(t, n, k, counts);
  BucketEnds(counts, heads, k);
  std::fill(sa, sa + n, 0);
  int32_t m = 0;
  ForEachLmsRightToLeft(t, n, [&](int32_t p) {
    sa[--heads[t[p]]] = p;
    ++m;
  });

  if (m > 0) {
    InduceLmsSubstrings(t, sa, n, k, counts, heads);
    // Collect the sorted LMS suffixes into sa[0, m). No two LMS positions are adjacent and
    // neither 0 nor n - 1 is one, so m <= (n - 1) / 2.
    int32_t found = 0;
    for (int32_t i = 0; i < n; ++i)
      if (sa[i] < 0) sa[found++] = ~sa[i];
    std::fill(sa + m, sa + n, 0);

    // The length of each LMS substring goes to sa[m + p / 2]; those slots are distinct.
    int32_t next = n;
    ForEachLmsRightToLeft(t, n, [&](int32_t p) {
      sa[m + (p >> 1)] = next - p;
      next = p;
    });

    // Name the substrings in sorted order; names are stored plus one so that 0 stays empty.
    int32_t names = 0;
    int32_t previous = -1;
    int32_t previousLength = 0;
    for (int32_t i = 0; i < m; ++i) {
      if (i + kPrefetchAhead < m) {
        const int32_t ahead = sa[i + kPrefetchAhead];
        __builtin_prefetch(sa + m + (ahead >> 1));
        __builtin_prefetch(t + ahead);
      }
      const int32_t p = sa[i];
      const int32_t length = sa[m + (p >> 1)];
      if (previous < 0 || length != previousLength ||
          !SameLmsSubstring(t, n, p, previous, length)) {
        ++names;
        previous = p;
        previousLength = length;
      }
      sa[m + (p >> 1)] = names;
    }

    // The reduced string, in text order, goes to the last m slots.
    int32_t* reduced = sa + n + fs - m;
    for (int32_t i = m + ((n - 1) >> 1), out = n + fs - 1; i >= m; --i)
      if (sa[i] != 0) sa[out--] = sa[i] - 1;

    if (names < m) {
      const int32_t r = SortSuffixes<int32_t>(reduced, sa, n + fs - 2 * m, m, names, false);
      if (r < 0) return r;
    } else {
      for (int32_t i = 0; i < m; ++i) sa[reduced[i]] = i;
    }

    // Stage 2: turn the order of the reduced suffixes back into text positions and put the
    // sorted LMS suffixes at their bucket ends.
    int32_t slot = m;
    ForEachLmsRightToLeft(t, n, [&](int32_t p) { reduced[--slot] = p; });
    for (int32_t i = 0; i < m; ++i) {
      if (i + kPrefetchAhead < m) __builtin_prefetch(reduced + sa[i + kPrefetchAhead]);
      sa[i] = reduced[sa[i]];
    }
    if (bucketsInSa) CountSymbols(t, n, k, counts);  // the recursion reused that space
    BucketEnds(counts, heads, k);
    std::fill(sa + m, sa + n, 0);
    for (int32_t i = m - 1; i >= 0; --i) {
      if (i >= kPrefetchAhead) __builtin_prefetch(t + sa[i - kPrefetchAhead]);
      const int32_t p = sa[i];
      sa[i] = 0;
      sa[--heads[t[p]]] = p;
    }
  }

  // Stage 3: induce everything from the LMS suffixes.
  if (bwt) return InduceBurrowsWheeler(t, sa, n, k, counts, heads);
  InduceSuffixArray(t, sa, n, k, counts, heads);
  return 0;
}

bool SymbolsInRange(const int32_t* text, int32_t n, int32_t k) {
  for (int32_t i = 0; i < n; ++i)
    if (text[i] < 0 || text[i] >= k) return false;
  return true;
}

template <typename Sym, typename Out>
int32_t BurrowsWheeler(const Sym* text, Out* out, int32_t* work, int32_t n, int32_t k) {
  if (n <= 1) {
    if (n == 1) out[0] = text[0];
    return n;
  }
  const int32_t primary = SortSuffixes(text, work, 0, n, k, true);
  if (primary < 0) return primary;
  // Row 0 of the full column is the end marker's suffix, preceded by the last symbol; the
  // end marker's own entry (at primary + 1) is left out.
  out[0] = static_cast<Out>(text[n - 1]);
  for (int32_t i = 0; i < primary; ++i) out[i + 1] = static_cast<Out>(work[i]);
  for (int32_t i = primary + 1; i < n; ++i) out[i] = static_cast<Out>(work[i]);
  return primary + 1;
}

}  // namespace

int32_t BuildSuffixArray(const uint8_t* text, int32_t* sa, int32_t n) {
  if (!text || !sa || n < 0) return SUFFIX_ARRAY_BAD_ARGUMENT;
  if (n <= 1) {
    if (n == 1) sa[0] = 0;
    return SUFFIX_ARRAY_OK;
  }
  // The passes write and read sa all over: with huge pages, 50 MB of binaries sorted in
  // 0.8 of the time, the address translation no longer missing on nearly every access.
  AdviseHugePages(sa, sizeof(int32_t) * static_cast<uint64_t>(n));
  const int32_t r = SortSuffixes(text, sa, 0, n, 256, false);
  return r < 0 ? r : SUFFIX_ARRAY_OK;
}

int32_t BuildSuffixArray32(const int32_t* text, int32_t* sa, int32_t n, int32_t k) {
  if (!text || !sa || n < 0 || k <= 0) return SUFFIX_ARRAY_BAD_ARGUMENT;
  if (!SymbolsInRange(text, n, k)) return SUFFIX_ARRAY_BAD_ARGUMENT;
  if (n <= 1) {
    if (n == 1) sa[0] = 0;
    return SUFFIX_ARRAY_OK;
  }
  const int32_t r = SortSuffixes(text, sa, 0, n, k, false);
  return r < 0 ? r : SUFFIX_ARRAY_OK;
}

int32_t BuildBurrowsWheeler(const uint8_t* text, uint8_t* out, int32_t* work, int32_t n) {
  if (!text || !out || !work || n < 0) return SUFFIX_ARRAY_BAD_ARGUMENT;
  return BurrowsWheeler(text, out, work, n, 256);
}

int32_t BuildBurrowsWheeler32(const int32_t* text, int32_t* out, int32_t* work, int32_t n,
                              int32_t k) {
  if (!text || !out || !work || n < 0 || k <= 0) return SUFFIX_ARRAY_BAD_ARGUMENT;
  if (!SymbolsInRange(text, n, k)) return SUFFIX_ARRAY_BAD_ARGUMENT;
  return BurrowsWheeler(text, out, work, n, k);
}

}  // namespace kvpatch
