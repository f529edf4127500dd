/*
 * Checks CreateByteDiff in two ways: small inputs whose diff bytes are compared or taken apart
 * with Parse, and round trips in which ApplyByteDiff has to rebuild the new data. The round trips
 * run over a shared table of pairs, made from slices of real binaries, edited copies and seeded
 * random bytes, in each method with and without a header. Tests refer to the pairs by index, so
 * the table's order matters.
 */
#include "bytediff.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "crc.h"
#include "log_capture.h"

namespace kvpatch {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Contents(const StreamWriter& w) { return Bytes(w.data(), w.data() + w.size()); }

Bytes Diff(const Bytes& oldData, const Bytes& newData, bool header, ByteDiffMethod method) {
  StreamReader oldReader(oldData.data(), oldData.size());
  StreamReader newReader(newData.data(), newData.size());
  StreamWriter out;
  EXPECT_TRUE(CreateByteDiff(&oldReader, &newReader, &out, header, method));
  EXPECT_TRUE(oldReader.Empty());
  EXPECT_TRUE(newReader.Empty());
  return Contents(out);
}

// A headerless BYTEDIFF_RAW diff taken apart.
struct RawDiff {
  uint32_t newSize = 0;
  std::vector<ByteDiffControl> entries;
  Bytes diff, extra;
};

RawDiff Parse(const Bytes& patch) {
  RawDiff d;
  StreamReader r(patch.data(), patch.size());
  uint8_t method = 0xFF;
  uint32_t lengths[3] = {};
  EXPECT_TRUE(r.Read(&method, 1));
  EXPECT_EQ(BYTEDIFF_RAW, method);
  EXPECT_TRUE(r.ReadVarint32(&d.newSize));
  for (uint32_t& l : lengths) EXPECT_TRUE(r.ReadVarint32(&l));
  // The blocks lie in the order of their lengths: control, diff, extra. Control gets its own
  // reader, as its entries can only be counted by reading three varints at a time until it is
  // empty.
  StreamReader control(r.Current(), lengths[0]);
  EXPECT_TRUE(r.Skip(lengths[0]));
  d.diff.assign(r.Current(), r.Current() + lengths[1]);
  EXPECT_TRUE(r.Skip(lengths[1]));
  d.extra.assign(r.Current(), r.Current() + lengths[2]);
  EXPECT_TRUE(r.Skip(lengths[2]));
  EXPECT_TRUE(r.Empty());
  while (!control.Empty()) {
    ByteDiffControl e{};
    EXPECT_TRUE(control.ReadVarint32Signed(&e.copyLength) &&
                control.ReadVarint32Signed(&e.extraLength) &&
                control.ReadVarint32Signed(&e.oldStep));
    d.entries.push_back(e);
  }
  return d;
}

TEST(CreateByteDiff, EmptyNewDataGivesTheFiveByteDiff) {
  EXPECT_EQ((Bytes{0, 0, 0, 0, 0}), Diff({1, 2, 3}, {}, false, BYTEDIFF_RAW));
  EXPECT_EQ((Bytes{0, 0, 0, 0, 0}), Diff({}, {}, false, BYTEDIFF_RAW));
}

TEST(CreateByteDiff, EmptyOldDataPutsEverythingInTheExtraBlock) {
  const Bytes newData = {5, 4, 3, 2, 1, 0};
  const RawDiff d = Parse(Diff({}, newData, false, BYTEDIFF_RAW));
  EXPECT_EQ(6u, d.newSize);
  ASSERT_EQ(1u, d.entries.size());
  EXPECT_EQ(0, d.entries[0].copyLength);
  EXPECT_EQ(6, d.entries[0].extraLength);
  EXPECT_EQ(0, d.entries[0].oldStep);
  EXPECT_TRUE(d.diff.empty());
  EXPECT_EQ(newData, d.extra);
}

// A reader that was never set has no address at all; the diff must not depend on what the
// suffix sort says about a null text.
TEST(CreateByteDiff, NeverSetOldReaderCountsAsEmptyOldData) {
  const Bytes newData = {9, 8, 7};
  StreamReader oldReader;
  StreamReader newReader(newData.data(), newData.size());
  StreamWriter out;
  ASSERT_TRUE(CreateByteDiff(&oldReader, &newReader, &out, true, BYTEDIFF_RAW));
  StreamReader patch;
  patch.Init(out);
  StreamWriter rebuilt;
  ASSERT_TRUE(ApplyByteDiff(StreamReader(), &patch, &rebuilt, true));
  EXPECT_EQ(newData, Contents(rebuilt));
}

TEST(CreateByteDiff, EqualDataIsOneCopyOfZeroDiffBytes) {
  Bytes data(5000);
  std::mt19937 rng(3);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  const RawDiff d = Parse(Diff(data, data, false, BYTEDIFF_RAW));
  ASSERT_EQ(1u, d.entries.size());
  EXPECT_EQ(5000, d.entries[0].copyLength);
  EXPECT_EQ(0, d.entries[0].extraLength);
  // After the copy the old position is 5000, and the step of -5000 brings it back to 0. Diff bytes
  // are new minus old, hence all zero for equal data.
  EXPECT_EQ(-5000, d.entries[0].oldStep);
  EXPECT_EQ(Bytes(5000, 0), d.diff);
  EXPECT_TRUE(d.extra.empty());
}

TEST(CreateByteDiff, HeaderCarriesTheMagicAndTheCrcOfTheNewData) {
  const Bytes newData = {'a', 'b', 'c'};
  const Bytes patch = Diff({'a', 'b'}, newData, true, BYTEDIFF_RAW);
  // Eight magic bytes plus a five-byte varint make 13: the crc expected below is above 2^28 and so
  // needs all five.
  ASSERT_GT(patch.size(), 13u);
  EXPECT_EQ("KVDIFF10", std::string(patch.begin(), patch.begin() + 8));
  StreamReader r(patch.data() + 8, patch.size() - 8);
  uint32_t crc = 0;
  ASSERT_TRUE(r.ReadVarint32(&crc));
  EXPECT_EQ(0xCADBBE3Du, crc);
}

TEST(CreateByteDiff, RefusesAnUnknownMethod) {
  const Bytes data = {1};
  StreamReader a(data.data(), 1), b(data.data(), 1);
  StreamWriter out;
  EXPECT_FALSE(CreateByteDiff(&a, &b, &out, false, static_cast<ByteDiffMethod>(3)));
}

// ---- Round trips ------------------------------------------------------------------------

Bytes ReadFile(const std::string& path, size_t offset, size_t length) {
  std::ifstream in(path, std::ios::binary);
  Bytes slice(length);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(slice.data()), static_cast<std::streamsize>(length));
  // A missing file gives an empty result and a short one just the bytes that were read: gcount is
  // 0 when nothing could be read.
  slice.resize(in ? length : static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return slice;
}

// An edited copy: bytes changed here and there, runs inserted and deleted, a block moved,
// the way a rebuilt executable differs from its predecessor.
Bytes Edit(Bytes data, uint32_t seed) {
  std::mt19937 rng(seed);
  for (int i = 0; i < 200 && !data.empty(); ++i) {
    const size_t at = rng() % data.size();
    switch (rng() % 4) {
      case 0: data[at] = static_cast<uint8_t>(rng()); break;
      case 1:
        data[at] = static_cast<uint8_t>(data[at] + 4);  // a shifted address
        break;
      case 2: {
        Bytes run(1 + rng() % 64);
        for (auto& b : run) b = static_cast<uint8_t>(rng());
        data.insert(data.begin() + at, run.begin(), run.end());
        break;
      }
      default:
        // Removes 1 to 64 bytes, cut off at the end of the data. Repeated removals could empty a
        // tiny input, which is why the loop tests for that before taking the modulo.
        data.erase(data.begin() + at, data.begin() + std::min(data.size(), at + 1 + rng() % 64));
    }
  }
  // Moves the 8000 bytes from offset 1000 to 5000 bytes before the end. Above 20000 bytes, more
  // than 12000 remain after the erase, so the insert position exists.
  if (data.size() > 20000) {
    Bytes block(data.begin() + 1000, data.begin() + 9000);
    data.erase(data.begin() + 1000, data.begin() + 9000);
    data.insert(data.end() - 5000, block.begin(), block.end());
  }
  return data;
}

Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes v(n);
  for (auto& b : v)
    b = static_cast<uint8_t>(rng() % 16);  // a small alphabet gives many short matches
  return v;
}

