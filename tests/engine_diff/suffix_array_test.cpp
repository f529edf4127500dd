/*
 * Compares the suffix array and Burrows-Wheeler builders, in their byte and 32-bit forms, with
 * slow reference versions that follow the definitions directly. A table of texts drives one
 * parameterized test that runs all four builders on the same input and expects matching results.
 * Further tests cover many tiny texts, symbols wider than a byte and refused arguments. A large
 * input, too slow for the reference sort, is checked by its properties instead.
 */
#include "suffix_array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace kvpatch {
namespace {

// Sorts the start offsets by comparing whole suffixes. A suffix that is a prefix of another sorts
// first, as if an end marker below every symbol followed the text: "banana" gives 5 3 1 0 4 2.
// Repetitive texts make each comparison long, so keep inputs to a few thousand symbols.
template <typename Sym>
std::vector<int32_t> NaiveSuffixArray(const std::vector<Sym>& text) {
  std::vector<int32_t> sa(text.size());
  std::iota(sa.begin(), sa.end(), 0);
  std::sort(sa.begin(), sa.end(), [&](int32_t a, int32_t b) {
    return std::lexicographical_compare(text.begin() + a, text.end(), text.begin() + b, text.end());
  });
  return sa;
}

// The column of symbols before each sorted suffix, with the end marker's suffix first and
// the end marker's own entry removed; returns the end marker's index in the full column.
template <typename Sym>
int32_t NaiveBurrowsWheeler(const std::vector<Sym>& text, std::vector<Sym>* out) {
  out->clear();
  // An empty text has no last symbol, so this must return before text.back().
  if (text.empty()) return 0;
  const std::vector<int32_t> sa = NaiveSuffixArray(text);
  // The end marker's suffix sorts before all others, and the symbol in front of it is the last of
  // the text. This row is not in sa, which is why the index below is one higher than i. For
  // "banana" the output is "annbaa" with index 4.
  out->push_back(text.back());
  int32_t primary = -1;
  for (size_t i = 0; i < sa.size(); ++i) {
    // The suffix at 0 has no symbol before it; its entry in the column is the end marker, so only
    // its place is recorded. The output therefore still has exactly as many symbols as the text.
    if (sa[i] == 0)
      primary = static_cast<int32_t>(i) + 1;
    else
      out->push_back(text[sa[i] - 1]);
  }
  return primary;
}

// Each maker receives a generator so that random texts are repeatable; the fixed texts ignore it.
struct TextCase {
  const char* name;
  std::vector<uint8_t> (*make)(std::mt19937&);
};

std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t n, int alphabet) {
  std::vector<uint8_t> v(n);
  std::uniform_int_distribution<int> d(0, alphabet - 1);
  // Spreads the symbols over the byte range: an alphabet of 2 gives 0 and 128, one of 4 gives 0,
  // 64, 128 and 192. Values from 128 up would sort wrongly if bytes were compared as signed. The
  // alphabet must lie in 1 to 256, since a larger one makes the factor 0.
  for (auto& b : v) b = static_cast<uint8_t>(d(rng) * (256 / alphabet));
  return v;
}

const TextCase kTexts[] = {
    {"Empty", [](std::mt19937&) { return std::vector<uint8_t>{}; }},
    {"OneByte", [](std::mt19937&) { return std::vector<uint8_t>{0x42}; }},
    {"TwoIncreasing",
     [](std::mt19937&) {
       return std::vector<uint8_t>{1, 2};
     }},
    {"TwoDecreasing",
     [](std::mt19937&) {
       return std::vector<uint8_t>{2, 1};
     }},
    {"Banana", [](std::mt19937&) { return std::vector<uint8_t>{'b', 'a', 'n', 'a', 'n', 'a'}; }},
    {"Mississippi",
     [](std::mt19937&) {
       const std::string s = "mississippi";
       return std::vector<uint8_t>(s.begin(), s.end());
     }},
    {"AllZero", [](std::mt19937&) { return std::vector<uint8_t>(3000, 0); }},
    {"AllFF", [](std::mt19937&) { return std::vector<uint8_t>(777, 0xFF); }},
    {"Increasing",
     [](std::mt19937&) {
       std::vector<uint8_t> v(1000);
       // The cast wraps at 256, so the text is a rising run repeated almost four times and not one
       // single rise.
       for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i);
       return v;
     }},
    {"Decreasing",
     [](std::mt19937&) {
       std::vector<uint8_t> v(1000);
       for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(255 - i % 256);
       return v;
     }},
    // Periodic texts force several levels of recursion with repeated names.
    {"PeriodAb",
     [](std::mt19937&) {
       std::vector<uint8_t> v;
       for (int i = 0; i < 1500; ++i) v.push_back(i % 2 ? 'b' : 'a');
       return v;
     }},
    {"PeriodAbaab",
     [](std::mt19937&) {
       // The unit is "abaab" twice, so the real period is five symbols.
       const std::string unit = "abaababaab";
       std::vector<uint8_t> v;
       for (int i = 0; i < 200; ++i) v.insert(v.end(), unit.begin(), unit.end());
       return v;
     }},
    {"Fibonacci",
     [](std::mt19937&) {
       std::string a = "a", b = "ab";
       // Each string is the previous one followed by the one before it, so lengths run 2, 3, 5 and
       // on to 2584 and 4181, the first to reach 3000. Such a text is full of repeats without
       // being periodic.
       while (b.size() < 3000) {
         std::string c = b + a;
         a = b;
         b = c;
       }
       return std::vector<uint8_t>(b.begin(), b.end());
     }},
    {"RandomBinaryAlphabet", [](std::mt19937& rng) { return RandomBytes(rng, 4000, 2); }},
    {"RandomSmallAlphabet", [](std::mt19937& rng) { return RandomBytes(rng, 4000, 4); }},
    {"RandomFullAlphabet", [](std::mt19937& rng) { return RandomBytes(rng, 4000, 256); }},
    {"RandomBlocksRepeated",
     [](std::mt19937& rng) {
       const std::vector<uint8_t> block = RandomBytes(rng, 97, 256);
       std::vector<uint8_t> v;
       for (int i = 0; i < 30; ++i) {
         v.insert(v.end(), block.begin(), block.end());
         // A random byte after each copy of the block makes the long repeats end differently, so
         // suffixes in separate copies match for many symbols before they can be ordered.
         v.push_back(static_cast<uint8_t>(rng()));
       }
       return v;
     }},
};

class SuffixArrayTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(SuffixArrayTest, MatchesNaiveSortAndTransform) {
  // Seeded anew for each case, so a text does not depend on which other cases ran.
  std::mt19937 rng(12345);
  const std::vector<uint8_t> text = GetParam().make(rng);
  const int32_t n = static_cast<int32_t>(text.size());
  const std::vector<int32_t> expected = NaiveSuffixArray(text);

  // Non-null pointers even for the empty text.
  std::vector<int32_t> sa(text.size() + 1, -7);
  const uint8_t dummy = 0;
  const uint8_t* data = text.empty() ? &dummy : text.data();
  ASSERT_EQ(SUFFIX_ARRAY_OK, BuildSuffixArray(data, sa.data(), n));
  EXPECT_EQ(expected, std::vector<int32_t>(sa.begin(), sa.begin() + n));
  // The extra slot was filled with -7, which is no valid offset, so any write there shows.
  EXPECT_EQ(-7, sa[n]) << "wrote past the end";

  // The 32-bit form gives the same order for the same symbols.
  const std::vector<int32_t> wide(text.begin(), text.end());
  const int32_t wideDummy = 0;
  std::vector<int32_t> sa32(text.size() + 1, -7);
  ASSERT_EQ(SUFFIX_ARRAY_OK,
            BuildSuffixArray32(wide.empty() ? &wideDummy : wide.data(), sa32.data(), n, 256));
  EXPECT_EQ(expected, std::vector<int32_t>(sa32.begin(), sa32.begin() + n));

  std::vector<uint8_t> bwtExpected;
  const int32_t primaryExpected = NaiveBurrowsWheeler(text, &bwtExpected);
  std::vector<uint8_t> bwt(text.size() + 1, 0xCC);
  // Both transforms get this same workspace, so the second one starts with whatever the first left
  // in it.
  std::vector<int32_t> work(text.size() + 1);
  EXPECT_EQ(primaryExpected, BuildBurrowsWheeler(data, bwt.data(), work.data(), n));
  EXPECT_EQ(bwtExpected, std::vector<uint8_t>(bwt.begin(), bwt.begin() + n));

  std::vector<int32_t> bwt32(text.size() + 1);
  EXPECT_EQ(primaryExpected, BuildBurrowsWheeler32(wide.empty() ? &wideDummy : wide.data(),
                                                   bwt32.data(), work.data(), n, 256));
  EXPECT_EQ(std::vector<int32_t>(bwtExpected.begin(), bwtExpected.end()),
            std::vector<int32_t>(bwt32.begin(), bwt32.begin() + n));
}

INSTANTIATE_TEST_SUITE_P(Texts, SuffixArrayTest, ::testing::ValuesIn(kTexts),
                         [](const ::testing::TestParamInfo<TextCase>& info) {
                           return info.param.name;
                         });

// Many short random texts over tiny alphabets reach the corner cases of the LMS naming
// (equal substrings, substrings that run into the end, recursion of depth several).
TEST(SuffixArray, AgreesWithNaiveSortOnManyShortTexts) {
  std::mt19937 rng(777);
  for (int round = 0; round < 3000; ++round) {
    // Lengths run from 2 to 41 and alphabets from 1 to 3 symbols; an alphabet of 1 gives a text of
    // one repeated symbol.
    const size_t n = 2 + rng() % 40;
    const int alphabet = 1 + static_cast<int>(rng() % 3);
    std::vector<uint8_t> text(n);
    for (auto& b : text) b = static_cast<uint8_t>(rng() % alphabet);
    std::vector<int32_t> sa(n);
    ASSERT_EQ(SUFFIX_ARRAY_OK, BuildSuffixArray(text.data(), sa.data(), static_cast<int32_t>(n)));
    // The generator runs on from round to round, so repeating a failed round means starting again
    // from the seed.
    ASSERT_EQ(NaiveSuffixArray(text), sa) << "round " << round;
  }
}

