// Suffix arrays and Burrows–Wheeler transforms built by induced sorting (SA-IS), in linear
// time and with no working memory beyond the output array and a few bucket arrays.
#pragma once

#include <cstdint>

namespace kvpatch {

// Result codes shared by the four builders below.
constexpr int32_t SUFFIX_ARRAY_OK = 0;
constexpr int32_t SUFFIX_ARRAY_BAD_ARGUMENT =
    -1;  // null text or array, n < 0, k <= 0, symbol outside [0, k)
constexpr int32_t SUFFIX_ARRAY_NO_MEMORY = -2;  // a bucket array could not be allocated

// Writes to sa[0, n) the start positions of the non-empty suffixes of text[0, n) in
// increasing lexicographic order of their unsigned bytes (a suffix that is a prefix of
// another sorts first). Returns SUFFIX_ARRAY_OK, or a negative code above with sa's
// content undefined. Neither text nor sa is owned; n = 0 writes nothing, n = 1 writes
// sa[0] = 0. Everything allocated is freed before returning, also on failure.
[[nodiscard]] int32_t BuildSuffixArray(const uint8_t* text, int32_t* sa, int32_t n);

// The same over 32-bit symbols, each in [0, k).
[[nodiscard]] int32_t BuildSuffixArray32(const int32_t* text, int32_t* sa, int32_t n, int32_t k);

// Burrows–Wheeler transform of text[0, n) with an implicit end marker smaller than every
// symbol: out[0, n) is the column of symbols that precede the sorted rotations, with the
// end marker's own entry left out. Returns the position the end marker would take in the
// full (n + 1)-symbol column, that is the row of the whole text plus one (so 0 for n = 0,
// 1 for n = 1), or a negative code above. work must hold n values and is overwritten.
[[nodiscard]] int32_t BuildBurrowsWheeler(const uint8_t* text, uint8_t* out, int32_t* work,
                                          int32_t n);

// The same over 32-bit symbols, each in [0, k).
[[nodiscard]] int32_t BuildBurrowsWheeler32(const int32_t* text, int32_t* out, int32_t* work,
                                            int32_t n, int32_t k);

}  // namespace kvpatch