struct Pair {
  const char* name;
  Bytes oldData, newData;
};

// Sanitizer builds run these too: a few hundred KiB at most.
constexpr size_t kSlice = 160 * 1024;

const std::vector<Pair>& Pairs() {
  // Built on first use and then left alone: test registration and the test bodies index the same
  // table, whatever order globals are initialised in.
  static const std::vector<Pair> pairs = [] {
    const Bytes self = ReadFile("/proc/self/exe", 4096, kSlice);
    const Bytes libc = ReadFile("/lib/x86_64-linux-gnu/libc.so.6", 4096, kSlice / 2);
    std::vector<Pair> p;
    // Must stay first, because the size comparison at the end of the file takes pair 0.
    p.push_back({"ExecutableAndEditedCopy", self, Edit(self, 1)});
    p.push_back({"EditedCopyAndExecutable", Edit(self, 2), self});
    if (!libc.empty()) p.push_back({"TwoDifferentBinaries", self, libc});
    // The same seed gives the same bytes, so the two calls with seed 4 produce the old version and
    // an identical base for the edit.
    p.push_back({"RandomAndMutated", Random(50000, 4), Edit(Random(50000, 4), 5)});
    p.push_back({"RandomUnrelated", Random(20000, 6), Random(30000, 7)});
    // Runs of one byte make the search quadratic (every old suffix is a prefix of the new
    // data), so they stay short.
    p.push_back({"LongRunsOfOneByte", Bytes(3000, 0), Bytes(4000, 0)});
    p.push_back({"EmptyOld", {}, Random(1000, 8)});
    p.push_back({"EmptyNew", Random(1000, 9), {}});
    p.push_back({"OneByteEach", {1}, {2}});
    return p;
  }();
  return pairs;
}

