/*
 * Checks how varints, readers, writers and growing arrays behave at their limits. Values go out
 * through a StreamWriter and come back through a StreamReader, or rows of raw bytes go straight to
 * ParseVarint32. Two contracts run through the cases: a read that fails leaves the reader's
 * position where it was, and an array whose allocation fails stays failed until Release.
 * StreamWriter is held to the same growth, resize and failure rules as CheckedArray.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "streams.h"

using namespace kvpatch;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Content(const StreamWriter& w) { return Bytes(w.data(), w.data() + w.size()); }

// Shortest forms, one row per boundary: 128^n - 1 needs n bytes, 128^n needs n + 1.
struct VarintCase {
  // 300 is binary 10 0101100: the low seven bits go first with the continue bit set, 0x2C | 0x80 =
  // 0xAC, then the remaining 0x02.
  uint32_t value;
  Bytes bytes;
};
const VarintCase kVarints[] = {
    {0, {0x00}},
    {1, {0x01}},
    {127, {0x7F}},
    {128, {0x80, 0x01}},
    {300, {0xAC, 0x02}},
    {16383, {0xFF, 0x7F}},
    {16384, {0x80, 0x80, 0x01}},
    {(1u << 28) - 1, {0xFF, 0xFF, 0xFF, 0x7F}},
    {1u << 28, {0x80, 0x80, 0x80, 0x80, 0x01}},
    {0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
};

}  // namespace

TEST(Varint32, WritesTheShortestFormAndReadsItBack) {
  for (const VarintCase& c : kVarints) {
    SCOPED_TRACE(c.value);
    StreamWriter w;
    ASSERT_TRUE(w.WriteVarint32(c.value));
    EXPECT_EQ(Content(w), c.bytes);

    StreamReader r(c.bytes.data(), c.bytes.size());
    uint32_t v = 0;
    ASSERT_TRUE(r.ReadVarint32(&v));
    EXPECT_EQ(v, c.value);
    EXPECT_TRUE(r.Empty());
  }
}

TEST(Varint32, AcceptsLenientFormsOnPurpose) {
  struct Case {
    // A fifth byte sits at shift 28, so only its low four bits fit in 32. In the second row 0x10
    // is bit 32 of the value and vanishes, which leaves 0.
    Bytes bytes;
    uint32_t value;
  } cases[] = {
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 0xFFFFFFFFu},  // bits 4 to 6 of byte five drop
      {{0x80, 0x80, 0x80, 0x80, 0x10}, 0},
      {{0x80, 0x00}, 0},  // non-minimal
      {{0x81, 0x80, 0x00}, 1},
  };
  for (const Case& c : cases) {
    uint32_t v = 12345;
    const uint8_t* end = c.bytes.data() + c.bytes.size();
    EXPECT_EQ(ParseVarint32(c.bytes.data(), end, &v), end);
    EXPECT_EQ(v, c.value);
  }
}

TEST(Varint32, RejectsTruncatedAndOverlongFormsWithoutMoving) {
  const Bytes cases[] = {
      {},
      {0x80},
      {0xFF, 0xFF},
      {0xFF, 0xFF, 0xFF, 0xFF},
      {0xFF, 0xFF, 0xFF, 0xFF, 0x80},  // a sixth byte promised
      {0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
  };
  for (const Bytes& bytes : cases) {
    SCOPED_TRACE(bytes.size());
    uint32_t v = 77;
    EXPECT_EQ(ParseVarint32(bytes.data(), bytes.data() + bytes.size(), &v), nullptr);
    // 77 must survive: the caller's variable is written only once the whole varint has parsed.
    EXPECT_EQ(v, 77u);
    StreamReader r(bytes.data(), bytes.size());
    EXPECT_FALSE(r.ReadVarint32(&v));
    EXPECT_EQ(r.Position(), 0u);
    int32_t s = 5;
    EXPECT_FALSE(r.ReadVarint32Signed(&s));
    EXPECT_EQ(s, 5);
  }
}

TEST(Varint32, ZigzagMapsSignedValuesToSmallCodes) {
  struct Case {
    // Zigzag sends n >= 0 to 2n and n < 0 to -2n - 1, so -2 becomes 3 and the lowest int32 becomes
    // 4294967295. That one is spelled as a subtraction because 2147483648 does not fit in an int.
    int32_t value;
    uint32_t code;
  } cases[] = {{0, 0},
               {-1, 1},
               {1, 2},
               {-2, 3},
               {2, 4},
               {2147483647, 4294967294u},
               {-2147483647 - 1, 4294967295u}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ZigzagEncode(c.value), c.code);
    EXPECT_EQ(ZigzagDecode(c.code), c.value);
    StreamWriter w;
    ASSERT_TRUE(w.WriteVarint32Signed(c.value));
    StreamReader r;
    r.Init(w);
    int32_t back = 0;
    ASSERT_TRUE(r.ReadVarint32Signed(&back));
    EXPECT_EQ(back, c.value);
  }
  StreamWriter w;
  ASSERT_TRUE(w.WriteVarint32Signed(-1));
  ASSERT_TRUE(w.WriteVarint32Signed(1));
  EXPECT_EQ(Content(w), (Bytes{0x01, 0x02}));
}

TEST(StreamReader, NeverSetReaderIsEmpty) {
  StreamReader r;
  EXPECT_EQ(r.Remaining(), 0u);
  EXPECT_TRUE(r.Empty());
  uint8_t b;
  uint32_t v;
  EXPECT_FALSE(r.Read(&b, 1));
  EXPECT_FALSE(r.ReadVarint32(&v));
  EXPECT_TRUE(r.Read(nullptr, 0));
  EXPECT_TRUE(r.Skip(0));
}

TEST(StreamReader, ShortReadsFailWithoutMoving) {
  const Bytes data = {1, 2, 3, 4, 5};
  StreamReader r(data.data(), data.size());
  ASSERT_TRUE(r.Skip(1));

  uint8_t out[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  EXPECT_FALSE(r.Read(out, 5));
  EXPECT_EQ(out[0], 9);
  EXPECT_FALSE(r.Skip(5));
  // 1 + UINT64_MAX wraps to 0, so a bounds check on the sum would let this through; the count has
  // to be compared with what remains.
  EXPECT_FALSE(r.Skip(UINT64_MAX));
  StreamReader sub;
  EXPECT_FALSE(r.ReadSubstream(5, &sub));
  EXPECT_EQ(sub.Remaining(), 0u);
  EXPECT_EQ(r.Position(), 1u);

  ASSERT_TRUE(r.Read(out, 2));
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[1], 3);
  // The substream points into the same memory instead of copying, so that memory must outlive both
  // readers. The parent moves past the part it hands over: 3 + 2 = 5, the end.
  ASSERT_TRUE(r.ReadSubstream(2, &sub));
  EXPECT_TRUE(r.Empty());
  EXPECT_EQ(sub.Current(), data.data() + 3);
  EXPECT_EQ(sub.Remaining(), 2u);
}

TEST(StreamReader, ShareSubstreamChecksOffsetAndLengthSeparately) {
  const Bytes data = {10, 11, 12, 13};
  StreamReader r(data.data(), data.size());
  StreamReader sub;
  ASSERT_TRUE(r.ShareSubstream(1, 3, &sub));
  EXPECT_EQ(sub.Current(), data.data() + 1);
  EXPECT_EQ(sub.Remaining(), 3u);
  EXPECT_EQ(r.Position(), 0u);  // the reader does not move
  EXPECT_TRUE(r.ShareSubstream(4, 0, &sub));
  EXPECT_FALSE(r.ShareSubstream(5, 0, &sub));
  EXPECT_FALSE(r.ShareSubstream(1, 4, &sub));
  // Offset plus length wrapping around must not pass the check.
  EXPECT_FALSE(r.ShareSubstream(2, UINT64_MAX, &sub));
  EXPECT_FALSE(r.ShareSubstream(UINT64_MAX, 2, &sub));
}

TEST(CheckedArray, GrowsByDoublingFrom256BytesWorth) {
  StreamWriter w;
  uint8_t bytes[600] = {};
  ASSERT_TRUE(w.Write(bytes, 0));
  EXPECT_EQ(w.capacity(), 0u);  // nothing allocated for nothing
  EXPECT_EQ(w.data(), nullptr);
  ASSERT_TRUE(w.Write(bytes, 1));
  EXPECT_EQ(w.capacity(), 256u);
  ASSERT_TRUE(w.Write(bytes, 256));
  EXPECT_EQ(w.capacity(), 512u);

  StreamWriter big;
  ASSERT_TRUE(big.Write(bytes, 300));
  EXPECT_EQ(big.capacity(), 512u);
  ASSERT_TRUE(big.Write(bytes, 600));
  EXPECT_EQ(big.capacity(), 1024u);

  CheckedArray<uint32_t> words;
  ASSERT_TRUE(words.Push(7));
  // Capacity counts elements, not bytes: 256 / 4 = 64 here and 256 / 8 = 32 for pointers.
  // kMaxElements is the largest count whose byte size still fits in 64 bits.
  EXPECT_EQ(words.capacity(), 64u);
  CheckedArray<const void*> pointers;
  ASSERT_TRUE(pointers.Push(nullptr));
  EXPECT_EQ(pointers.capacity(), 32u);
  EXPECT_EQ(CheckedArray<uint32_t>::kMaxElements, 0x3FFFFFFFFFFFFFFFull);
  EXPECT_EQ(CheckedArray<const void*>::kMaxElements, 0x1FFFFFFFFFFFFFFFull);
}

TEST(CheckedArray, AppendOfItsOwnContentSurvivesTheReallocation) {
  StreamWriter w;
  Bytes expected;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(w.Push(static_cast<uint8_t>(i)));
    expected.push_back(static_cast<uint8_t>(i));
  }
  ASSERT_EQ(w.capacity(), 256u);
  // The source lies inside the buffer being replaced, so the copy must not read through the old
  // address once that block is gone.
  ASSERT_TRUE(w.Append(w.data(), w.size()));  // needs 400: the buffer moves
  expected.insert(expected.end(), expected.begin(), expected.end());
  EXPECT_EQ(Content(w), expected);
}

TEST(CheckedArray, FailedAllocationLeavesTheArrayFailedUntilReleased) {
  StreamWriter w;
  ASSERT_TRUE(w.Write("abc", 3));
  EXPECT_FALSE(w.Reserve(uint64_t{1} << 62));  // far beyond any memory
  EXPECT_TRUE(w.failed());
  // A failed array is marked by this capacity together with size 0 and no data: the three bytes
  // already written are given up.
  EXPECT_EQ(w.capacity(), 0xFFFFFFFFu);
  EXPECT_EQ(w.size(), 0u);
  EXPECT_EQ(w.data(), nullptr);

  EXPECT_FALSE(w.Write("x", 1));
  EXPECT_FALSE(w.Reserve(1));
  EXPECT_FALSE(w.Resize(1, 0));
  EXPECT_FALSE(w.WriteVarint32(1));

  w.Release();
  EXPECT_FALSE(w.failed());
  EXPECT_EQ(w.capacity(), 0u);
  ASSERT_TRUE(w.Write("x", 1));
  EXPECT_EQ(w.size(), 1u);

  // Wider elements: a byte size beyond 64 bits fails without trying.
  CheckedArray<uint32_t> words;
  // 2^62 elements of 4 bytes make 2^64 bytes, which wraps to 0; the count is one above
  // kMaxElements.
  EXPECT_FALSE(words.Reserve(uint64_t{1} << 62));
  EXPECT_TRUE(words.failed());
  EXPECT_FALSE(words.Push(1));
}

TEST(CheckedArray, AppendBeyondTheLargestCountFailsWithoutFailingTheArray) {
  CheckedArray<uint32_t> words;
  ASSERT_TRUE(words.Push(1));
  const uint32_t dummy = 0;
  // 1 + kMaxElements is one too many. The refusal has to come before any copying, since the source
  // holds a single element; unlike a failed Reserve it keeps the content.
  EXPECT_FALSE(words.Append(&dummy, CheckedArray<uint32_t>::kMaxElements));
  EXPECT_FALSE(words.failed());
  EXPECT_EQ(words.size(), 1u);
}

TEST(CheckedArray, ResizeKeepsOrFillsBytes) {
  StreamWriter w;
  ASSERT_TRUE(w.Write("abcdef", 6));
  ASSERT_TRUE(w.Resize(3, 'z'));
  EXPECT_EQ(Content(w), (Bytes{'a', 'b', 'c'}));
  ASSERT_TRUE(w.Resize(5, 'z'));
  EXPECT_EQ(Content(w), (Bytes{'a', 'b', 'c', 'z', 'z'}));
  ASSERT_TRUE(w.Resize(0, 'z'));
  EXPECT_TRUE(w.empty());
}

TEST(StreamWriter, AppendMovesTheOtherWritersContent) {
  StreamWriter a, b;
  ASSERT_TRUE(a.Write("ab", 2));
  ASSERT_TRUE(b.Write("cd", 2));
  ASSERT_TRUE(a.Append(&b));
  EXPECT_EQ(Content(a), (Bytes{'a', 'b', 'c', 'd'}));
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.capacity(), 0u);  // released
  // Moving a writer into itself would release the bytes just appended, so it is refused and the
  // content stays.
  EXPECT_FALSE(a.Append(&a));
  EXPECT_EQ(a.size(), 4u);
}

TEST(StreamWriter, AppendOfAFailedWriterFailsInsteadOfLosingItsContent) {
  StreamWriter a, lost;
  ASSERT_TRUE(a.Write("ab", 2));
  ASSERT_TRUE(lost.Write("cd", 2));
  ASSERT_FALSE(lost.Reserve(uint64_t{1} << 62));
  // A failed writer reports size 0, so without a look at its flag this would pass as appending
  // nothing, and "cd" would vanish unnoticed.
  EXPECT_FALSE(a.Append(&lost));
  EXPECT_EQ(a.size(), 2u);
  EXPECT_TRUE(lost.failed());
}

TEST(StreamWriterDeathTest, SizeAbove32BitsEndsTheProcess) {
  StreamWriter w;
  ASSERT_TRUE(w.WriteSizeVarint32(0xFFFFFFFFu));
  EXPECT_EQ(Content(w), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
  // 2^32 cut to 32 bits would be written as size 0, so the writer exits instead. The statement
  // runs in a child process, which leaves this one alive.
  EXPECT_EXIT((void)w.WriteSizeVarint32(uint64_t{1} << 32), testing::ExitedWithCode(1), "");
}