// Too long for the naive sort: the result must be a permutation whose neighbours are in
// increasing order, which only the suffix array is.
TEST(SuffixArray, OrdersASliceOfARealExecutable) {
  // On Linux this path is the running test binary itself, which gives real machine code without a
  // data file.
  std::ifstream in("/proc/self/exe", std::ios::binary);
  std::vector<uint8_t> text(256 * 1024);
  in.read(reinterpret_cast<char*>(text.data()), static_cast<std::streamsize>(text.size()));
  // Keeps only what was read. If the file cannot be opened the size becomes 0 and the next check
  // stops the test.
  text.resize(static_cast<size_t>(in.gcount()));
  ASSERT_GT(text.size(), 100000u);
  const int32_t n = static_cast<int32_t>(text.size());
  std::vector<int32_t> sa(text.size());
  ASSERT_EQ(SUFFIX_ARRAY_OK, BuildSuffixArray(text.data(), sa.data(), n));
  std::vector<bool> seen(text.size());
  for (int32_t p : sa) {
    // The range test comes first so that seen is not indexed out of bounds. As many entries as the
    // text has symbols, all in range and none repeated, make a permutation.
    ASSERT_TRUE(p >= 0 && p < n && !seen[p]) << p;
    seen[p] = true;
  }
  // std::mismatch stops at the first difference; a library memcmp would be checked over
  // its whole length by the thread sanitizer and make this quadratic.
  for (int32_t i = 1; i < n; ++i) {
    const auto a = text.begin() + sa[i - 1], b = text.begin() + sa[i];
    const auto [x, y] = std::mismatch(a, text.end(), b, text.end());
    // In order means that the earlier suffix ran out first, being a prefix of the later one, or
    // that it has the smaller symbol at the first difference. Checking neighbours is enough
    // because the order is transitive.
    ASSERT_TRUE(x == text.end() || (y != text.end() && *x < *y)) << "rank " << i;
  }
}

TEST(SuffixArray, SymbolsOfTheWideFormUseTheirWholeAlphabet) {
  std::mt19937 rng(99);
  std::vector<int32_t> text(3000);
  // Symbols reach 69999, too large for 16 bits, and the alphabet is far larger than the
  // 3000-symbol text, so bucket space cannot be judged by the text's length.
  for (auto& s : text) s = static_cast<int32_t>(rng() % 70000);
  std::vector<int32_t> sa(text.size());
  ASSERT_EQ(SUFFIX_ARRAY_OK, BuildSuffixArray32(text.data(), sa.data(), 3000, 70000));
  EXPECT_EQ(NaiveSuffixArray(text), sa);
}

// Each refused call has one bad argument and valid ones beside it, so a failure points at the
// check concerned.
TEST(SuffixArray, RejectsMissingArgumentsAndBadAlphabets) {
  const uint8_t text[2] = {1, 2};
  // The largest symbol is 5, so an alphabet size of 5 is one too small.
  const int32_t wide[2] = {1, 5};
  int32_t sa[2];
  uint8_t out[2];
  int32_t wideOut[2];
  EXPECT_EQ(SUFFIX_ARRAY_BAD_ARGUMENT, BuildSuffixArray(nullptr, sa, 2));
  EXPECT_EQ(SUFFIX_ARRAY_BAD_ARGUMENT, BuildSuffixArray(text, nullptr, 2));
  EXPECT_EQ(SUFFIX_ARRAY_BAD_ARGUMENT, BuildSuffixArray(text, sa, -1));
  EXPECT_EQ(SUFFIX_ARRAY_BAD_ARGUMENT, BuildSuffixArray32(wide, sa, 2, 0));
  EXPECT_EQ(SUFFIX_ARRAY_BAD_ARGUMENT, BuildSuffixArray32(wide, sa, 2, 5))
      << "symbol 5 outside [0, 5)";
  // On success the transforms return the end marker's index, so a refusal comes back through that
  // same return value.
  EXPECT_EQ(SUFFIX_ARRAY_BAD_ARGUMENT, BuildBurrowsWheeler(text, nullptr, sa, 2));
  EXPECT_EQ(SUFFIX_ARRAY_BAD_ARGUMENT, BuildBurrowsWheeler(text, out, nullptr, 2));
  EXPECT_EQ(SUFFIX_ARRAY_BAD_ARGUMENT, BuildBurrowsWheeler32(wide, wideOut, sa, 2, -3));
  // Length 0 is valid, in contrast to -1 above.
  EXPECT_EQ(SUFFIX_ARRAY_OK, BuildSuffixArray(text, sa, 0));
}

}  // namespace
}  // namespace kvpatch
