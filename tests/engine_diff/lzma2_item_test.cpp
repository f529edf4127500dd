/*
 * Checks one LZMA2 item (property byte, declared size, chunks, end marker) in both directions.
 * Encode turns plain bytes into an item, and the tests decode it as it stands or after changing
 * single bytes. DecodeError decodes under a log capture, so a test can compare the logged error
 * and then look at the reader's position and the writer's content. A table of broken items drives
 * one parameterized test, which expects a failed decode to leave both untouched.
 */
#include "lzmaioout.h"
#include "lzmaioout_create.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "log_capture.h"

namespace kvpatch {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Contents(const StreamWriter& w) { return Bytes(w.data(), w.data() + w.size()); }

Bytes Encode(const Bytes& data) {
  StreamWriter w;
  EXPECT_TRUE(EncodeLzma2ItemFromMemory(data.data(), data.size(), &w));
  return Contents(w);
}

// The fixed seed makes equal lengths give equal bytes, so a test can call this again for the
// expected content instead of keeping a copy.
Bytes SomeText(size_t n) {
  std::mt19937 rng(5);
  Bytes v(n);
  for (auto& b : v) b = static_cast<uint8_t>("abcdefgh"[rng() % 8]);
  return v;
}

// Decodes the bytes and returns the one ERROR line logged ("" on success).
std::string DecodeError(const Bytes& item, StreamReader* reader, StreamWriter* out) {
  // The capture has to exist before the decode call, or the line logged there would be missed.
  LogCapture log;
  reader->Init(item.data(), item.size());
  const bool ok = DecodeLzma2Item(reader, out);
  const auto errors = log.Messages(korlog::ERROR);
  // Ties the return value to the log: success must log no error, and failure exactly one, so a
  // decoder that reports twice fails here too.
  EXPECT_EQ(ok ? 0u : 1u, errors.size());
  return errors.empty() ? std::string() : errors[0];
}

TEST(Lzma2Item, EncodingAnEmptyBlockGivesPropertySizeAndEndMarker) {
  const Bytes item = Encode({});
  ASSERT_EQ(3u, item.size());
  // The declared size 0 takes one byte, and the 0x00 after it is the end marker with no chunk
  // before it.
  EXPECT_EQ(0x00, item[1]);
  EXPECT_EQ(0x00, item[2]);
  EXPECT_LE(item[0], 40);
}

TEST(Lzma2Item, DeclaredSizeZeroWithOnlyTheEndMarkerDecodesToNothing) {
  // The trailing 0xAA lies behind the item. Position 3 below shows that decoding stops right after
  // the end marker and leaves it unread.
  const Bytes item = {0x18, 0x00, 0x00, 0xAA};
  StreamReader reader;
  StreamWriter out;
  EXPECT_EQ("", DecodeError(item, &reader, &out));
  EXPECT_EQ(0u, out.size());
  EXPECT_EQ(3u, reader.Position());
}

TEST(Lzma2Item, RoundTripsAndAppendsBehindExistingContent) {
  const Bytes data = SomeText(100000);
  const Bytes item = Encode(data);
  // Eight equally likely letters carry 3 bits each, so 100000 bytes can shrink to about 37500,
  // below the limit of 50000.
  EXPECT_LT(item.size(), data.size() / 2);
  StreamWriter out;
  ASSERT_TRUE(out.Write("xy", 2));
  StreamReader reader(item.data(), item.size());
  ASSERT_TRUE(DecodeLzma2Item(&reader, &out));
  EXPECT_TRUE(reader.Empty());
  Bytes expected = {'x', 'y'};
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(expected, Contents(out));
}

TEST(Lzma2Item, ItemsInARowDecodeOneAfterAnother) {
  // The empty part in the middle checks that an item without chunks still moves the reader on to
  // the next one.
  const Bytes parts[3] = {SomeText(10), {}, SomeText(5000)};
  StreamWriter all;
  ASSERT_TRUE(EncodeLzma2ItemFromMemory(parts[0].data(), parts[0].size(), &all));
  ASSERT_TRUE(EncodeLzma2ItemFromMemory(parts[1].data(), parts[1].size(), &all));
  StreamReader third(parts[2].data(), parts[2].size());
  ASSERT_TRUE(EncodeLzma2ItemFromStream(&third, &all));
  EXPECT_TRUE(third.Empty()) << "the stream encoder consumes its reader";

  StreamReader reader;
  reader.Init(all);
  for (const Bytes& part : parts) {
    StreamWriter out;
    ASSERT_TRUE(DecodeLzma2Item(&reader, &out));
    EXPECT_EQ(part, Contents(out));
  }
  EXPECT_TRUE(reader.Empty());
}

// A hostile property byte names a 4 GiB dictionary; the item still decodes, with a
// dictionary no larger than its declared size.
TEST(Lzma2Item, LargestDictionaryCodeDecodesSmallItems) {
  Bytes item = Encode(SomeText(3000));
  item[0] = 40;
  StreamReader reader;
  StreamWriter out;
  EXPECT_EQ("", DecodeError(item, &reader, &out));
  EXPECT_EQ(SomeText(3000), Contents(out));
}

// The maker is a plain function pointer, so the lambdas in the table must not capture anything.
struct FailureCase {
  const char* name;
  Bytes (*make)();
  const char* message;
};

// Item "hello" has a one-byte size field at offset 1.
Bytes Hello() { return Encode({'h', 'e', 'l', 'l', 'o'}); }

// The number that ends a message tells the failures apart: the three inputs that stop too early
// all expect 6, and the item that ends cleanly but one byte short expects 0.
const FailureCase kFailures[] = {
    {"EmptyReader", [] { return Bytes{}; }, "Error read LZMA2 properties"},
    {"OnlyThePropertyByte", [] { return Bytes{0x18}; }, "Error read LZMA2 unpack size"},
    {"SizeCutOff",
     [] {
       return Bytes{0x18, 0x80};
     },
     "Error read LZMA2 unpack size"},
    {"DecodesToFewerBytesThanDeclared",
     [] {
       Bytes b = Hello();
       // "hello" has 5 bytes, so the chunks and end marker stay valid and only the count of 6 is
       // wrong.
       b[1] = 6;
       return b;
     },
     "Error uncompressing data 0"},
    {"DecodesToMoreBytesThanDeclared",
     [] {
       Bytes b = Hello();
       b[1] = 4;
       return b;
     },
     "Error uncompressing data 1"},
    {"CutInsideTheData",
     [] {
       Bytes b = Hello();
       // Takes off the end marker and the last two bytes of the chunk.
       b.resize(b.size() - 3);
       return b;
     },
     "Error uncompressing data 6"},
    {"EndMarkerMissing",
     [] {
       Bytes b = Hello();
       // All five bytes can still be decoded, yet the item is refused because nothing closes the
       // chunk sequence.
       b.pop_back();
       return b;
     },
     "Error uncompressing data 6"},
    {"NoDataAtAll",
     [] {
       return Bytes{0x18, 0x05};
     },
     "Error uncompressing data 6"},
    {"UnsupportedPropertyByte",
     [] {
       Bytes b = Hello();
       // One above 40, the highest code that LargestDictionaryCodeDecodesSmallItems shows to be
       // accepted.
       b[0] = 41;
       return b;
     },
     "Error uncompressing data 4"},
    {"InvalidControlByte",
     [] {
       return Bytes{0x18, 0x05, 0x03, 0x00};
     },
     "Error uncompressing data 1"},
    {"FirstChunkWithoutDictionaryReset",
     [] { return Bytes{0x18, 0x01, 0x02, 0x00, 0x00, 'a', 0x00}; }, "Error uncompressing data 1"},
};

class Lzma2ItemFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(Lzma2ItemFailure, LogsOneErrorAndMovesNothing) {
  const Bytes item = GetParam().make();
  StreamReader reader;
  StreamWriter out;
  // Content written beforehand shows that a failed decode neither appends partial output nor drops
  // what was there.
  ASSERT_TRUE(out.Write("keep", 4));
  EXPECT_EQ(GetParam().message, DecodeError(item, &reader, &out));
  EXPECT_EQ(0u, reader.Position());
  EXPECT_EQ((Bytes{'k', 'e', 'e', 'p'}), Contents(out));
}

INSTANTIATE_TEST_SUITE_P(Items, Lzma2ItemFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                           // GoogleTest builds the test name from this, so each name must be
                           // unique and free of spaces and punctuation.
                           return info.param.name;
                         });

