/*
 * Feeds hand-made patches to ApplyByteDiff and checks the output, the reader positions and the
 * logged errors. A DiffLayout becomes control, diff and extra bytes, Build wraps them in one of
 * three methods with or without a header, and Apply runs the result. The vectors must give the
 * same output in every method, while the failure rows, mostly raw ones, must be refused with their
 * exact message. Nothing in the builders compares a layout's parts with each other, so the same
 * code can make broken patches.
 */
#include "bytediff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crc.h"
#include "log_capture.h"
#include "lzmaioout_create.h"

namespace kvpatch {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Contents(const StreamWriter& w) { return Bytes(w.data(), w.data() + w.size()); }

// A diff assembled field by field.
struct DiffLayout {
  uint32_t newSize = 0;
  std::vector<ByteDiffControl> entries;
  Bytes diff;
  Bytes extra;
};

// Three zigzag varints per entry, in the order copy, extra, step: {1, 1, 5} becomes 02 02 0A. No
// entry count is stored; applying goes on until the new size is reached.
Bytes ControlBlock(const DiffLayout& layout) {
  StreamWriter w;
  for (const ByteDiffControl& e : layout.entries) {
    EXPECT_TRUE(w.WriteVarint32Signed(e.copyLength));
    EXPECT_TRUE(w.WriteVarint32Signed(e.extraLength));
    EXPECT_TRUE(w.WriteVarint32Signed(e.oldStep));
  }
  return Contents(w);
}

// All three lengths come before the first block. For the entries {1, 1, 5} and {2, 0, 0} with
// three diff bytes and one extra byte they are 6, 3 and 1, followed by ten bytes of blocks.
Bytes RawBody(const DiffLayout& layout) {
  const Bytes control = ControlBlock(layout);
  StreamWriter w;
  EXPECT_TRUE(w.WriteVarint32(static_cast<uint32_t>(control.size())));
  EXPECT_TRUE(w.WriteVarint32(static_cast<uint32_t>(layout.diff.size())));
  EXPECT_TRUE(w.WriteVarint32(static_cast<uint32_t>(layout.extra.size())));
  EXPECT_TRUE(w.Write(control.data(), control.size()));
  EXPECT_TRUE(w.Write(layout.diff.data(), layout.diff.size()));
  EXPECT_TRUE(w.Write(layout.extra.data(), layout.extra.size()));
  return Contents(w);
}

// The diff in the given method; with a header when crc is given.
Bytes Build(const DiffLayout& layout, ByteDiffMethod method, const uint32_t* crc = nullptr) {
  StreamWriter w;
  if (crc) {
    EXPECT_TRUE(w.Write(kByteDiffMagic, kByteDiffMagicSize));
    EXPECT_TRUE(w.WriteVarint32(*crc));
  }
  const uint8_t m = method;
  EXPECT_TRUE(w.Write(&m, 1));
  EXPECT_TRUE(w.WriteVarint32(layout.newSize));
  if (method == BYTEDIFF_RAW) {
    const Bytes body = RawBody(layout);
    EXPECT_TRUE(w.Write(body.data(), body.size()));
  } else if (method == BYTEDIFF_LZMA2_ALL) {
    const Bytes body = RawBody(layout);
    EXPECT_TRUE(EncodeLzma2ItemFromMemory(body.data(), body.size(), &w));
  } else {
    // Three separate items and no length fields: each block is packed on its own, whereas the
    // branch above packs lengths and blocks as one.
    const Bytes control = ControlBlock(layout);
    EXPECT_TRUE(EncodeLzma2ItemFromMemory(control.data(), control.size(), &w));
    EXPECT_TRUE(EncodeLzma2ItemFromMemory(layout.diff.data(), layout.diff.size(), &w));
    EXPECT_TRUE(EncodeLzma2ItemFromMemory(layout.extra.data(), layout.extra.size(), &w));
  }
  return Contents(w);
}

struct Applied {
  bool ok;
  Bytes output;
  std::vector<std::string> errors;
  uint64_t patchPosition;
};

Applied Apply(const Bytes& oldData, const Bytes& patch, bool header = false) {
  LogCapture log;
  StreamReader oldReader(oldData.data(), oldData.size());
  StreamReader patchReader(patch.data(), patch.size());
  StreamWriter out;
  Applied a;
  a.ok = ApplyByteDiff(oldReader, &patchReader, &out, header);
  a.output = Contents(out);
  a.errors = log.Messages(korlog::ERROR);
  a.patchPosition = patchReader.Position();
  EXPECT_EQ(0u, oldReader.Position()) << "the old reader never moves";
  EXPECT_LE(a.errors.size(), 1u);
  return a;
}

const Bytes kOld = {10, 20, 30, 40, 50, 60, 70, 80};

// Vectors valid in every method: each row is applied as method 0, 1 and 2.
struct VectorCase {
  const char* name;
  Bytes oldData;
  DiffLayout layout;
  Bytes expected;
};

// A layout reads {new size, entries, diff, extra}. An entry {copy, extra, step} adds that many
// diff bytes to old bytes, takes extra bytes as they are, then shifts the old position. In the
// steps row, 10 + 0 gives 10, 99 comes from extra, the old position goes to 1 + 5 = 6, and the
// next two bytes are 70 and 80. Position 8, the size of kOld, is allowed for a copy of zero bytes.
const VectorCase kVectors[] = {
    {"NewSizeZeroReadsNoControl", kOld, {0, {}, {}, {}}, {}},
    {"ZeroDiffCopiesOldBytes", kOld, {5, {{5, 0, 0}}, Bytes(5, 0), {}}, {10, 20, 30, 40, 50}},
    {"ExtraOnlyIgnoresTheOldData", kOld, {3, {{0, 3, 0}}, {}, {7, 8, 9}}, {7, 8, 9}},
    {"ExtraOnlyWithEmptyOldData", {}, {3, {{0, 3, 0}}, {}, {7, 8, 9}}, {7, 8, 9}},
    {"AdditionWrapsModulo256", {0xFF}, {1, {{1, 0, 0}}, {0x02}, {}}, {0x01}},
    {"NegativeStepReadsTheSameOldBytesAgain",
     kOld,
     {6, {{3, 0, -3}, {3, 0, 0}}, {0, 0, 0, 1, 1, 1}, {}},
     {10, 20, 30, 11, 21, 31}},
    {"StepsMoveTheOldPositionAnywhereBetweenRuns",
     kOld,
     {4, {{1, 1, 5}, {2, 0, 0}}, {0, 0, 0}, {99}},
     {10, 99, 70, 80}},
    {"CopyZeroAtTheEndOfTheOldDataIsAllowed", kOld, {1, {{0, 0, 8}, {0, 1, 0}}, {}, {5}}, {5}},
    {"LeftoverEntriesAndBytesAreIgnored",
     kOld,
     {2, {{1, 1, 0}, {100, 100, 100}}, {0, 9, 9}, {1, 2, 3}},
     {10, 1}},
};

class ByteDiffVector : public ::testing::TestWithParam<VectorCase> {};

TEST_P(ByteDiffVector, GivesTheSameOutputInEveryMethod) {
  const VectorCase& c = GetParam();
  for (ByteDiffMethod method : {BYTEDIFF_RAW, BYTEDIFF_LZMA2_EACH, BYTEDIFF_LZMA2_ALL}) {
    Bytes patch = Build(c.layout, method);
    patch.push_back(0xEE);  // whatever follows the diff stays unread
    const Applied a = Apply(c.oldData, patch);
    EXPECT_TRUE(a.ok) << "method " << int(method);
    EXPECT_EQ(c.expected, a.output) << "method " << int(method);
    EXPECT_EQ(patch.size() - 1, a.patchPosition) << "method " << int(method);
    EXPECT_TRUE(a.errors.empty());

    // The value for an empty result is written out instead of computed; a header with 0 there is
    // refused, as the failure table shows.
    const uint32_t crc =
        c.expected.empty() ? 0xFFFFFFFFu : ComputeCrc32(c.expected.data(), c.expected.size());
    const Applied h = Apply(c.oldData, Build(c.layout, method, &crc), true);
    EXPECT_TRUE(h.ok) << "method " << int(method) << " with header";
    EXPECT_EQ(c.expected, h.output);
  }
}

INSTANTIATE_TEST_SUITE_P(Vectors, ByteDiffVector, ::testing::ValuesIn(kVectors),
                         [](const ::testing::TestParamInfo<VectorCase>& info) {
                           return info.param.name;
                         });

// Diffs that must fail, with the one message each must log ("" for none).
struct FailureCase {
  const char* name;
  Bytes patch;
  bool header;
  const char* message;
};

Bytes Raw(const DiffLayout& layout) { return Build(layout, BYTEDIFF_RAW); }

// The crc is the caller's and is not derived from the layout, so a wrong one can be planted.
Bytes WithHeader(uint32_t crc, const DiffLayout& layout) {
  return Build(layout, BYTEDIFF_RAW, &crc);
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Has to stand above kFailures: these globals are initialised in order of definition, and the
// table copies this vector while it is being built.
const Bytes kMagic(kByteDiffMagic, kByteDiffMagic + kByteDiffMagicSize);

// Copies are limited by the diff block, the old data and the new size separately: nine bytes
// against eight old ones, or three against a new size of 2. In OldPositionNegative the position is
// 0 + 1 - 2 = -1 when the second copy starts. CopyZeroPastTheOldData stands at 9 of 8, which fails
// even for zero bytes. ExtraOneBytePastTheNewSize makes 1 + 2 = 3 bytes where 2 are declared.
const FailureCase kFailures[] = {
    {"EmptyPatch", {}, false, ""},
    {"MagicCutOff", {'K', 'V', 'D'}, true, ""},
    {"OtherMagic", Concat({{'K', 'V', 'D', 'I', 'F', 'F', '1', '1'}, Raw({0, {}, {}, {}})}), true,
     "Corrupt patch header"},
    {"CrcUnreadable", Concat({kMagic, {0xFF, 0xFF}}), true, "Could not read crc"},
    {"MethodThree", {3, 0, 0, 0, 0}, false, "Invalid compression method"},
    {"MethodAboveThree", {0xFF, 0}, false, "Invalid compression method"},
    {"NewSizeCutOff", {0, 0x80}, false, ""},
    {"LengthsCutOff", {0, 1, 0, 0}, false, ""},
    {"BlocksLongerThanTheData", {0, 1, 3, 0, 0, 2, 0}, false, ""},
    // Three lengths whose 32-bit sum wraps to 1: only a 64-bit sum sees they do not fit.
    {"BlockLengthsWrapping32Bits",
     Concat({{0, 1}, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, {0x01}, {0x01}, {0x02, 0x00, 0x00}}), false,
     ""},
    {"ControlEndsBeforeTheNewSize", Raw({4, {{2, 0, 0}}, {0, 0}, {}}), false,
     "Corrupt patch reading control"},
    {"ControlEntryCutOff", Concat({{0, 4, 2, 0, 0}, {0x04, 0x00}}), false,
     "Corrupt patch reading control"},
    {"ExtraOneBytePastTheNewSize", Raw({2, {{1, 2, 0}}, {0}, {1, 2}}), false, "Corrupt patch"},
    {"NegativeExtra", Raw({2, {{1, -1, 0}}, {0}, {}}), false, ""},
    {"ExtraPastTheExtraBlock", Raw({3, {{0, 3, 0}}, {}, {1, 2}}), false, ""},
    {"NegativeCopy", Raw({2, {{-1, 0, 0}}, {}, {}}), false, ""},
    {"CopyPastTheDiffBlock", Raw({3, {{3, 0, 0}}, {0, 0}, {}}), false, ""},
    {"CopyPastTheOldData", Raw({9, {{9, 0, 0}}, Bytes(9, 0), {}}), false, ""},
    {"CopyPastTheNewSize", Raw({2, {{3, 0, 0}}, Bytes(3, 0), {}}), false, ""},
    {"OldPositionNegative", Raw({2, {{1, 0, -2}, {1, 0, 0}}, {0, 0}, {}}), false, ""},
    {"CopyZeroPastTheOldData", Raw({1, {{0, 0, 9}, {0, 1, 0}}, {}, {5}}), false, ""},
    // 8 + (2^31 - 1) overflows a 32-bit old position; the next run must still be refused.
    {"StepPastTwoToThe31", Raw({1, {{0, 0, 8}, {0, 0, INT32_MAX}, {1, 0, 0}}, {0}, {}}), false, ""},
    {"CrcMismatch", WithHeader(1234, {1, {{0, 1, 0}}, {}, {7}}), true, "crc mismatch"},
    {"EmptyResultNeedsTheCrcOfNothing", WithHeader(0, {0, {}, {}, {}}), true, "crc mismatch"},
    {"BrokenItemInMethodOne", {1, 1, 0x18, 0x01}, false, "Error uncompressing data 6"},
    {"BrokenItemInMethodTwo", {2, 1, 0x18}, false, "Error read LZMA2 unpack size"},
};

class ByteDiffFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ByteDiffFailure, FailsWithItsMessage) {
  const FailureCase& c = GetParam();
  const Applied a = Apply(kOld, c.patch, c.header);
  EXPECT_FALSE(a.ok);
  // Apply has checked that there is at most one error, so looking at the first is enough; no error
  // turns into the "" of the table.
  const std::string logged = a.errors.empty() ? "" : a.errors[0];
  EXPECT_EQ(c.message, logged);
}

INSTANTIATE_TEST_SUITE_P(Diffs, ByteDiffFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                           return info.param.name;
                         });

// A hostile new size of 4 GiB - 1 reserves address space but writes only what the runs
// really produce before the control block runs out.
TEST(ByteDiff, HugeNewSizeFailsWithoutFillingTheOutput) {
  Bytes patch = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
  // RawBody ignores the new size, which the literal bytes above carry: method 0, then 0xFFFFFFFF
  // as a five-byte varint. The one entry yields two extra bytes, and then the control block is
  // empty.
  const Bytes body = RawBody({0, {{0, 2, 0}}, {}, {1, 2}});
  patch.insert(patch.end(), body.begin(), body.end());
  const Applied a = Apply(kOld, patch);
  EXPECT_FALSE(a.ok);
  EXPECT_LE(a.output.size(), 2u);
}

}  // namespace
}  // namespace kvpatch
