/*
 * Checks the byte layout of stream sets and that writers and readers agree on it. CopyTo flattens
 * a set into a version, a count, one length per stream and then the contents, which Parse reads
 * back. WriteSet instead spreads an inner set over the streams of an outer one, and ReadSet takes
 * it out again from wherever the outer readers stand, so nested sets must be read in the order
 * they were written. Many expected bytes are spelled out by hand, so a change made to writer and
 * reader alike still fails.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "streams.h"

using namespace kvpatch;

namespace {

using Bytes = std::vector<uint8_t>;

// Each byte holds seven bits, lowest first, with the high bit set while more follow: 106 + 26*128
// + 74*128^2 + 9*128^3 = 20090218.
const Bytes kVersion = {0xEA, 0x9A, 0xCA, 0x09};  // 20090218 as varint32

Bytes Content(const StreamWriter& w) { return Bytes(w.data(), w.data() + w.size()); }
// Copies from the reader's position to its end without moving it, so a check does not disturb
// later reads.
Bytes Rest(const StreamReader& r) { return Bytes(r.Current(), r.End()); }
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

void Put(StreamWriterSet& set, uint64_t i, const std::string& s) {
  // A fatal check only leaves this helper, not the test that called it, so the test runs on after
  // a failed write.
  ASSERT_TRUE(set.stream(i)->Write(s.data(), s.size()));
}

}  // namespace

TEST(StreamSet, NewSetsHaveTenEmptyStreams) {
  StreamReaderSet readers;
  StreamWriterSet writers;
  EXPECT_EQ(readers.count(), 10u);
  EXPECT_EQ(writers.count(), 10u);
  EXPECT_TRUE(readers.Empty());
  EXPECT_NE(readers.stream(9), nullptr);
  EXPECT_EQ(readers.stream(10), nullptr);
  EXPECT_EQ(writers.stream(10), nullptr);
  // Ten streams is the limit. A refused Init leaves the set as it was, while Init(2) below does
  // shrink it.
  EXPECT_FALSE(writers.Init(11));
  EXPECT_EQ(writers.count(), 10u);
  ASSERT_TRUE(writers.Init(2));
  EXPECT_EQ(writers.stream(2), nullptr);
}

TEST(StreamSet, EmptyFlattenedSetIsVersionAndCountZero) {
  StreamWriterSet set;
  ASSERT_TRUE(set.Init(0));
  StreamWriter out;
  ASSERT_TRUE(set.CopyTo(&out));
  const Bytes expected = Join({kVersion, {0x00}});
  EXPECT_EQ(Content(out), expected);

  StreamReaderSet parsed;
  ASSERT_TRUE(parsed.Parse(expected.data(), expected.size()));
  EXPECT_EQ(parsed.count(), 0u);
  EXPECT_EQ(parsed.stream(0), nullptr);

  // One byte more than the header accounts for; Parse must use up the whole buffer.
  const Bytes trailing = Join({expected, {0x00}});
  StreamReaderSet bad;
  EXPECT_FALSE(bad.Parse(trailing.data(), trailing.size()));
}

TEST(StreamSet, FlattenedSetRoundTripsWithTheDocumentedLayout) {
  StreamWriterSet set;
  ASSERT_TRUE(set.Init(3));
  Put(set, 0, "a");
  Put(set, 2, "xyz");
  StreamWriter out;
  ASSERT_TRUE(out.Write("P", 1));  // CopyTo appends behind what is there
  ASSERT_TRUE(set.CopyTo(&out));
  // Stream 1 was never written but still has its length 0 in the list, which keeps stream 2 at its
  // own index.
  EXPECT_EQ(Content(out), Join({B("P"), kVersion, {0x03, 0x01, 0x00, 0x03}, B("axyz")}));
  // CopyTo empties the set it flattens, so the same content cannot be copied out a second time.
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(set.stream(i)->capacity(), 0u);  // released

  StreamReader whole;
  whole.Init(out);
  // Parsing starts at the reader's position, so the "P" in front has to be skipped first.
  ASSERT_TRUE(whole.Skip(1));
  StreamReaderSet parsed;
  ASSERT_TRUE(parsed.Parse(whole));
  EXPECT_EQ(whole.Position(), 1u);  // Parse(reader) does not move the reader
  ASSERT_EQ(parsed.count(), 3u);
  EXPECT_EQ(Rest(*parsed.stream(0)), B("a"));
  EXPECT_EQ(Rest(*parsed.stream(1)), Bytes());
  EXPECT_EQ(Rest(*parsed.stream(2)), B("xyz"));
  EXPECT_FALSE(parsed.Empty());
}

// Count 3 with lengths 1, 2 and 3 needs exactly 6 bytes behind the lengths.
TEST(StreamSet, ParseNeedsTheBytesToMatchTheLengthsExactly) {
  const Bytes head = Join({kVersion, {0x03, 0x01, 0x02, 0x03}});
  for (size_t body = 0; body <= 8; ++body) {
    SCOPED_TRACE(body);
    Bytes bytes = head;
    for (size_t i = 0; i < body; ++i) bytes.push_back(static_cast<uint8_t>('0' + i));
    StreamReaderSet set;
    EXPECT_EQ(set.Parse(bytes.data(), bytes.size()), body == 6);
    if (body == 6) {
      // The body is "012345", cut by the lengths 1, 2 and 3 into "0", "12" and "345".
      EXPECT_EQ(Rest(*set.stream(0)), B("0"));
      EXPECT_EQ(Rest(*set.stream(1)), B("12"));
      EXPECT_EQ(Rest(*set.stream(2)), B("345"));
    }
  }
}

TEST(StreamSet, ParseRejectsMalformedHeaders) {
  const Bytes cases[] = {
      {},
      {0xEA, 0x9A, 0xCA},              // version cut off
      {0xEB, 0x9A, 0xCA, 0x09, 0x00},  // another version
      Join({kVersion}),                // no count
      Join({kVersion, {0x0B}}),        // 11 streams
      Join({kVersion, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}}),
      Join({kVersion, {0x02, 0x01}}),  // a length missing
      // Ten lengths of 0xFFFFFFFF: their sum must not wrap to match the bytes present.
      Join({kVersion, {0x0A}, Bytes(50, 0xFF)}),
  };
  for (const Bytes& bytes : cases) {
    StreamReaderSet set;
    EXPECT_FALSE(set.Parse(bytes.data(), bytes.size()));
  }
}

TEST(StreamSet, FailedParseAfterTheCountKeepsItWithEmptyStreams) {
  // Three streams are announced but only two lengths follow. The count has been taken over by
  // then, so count() says nothing about success; only the result of Parse does.
  const Bytes bytes = Join({kVersion, {0x03, 0x01, 0x02}});
  StreamReaderSet set;
  EXPECT_FALSE(set.Parse(bytes.data(), bytes.size()));
  EXPECT_EQ(set.count(), 3u);
  EXPECT_EQ(set.stream(3), nullptr);
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(set.stream(i)->Remaining(), 0u);
  EXPECT_TRUE(set.Empty());
}

// The nested layout: outer stream 0 carries the count and the lengths, and inner stream i
// follows in outer stream i (inner stream 0 right after the lengths).
TEST(StreamSet, NestedSetSkipsEmptyWritersOnlyAtTheEnd) {
  StreamWriterSet inner;
  Put(inner, 0, "ab");
  Put(inner, 2, "xyz");
  StreamWriterSet outer;
  Put(outer, 0, "H");
  Put(outer, 2, "T");
  ASSERT_TRUE(outer.WriteSet(&inner));
  // The inner set has ten streams, yet the count is 3 because the seven empty ones at the end are
  // left out. The empty stream 1 lies before a filled one and keeps its length 0.
  EXPECT_EQ(Content(*outer.stream(0)), Join({B("H"), {0x03, 0x02, 0x00, 0x03}, B("ab")}));
  EXPECT_EQ(Content(*outer.stream(1)), Bytes());
  EXPECT_EQ(Content(*outer.stream(2)), B("Txyz"));
  // WriteSet moves the contents out, so the inner set is empty afterwards and can be filled anew.
  for (uint64_t i = 0; i < 10; ++i) EXPECT_TRUE(inner.stream(i)->empty());

  StreamWriter flat;
  ASSERT_TRUE(outer.CopyTo(&flat));
  StreamReaderSet readOuter;
  ASSERT_TRUE(readOuter.Parse(flat.data(), flat.size()));
  // "H" and "T" were written ahead of the nested set, so they must be read first to bring outer
  // streams 0 and 2 to where it starts.
  uint8_t skipped;
  ASSERT_TRUE(readOuter.stream(0)->Read(&skipped, 1));
  ASSERT_TRUE(readOuter.stream(2)->Read(&skipped, 1));
  StreamReaderSet readInner;
  ASSERT_TRUE(readOuter.ReadSet(&readInner));
  EXPECT_EQ(readInner.count(), 10u);  // the inner count stays as it was
  EXPECT_EQ(Rest(*readInner.stream(0)), B("ab"));
  EXPECT_EQ(Rest(*readInner.stream(1)), Bytes());
  EXPECT_EQ(Rest(*readInner.stream(2)), B("xyz"));
  // Streams beyond the written count of 3 have no length of their own and must come out empty.
  for (uint64_t i = 3; i < 10; ++i) EXPECT_EQ(readInner.stream(i)->Remaining(), 0u);
  EXPECT_TRUE(readOuter.Empty());
}

TEST(StreamSet, AllEmptyNestedSetIsTheSingleCountZero) {
  StreamWriterSet inner, outer;
  ASSERT_TRUE(outer.WriteSet(&inner));
  EXPECT_EQ(Content(*outer.stream(0)), Bytes{0x00});

  StreamReaderSet readOuter, readInner;
  // Only stream 0 was written, so its reader is set up directly and the outer set is not
  // flattened.
  readOuter.stream(0)->Init(outer.stream(0)->data(), outer.stream(0)->size());
  ASSERT_TRUE(readOuter.ReadSet(&readInner));
  EXPECT_TRUE(readOuter.stream(0)->Empty());
  EXPECT_EQ(readInner.count(), 10u);
  EXPECT_TRUE(readInner.Empty());
}

TEST(StreamSet, SetsNestedOneAfterAnotherInterleaveAndReadBackInOrder) {
  StreamWriterSet first, second, outer;
  Put(first, 0, "1a");
  Put(first, 1, "1b");
  Put(second, 0, "2a");
  Put(second, 1, "2b");
  Put(second, 3, "2d");
  ASSERT_TRUE(outer.WriteSet(&first));
  ASSERT_TRUE(outer.WriteSet(&second));
  // The second set fills streams 0, 1 and 3, so its count is 4 and stream 2 has length 0. Each
  // header sits directly before its own stream 0 content.
  EXPECT_EQ(Content(*outer.stream(0)),
            Join({{0x02, 0x02, 0x02}, B("1a"), {0x04, 0x02, 0x02, 0x00, 0x02}, B("2a")}));
  // Nothing marks the border between "1b" and "2b"; only the lengths in outer stream 0 tell them
  // apart.
  EXPECT_EQ(Content(*outer.stream(1)), B("1b2b"));
  EXPECT_EQ(Content(*outer.stream(3)), B("2d"));

  StreamWriter flat;
  ASSERT_TRUE(outer.CopyTo(&flat));
  StreamReaderSet readOuter, a, b;
  ASSERT_TRUE(readOuter.Parse(flat.data(), flat.size()));
  ASSERT_TRUE(readOuter.ReadSet(&a));
  ASSERT_TRUE(readOuter.ReadSet(&b));
  EXPECT_EQ(Rest(*a.stream(0)), B("1a"));
  EXPECT_EQ(Rest(*a.stream(1)), B("1b"));
  EXPECT_EQ(Rest(*b.stream(0)), B("2a"));
  EXPECT_EQ(Rest(*b.stream(1)), B("2b"));
  EXPECT_EQ(Rest(*b.stream(2)), Bytes());
  EXPECT_EQ(Rest(*b.stream(3)), B("2d"));
  EXPECT_TRUE(readOuter.Empty());
}

TEST(StreamSet, WriteSetNeedsEnoughOuterStreams) {
  StreamWriterSet inner, outer;
  // The last filled inner stream is number 2, so three outer streams are needed and two are not
  // enough.
  Put(inner, 2, "x");
  ASSERT_TRUE(outer.Init(2));
  EXPECT_FALSE(outer.WriteSet(&inner));
  EXPECT_TRUE(outer.stream(0)->empty());  // nothing half-written
  EXPECT_EQ(inner.stream(2)->size(), 1u);

  StreamWriterSet none, empty;
  ASSERT_TRUE(none.Init(0));
  // Even an empty set writes its count, which needs an outer stream 0.
  EXPECT_FALSE(none.WriteSet(&empty));
}

TEST(StreamSet, WriteSetAndCopyToFailOnAFailedStream) {
  StreamWriterSet inner, outer;
  Put(inner, 0, "x");
  // Far more than can be reserved, so the stream is left in a failed state though it holds no
  // bytes. WriteSet must look at that state and not only at the size, or it would take the stream
  // for an empty one.
  ASSERT_FALSE(inner.stream(1)->Reserve(uint64_t{1} << 62));
  EXPECT_FALSE(outer.WriteSet(&inner));

  StreamWriterSet flat;
  ASSERT_TRUE(flat.Init(2));
  Put(flat, 0, "x");
  ASSERT_FALSE(flat.stream(1)->Reserve(uint64_t{1} << 62));
  StreamWriter out;
  EXPECT_FALSE(flat.CopyTo(&out));
}

// Each row is outer stream 0 (after a flattened outer set with the given count) and the
// contents of the other outer streams; none of them holds a readable nested set.
TEST(StreamSet, ReadSetRejectsBadNestedSetsWithoutMovingAnything) {
  // The name is shown through SCOPED_TRACE. outerCount must be at least 2, because the loop writes
  // to stream 1 in every case.
  struct Case {
    const char* name;
    uint64_t outerCount;
    Bytes stream0;
    Bytes stream1;
  } cases[] = {
      {"no count", 2, {}, {}},
      {"eleven streams", 10, {0x0B}, {}},
      {"more streams than the outer set", 2, {0x03, 0x00, 0x00, 0x00}, {}},
      {"a length missing", 2, {0x02, 0x01}, {}},
      {"stream 0 runs past the outer stream", 2, {0x01, 0x02, 'a'}, {}},
      {"stream 1 runs past the outer stream", 2, {0x02, 0x00, 0x02}, {'a'}},
      {"huge length", 2, {0x02, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, {'a'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamReaderSet outer;
    StreamWriterSet w;
    ASSERT_TRUE(w.Init(c.outerCount));
    ASSERT_TRUE(w.stream(0)->Write(c.stream0.data(), c.stream0.size()));
    ASSERT_TRUE(w.stream(1)->Write(c.stream1.data(), c.stream1.size()));
    StreamWriter flat;
    ASSERT_TRUE(w.CopyTo(&flat));
    ASSERT_TRUE(outer.Parse(flat.data(), flat.size()));

    StreamReaderSet inner;
    EXPECT_FALSE(outer.ReadSet(&inner));
    // The count and all lengths have to be checked before any reader moves. In the row with stream
    // 1 too short, stream 0 is valid by itself, yet it must still stand at its start.
    EXPECT_EQ(Rest(*outer.stream(0)), c.stream0);
    EXPECT_EQ(Rest(*outer.stream(1)), c.stream1);
    EXPECT_TRUE(inner.Empty());
  }

  StreamReaderSet noStreams;
  const Bytes zero = Join({kVersion, {0x00}});
  ASSERT_TRUE(noStreams.Parse(zero.data(), zero.size()));
  StreamReaderSet inner;
  // An outer set with no streams has no stream 0 to take the count from, so the call must fail
  // before it reads.
  EXPECT_FALSE(noStreams.ReadSet(&inner));
}