// Here the size bytes 00 02 mean 2 + 1 = 3, which agrees with the declared size 3.
TEST(Lzma2Item, UncompressedChunksAreAccepted) {
  // Control 1: an uncompressed chunk with a dictionary reset, size - 1 in two bytes.
  const Bytes item = {0x00, 0x03, 0x01, 0x00, 0x02, 'a', 'b', 'c', 0x00};
  StreamReader reader;
  StreamWriter out;
  EXPECT_EQ("", DecodeError(item, &reader, &out));
  EXPECT_EQ((Bytes{'a', 'b', 'c'}), Contents(out));
  EXPECT_TRUE(reader.Empty());
}

TEST(Lzma2Item, SinkThatCannotBeAllocatedFailsBeforeDecoding) {
  // No sink of 2^63 bytes can be had; the writer that asked for one is failed.
  StreamWriter out;
  // The failed state stays with the writer, so the valid item below is refused because of its sink
  // and not its bytes.
  ASSERT_FALSE(out.Reserve(UINT64_MAX / 2));
  ASSERT_TRUE(out.failed());
  const Bytes item = Hello();
  StreamReader reader;
  EXPECT_EQ("unable to allocate sink space", DecodeError(item, &reader, &out));
  EXPECT_EQ(0u, reader.Position());
}

}  // namespace
}  // namespace kvpatch