struct RoundTripParam {
  size_t pair;
  ByteDiffMethod method;
  bool header;
};

class ByteDiffRoundTrip : public ::testing::TestWithParam<RoundTripParam> {};

TEST_P(ByteDiffRoundTrip, ApplyRebuildsTheNewDataExactly) {
  const Pair& p = Pairs()[GetParam().pair];
  const Bytes patch = Diff(p.oldData, p.newData, GetParam().header, GetParam().method);
  StreamReader oldReader(p.oldData.data(), p.oldData.size());
  StreamReader patchReader(patch.data(), patch.size());
  StreamWriter out;
  ASSERT_TRUE(ApplyByteDiff(oldReader, &patchReader, &out, GetParam().header));
  EXPECT_TRUE(patchReader.Empty());
  // Compared as a bool: a mismatch then prints the two sizes and not hundreds of KiB of bytes.
  EXPECT_TRUE(Contents(out) == p.newData)
      << "rebuilt " << out.size() << " of " << p.newData.size() << " bytes";
  if (GetParam().method == BYTEDIFF_RAW && std::string(p.name) == "ExecutableAndEditedCopy") {
    // A raw diff carries one diff or extra byte for each new byte, so it cannot be smaller than
    // the new data; the added eighth is room for control entries. For 160 KiB of new data the
    // limit is 180 KiB.
    EXPECT_LT(patch.size(), p.newData.size() + p.newData.size() / 8);
  }
}

std::vector<RoundTripParam> AllRoundTrips() {
  std::vector<RoundTripParam> v;
  for (size_t i = 0; i < Pairs().size(); ++i)
    for (ByteDiffMethod m : {BYTEDIFF_RAW, BYTEDIFF_LZMA2_EACH, BYTEDIFF_LZMA2_ALL})
      for (bool h : {false, true}) v.push_back({i, m, h});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Pairs, ByteDiffRoundTrip, ::testing::ValuesIn(AllRoundTrips()),
                         [](const ::testing::TestParamInfo<RoundTripParam>& info) {
                           // For example OneByteEach_Method2_Header; method and header are part of
                           // it since GoogleTest needs unique names within a suite.
                           return std::string(Pairs()[info.param.pair].name) + "_Method" +
                                  std::to_string(int(info.param.method)) +
                                  (info.param.header ? "_Header" : "");
                         });

// The compressed methods shrink what the raw method leaves large.
TEST(CreateByteDiff, CompressedMethodsAreSmallerOnAnEditedExecutable) {
  const Pair& p = Pairs()[0];
  // The raw diff is about as long as the new data, but copied runs turn into mostly zero bytes,
  // which LZMA2 packs well; hence the limit of a quarter.
  const size_t raw = Diff(p.oldData, p.newData, false, BYTEDIFF_RAW).size();
  EXPECT_LT(Diff(p.oldData, p.newData, false, BYTEDIFF_LZMA2_EACH).size(), raw / 4);
  EXPECT_LT(Diff(p.oldData, p.newData, false, BYTEDIFF_LZMA2_ALL).size(), raw / 4);
}

}  // namespace
}  // namespace kvpatch
